// The whole launcher driven as a person or the portal agent drives it: the
// built program against a small bench made in a temporary folder, through
// a pseudo-terminal, through --select and through the test-fixture replies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ghfacts/ghfacts.hpp"
#include "pick/pick.hpp"
#include "state/ending.hpp"
#include "testing/run_binary.hpp"
#include "testing/terminal.hpp"
#include "version.hpp"

namespace trelvik::launcher {
namespace {

constexpr std::string_view kNothingStarted = "Nothing was started.";
constexpr std::string_view kRerun = "Re-run with --select \"<reply>\" to start anything. Nothing was started.";

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
  return lines;
}

// What a run through the pseudo-terminal showed and how it ended.
struct TerminalRun {
  std::string screen;  // everything written to the terminal, "\r" removed
  std::vector<std::string> atPrompts;  // the screen as each prompt was answered
  int status = -1;
};

// Runs the program on a pseudo-terminal of `rows` x `columns`. Each time
// the screen shows another "Select: " prompt the next of `typed` is typed
// (a missing one ends input with the end-of-file key).
TerminalRun OnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& dir, const std::vector<std::string>& typed, int columns = 100,
                       int rows = 400) {
  trelvik::testing::Terminal terminal(args, env, dir, columns, rows);
  TerminalRun run;
  size_t prompts = 0;
  terminal.ReadUntil([&](const std::string& screen) {
    // Answer each new prompt once its whole text has arrived.
    if (Count(screen, "Select: ") > prompts && screen.ends_with("Select: ")) {
      terminal.Type(prompts < typed.size() ? typed[prompts] + "\n" : std::string("\x04"));
      ++prompts;
      run.atPrompts.push_back(screen);
    }
    return false;  // on until the program closes the terminal
  });
  if (!terminal.Closed()) {
    ADD_FAILURE() << "waited " << trelvik::testing::Terminal::kLimit.count()
                  << " ms for the launcher to end after the prompts were answered; it was still running, so it was "
                     "killed. "
                  << terminal.ScreenTail();
    terminal.Signal(SIGKILL);
  }
  run.status = terminal.Wait();
  run.screen = terminal.Screen();
  return run;
}

std::string Brief(std::string_view summary) {
  return "# " + std::string(summary) + "\n\n## Brief\nSummary: " + std::string(summary) + "\nRepo: widgets\n";
}

class LauncherBinaryTest : public trelvik::testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    env()["TERM"] = "dumb";
    coding_ = core::Join(home(), "dev");
    plan_ = core::Join(home(), "plan");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    benchPath_ = Write("home/bench/BENCH.md", BenchText(plan_));
    env()["TRELVIK_BENCH"] = benchPath_;
  }

  std::string BenchText(const std::string& planning, bool projects = true) const {
    std::string text = "# Bench\nName: studio\nCodingFolder: " + coding_ + "\n";
    if (!planning.empty()) text += "PlanningFolder: " + planning + "\n";
    if (projects) {
      text +=
          "## Projects\n| Project | Sessions folder |\n|---|---|\n| web | web/sessions |\n"
          "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n| web | widgets | widgets |\n";
    }
    return text;
  }

  // Three staged rows; the third failed once.
  void StageSessions() {
    Write("home/plan/web/sessions/0301_ab_first.md", Brief("First piece"));
    Write("home/plan/web/sessions/0302_ab_second.md", Brief("Second piece"));
    Write("home/plan/web/sessions/0303_ab_third.md", Brief("Third piece"));
    Write("home/plan/web/sessions/0303_ab_third.state.md", "Session: 0303_ab_third\nState: failed\n");
  }
  // `count` staged rows: a menu of many times the rows a screen shows.
  std::vector<std::string> StageMany(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
      std::string number = std::to_string(i);
      number.insert(0, 4 - number.size(), '0');
      names.push_back("0401_ab_row" + number);
      Write("home/plan/web/sessions/" + names.back() + ".md", Brief("Row " + number + " of the long menu"));
    }
    return names;
  }
  void NoSessions() { ASSERT_TRUE(core::MakeDirs(core::Join(plan_, "web/sessions")).has_value()); }

  trelvik::testing::BinaryOutcome WithReplies(const std::string& replies, std::vector<std::string> args = {}) {
    env()["TRELVIK_TEST_REPLY"] = replies;
    trelvik::testing::BinaryOutcome got = Run(std::move(args));
    env().erase("TRELVIK_TEST_REPLY");
    return got;
  }

  std::string LogText() const {
    auto text = core::ReadFile(core::Join(coding_, ".bench/trelvik.log"));
    return text ? *text : "";
  }
  std::optional<core::Time> LastLaunch() const { return state::ReadInstantFile(coding_, "last-launch"); }

  std::string coding_, plan_, benchPath_;
};

