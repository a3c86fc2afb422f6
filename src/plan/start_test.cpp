/*
 * Tests for the start path over the PlanTest fixture. StartTest points the log folder at a
 * temporary "logs" directory and reads three kinds of output: printed lines caught in out_, files
 * in logs, and record/<kind>.log files listing each tab, detached and foreground start. The cases
 * cover the exact switch list RunnerArgs builds and its round trip through runner::ArgsFrom. They
 * also cover unattended starts in a tab or in the background, waiters, attended hand-overs,
 * records written over an earlier run, dry runs and the header. TRELVIK_TEST_FAIL=tab makes tab
 * opens fail, and TRELVIK_TEST_DETACH is set where a background start is expected to fail.
 */
#include "plan/start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "plan/test_plan.hpp"
#include "runner/args.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"
#include "testing/captured_out.hpp"
#include "testing/clock.hpp"
#include "ui/console.hpp"

namespace trelvik::plan {
namespace {

// A custom host; its Name is the first word of every tab record and appears in the printed tab
// lines.
const effects::Host kKitty{std::string(effects::kHostCustom), "/bin/true", "kitty", ""};
// The path runners are started as: first in detached and foreground records, third in tab records
// after the host name and session.
constexpr const char* kSelf = "/opt/trelvik";

class StartTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("logs")).has_value());
    // Both test switches are unset so one test's failure mode never leaks into the next;
    // TRELVIK_LOG_DIR sends every log-folder file into logs.
    env_.Set("TRELVIK_LOG_DIR", Path("logs")).Unset("TRELVIK_TEST_FAIL").Unset("TRELVIK_TEST_DETACH");
  }

  // Notify "none" and AwaitPoll 30 fix the "--notify none" and "--wait-poll 30" words the tests
  // expect.
  Env StartEnv() const {
    Env env = MakeEnv();
    env.Self = kSelf;
    env.Notify = "none";
    env.AwaitPoll = 30;
    return env;
  }

  // An unattended item with no retry, no waits and default model and effort; number is the row's
  // Number, which the attended "Reply detail" line prints.
  ItemPtr MakeItem(const std::string& name, int number = 1) const {
    auto item = std::make_shared<Item>();
    item->S = Row(name, number);
    item->Launcher = "Do the work of " + name + ".\n";
    item->Tool = "claude";
    item->Command = core::Join(bin_, "claude");
    item->Repo = "web";
    item->RepoPath = clone_;
    item->Worktree = core::Join(coding_, "wt-" + name);
    item->StatePath = item->S->StatePath;
    return item;
  }

  // The words every runner of `item` gets before its optional switches.
  std::string FixedWords(const Item& item) const {
    // The "/BENCH.md" under coding_ is the env.BenchPath that MakeEnv supplies.
    return "run --session " + item.S->Name + " --tool " + item.Tool + " --bench-file " + coding_ +
           "/BENCH.md --session-file " + item.S->Path + " --repo-path " + clone_ + " --repo web --worktree " +
           item.Worktree + " --state " + item.StatePath + " --notify none";
  }

  // The one file in the log folder whose name ends with `suffix`.
  std::string LogFile(const std::string& suffix) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Path("logs")))
      if (entry.path().string().ends_with(suffix)) found.push_back(entry.path().string());
    // EXPECT rather than ASSERT, so a wrong count is reported and the test goes on with the first
    // match or an empty string.
    EXPECT_EQ(found.size(), 1u) << suffix;
    return found.empty() ? std::string() : found.front();
  }

  // The record lines of one effect kind.
  std::vector<std::string> Recorded(const std::string& kind) const {
    std::vector<std::string> lines;
    auto text = core::ReadFile(Path("record/" + kind + ".log"));
    // No record file means no effect of that kind happened, so the list is empty.
    if (!text) return lines;
    for (std::string_view line : core::Lines(*text)) lines.emplace_back(line);
    return lines;
  }

  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    const std::string text = out_.str();
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }

  // The rest of the printed line that begins with `prefix`, or "<none>".
  std::string PrintedAfter(const std::string& prefix) const {
    for (const std::string& line : OutLines())
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    return "<none>";
  }

  bool Printed(const std::string& line) const {
    const auto lines = OutLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Tests call Take() to start a fresh capture between phases.
  trelvik::testing::CapturedOut out_;
};

