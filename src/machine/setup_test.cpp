/*
 * Tests for setup's switch parsing, for the Run record's output helpers and summary, for the
 * welcome text, and for Setup itself: its refusals, its dry run, BENCH.md and the pointer, the
 * header, and the bind and sign-in paths. The SetupOutput fixture points home, the pointer file,
 * the record and the log into a temporary folder. It puts empty tool scripts on PATH and makes a
 * planning folder with one project. The fixture captures everything printed, so each test compares
 * Output() and then checks which files exist. Output() takes the captured text, so each comparison
 * sees only what was printed since the last one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// ---- Switches ----

TEST(SetupArgs, Switches) {
  // Each case lists the words and the Options expected; fields left out of want must stay at their
  // defaults.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Options want;
  } cases[] = {
      {"no words", {}, {}},
      {"a word without dashes is a switch", {"welcome"}, {.welcome = true}},
      {"keys in any case, the path keeps its case", {"--Planning=/P"}, {.planning = "/P"}},
      {"the next word is the path, whatever it is", {"--coding", "--welcome"}, {.coding = "--welcome"}},
      {"an empty value after =", {"--coding="}, {}},
      {"a value on a flag is ignored", {"--bind=no"}, {.bind = true}},
      {"every spelling",
       {"-shared", "/s", "devroot=/d", "--non-interactive", "skip-signin", "--no-path", "--no-tray", "--clone-all"},
       {.nonInteractive = true,
        .skipSignIn = true,
        .noPath = true,
        .cloneAll = true,
        .noTray = true,
        .planning = "/s",
        .coding = "/d"}},
      {"a later path wins", {"--dev-root", "/a", "--coding=/b"}, {.coding = "/b"}},
      {"the tool commands' own switches set nothing here",
       {"--dry-run", "--whatif", "-What-If", "dryrun", "--no-color", "-nocolor"},
       {}},
  };
  // The comparison goes field by field, so a failure names both the field and the case.
  for (const Case& c : cases) {
    Result<Options> got = ParseArgs(c.words);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->welcome, c.want.welcome) << c.name;
    EXPECT_EQ(got->bind, c.want.bind) << c.name;
    EXPECT_EQ(got->nonInteractive, c.want.nonInteractive) << c.name;
    EXPECT_EQ(got->skipSignIn, c.want.skipSignIn) << c.name;
    EXPECT_EQ(got->noPath, c.want.noPath) << c.name;
    EXPECT_EQ(got->noTray, c.want.noTray) << c.name;
    EXPECT_EQ(got->cloneAll, c.want.cloneAll) << c.name;
    EXPECT_EQ(got->planning, c.want.planning) << c.name;
    EXPECT_EQ(got->coding, c.want.coding) << c.name;
  }
}

// A refusal's message quotes the word exactly as typed. A path switch given as the last word has
// no path to take.
TEST(SetupArgs, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* want;
  } cases[] = {
      {"unknown switch", {"-x"}, "setup does not know -x"},
      {"unknown with a value", {"--colour=red"}, "setup does not know --colour=red"},
      {"path switch last", {"--welcome", "--coding"}, "--coding needs a path"},
  };
  for (const Case& c : cases) {
    Result<Options> got = ParseArgs(c.words);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

// ---- The run record ----

class SetupOutput : public testing::TempDirTest {
 protected:
  // TRELVIK_TEST_FAIL is cleared here; the sign-in test sets it to make a step fail.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_HOME", Path("home"))
        .Set("HOME", Path("home"))
        .Set("TRELVIK_POINTER", Path("config/trelvik.md"))
        .Set("TRELVIK_EXE", "/opt/trelvik/bin/trelvik")
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Set("TRELVIK_LOG_DIR", Path("log"))
        .Set("TRELVIK_TEST_PKG", Path("pkg.txt"))
        .Unset("TRELVIK_TEST_FAIL");
    // A machine that has the tools every bench needs, signed in, and nothing
    // of the host's: only the folder below is on PATH.
    for (const char* tool : {"git", "gh", "claude"}) {
      // Each tool is an executable script that does nothing. It only has to be found on PATH.
      const std::string p = Write("bin/" + std::string(tool), "#!/bin/sh\n");
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    // PATH holds only the fixture's bin folder, so no tool from the host is found.
    env_.Set("PATH", Path("bin")).Set("GH_TOKEN", "token").Set("ANTHROPIC_API_KEY", "key").Unset("npm_config_prefix");
    // The planning folder exists, with one project, so it passes as a reachable planning folder.
    ASSERT_TRUE(core::MakeDirs(Path("plan/Alpha")).has_value());
    Write("plan/Alpha/PROJECT-INSTRUCTIONS.md", "# Alpha\n");
  }
  std::string Output() { return out_.Take(); }

  // An environment whose reader answers from `answers` and counts its calls.
  Env Interactive(std::deque<std::string> answers) {
    Env e;
    e.Interactive = true;
    auto queue = std::make_shared<std::deque<std::string>>(std::move(answers));
    e.Read = [queue, this](std::string_view) -> std::optional<std::string> {
      ++asked_;
      if (queue->empty()) return std::nullopt;
      std::string a = queue->front();
      queue->pop_front();
      return a;
    };
    return e;
  }

  testing::CapturedOut out_;
  testing::ScopedEnv env_;
  int asked_ = 0;
};

// The non-interactive read must not call the reader at all (asked_ stays 0). The third read finds
// the queue empty and gets false.
TEST_F(SetupOutput, ReadAsksOnlyAnInteractiveRun) {
  machine::Run r;
  r.env = Interactive({"yes"});
  r.interactive = false;
  EXPECT_EQ(r.read("Path"), std::make_pair(std::string(), false));
  EXPECT_EQ(asked_, 0);
  r.interactive = true;
  EXPECT_EQ(r.read("Path"), std::make_pair(std::string("yes"), true));
  EXPECT_EQ(r.read("Path"), std::make_pair(std::string(), false));  // end of input
}

// step prints an empty line before its title. say("") still prints the two-space indent. The
// expected text carries no colour codes.
TEST_F(SetupOutput, StepAndSay) {
  machine::Run r;
  r.step("Tools");
  r.step("Installing gh", "gh clones your repos.");
  r.say("");
  r.say("done");
  EXPECT_EQ(Output(), "\nTools\n\nInstalling gh - gh clones your repos.\n  \n  done\n");
}

// Repeats in written are kept, while repeats in outside and unfinished are dropped. Unfinished
// work alone keeps status 0; only failed makes it 1.
TEST_F(SetupOutput, SummaryShapes) {
  struct Case {
    const char* name;
    machine::Run run;
    const char* want;
    int status;
  } cases[] = {
      {"nothing to do", {}, "\nEverything was already set up. Nothing was changed.\n\nThis bench is ready.\n", 0},
      {"outside lines once, written in order, notes after",
       {.written = {"/d/BENCH.md", "/d/BENCH.md"},
        .outside = {"wrote /p", "installed gh (brew install gh)", "wrote /p"},
        .notes = {"Open a new terminal."}},
       "\nWritten in the coding folder\n  /d/BENCH.md\n  /d/BENCH.md\n"
       "Changed outside the coding folder\n  wrote /p\n  installed gh (brew install gh)\n"
       "\nOpen a new terminal.\n\nThis bench is ready.\n",
       0},
      {"open sign-ins alone keep status 0",
       {.unfinished = {"gh sign-in", "claude sign-in", "gh sign-in"}},
       "\nEverything was already set up. Nothing was changed.\n\n"
       "Still to do: gh sign-in, claude sign-in — reply setup to finish\n",
       0},
      {"a failed step", {.unfinished = {"git"}, .failed = 1},
       "\nEverything was already set up. Nothing was changed.\n\nStill to do: git — reply setup to finish\n", 1},
      {"bound", {.opts = {.bind = true}},
       "\nEverything was already set up. Nothing was changed.\n\n"
       "Bound. Type launch at a prompt, or open Perchwick, to see your projects' sessions.\n",
       0},
      {"welcome", {.opts = {.welcome = true}},
       "\nEverything was already set up. Nothing was changed.\n\nThis bench is ready.\n"
       "Type launch at a prompt, or open Perchwick, to see your sessions.\n",
       0},
  };
  for (const Case& c : cases) {
    // Output() is taken after each case, so no case's text leaks into the next.
    EXPECT_EQ(c.run.finish(), c.status) << c.name;
    EXPECT_EQ(Output(), c.want) << c.name;
  }
}

// The places line up so that every description starts at column 20, both after a place and on its
// continuation lines.
TEST_F(SetupOutput, WelcomeAlignsThePlaces) {
  Welcome("/Users/ann/dev");
  const std::string want =
      "Welcome to Trel-Vik\n"
      "\n"
      "Planning chats write briefs; this bench runs them as coding sessions in Claude Code or Codex.\n"
      "Four places are involved:\n"
      "\n"
      "  coding folder     /Users/ann/dev\n"
      "                    on this computer only: your clones of the repos, and a worktree per session\n"
      "  planning folder   Egnyte's Shared\\Dev, or another folder that syncs between your computers:\n"
      "                    the projects, the briefs your planning chats write, and each session's state\n"
      "  GitHub            the code: each session's branch and pull request, and the Result it writes\n"
      "  personal profile  a folder in the planning folder naming the projects you work on;\n"
      "                    every bench you use reads the same one\n"
      "\n"
      "Setup now installs what is missing and signs you in, one step at a time, skipping what is done.\n";
  EXPECT_EQ(Output(), want);
}

// ---- The run before its steps ----

TEST_F(SetupOutput, UnknownSwitchIsRefusedEvenInADryRun) {
  Env e;
  e.DryRun = true;
  EXPECT_EQ(machine::Setup(e, {"-x"}), 2);
  EXPECT_EQ(Output(), "setup does not know -x\n" + std::string(kUsage) + "\n");
}

// An empty Env is not interactive, so no question is asked. The run must not make the coding
// folder or write the pointer.
TEST_F(SetupOutput, NoPlanningFolderChangesNothing) {
  Env e;
  EXPECT_EQ(machine::Setup(e, {"--coding", Path("dev")}), 1);
  EXPECT_EQ(Output(),
            "No planning folder was given, so nothing was changed.\n"
            "(A script answers it with trelvik setup --planning <path>.)\n");
  EXPECT_FALSE(core::Exists(Path("dev")));
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
}

// A path starting with ~ is not expanded; it is refused and nothing is made.
TEST_F(SetupOutput, RefusedPlanningFolderChangesNothing) {
  Env e;
  EXPECT_EQ(machine::Setup(e, {"--coding", Path("dev"), "--planning", "~/Shared"}), 1);
  EXPECT_EQ(Output(),
            "Not that planning folder: give the full path of the mounted folder, starting with /. "
            "Nothing was changed.\n");
  EXPECT_FALSE(core::Exists(Path("dev")));
}

// The root given as the planning folder is judged as a folder, not read as
// no folder given.
TEST_F(SetupOutput, TheRootAsPlanningFolderIsRefused) {
  // The non-empty "/" goes to the refusal check. The coding folder lies inside it, which is why it
  // is refused.
  Env e;
  EXPECT_EQ(machine::Setup(e, {"--coding", Path("dev"), "--planning", "/"}), 1);
  EXPECT_EQ(Output(),
            "Not that planning folder: the coding folder " + Path("dev") +
                " is inside it - git repositories inside a sync client get corrupted. Nothing was changed.\n");
  EXPECT_FALSE(core::Exists(Path("dev")));
}

TEST_F(SetupOutput, ADryRunShowsTheCheckReportAndChangesNothing) {
  Env e;
  e.DryRun = true;
  e.DevRoot = Path("dev");
  // The caller's report is the one shown, handed the run's environment.
  std::string seen;
  // The report records the DevRoot it was handed, showing that it got the run's environment.
  const DryRunReport report = [&seen](const Env& got) {
    seen = got.DevRoot;
    ui::Println("the report");
    return 0;
  };
  EXPECT_EQ(machine::Setup(e, {"--dry-run", "--planning", Path("plan"), "--welcome"}, report), 0);
  EXPECT_EQ(Output(), "the report\n");
  EXPECT_EQ(seen, Path("dev"));
  // Without one, the check report itself.
  EXPECT_EQ(machine::Setup(e, {"--planning", Path("plan")}), 0);
  EXPECT_TRUE(Output().starts_with("trelvik check — " + benchfile::DefaultName() + "\n\n  coding folder"));
  EXPECT_FALSE(core::Exists(Path("dev")));
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
}

TEST_F(SetupOutput, ABenchFileThatCannotBeReadIsNeverReplaced) {
  // A BENCH.md that is there but unreadable (a dangling link of a sync
  // client, a folder in its place) keeps what it is; nothing is written.
  struct Case {
    const char* name;
    std::function<void(const std::string& bench)> make;
    const char* reason;
  } cases[] = {
      {"dangling link", [](const std::string& b) { ASSERT_EQ(::symlink("/no/such/BENCH.md", b.c_str()), 0); },
       "No such file or directory"},
      {"a folder in its place", [](const std::string& b) { ASSERT_TRUE(core::MakeDirs(b).has_value()); },
       "Is a directory"},
  };
  // Each case gets its own coding folder, so one case's leftover link or folder cannot affect the
  // other.
  int i = 0;
  for (const Case& c : cases) {
    const std::string coding = Path("dev" + std::to_string(i++));
    ASSERT_TRUE(core::MakeDirs(coding).has_value());
    const std::string bench = core::Join(coding, "BENCH.md");
    c.make(bench);
    Env e;
    EXPECT_EQ(machine::Setup(e, {"--coding", coding, "--planning", Path("plan")}), 1) << c.name;
    EXPECT_EQ(Output(), "Could not read " + bench + ": " + c.reason + ".\n") << c.name;
    // The path is still the link or the folder, not a regular file, so nothing replaced it.
    EXPECT_FALSE(core::IsRegular(bench)) << c.name;
    EXPECT_FALSE(core::Exists(Path("config/trelvik.md"))) << c.name;
  }
}

TEST_F(SetupOutput, ACodingFolderThatCannotBeMadeStopsTheRun) {
  Write("file", "not a folder\n");
  Env e;
  // The coding folder lies under a regular file, so making it fails with Not a directory, and the
  // message names the file's path.
  EXPECT_EQ(machine::Setup(e, {"--coding", Path("file/dev"), "--planning", Path("plan")}), 1);
  EXPECT_EQ(Output(), "Could not make the coding folder " + Path("file/dev") + ": " + Path("file") +
                          ": Not a directory\n");
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
}

TEST_F(SetupOutput, TheHeaderSaysWhenThePlanningFolderIsNotReachable) {
  // The named planning folder does not exist here; the header's name comes from BENCH.md's Name
  // line.
  Write("dev/BENCH.md", "Name: Ann\nPlanningFolder: " + Path("synced-elsewhere") + "\n");
  Env e;
  machine::Setup(e, {"--coding", Path("dev"), "--non-interactive"});
  const std::string out = Output();
  EXPECT_NE(out.find("\ntrelvik setup — Ann   (what is already done is skipped)\n  coding folder    " + Path("dev") +
                     "\n  planning folder  " + Path("synced-elsewhere") + "   (not reachable from here)\n"),
            std::string::npos)
      << out;
}

TEST_F(SetupOutput, TheAskedPlanningFolderReplacesUnknown) {
  const std::string coding = Path("dev");
  Write("dev/BENCH.md", "# Bench — x\n\nName: Ann\nPlanningFolder: UNKNOWN\n");
  // The answer has surrounding spaces, quotes and a trailing slash. The file must end up holding
  // the bare path in place of UNKNOWN, and the header shows the name read back from it.
  Env e = Interactive({"  '" + Path("plan") + "/' "});
  machine::Setup(e, {"--coding", coding, "--no-path"});
  const std::string out = Output();
  EXPECT_NE(out.find("Written in the coding folder\n  " + coding + "/BENCH.md   (PlanningFolder)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Read("dev/BENCH.md"), "# Bench — x\n\nName: Ann\nPlanningFolder: " + Path("plan") + "\n");
  EXPECT_NE(out.find("trelvik setup — Ann   (what is already done is skipped)\n"), std::string::npos) << out;
}

TEST_F(SetupOutput, TheBenchFilesPlanningFolderIsKept) {
  Write("dev/BENCH.md", "Name: Ann\nPlanningFolder: " + Path("plan") + "\n");
  Env e;
  machine::Setup(e, {"--coding", Path("dev"), "--planning", Path("elsewhere")});
  EXPECT_TRUE(Output().starts_with("BENCH.md already names the planning folder " + Path("plan") + "; it is kept.\n"));
  // The same folder with a trailing slash counts as the same path, so the kept-folder notice is
  // not printed.
  machine::Setup(e, {"--coding", Path("dev"), "--planning", Path("plan") + "/"});
  EXPECT_FALSE(Output().starts_with("BENCH.md already"));
}

TEST_F(SetupOutput, FirstRunWritesTheBenchAndThePointerAndASecondChangesNothing) {
  const std::string coding = Path("dev");
  Env e;
  // --non-interactive keeps the steps from asking, so both runs go straight through.
  const std::vector<std::string> words = {"--coding", coding, "--planning", Path("plan"), "--non-interactive"};
  machine::Setup(e, words);
  std::string first = Output();
  EXPECT_NE(first.find("Written in the coding folder\n  " + coding + "/BENCH.md\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Changed outside the coding folder\n  wrote " + Path("config/trelvik.md") +
                       " (where trelvik finds this bench from any folder)\n"),
            std::string::npos)
      << first;
  EXPECT_NE(Read("dev/BENCH.md").find("PlanningFolder: " + Path("plan") + "\n"), std::string::npos);
  EXPECT_NE(Read("config/trelvik.md").find("CodingFolder: " + coding + "\n"), std::string::npos);

  // The pointer now names the bench: a run without --coding finds it.
  machine::Setup(e, {"--non-interactive"});
  const std::string second = Output();
  EXPECT_NE(second.find("  coding folder    " + coding + "\n  planning folder  " + Path("plan") + "\n"),
            std::string::npos)
      << second;
  // The second run must change nothing, neither BENCH.md nor the pointer.
  EXPECT_NE(second.find("Everything was already set up. Nothing was changed.\n"), std::string::npos) << second;
}

TEST_F(SetupOutput, BindRunsOnlyTheGhSignInAndTheBinding) {
  const std::string coding = Path("dev");
  // pkg.txt pairs a gh command with the reply the test expects it to give. The account id 4242
  // names the profile folder.
  Write("pkg.txt", "gh api user --jq .id => 4242\\n\n");
  Env e;
  EXPECT_EQ(machine::Setup(e, {"--coding", coding, "--planning", Path("plan"), "--bind", "--non-interactive"}), 0);
  const std::string out = Output();
  const std::string header = "\ntrelvik setup — " + benchfile::DefaultName() + "   (what is already done is skipped)\n";
  ASSERT_NE(out.find(header), std::string::npos) << out;
  const std::string profile = Path("plan/Trelvik/Profiles/github-4242");
  const std::string wrote =
      "wrote your personal profile " + profile + ", selecting 0 projects whose repos this bench already has\n";
  const std::string bound = "bound this bench to the personal profile " + profile + "\n";
  // Everything after the header is compared exactly. BENCH.md appears twice under written, once
  // when it is made and once for the bound lines, because written keeps repeats. The profile lines
  // are printed both during the step and again in the outside list.
  EXPECT_EQ(out.substr(out.find(header) + header.size()),
            "  coding folder    " + coding + "\n  planning folder  " + Path("plan") +
                "\n"
                "\nPersonal profile - it says which projects you work on; every bench you use reads the same one\n"
                "  Profile folder for GitHub account 4242: " +
                profile + "\n  " + wrote + "  " + bound +
                "\nWritten in the coding folder\n  " +
                coding +
                "/BENCH.md\n  " + coding + "/BENCH.md   (UserIdentity and UserProfile)\n"
                "Changed outside the coding folder\n  wrote " +
                Path("config/trelvik.md") +
                " (where trelvik finds this bench from any folder)\n  " + wrote + "  " + bound +
                "\nBound. Type launch at a prompt, or open Perchwick, to see your projects' sessions.\n");
}

TEST_F(SetupOutput, AFailedSignInLeavesItOpenWithoutFailingTheRun) {
  for (const char* tool : {"git", "gh", "claude"}) {
    const std::string p = Write("bin/" + std::string(tool), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  // The fixture's tools are written again. The sign-in failure is switched on, and the tokens are
  // removed so gh counts as signed out.
  env_.Set("PATH", Path("bin")).Set("TRELVIK_TEST_FAIL", "signin").Unset("GH_TOKEN").Unset("GITHUB_TOKEN");
  env_.Set("GH_CONFIG_DIR", Path("gh-config")).Unset("CLAUDE_CONFIG_DIR");
  // The reader answers two empty lines, one for each question the run reaches.
  Env e = Interactive({"", ""});
  EXPECT_EQ(machine::Setup(e, {"--coding", Path("dev"), "--planning", Path("plan")}), 0);
  const std::string out = Output();
  EXPECT_NE(out.find("\nSign in: gh\n  GitHub: sessions push their branches and open pull requests there, and the "
                     "menu reads their state from it.\n  gh sign-in did not finish\n"),
            std::string::npos)
      << out;
  // An open sign-in is unfinished but not failed, so the status stays 0. The profile is also left
  // unfinished because it needs gh.
  EXPECT_TRUE(out.ends_with(
      "\nStill to do: gh sign-in, personal profile (it needs gh signed in) — reply setup to finish\n"))
      << out;
  // The record shows the gh command the sign-in step ran.
  EXPECT_EQ(Read("record/signin.log"), "gh auth login --hostname github.com --git-protocol https --web\n");
}

}  // namespace
}  // namespace trelvik::machine