TEST_F(LauncherBinaryTest, FixtureRepliesAreShownAsTypedAndTheMenuComesAgain) {
  StageSessions();
  const auto got = WithReplies("menu\r\nq");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  const std::vector<std::string> lines = LinesOf(got.out);
  // The banner block once, the heading in both menus.
  EXPECT_EQ(Count(got.out, "Kelmora Trelvik · trelvik"), 1u) << got.out;
  EXPECT_EQ(Count(got.out, "Legacy bench selection"), 1u) << got.out;
  EXPECT_EQ(Count(got.out, "Bench studio - all tools - 3 session(s) in 1 project(s)\n"), 2u) << got.out;
  EXPECT_EQ(Count(got.out, "  gh was not found, so merged and PR open are UNKNOWN"), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Select: menu"), lines.end()) << got.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Select: q"), lines.end());
  EXPECT_TRUE(got.out.ends_with("Select: q\n" + std::string(kNothingStarted) + "\n")) << got.out;

  // On disk: the menu last shown, the launch instant and the log.
  const auto saved = pick::Load(coding_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->size(), 3u);
  ASSERT_TRUE(LastLaunch().has_value());
  const std::vector<std::string> log = LinesOf(LogText());
  ASSERT_EQ(log.size(), 3u) << LogText();
  EXPECT_TRUE(log[0].ends_with(std::string("Z launch ") + kVersion));
  EXPECT_TRUE(log[1].ends_with("Z reply: menu"));
  EXPECT_TRUE(log[2].ends_with("Z reply: q"));
}

TEST_F(LauncherBinaryTest, ARepliesCredentialIsLoggedRedacted) {
  StageSessions();
  const std::string token = "ghp_" + std::string(36, 'a');
  const auto got = WithReplies("pasted " + token + "\r\nq");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  const std::string log = LogText();
  EXPECT_NE(log.find("Z reply: pasted [redacted]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST_F(LauncherBinaryTest, FixtureRepliesRunOut) {
  StageSessions();
  auto got = WithReplies("menu");
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(got.out.ends_with("Select: (no reply left)\n")) << got.out;

  // Present but empty: not fixture replies for the menu decision, but the
  // first prompt still finds none left.
  got = WithReplies("");
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(got.out.ends_with("Select: (no reply left)\n")) << got.out;
}

TEST_F(LauncherBinaryTest, NoRowsNoTerminalEndsAfterTheMenu) {
  NoSessions();
  pick::Save(coding_, std::vector<pick::Row>{{4, "0304_ab_old"}}, context::SystemClock());
  for (bool emptyFixture : {false, true}) {
    if (emptyFixture) env()["TRELVIK_TEST_REPLY"] = "";
    const auto got = Run({});
    env().erase("TRELVIK_TEST_REPLY");
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(got.out.ends_with(
        "Bench studio - all tools - 0 session(s) in 0 project(s)\n"
        "  gh was not found, so merged and PR open are UNKNOWN - every row below reads as staged. Reply setup to "
        "install it.\n\nNo staged sessions: every brief has merged, or nothing has been staged yet.\n\n"))
        << got.out;
    EXPECT_EQ(got.out.find("Select"), std::string::npos);
  }
  // The menu was not the full one: the saved menu stays; the launch instant is written.
  EXPECT_EQ(pick::Load(coding_), std::optional<pick::Menu>(pick::Menu{{4, "0304_ab_old"}}));
  EXPECT_TRUE(LastLaunch().has_value());
}

TEST_F(LauncherBinaryTest, RowsWithoutTerminalOrRepliesAskForSelect) {
  StageSessions();
  const auto got = Run({});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("Bench studio - all tools - 3 session(s) in 1 project(s)"), std::string::npos);
  EXPECT_TRUE(got.out.ends_with(std::string(kRerun) + "\n")) << got.out;
}

TEST_F(LauncherBinaryTest, OneShotReplies) {
  StageSessions();
  pick::Save(coding_, std::vector<pick::Row>{{1, "0301_ab_first"}}, context::SystemClock());

  // A quiet reply shows no menu and leaves the launch instant alone.
  auto got = Run({"--select", " help "});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out.find("Bench studio"), std::string::npos) << got.out;
  EXPECT_FALSE(got.out.empty());
  EXPECT_FALSE(LastLaunch().has_value());
  EXPECT_EQ(pick::Load(coding_), std::optional<pick::Menu>(pick::Menu{{1, "0301_ab_first"}}));

  // Another reply shows the full menu first (the board has rows), then
  // answers and ends.
  got = Run({"--select", "q"});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("Bench studio - all tools - 3 session(s)"), std::string::npos);
  EXPECT_TRUE(got.out.ends_with(std::string(kNothingStarted) + "\n")) << got.out;
  EXPECT_EQ(got.out.find("Select:"), std::string::npos);
  EXPECT_FALSE(LastLaunch().has_value());
  EXPECT_EQ(pick::Load(coding_)->size(), 3u);
  EXPECT_NE(LogText().find("Z reply: q\n"), std::string::npos);
}