// ---- The runner's switch list -------------------------------------------------

TEST_F(StartTest, RunnerArgsWritesTheSwitchesInTheirOrder) {
  // The note path shares the prompt's stem, so it is the one RunnerArgs derives from it.
  const std::string prompt = Path("logs/s-20260101-120000.prompt");
  const std::string note = Path("logs/s-20260101-120000.note");
  const std::string fixed = "run --session s --tool claude --bench-file " + coding_ + "/BENCH.md --session-file " +
                            sessions_ + "/s.md --repo-path " + clone_ + " --repo web --worktree " + coding_ +
                            "/wt-s --state " + sessions_ + "/s.state.md --notify none";
  // Each case gives the item changes, the prompt path passed in, the words expected after the
  // fixed nineteen, and whether a note file should appear.
  const struct {
    const char* name;
    std::function<void(Item&)> setup;
    std::string prompt;
    std::string want;  // the words after the fixed ones, joined with "|"
    bool writes_note;
  } cases[] = {
      {"plain", [](Item&) {}, "", "--model|default|--effort|default", false},
      {"with prompt, model and notes",
       [](Item& it) {
         it.Model = "opus";
         it.Effort = "high";
         it.ModelNote = "sonnet was set aside";
         it.SoftLine = "disk nearly full";
       },
       prompt,
       "--prompt-file|" + prompt + "|--model|opus|--effort|high|--model-note|sonnet was set aside|"
       "--preflight-note|disk nearly full",
       false},
      {"retry with id and note",
       [](Item& it) { it.Retry = plan::Retry{.ResumeID = "abc", .Note = "carry on"}; },
       prompt,
       "--prompt-file|" + prompt + "|--model|default|--effort|default|--retry|--resume-id|abc|--note-file|" + note,
       true},
      {"attended retry: no first message, so no note",
       [](Item& it) { it.Retry = plan::Retry{.ResumeID = "abc", .Note = "carry on"}; },
       "", "--model|default|--effort|default|--retry|--resume-id|abc", false},
      {"waiter behind a same-repo row",
       [](Item& it) {
         it.WaitFor = {"a", "b"};
         it.ImplicitAfter = "c";
         it.ImplicitAfterState = "/p/c.state.md";
       },
       "", "--model|default|--effort|default|--wait-for|a,b|--wait-poll|30|--same-repo-as|c|--same-repo-state|/p/c.state.md",
       false},
      {"waiter whose same-repo row is also its own After: name",
       [](Item& it) {
         it.WaitFor = {"c"};
         it.ImplicitAfter = "c";
         it.ImplicitAfterState = "/p/c.state.md";
         it.S->AfterNames = {"c"};
       },
       "", "--model|default|--effort|default|--wait-for|c|--wait-poll|30", false},
  };
  // The note is removed before every case, so a note left by the retry case neither fails a later
  // CreateNew nor counts as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(note);
    ItemPtr item = MakeItem("s");
    c.setup(*item);
    Result<std::vector<std::string>> args = RunnerArgs(StartEnv(), *item, c.prompt);
    ASSERT_TRUE(args.has_value()) << args.error().what();
    const std::string joined = core::JoinWords(*args, "|");
    std::string want = fixed;
    // The fixed words contain no spaces inside values, so turning spaces into '|' matches the
    // joined list.
    for (char& ch : want)
      if (ch == ' ') ch = '|';
    EXPECT_EQ(joined, want + "|" + c.want);
    // Read gives "<missing>" for an absent file, which shows the attended-retry case wrote no
    // note.
    EXPECT_EQ(Read("logs/s-20260101-120000.note"), c.writes_note ? "carry on" : "<missing>");
  }
}

// The program's switch grammar in short: keys without dashes, lower-cased;
// four boolean switches; every other switch takes the next word.
runner::Switches Parse(const std::vector<std::string>& words) {
  // Word 0, "run", is skipped; every dash inside a key is dropped too, so "--bench-file" becomes
  // "benchfile".
  runner::Switches s;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) {
      s.Positional.push_back(words[i]);
      continue;
    }
    std::string key;
    for (char c : words[i].substr(words[i].find_first_not_of('-')))
      if (c != '-') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "attended" || key == "headless" || key == "retry" || key == "resume") {
      s.Flags.insert(key);
    } else {
      // A value switch takes the next word even if it starts with a dash, and gets an empty value
      // at the end of the list.
      s.Values[key] = i + 1 < words.size() ? words[++i] : std::string();
    }
  }
  return s;
}

// Every switch RunnerArgs writes must land in its runner::Args field; "--headless" is appended as
// inBackground does, and the empty Effort arrives as "default".
TEST_F(StartTest, TheRunnerReadsBackWhatTheStartWrote) {
  ItemPtr item = MakeItem("s");
  item->Tool = "codex";
  item->Model = "o3";
  item->ModelNote = "note";
  item->SoftLine = "soft";
  item->Retry = plan::Retry{.ResumeID = "abc", .Note = "carry on"};
  item->WaitFor = {"a", "b"};
  item->ImplicitAfter = "c";
  item->ImplicitAfterState = "/p/c.state.md";
  const std::string prompt = Path("logs/s-1.prompt");
  Result<std::vector<std::string>> words = RunnerArgs(StartEnv(), *item, prompt);
  ASSERT_TRUE(words.has_value());
  words->push_back("--headless");

  const runner::Args a = runner::ArgsFrom(Parse(*words));
  runner::Args want;
  want.Session = "s";
  want.Tool = "codex";
  want.BenchFile = coding_ + "/BENCH.md";
  want.SessionFile = item->S->Path;
  want.PromptFile = prompt;
  // Derived from the prompt path by swapping ".prompt" for ".note"; RunnerArgs also created this
  // file.
  want.NoteFile = Path("logs/s-1.note");
  want.RepoPath = clone_;
  want.Repo = "web";
  want.Worktree = item->Worktree;
  want.StatePath = item->StatePath;
  want.Model = "o3";
  want.Effort = "default";
  want.ModelNote = "note";
  want.PreflightNote = "soft";
  want.WaitFor = {"a", "b"};
  want.WaitPoll = 30;
  want.SameRepoAs = "c";
  want.SameRepoState = "/p/c.state.md";
  want.Headless = true;
  want.Retry = true;
  want.ResumeID = "abc";
  want.Notify = "none";
  want.HasModel = want.HasEffort = true;
  EXPECT_EQ(a, want);
}

TEST_F(StartTest, RunnerArgsOfAPlainItemAreTwentyThreeWords) {
  Env env = StartEnv();
  env.Notify = "";
  Result<std::vector<std::string>> args = RunnerArgs(env, *MakeItem("s"), "");
  ASSERT_TRUE(args.has_value());
  // 23 words: the nineteen fixed words plus the model and effort pairs, so "--notify" is index 17
  // and its empty value index 18.
  ASSERT_EQ(args->size(), 23u);
  EXPECT_EQ((*args)[17], "--notify");  // keeps its empty word
  EXPECT_EQ((*args)[18], "");
  EXPECT_EQ(core::JoinWords({args->begin() + 19, args->end()}), "--model default --effort default");
}