TEST_F(LauncherBinaryTest, TidyAndProjectActionSwitchesAreTheWholeRun) {
  StageSessions();
  // Without gh the tidy run cleans the bench but confirms no Result, so it
  // removes no brief and answers 1.
  auto got = Run({"--tidy"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "\nBench cleanup: nothing on this bench is finished with yet.\n"
            "Tidy - removing the brief and state record of every session whose Result GitHub shows on main.\n"
            "  gh is not on this bench, so no Result can be confirmed. Nothing was removed. Reply setup to install "
            "it.\n");
  got = Run({"--project-action", "pause", "--project", "web"});
  EXPECT_EQ(got.status, 1);
  // The bench is bound to nobody: that is said before the action is looked at.
  EXPECT_EQ(got.out,
            "This bench is not bound to your personal profile yet - reply setup to bind it, then choose your "
            "projects.\n");
  // Neither showed a menu or touched the launch instant.
  EXPECT_FALSE(pick::Load(coding_).has_value());
  EXPECT_FALSE(LastLaunch().has_value());
}

TEST_F(LauncherBinaryTest, VerbosePhasesOnStandardError) {
  StageSessions();
  const auto got = Run({"--verbose", "--select", "q"});
  EXPECT_EQ(got.status, 0);
  for (const char* label : {"BENCH.md, profile and definitions", "before folders", "  folders and records ",
                            "  + gh and states ", "folders, records, gh and gate", "render"})
    EXPECT_NE(got.err.find(label), std::string::npos) << label << "\n" << got.err;
  EXPECT_NE(got.err.find("\nmenu in "), std::string::npos) << got.err;
  EXPECT_EQ(got.out.find(" ms\n"), std::string::npos);
}

TEST_F(LauncherBinaryTest, PersonAtATerminal) {
  StageSessions();
  const TerminalRun run = OnTerminal({}, env(), home(), {"menu", "Q"});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_EQ(Count(run.screen, "Bench studio - all tools - 3 session(s) in 1 project(s)"), 2u) << run.screen;
  EXPECT_EQ(Count(run.screen, "Select: "), 2u);
  EXPECT_TRUE(run.screen.ends_with("Select: Q\n" + std::string(kNothingStarted) + "\n")) << run.screen;
  EXPECT_TRUE(LastLaunch().has_value());
  EXPECT_EQ(pick::Load(coding_)->size(), 3u);
}

// Screen output is held and written in large pieces: a prompt still shows,
// after everything printed before it, before the launcher waits for the
// answer, and the last lines still show when the program ends.
TEST_F(LauncherBinaryTest, OnATerminalNothingPrintedIsHeldBackOrReordered) {
  StageMany(400);  // a menu of well over 64 KiB
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> typed;
    size_t prompts;
  };
  const Case cases[] = {
      {"the menu, then the prompt waiting for its answer", {}, {"q"}, 1},
      {"the menu of a one-shot reply, then the end", {"--select", "q"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRun run = OnTerminal(c.args, env(), home(), c.typed, 132, 3000);
    EXPECT_EQ(run.status, 0) << run.screen;
    ASSERT_EQ(run.atPrompts.size(), c.prompts) << run.screen;
    // What was on the screen when the prompt was answered: the whole menu,
    // with the prompt after its last line.
    const std::string& shown = c.prompts > 0 ? run.atPrompts[0] : run.screen;
    if (c.prompts > 0) {
      EXPECT_TRUE(shown.ends_with("\nSelect: ")) << shown.substr(shown.size() - std::min<size_t>(shown.size(), 400));
    }
    EXPECT_EQ(Count(shown, "Bench studio - all tools - 400 session(s) in 1 project(s)\n"), 1u);
    EXPECT_EQ(Count(shown, "states: staged · queued"), 1u);
    // Every row once, in the order of its number.
    const auto saved = pick::Load(coding_);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 400u);
    size_t last = 0;
    for (const auto& [number, name] : *saved) {
      EXPECT_EQ(Count(shown, name + "\n"), 1u) << name;
      const size_t at = shown.find(name + "\n");
      if (at == std::string::npos) continue;
      EXPECT_GT(at, last) << "row " << number << " " << name;
      last = at;
    }
    EXPECT_EQ(Count(run.screen, "Select: "), c.prompts);
    EXPECT_TRUE(run.screen.ends_with("\n" + std::string(kNothingStarted) + "\n"))
        << run.screen.substr(run.screen.size() - std::min<size_t>(run.screen.size(), 400));
  }
}

TEST_F(LauncherBinaryTest, TerminalInputEnds) {
  NoSessions();
  // A terminal wants the full menu even without rows; then the input ends.
  const TerminalRun run = OnTerminal({}, env(), home(), {});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("No staged sessions"), std::string::npos);
  EXPECT_NE(run.screen.find("states: staged · queued"), std::string::npos) << run.screen;
  // The end-of-file key leaves the cursor after the prompt: the line ends first.
  EXPECT_TRUE(run.screen.ends_with("Select: \n" + std::string(kRerun) + "\n")) << run.screen;
  EXPECT_EQ(pick::Load(coding_), std::optional<pick::Menu>(pick::Menu{}));
}