TEST_F(StartTest, ARetryNoteThatCannotBeWrittenIsAnError) {
  ItemPtr item = MakeItem("s");
  item->Retry = plan::Retry{.Note = "carry on"};
  // A folder that does not exist, and a note of that name already there.
  for (const std::string& prompt : {Path("missing/s-1.prompt"), Path("logs/s-2.prompt")}) {
    // Rewritten each round, so the second prompt always meets an existing note.
    Write("logs/s-2.note", "someone else's");
    Result<std::vector<std::string>> args = RunnerArgs(StartEnv(), *item, prompt);
    ASSERT_FALSE(args.has_value()) << prompt;
    EXPECT_TRUE(args.error().what().starts_with("could not write the retry note ")) << args.error().what();
  }
  // The existing note keeps its text, so the failed write replaced nothing.
  EXPECT_EQ(Read("logs/s-2.note"), "someone else's");
}

// ---- Starting unattended items ------------------------------------------------

TEST_F(StartTest, AFirstStartOpensATabWithItsFirstMessageAndWritesNoRecord) {
  ItemPtr item = MakeItem("s1");
  // Counts{1, 0, 0} means one Started item; a first start with no record and no retry gets no
  // state record from writeStarting.
  const Counts got = Start(StartEnv(), {item}, kKitty);
  EXPECT_EQ(got, (Counts{1, 0, 0}));

  const std::string prompt = LogFile(".prompt");
  EXPECT_EQ(Read("logs/" + core::Base(prompt)), "Do the work of s1.\n");
  EXPECT_EQ(Recorded("tab"), std::vector<std::string>{"kitty s1 /opt/trelvik " + FixedWords(*item) +
                                                      " --prompt-file " + prompt + " --model default --effort default"});
  EXPECT_TRUE(Recorded("detached").empty());
  EXPECT_FALSE(state::Read(item->StatePath).has_value());
  EXPECT_TRUE(Printed("started  : in a tab on kitty; it writes " + item->StatePath));
}

TEST_F(StartTest, ARetriedFailedRowGetsARunningRecordAndARunnerInTheBackground) {
  ItemPtr item = MakeItem("s2");
  state::Record old = state::New();
  for (auto [key, value] : {std::pair{"State", "failed"}, {"PR", "12"}, {"Attempt", "2"},
                            {"Ended", "2026-01-01T00:00:00Z"}, {"Reason", "tool crashed"}, {"RunnerPid", "99"}})
    old.Set(key, value);
  item->S->Record = old;
  item->Retry = plan::Retry{.ResumeID = "abc", .Note = "carry on"};
  item->Model = "opus";

  // Without a host the runner goes straight to the background, with "--headless" last.
  EXPECT_EQ(Start(StartEnv(), {item}, std::nullopt), (Counts{1, 0, 0}));

  const std::string prompt = LogFile(".prompt");
  const std::string note = LogFile(".note");
  // In test-fixture mode the runner log is named but not made.
  const std::string log = PrintedAfter("started  : in the background; runner log ");
  EXPECT_EQ(core::Dir(log), Path("logs"));
  EXPECT_TRUE(core::Base(log).starts_with("s2-") && log.ends_with(".runner.log")) << log;
  EXPECT_EQ(Read("logs/" + core::Base(note)), "carry on");
  EXPECT_EQ(Recorded("detached"),
            std::vector<std::string>{"/opt/trelvik " + FixedWords(*item) + " --prompt-file " + prompt +
                                     " --model opus --effort default --retry --resume-id abc --note-file " + note +
                                     " --headless"});

  auto record = state::Read(item->StatePath);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Get("State"), "running");
  EXPECT_EQ(record->Get("Session"), "s2");
  EXPECT_EQ(record->Get("Branch"), "s2");
  // The bench name comes from the fixture's bench, through benchName.
  EXPECT_EQ(record->Get("Bench"), "studio");
  EXPECT_EQ(record->Get("Command"), item->Command);
  EXPECT_EQ(record->Get("Model"), "opus");
  EXPECT_EQ(record->Get("PR"), "12");
  EXPECT_EQ(record->Get("Attempt"), "2");
  EXPECT_FALSE(record->Get("Started").empty());
  EXPECT_FALSE(record->Get("Updated").empty());
  // Starting from state::New() drops the failed run's ending and its runner pid, while PR and
  // Attempt carry over.
  for (const char* gone : {"Ended", "Reason", "RunnerPid"}) EXPECT_EQ(record->Get(gone), "") << gone;
}