TEST_F(LauncherBinaryTest, SlowGitHubAnswersFromTheCacheFirstAndLiveForTheReply) {
  StageSessions();
  Write("home/bench/BENCH.md", BenchText(plan_) + "GitHubOwner: kelmora\n");
  // Facts from an earlier run: nothing merged yet.
  ghfacts::Facts cached;
  cached.Repo = "widgets";
  cached.Slug = "kelmora/widgets";
  cached.Readable = true;
  ghfacts::Remember(coding_, {{"widgets", cached}});
  // GitHub answers after the load's deadline: the first row has merged.
  const std::string answer =
      R"({"data":{"r0":{"pullRequests":{"nodes":[{"headRefName":"0301_ab_first","state":"MERGED",)"
      R"("url":"https://github.com/kelmora/widgets/pull/1","mergedAt":"2026-03-01T09:00:00Z"}]}}}})";
  const std::string gh = Write("home/bin/gh", "#!/bin/sh\ncase \"$*\" in\n  *graphql*) sleep 1.5; printf '%s\\n' '" +
                                                  answer + "' ;;\n  *) exit 1 ;;\nesac\n");
  ASSERT_EQ(::chmod(gh.c_str(), 0755), 0);
  env()["PATH"] = core::Join(home(), "bin") + ":/usr/bin:/bin";

  const auto got = WithReplies("menu\nq");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  const size_t second = got.out.find("Select: menu\n");
  ASSERT_NE(second, std::string::npos) << got.out;
  const std::string firstMenu = got.out.substr(0, second), secondMenu = got.out.substr(second);
  EXPECT_NE(firstMenu.find("  merged and PR open for widgets are as of "), std::string::npos) << firstMenu;
  EXPECT_NE(firstMenu.find("Bench studio - all tools - 3 session(s)"), std::string::npos) << firstMenu;
  // The reply waited for the live answer: no cached facts, and the merged
  // row has left the rows.
  EXPECT_EQ(secondMenu.find("are as of"), std::string::npos) << secondMenu;
  EXPECT_NE(secondMenu.find("Bench studio - all tools - 2 session(s) in 1 project(s)"), std::string::npos)
      << secondMenu;
  EXPECT_NE(secondMenu.find("  merged    0301_ab_first"), std::string::npos) << secondMenu;
}