TEST_F(StartTest, ATabThatWillNotOpenRunsTheItemInTheBackground) {
  env_.Set("TRELVIK_TEST_FAIL", "tab");
  ItemPtr item = MakeItem("s3");
  EXPECT_EQ(Start(StartEnv(), {item}, kKitty), (Counts{1, 0, 0}));
  const auto lines = OutLines();
  const auto orange = std::find(lines.begin(), lines.end(),
                                "    the terminal host (kitty) would not open a tab - running in the background instead.");
  ASSERT_NE(orange, lines.end());
  // The fallback line follows a blank line and is directly followed by the background start line.
  EXPECT_EQ(*(orange - 1), "");
  EXPECT_TRUE((orange + 1)->starts_with("started  : in the background; runner log " + Path("logs/s3-")));
  ASSERT_EQ(Recorded("detached").size(), 1u);
  EXPECT_TRUE(Recorded("detached")[0].ends_with(" --headless"));
}

TEST_F(StartTest, AFirstMessageThatCannotBeWrittenRefusesTheItem) {
  // A log folder that is a link is refused, so no first message can be made.
  std::filesystem::remove(Path("logs"));
  ASSERT_TRUE(core::MakeDirs(Path("elsewhere")).has_value());
  std::filesystem::create_directory_symlink(Path("elsewhere"), Path("logs"));

  ItemPtr plain = MakeItem("s4");
  plain->Retry = plan::Retry{.Note = "carry on"};
  // With a record and a retry, writeStarting would write a record; the refusal comes first, so
  // none appears.
  plain->S->Record = state::New();
  ItemPtr waiter = MakeItem("s5");
  waiter->WaitFor = {"a"};
  EXPECT_EQ(Start(StartEnv(), {plain, waiter}, kKitty), (Counts{0, 0, 0}));

  size_t refusals = 0;
  for (const std::string& line : OutLines())
    if (line.starts_with("    not started: could not write the first message: ")) ++refusals;
  EXPECT_EQ(refusals, 2u) << out_.str();
  EXPECT_TRUE(Recorded("tab").empty());
  EXPECT_TRUE(Recorded("detached").empty());
  EXPECT_FALSE(state::Read(plain->StatePath).has_value());
  EXPECT_FALSE(state::Read(waiter->StatePath).has_value());
  // Nothing was written through the link into the real folder.
  EXPECT_TRUE(std::filesystem::is_empty(Path("elsewhere")));
}

TEST_F(StartTest, ABackgroundStartThatFailsCountsNothing) {
  env_.Set("TRELVIK_TEST_DETACH", "1");
  Env env = StartEnv();
  // A program path that does not exist, with TRELVIK_TEST_DETACH set, makes the detached start
  // fail.
  env.Self = Path("missing/trelvik");
  EXPECT_EQ(Start(env, {MakeItem("s6")}, std::nullopt), (Counts{0, 0, 0}));
  bool red = false;
  for (const std::string& line : OutLines()) red |= line.starts_with("    could not start in the background: ");
  EXPECT_TRUE(red) << out_.str();
}

// ---- Waiters --------------------------------------------------------------------