// ---- Watch on a terminal ------------------------------------------------------

constexpr std::string_view kWatchFrame =
    "watch - redrawing every 30s. Press any key to stop. Nothing is started either way.";

bool Raw(const struct termios& mode) { return (mode.c_lflag & (ICANON | ECHO)) == 0; }

TEST_F(LauncherBinaryTest, WatchRedrawsUntilAKeyAndGivesTheTerminalBack) {
  StageSessions();
  env()["TRELVIK_TEST_WATCH_MS"] = "150";
  trelvik::testing::Terminal terminal({}, env(), home());
  ASSERT_TRUE(terminal.ReadUntilShown("Select: "));
  terminal.Type("watch\n");
  ASSERT_TRUE(terminal.ReadUntilShown(kWatchFrame, 3));
  EXPECT_TRUE(Raw(terminal.Mode()));
  // Each frame starts on a cleared screen with the table's heading.
  EXPECT_GE(Count(terminal.Screen(), "\x1b[H\x1b[2J\nBench studio - 0 running session(s) at "), 3u);
  terminal.Type("x");
  ASSERT_TRUE(terminal.ReadUntilShown("Stopped watching. Nothing was started.\nSelect: "));
  EXPECT_FALSE(Raw(terminal.Mode()));
  terminal.Type("q\n");
  EXPECT_EQ(terminal.Wait(), 0) << terminal.ScreenTail();
  // The typed reply was echoed: the terminal reads lines again.
  EXPECT_NE(terminal.Screen().find("Stopped watching. Nothing was started.\nSelect: q\nNothing was started.\n"),
            std::string::npos)
      << terminal.ScreenTail();
}