TEST_F(StartTest, AWaiterGetsAQueuedRecordAndChecksInTheBackground) {
  ItemPtr item = MakeItem("s7");
  item->WaitFor = {"a", "b"};
  item->ImplicitAfter = "a";
  item->ImplicitAfterState = "/p/a.state.md";
  // ImplicitAfter is among the row's AfterNames, so no same-repo switches are sent, though the
  // printed waits line still names it.
  item->S->AfterNames = {"a"};
  state::Record old = state::New();
  old.Set("State", "failed");
  old.Set("Attempt", "3");
  old.Set("Reason", "x");
  item->S->Record = old;

  EXPECT_EQ(Start(StartEnv(), {item}, std::nullopt), (Counts{0, 1, 0}));

  const std::string waiter_log =
      PrintedAfter("queued   : in the background; it checks every 30s and starts when a, b finishes. Waiter log ");
  EXPECT_EQ(core::Dir(waiter_log), Path("logs"));
  EXPECT_TRUE(core::Base(waiter_log).starts_with("s7-wait-") && waiter_log.ends_with(".log")) << waiter_log;
  EXPECT_EQ(Recorded("detached"),
            std::vector<std::string>{"/opt/trelvik " + FixedWords(*item) + " --prompt-file " + LogFile(".prompt") +
                                     " --model default --effort default --wait-for a,b --wait-poll 30 --headless"});
  EXPECT_TRUE(Printed("waits for: a, b   (a is the same repo)"));

  auto record = state::Read(item->StatePath);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Get("State"), "queued");
  EXPECT_EQ(record->Get("Waiting"), "a, b");
  // Attempt carries over while Reason is dropped; a queued record has no Started and no Command.
  EXPECT_EQ(record->Get("Attempt"), "3");
  EXPECT_EQ(record->Get("Started"), "");
  EXPECT_FALSE(record->Get("Updated").empty());
  EXPECT_EQ(record->Get("Reason"), "");
  EXPECT_EQ(record->Get("Command"), "");
}

TEST_F(StartTest, AWaiterInATabSaysHowOftenItChecks) {
  ItemPtr item = MakeItem("s8");
  item->WaitFor = {"a"};
  EXPECT_EQ(Start(StartEnv(), {item}, kKitty), (Counts{0, 1, 0}));
  EXPECT_TRUE(Printed("queued   : in a tab on kitty; it checks every 30s and starts there when a finishes"));
  ASSERT_EQ(Recorded("tab").size(), 1u);
  // The tab gets the waiter's switches without "--headless", which only background starts add.
  EXPECT_TRUE(Recorded("tab")[0].ends_with("--wait-for a --wait-poll 30"));
  EXPECT_EQ(state::Read(item->StatePath)->Get("State"), "queued");
}

// ---- Attended items ------------------------------------------------------------

TEST_F(StartTest, AnAttendedItemOpensATabAndRecordsAttended) {
  ItemPtr item = MakeItem("s9", 4);
  item->Attended = true;
  item->Model = "opus";
  item->Retry = plan::Retry{.ResumeID = "abc", .Note = "carry on"};
  Env env = StartEnv();
  // Width 10 gives a rule of ten '=' characters.
  env.Width = 10;
  EXPECT_EQ(Start(env, {item}, kKitty), (Counts{0, 0, 1}));

  const std::vector<std::string> want = {
      "",
      "==========",
      "Attended - take it over:",
      "  session : s9",
      "  file    : " + item->S->Path,
      "  model   : opus",
      "",
      "  command : claude --permission-mode bypassPermissions --name s9 --model opus",
      "",
      "Reply detail 4 for the launcher text.",
      "Opened a tab on kitty with the interactive tool in its worktree.",
  };
  // No SESSION header and no launcher text: attended items skip the header, and without the
  // expanded view only the "Reply detail" line with the row's Number is printed.
  EXPECT_EQ(OutLines(), want);
  EXPECT_EQ(Recorded("tab"), std::vector<std::string>{"kitty s9 /opt/trelvik " + FixedWords(*item) +
                                                      " --model opus --effort default --retry --resume-id abc --attended"});
  EXPECT_TRUE(std::filesystem::is_empty(Path("logs")));  // no first message, no note

  auto record = state::Read(item->StatePath);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Get("State"), "attended");
  EXPECT_FALSE(record->Get("Started").empty());
  EXPECT_FALSE(record->Get("Updated").empty());
  // Attended records set no Command, unlike writeStarting's running records.
  EXPECT_EQ(record->Get("Command"), "");
  EXPECT_EQ(record->Get("Model"), "opus");
}

TEST_F(StartTest, AnAttendedItemWithoutATabRunsHereOnlyWhenThePersonIsHere) {
  for (bool here : {true, false}) {
    SCOPED_TRACE(here);
    // The record folder and captured output are cleared so each round sees only its own effects.
    std::filesystem::remove_all(Path("record"));
    out_.Take();
    env_.Set("TRELVIK_TEST_FAIL", "tab");
    Env env = StartEnv();
    env.Here = here;
    ItemPtr item = MakeItem("s10");
    item->Attended = true;
    EXPECT_EQ(Start(env, {item}, kKitty), (Counts{0, 0, 1}));
    EXPECT_TRUE(Printed("    the terminal host (kitty) would not open a tab"));
    EXPECT_EQ(state::Read(item->StatePath)->Get("State"), "attended");
    if (here) {
      EXPECT_TRUE(Printed("No tab to open it in, so it starts here, in this window."));
      EXPECT_EQ(Recorded("foreground"), std::vector<std::string>{"/opt/trelvik " + FixedWords(*item) +
                                                                 " --model default --effort default --attended"});
    } else {
      EXPECT_TRUE(Printed("Nothing was opened for that one - it is yours to run in this window."));
      EXPECT_TRUE(Recorded("foreground").empty());
    }
  }
}

// ---- Over an earlier run's record ---------------------------------------------