TEST_F(LauncherBinaryTest, WatchEndedByASignalLeavesNoRawTerminal) {
  StageSessions();
  env()["TRELVIK_TEST_WATCH_MS"] = "150";
  struct Case {
    std::string name;
    int sig;
  };
  for (const Case& c : {Case{"CtrlC", SIGINT}, Case{"Terminated", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    trelvik::testing::Terminal terminal({}, env(), home());
    ASSERT_TRUE(terminal.ReadUntilShown("Select: "));
    terminal.Type("watch\n");
    ASSERT_TRUE(terminal.ReadUntilShown(kWatchFrame, 2));
    ASSERT_TRUE(Raw(terminal.Mode()));
    if (c.sig == SIGINT)
      terminal.Type("\x03");
    else
      terminal.Signal(c.sig);
    terminal.Wait();
    EXPECT_EQ(terminal.signal(), c.sig) << terminal.ScreenTail();
    EXPECT_FALSE(Raw(terminal.Mode()));
  }
}

// ---- Fallback screens -------------------------------------------------------

constexpr std::string_view kNoBench =
    "This bench has not been set up yet - there is no BENCH.md.\n\n"
    "Reply setup to set it up now: it asks where your planning folder is, installs what is\n"
    "missing and signs you in, one step at a time, skipping what is done.\n";
constexpr std::string_view kSetupHint = "Reply setup to set this bench up, or q to leave.\n";

class NoBenchTest : public LauncherBinaryTest {
 protected:
  void SetUp() override {
    LauncherBinaryTest::SetUp();
    env().erase("TRELVIK_BENCH");
  }
};

TEST_F(NoBenchTest, ScreenAndItsSmallLoop) {
  const auto got = WithReplies("help\nexit\nlaunch\nq");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(got.out.starts_with(kNoBench)) << got.out;
  // "launch" tries the whole start again: the screen a second time.
  EXPECT_EQ(Count(got.out, "there is no BENCH.md."), 2u);
  EXPECT_EQ(Count(got.out, "Select: "), 4u);
  EXPECT_NE(got.out.find("Select: exit\n" + std::string(kSetupHint)), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("Select: q\nNothing was started.\n")) << got.out;
  EXPECT_FALSE(core::Exists(core::Join(coding_, ".bench")));
}

TEST_F(NoBenchTest, OneShotReplies) {
  struct Case {
    std::string reply;
    int status;
    std::string tail;
  } cases[] = {
      {"q", 0, "Nothing was started.\n"},
      {"", 0, "Nothing was started.\n"},
      {"frobnicate", 1, std::string(kSetupHint)},
      // A fresh run would meet this screen and this reply again: answered
      // like any other word.
      {"launch", 1, std::string(kSetupHint)},
      {"LAUNCH", 1, std::string(kSetupHint)},
  };
  for (const Case& c : cases) {
    const auto got = Run({"--select", c.reply});
    EXPECT_EQ(got.status, c.status) << c.reply;
    EXPECT_EQ(got.out, std::string(kNoBench) + c.tail) << c.reply;
  }
}

TEST_F(LauncherBinaryTest, UnboundBench) {
  ASSERT_TRUE(core::ReplaceFile(benchPath_, BenchText(plan_, false)).has_value());
  NoSessions();
  const auto got = Run({"--select", "q"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "This bench is not bound to your personal profile yet, so there are no rows to list.\n"
            "No project definitions are readable in " +
                plan_ +
                ".\n"
                "Reply setup to bind this bench to your profile.\n"
                "Nothing was started.\n");
}

TEST_F(LauncherBinaryTest, NoPlanningFolder) {
  ASSERT_TRUE(core::ReplaceFile(benchPath_, BenchText("")).has_value());
  const auto got = Run({"--select", "x"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "BENCH.md (" + benchPath_ +
                         ") has no PlanningFolder: line, so there is nowhere to read sessions from — reply setup to "
                         "choose it.\n" +
                         std::string(kSetupHint));
}

TEST_F(LauncherBinaryTest, PlanningFolderNotReachable) {
  const std::string gone = core::Join(home(), "egnyte/plan");
  ASSERT_TRUE(core::ReplaceFile(benchPath_, BenchText(gone)).has_value());
  const auto got = Run({});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "The planning folder BENCH.md names is not reachable:\n  " + gone +
                "\nCheck that the Egnyte Desktop App is running and signed in, then reply launch again. Nothing was "
                "started.\n");
  // The launch itself is logged before the bench is examined further.
  EXPECT_NE(LogText().find(std::string("Z launch ") + kVersion), std::string::npos);
}

TEST_F(LauncherBinaryTest, ConflictingCopiesStopTheLoad) {
  StageSessions();
  ASSERT_TRUE(core::ReplaceFile(benchPath_, "# Bench\nName: studio\nCodingFolder: " + coding_ +
                                                "\nPlanningFolder: " + plan_ +
                                                "\n## Projects\n| Project | Sessions folder |\n|---|---|\n"
                                                "| web | web/sessions |\n| web | web/more |\n")
                  .has_value());
  Write("home/plan/web/more/0301_ab_first.md", Brief("Another first"));
  const auto got = Run({"--select", "q"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "Conflicting staged copies of 0301_ab_first. Nothing started.\n");
}

TEST_F(LauncherBinaryTest, UnknownWordsAndTheLegacyPath) {
  auto got = Run({"frobnicate", "--no-pull"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "launch: 'frobnicate' is not claude, codex or paste. Nothing was started.\n");
  EXPECT_EQ(got.err, "");

  got = Run({"launch", "--legacy", "a"});
  EXPECT_EQ(got.status, 1);
  const std::string script = core::Join(coding_, "Trel-Vik/bench/launch.ps1");
  EXPECT_EQ(got.out, "The PowerShell launcher is not on this bench (" + script + "). Reply launch to use trelvik.\n");

  Write("home/dev/Trel-Vik/bench/launch.ps1", "Write-Host hi\n");
  got = Run({"--legacy", "a", "b"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(Read("home/test-record/foreground.log"), "pwsh -NoLogo -NoProfile -File " + script + " a b\n");
}

}  // namespace
}  // namespace trelvik::launcher