// A start over the record an earlier run left drops that run's RunnerPid and
// RunnerStart, whether the launcher starts the row now, queues it again
// behind its prerequisites or a person takes it over: the earlier run's late
// ending would otherwise take the new record for its own and replace it.
TEST_F(StartTest, AStartOverAnEarlierRunsRecordDropsThatRunsIdentity) {
  struct Case {
    std::string name;
    std::function<void(Item&)> setup;
    std::string state;
    Counts counts;
  };
  const Case cases[] = {
      {"retried now", [](Item& item) { item.Retry = plan::Retry{}; }, "running", {1, 0, 0}},
      {"queued again behind its prerequisites", [](Item& item) { item.WaitFor = {"a"}; }, "queued", {0, 1, 0}},
      {"taken over by a person", [](Item& item) { item.Attended = true; }, "attended", {0, 0, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemPtr item = MakeItem("r" + std::to_string(++n));
    state::Record earlier = state::New();
    for (const auto& [key, value] : std::map<std::string, std::string>{{"Session", item->S->Name},
                                                                       {"State", "running"},
                                                                       {"Bench", "studio"},
                                                                       {"Started", "2026-01-01T00:00:00Z"},
                                                                       {"Attempt", "conv-1"},
                                                                       {"RunnerPid", "4321"},
                                                                       {"RunnerStart", "2026-01-01T00:00:00.0000000Z"}})
      earlier.Set(key, value);
    // The earlier record is also on disk, so the new start writes over it and the late ending
    // below has a record to compare with.
    ASSERT_TRUE(state::Write(item->StatePath, earlier, {}));
    item->S->Record = earlier;
    c.setup(*item);

    EXPECT_EQ(Start(StartEnv(), {item}, kKitty), c.counts);
    const std::optional<state::Record> record = state::Read(item->StatePath);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Get("State"), c.state);
    EXPECT_EQ(record->Get("RunnerPid"), "");
    EXPECT_EQ(record->Get("RunnerStart"), "");

    // The earlier run's ending, late: the new record is not its own.
    const trelvik::testing::TestClock clock(*benchfile::ParseStamp("2026-01-01T01:00:00Z"));
    // WriteEnding with the earlier record returns false and leaves the state alone, because the
    // new record no longer carries that run's RunnerPid and RunnerStart.
    EXPECT_FALSE(state::WriteEnding(item->StatePath, earlier, "failed", "no Result on main", clock, {}));
    EXPECT_EQ(state::Read(item->StatePath)->Get("State"), c.state);
  }
}

// ---- Dry runs and headers ------------------------------------------------------

TEST_F(StartTest, ADryRunWritesAndStartsNothing) {
  ItemPtr plain = MakeItem("d1");
  // A row with a record would get a running record outside a dry run, so this checks the dry run
  // stops writeStarting too.
  plain->S->Record = state::New();
  ItemPtr waiter = MakeItem("d2");
  waiter->WaitFor = {"d1"};
  ItemPtr attended = MakeItem("d3");
  attended->Attended = true;
  Env env = StartEnv();
  env.DryRun = true;
  env.Width = 200;

  // The attended item still counts in a dry run; the unattended and waiting items return false.
  EXPECT_EQ(Start(env, {plain, waiter, attended}, kKitty), (Counts{0, 0, 1}));
  // Width 200 is clamped to kRuleMax, 96.
  EXPECT_TRUE(Printed(std::string(96, '=')));
  EXPECT_TRUE(Printed("    DRY RUN - would create that worktree and start that command in a tab on kitty."));
  EXPECT_TRUE(Printed("    DRY RUN - would queue it in a tab on kitty."));
  EXPECT_TRUE(Printed("    DRY RUN - would hand it over."));
  EXPECT_TRUE(std::filesystem::is_empty(Path("logs")));
  // No effect ran, so the record folder was never created.
  EXPECT_FALSE(std::filesystem::exists(Path("record")));
  for (const ItemPtr& it : {plain, waiter, attended}) EXPECT_FALSE(state::Read(it->StatePath).has_value());

  out_.Take();
  // Without a host the dry-run line names the background through hostPlace.
  EXPECT_EQ(Start(env, {plain}, std::nullopt), (Counts{0, 0, 0}));
  EXPECT_TRUE(Printed("    DRY RUN - would create that worktree and start that command in the background."));
}

TEST_F(StartTest, TheExpandedHeaderShowsTheCommandItWillRun) {
  ItemPtr item = MakeItem("h1");
  item->Tool = "codex";
  item->Command = "/usr/bin/codex";
  item->Retry = plan::Retry{.ResumeID = "abc", .FromBench = "attic"};
  Env env = StartEnv();
  env.Expanded = true;
  // The expanded view with a host and that tool shows the watched-command form, resuming the
  // retry's conversation id.
  detail::header(env, *item, kKitty);
  const std::vector<std::string> want = {
      "SESSION  : h1   (codex)",
      "model    : default",
      "resume   : the same conversation (abc)",
      "from     : attic's pushed branch; anything uncommitted on attic stays there",
      "repo     : " + clone_,
      "worktree : " + item->Worktree + "   branch h1",
      "command  : /usr/bin/codex resume --no-daemon --sandbox danger-full-access --ask-for-approval never -c "
      "check_for_update_on_startup=false -C " + item->Worktree + " abc <the launcher text below, as its first message>",
      "access   : full access, no approval prompts, for this unattended launch only; the update offer is off",
      "state    : " + item->StatePath,
      "",
      "--- launcher text ---",
      "Do the work of h1.",
      "",
      "--- end launcher text ---",
  };
  EXPECT_EQ(OutLines(), want);

  out_.Take();
  item->Tool = "claude";
  item->Effort = "high";
  item->Retry.reset();
  env.Expanded = false;
  detail::header(env, *item, std::nullopt);
  // Not expanded and not a dry run, the header stops after the session and model lines, and a
  // non-empty Effort follows the middle dot.
  EXPECT_EQ(OutLines(), (std::vector<std::string>{"SESSION  : h1   (claude)", "model    : default · high"}));
}

}  // namespace
}  // namespace trelvik::plan
