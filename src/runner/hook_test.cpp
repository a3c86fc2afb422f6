/*
 * Tests the hook subcommand end to end: each HookTest case writes a context file from the ctx_
 * fixture, passes Claude Code's event JSON on an input stream, and then checks the stored state
 * record, the session's slot phase, the awake and toast logs under rec/, and the conversation note
 * in log/. The fixture builds a temporary bench whose PATH holds only its own bin folder, so every
 * GitHub lookup fails unless a test writes a gh script there. FoundRecordHookTest instead drives a
 * runner through a retry whose "running" write fails, and then runs the hook the way the settings
 * file would.
 */
#include "runner/hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "benchfile/stamp.hpp"
#include "capacity/entry.hpp"
#include "capacity/folder.hpp"
#include "capacity/slots.hpp"
#include "core/json.hpp"
#include "core/subprocess.hpp"
#include "limits/limits.hpp"
#include "proc/proc.hpp"
#include "state/state.hpp"
#include "runner/test_runner.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::runner {
namespace {

namespace json = core::json;

constexpr const char* kSession = "2026-01-01-x-task";
// Every hook run here is stamped at this time. With Started at 10:00 it gives the "1h 30m" elapsed
// time in the stop notices and the Updated and Ended values the tests expect.
const core::Time kHookTime = *benchfile::ParseStamp("2026-01-01T11:30:00Z");
constexpr const char* kDeadStart = "2001-01-01T00:00:00.0000000Z";  // before any boot: never alive

// A Claude Code transcript whose last entry is an API error: the members of
// the one-line object `extra` followed by the usual ones.
std::string ErrorTranscript(std::string_view extra, bool with_id = true) {
  // The assistant entry's content: an array holding one text part.
  const json::Node content = json::Node::Array().Push(json::Node::Object().Set("text", "x").Set("type", "text"));
  json::Node usual = json::Node::Object()
                         .Set("isApiErrorMessage", true)
                         .Set("message", json::Node::Object().Set("content", content).Set("model", "<synthetic>"))
                         .Set("type", "assistant");
  // Without a uuid the limit event has no ID, so eventKey falls back to kind, scope and reset
  // stamp.
  if (with_id) usual.Set("uuid", "u-err");
  std::string out(extra);
  // `extra` must be a one-line JSON object ending in '}'. Cutting that brace lets the usual
  // members continue the same object. For "{}" this leaves "{", and no comma follows because the
  // size is 1.
  out.pop_back();  // the closing brace
  if (out.size() > 1) out += ',';
  // The usual members are dumped on one line without their opening brace. The newline ends the
  // single JSONL entry.
  return out + usual.Dump().substr(1) + "\n";
}

class HookTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // These are the folders the hook writes into. log (mode 0700) takes context files and
    // conversation notes, plan/sessions the state record, and dev/.bench the stopped log.
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("log"), 0700).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("plan/sessions")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("dev/.bench")).has_value());
    // The tests later read rec/awake.log and rec/toast.log to see the hold and notice effects.
    // HOME is the temporary folder.
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Set("TRELVIK_LOG_DIR", Path("log"))
        .Set("PATH", Path("bin"))  // no gh, no git: GitHub cannot be asked
        .Set("HOME", dir());

    // The runner's pid and RunnerStart are this test process's own identity, so the stored record
    // names a live runner until RunnerGone replaces the start.
    const auto self = proc::Self();
    ctx_.Session = kSession;
    ctx_.Repo = "r";
    ctx_.RepoPath = Path("dev/r");
    ctx_.StatePath = Path("plan/sessions/" + std::string(kSession) + ".state.md");
    ctx_.DevRoot = Path("dev");
    ctx_.Notify = "desktop";
    ctx_.Bench = "bench1";
    ctx_.RunnerPid = self.pid;
    // The runner's record at tool start, with Attempt "claude:" plus the session and an empty
    // Transcript, as HookContext expects.
    ctx_.Fields = {{"Session", kSession},        {"Repo", "r"},
                   {"Tool", "claude"},           {"State", "running"},
                   {"Bench", "bench1"},          {"Started", "2026-01-01T10:00:00Z"},
                   {"Attempt", std::string("claude:") + kSession},
                   {"RunnerPid", std::to_string(self.pid)},
                   {"RunnerStart", self.start},  {"Worktree", Path("dev/wt-x")},
                   {"Transcript", ""}};
  }

  // The stored record: the context's fields with `changes` on top.
  void Store(const std::map<std::string, std::string>& changes) {
    // The record is written without an observer, so offered_ collects only the writes the hook
    // makes itself.
    state::Record r = state::New();
    for (const auto& [k, v] : ctx_.Fields) r.Set(k, v);
    for (const auto& [k, v] : changes) r.Set(k, v);
    ASSERT_TRUE(state::Write(ctx_.StatePath, r, {}));
  }

  // The runner is gone: its recorded start lies before the machine's boot.
  void RunnerGone() { ctx_.Fields["RunnerStart"] = kDeadStart; }

  // A slot entry of the session held by this process, phase active.
  void Slot() {
    const auto self = proc::Self();
    // A live entry with phase active and no reason. Tests that must leave the slot alone compare
    // against exactly this pair.
    capacity::Entry e{.Session = kSession, .Tool = "claude", .Pid = self.pid, .Start = self.start,
                      .Phase = "active", .Since = "2026-01-01T10:00:00Z"};
    // Writes the entry file directly through capacity's detail helpers, under the session's safe
    // name.
    const std::string folder = capacity::detail::slotsDir(ctx_.DevRoot);
    ASSERT_TRUE(core::MakeDirs(folder).has_value());
    ASSERT_TRUE(capacity::detail::writeEntry(
                    capacity::detail::entryPath(folder, capacity::detail::safeName(kSession)), e)
                    .has_value());
  }

  std::pair<std::string, std::string> Phase() const {
    auto e = capacity::PhaseOf(ctx_.DevRoot, kSession);
    return e ? std::pair{e->Phase, e->Reason} : std::pair{std::string("<none>"), std::string()};
  }

  // Runs the hook with the context written afresh and `input` on standard input.
  void Hook(std::string_view event, const std::string& input = "") {
    // The context is rewritten on every call, so changes to ctx_ between calls, such as RunnerGone
    // or Notify, reach the next hook run.
    const std::string path = Path("log/ctx.hook.json");
    ASSERT_TRUE(WriteHookContext(path, ctx_).has_value());
    std::istringstream in(input);
    const testing::TestClock clock(kHookTime);
    // Keeps the path and state of each record the hook offers, for
    // EveryRecordTheHookStoresIsOfferedOnce.
    const context::RecordObserver observe = [this](const std::string& at, const state::Record& record) {
      offered_.emplace_back(at, record.State());
    };
    // Hook returns 0 even when the run inside it fails.
    EXPECT_EQ(runner::Hook({.clock = clock, .on_record = observe}, path, event, in), 0);
  }

  // The event JSON of a turn whose transcript holds `transcript`.
  std::string StopInput(const std::string& transcript) {
    // The transcript is written to claude/t.jsonl and its path becomes transcript_path, which is
    // what the conversation note must hold afterwards. An empty transcript still makes the file.
    const std::string path = Write("claude/t.jsonl", transcript);
    return json::Node::Object().Set("session_id", "abc").Set("transcript_path", path).Dump();
  }

  state::Record Stored() const {
    auto r = state::Read(ctx_.StatePath);
    // A read failure gives an empty New record, so Get calls then return empty values.
    return r ? *r : state::New();
  }
  // Raw text, so a hook that must leave the record alone is checked byte for byte.
  std::string StoredText() const { return Read("plan/sessions/" + std::string(kSession) + ".state.md"); }

  HookContext ctx_;
  // Each record the hook offered its observer: the path and the state.
  std::vector<std::pair<std::string, std::string>> offered_;

 private:
  testing::ScopedEnv env_;
};

TEST_F(HookTest, ContextFileRoundTripsAsIndentedJson) {
  // An invalid UTF-8 byte, which WriteHookContext repairs instead of refusing.
  ctx_.Fields["Model"] = "bad \xff byte";
  const std::string path = Path("log/c.hook.json");
  ASSERT_TRUE(WriteHookContext(path, ctx_).has_value());
  const std::string text = Read("log/c.hook.json");
  EXPECT_TRUE(text.starts_with("{\n  \"Session\": \"2026-01-01-x-task\",\n  \"Repo\": \"r\",\n  \"RepoPath\": "))
      << text;
  const auto parsed = json::Document::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  std::vector<std::string> members;
  for (const auto& [key, value] : parsed->Root().Members()) members.push_back(key);
  // Found is left out because ctx_.Found is empty.
  EXPECT_EQ(members, (std::vector<std::string>{"Session", "Repo", "RepoPath", "StatePath", "DevRoot", "Notify",
                                               "Bench", "RunnerPid", "Fields"}));
  std::vector<std::string> keys;
  const auto fields = parsed->Root().Find("Fields");
  ASSERT_TRUE(fields);
  for (const auto& [key, value] : fields->Members()) keys.push_back(key);
  // Fields keys come out ascending because the std::map is walked in key order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), ctx_.Fields.size());
  // Attempt sits two levels deep inside Fields, hence four blanks.
  EXPECT_NE(text.find("\n    \"Attempt\": "), std::string::npos);  // two blanks per level
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  auto back = ReadHookContext(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // After reading back, the 0xff byte has become U+FFFD's three bytes. With that, the whole
  // context equals the fixture.
  ctx_.Fields["Model"] = "bad \xEF\xBF\xBD byte";  // the invalid byte repaired
  EXPECT_EQ(*back, ctx_);

  // A number where a string belongs fails the member read in decodeContext.
  Write("log/bad.json", R"({"Session": 5})");
  EXPECT_FALSE(ReadHookContext(Path("log/bad.json")).has_value());
  // A non-string value inside Found fails the per-field string check.
  Write("log/bad.json", R"({"Session": "s", "Found": {"Started": 5}})");
  EXPECT_FALSE(ReadHookContext(Path("log/bad.json")).has_value());

  // The record the run found comes last, when there is one.
  ctx_.Found = {{"Session", kSession}, {"State", "running"}, {"Started", "2026-01-01T09:59:59Z"}};
  ASSERT_TRUE(WriteHookContext(path, ctx_).has_value());
  const auto with_found = json::Document::Parse(Read("log/c.hook.json"));
  ASSERT_TRUE(with_found);
  members.clear();
  for (const auto& [key, value] : with_found->Root().Members()) members.push_back(key);
  EXPECT_EQ(members.back(), "Found");
  back = ReadHookContext(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, ctx_);
}

// Claude Code runs the hook command through a shell, and the context path
// holds the session name, which comes from a file name in the shared
// planning folder: no character of it may reach the shell.
TEST_F(HookTest, HookShellCommandSurvivesTheShell) {
  // The program path holds a blank and an apostrophe. The script prints each argument it gets on
  // its own line.
  const std::string program = Write("bin/tre lvik's", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The path carries an apostrophe, a variable, backticks, double quotes, a backslash and ; | &,
  // and none of these may be read by the shell.
  const std::string context = Path("log/it's a $HOME `touch pwned` \"q\" \\x;|&-20260101-100000.hook.json");
  const std::string line = HookShellCommand(program, context, "stop");
  // The first double quote in the line is the one inside the path, so no word is wrapped in double
  // quotes.
  EXPECT_EQ(line.find('"'), line.find("\"q"));  // never double quotes around a word

  core::RunOptions opts;
  opts.spawn.program = "/bin/sh";
  opts.spawn.args = {"-c", line};
  opts.spawn.dir = dir();
  // Output is captured through a pipe, and the run is cut off after five seconds.
  opts.spawn.out = core::StdStream::Pipe();
  opts.timeout = std::chrono::milliseconds(5000);
  auto run = core::Run(opts);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->status.Success());
  // Each word arrives as one argument, unexpanded.
  EXPECT_EQ(run->out, "hook\n--context\n" + context + "\n--event\nstop\n");
  // The backticks did not run touch.
  EXPECT_FALSE(core::Exists(Path("pwned")));
}

TEST_F(HookTest, MissingContextDoesNothing) {
  Store({{"State", "finished"}});
  const std::string before = StoredText();
  std::istringstream in(StopInput(""));
  // A default Context is enough, because hookRun returns as soon as the context file cannot be
  // read, before it uses the clock or observer.
  EXPECT_EQ(runner::Hook(context::Context{}, Path("log/missing.hook.json"), "prompt", in), 0);
  EXPECT_EQ(StoredText(), before);
  // The note is written only after the context decodes, so there is none here.
  EXPECT_FALSE(core::Exists(Path("log/" + std::string(kSession) + ".conversation")));
  EXPECT_FALSE(core::Exists(Path("rec/awake.log")));

  // An unparsable context fails decodeContext, with the same quiet result.
  Write("log/broken.hook.json", "{not json");
  std::istringstream again(StopInput(""));
  EXPECT_EQ(runner::Hook(context::Context{}, Path("log/broken.hook.json"), "prompt", again), 0);
  EXPECT_EQ(StoredText(), before);
}

TEST_F(HookTest, PromptMakesTheSessionRunningAgain) {
  Slot();
  // The phase is made idle first, so the test sees promptEvent move it back to active with "a turn
  // started".
  ASSERT_TRUE(capacity::SetPhase(ctx_.DevRoot, kSession, 0, "idle", "waiting at its prompt", kHookTime).has_value());
  // A stored record with an ending, tool fields, a PR and a Checkpoint field that exists only on
  // disk.
  Store({{"State", "finished"}, {"Ended", "2026-01-01T11:00:00Z"}, {"Reason", "r"}, {"Waiting", "w"},
         {"Limit", "l"}, {"ToolPid", "4242"}, {"ToolStart", "2026-01-01T10:00:01.0000000Z"}, {"PR", "https://pr/1"},
         {"Checkpoint", "only stored"}});
  // The input only supplies transcript_path for the note. A prompt does not read the transcript.
  Hook("prompt", StopInput("{}\n"));

  const state::Record r = Stored();
  EXPECT_EQ(r.Get("State"), "running");
  // Checkpoint disappears because the hook writes the record it built from Fields. From the stored
  // record it copies back only ToolPid, ToolStart, Attempt and PR.
  for (const char* key : {"Ended", "Reason", "Waiting", "Limit", "Checkpoint"}) EXPECT_EQ(r.Get(key), "") << key;
  EXPECT_EQ(r.Get("ToolPid"), "4242");
  EXPECT_EQ(r.Get("ToolStart"), "2026-01-01T10:00:01.0000000Z");
  EXPECT_EQ(r.Get("PR"), "https://pr/1");
  // Updated is always set from the run's clock.
  EXPECT_EQ(r.Get("Updated"), "2026-01-01T11:30:00Z");
  EXPECT_EQ(r.Get("Worktree"), Path("dev/wt-x"));
  EXPECT_EQ(Phase(), (std::pair<std::string, std::string>{"active", "a turn started"}));
  // The hold line is the session, "hold" and the runner pid, separated by tabs.
  EXPECT_EQ(Read("rec/awake.log"), std::string(kSession) + "\thold\t" + std::to_string(ctx_.RunnerPid) + "\n");
  EXPECT_EQ(Read("log/" + std::string(kSession) + ".conversation"), Path("claude/t.jsonl") + "\n");
}

TEST_F(HookTest, RecordsOfAnotherRunOrAPersonAreLeftAlone) {
  // The launcher's records name no runner.
  const std::map<std::string, std::string> cases[] = {
      {{"Started", "2026-01-02T00:00:00Z"}, {"RunnerPid", ""}, {"RunnerStart", ""}},
      {{"RunnerStart", "2026-01-02T00:00:00.0000000Z"}},
      {{"RunnerPid", "1"}, {"RunnerStart", ""}},
      {{"Attempt", "claude:other"}, {"RunnerPid", ""}, {"RunnerStart", ""}},
      {{"State", "queued"}, {"RunnerPid", ""}, {"RunnerStart", ""}},
      {{"State", " Attended "}},
  };
  // The slot stays active with an empty reason because hookRun returns on an Owner of kOther
  // before either event reaches SetPhase.
  Slot();
  for (const auto& changes : cases) {
    std::string trace;
    for (const auto& [key, value] : changes) trace += key + "=" + value + " ";
    SCOPED_TRACE(trace);
    Store(changes);
    const std::string before = StoredText();
    for (const char* event : {"prompt", "stop"}) {
      // A rate-limit transcript that would otherwise write Limit, Reason and the slot phase.
      Hook(event, StopInput(ErrorTranscript(R"({"error":"rate_limit"})")));
      EXPECT_EQ(StoredText(), before);
      EXPECT_EQ(Phase(), (std::pair<std::string, std::string>{"active", ""}));
    }
    // Only the conversation note follows the conversation.
    EXPECT_EQ(Read("log/" + std::string(kSession) + ".conversation"), Path("claude/t.jsonl") + "\n");
  }
  EXPECT_FALSE(core::Exists(Path("rec/awake.log")));
  EXPECT_FALSE(core::Exists(Path("rec/toast.log")));
}

TEST_F(HookTest, StopOnAUsageLimitRecordsTheWait) {
  Slot();
  Store({});
  // A usage limit with a reset time and the five_hour type. The entry's uuid is u-err.
  Hook("stop", StopInput(ErrorTranscript(
                   R"({"apiErrorParams":{"rate_limit_info":{"resetsAt":1769342400,"rateLimitType":"five_hour"}}})")));
  const state::Record r = Stored();
  EXPECT_EQ(r.Get("State"), "running");
  EXPECT_EQ(r.Get("Ended"), "");
  // The limit carries an ID, so Limit is that ID.
  EXPECT_EQ(r.Get("Limit"), "u-err");
  // A reported usage reset fills both Waiting and Reason with "usage limit until" and the stamp.
  EXPECT_EQ(r.Get("Waiting"), "usage limit until 2026-01-25T12:01:00Z");
  EXPECT_EQ(r.Get("Reason"), "usage limit until 2026-01-25T12:01:00Z");
  // stopEvent sets the phase to idle before it looks at the transcript.
  EXPECT_EQ(Phase(), (std::pair<std::string, std::string>{"idle", "waiting at its prompt"}));
}

TEST_F(HookTest, StopOnARateLimitWithoutIdKeysByKindAndScope) {
  Store({});
  Hook("stop", StopInput(ErrorTranscript(R"({"error":"rate_limit"})", /*with_id=*/false)));
  const state::Record r = Stored();
  EXPECT_EQ(r.Get("State"), "running");
  // The Reason is "turn ended on" plus the event's scope. Waiting stays empty because this is not
  // a usage limit.
  EXPECT_EQ(r.Get("Reason"), "turn ended on rate_limit");
  EXPECT_EQ(r.Get("Waiting"), "");
  // With no ID the key is kind, scope and stamp. Here the kind is "rate" and the scope
  // "rate_limit".
  EXPECT_TRUE(r.Get("Limit").starts_with("rate|rate_limit|")) << r.Get("Limit");
}

TEST_F(HookTest, EventKeyTable) {
  const core::Time until = *benchfile::ParseStamp("2026-01-25T12:01:00Z");
  // An ID wins over everything else.
  EXPECT_EQ(detail::eventKey({.Kind = "usage", .Scope = "five_hour", .Until = until, .ID = "u-1"}), "u-1");
  EXPECT_EQ(detail::eventKey({.Kind = "rate", .Scope = "five_hour", .Until = until}),
            "rate|five_hour|2026-01-25T12:01:00Z");
}

TEST_F(HookTest, StopOutOfCreditsFailsTheSession) {
  for (const char* notify : {"desktop", "none"}) {
    SCOPED_TRACE(notify);
    ctx_.Notify = notify;
    Store({});
    (void)::unlink(Path("rec/toast.log").c_str());
    // An overage quota is read as the credits kind.
    Hook("stop", StopInput(ErrorTranscript(R"({"quotaLimits":{"resetsAt":1769342400,"rateLimitType":"overage"}})")));
    const state::Record r = Stored();
    EXPECT_EQ(r.Get("State"), "failed");
    EXPECT_EQ(r.Get("Reason"), "out of credits — add credits, then retry");
    // Ended and Updated both come from the same fixed test clock.
    EXPECT_EQ(r.Get("Ended"), r.Get("Updated"));
    if (std::string_view(notify) == "none") {
      EXPECT_FALSE(core::Exists(Path("rec/toast.log")));
    } else {
      // Each toast line is the title "Bench " plus the bench name, a tab, then the text.
      EXPECT_EQ(Read("rec/toast.log"), "Bench bench1\tout of credits  2026-01-01-x-task — add credits, then reply "
                                       "retry 2026-01-01-x-task in the launcher\n");
    }
  }
}

TEST_F(HookTest, StopWithoutResultWhileTheRunnerLivesChangesOnlyTheSlot) {
  Slot();
  Store({});
  const std::string before = StoredText();
  // With no gh the session ends as failed. plainStop then finds the stored record's runner alive
  // and returns before writing anything.
  Hook("stop", StopInput("{}\n"));
  EXPECT_EQ(StoredText(), before);
  // The slot phase still moves, because stopEvent sets it first.
  EXPECT_EQ(Phase(), (std::pair<std::string, std::string>{"idle", "waiting at its prompt"}));
  EXPECT_FALSE(core::Exists(Path("rec/toast.log")));
}

TEST_F(HookTest, StopWithoutResultAfterTheRunnerEndedWritesTheFailure) {
  // Store copies ctx_.Fields, so the stored record now names a dead runner and the failure is
  // written.
  RunnerGone();
  Store({});
  Hook("stop", StopInput("{}\n"));
  const state::Record r = Stored();
  EXPECT_EQ(r.Get("State"), "failed");
  EXPECT_EQ(r.Get("Reason"), "no Result on main (gh could not be asked)");
  EXPECT_EQ(r.Get("Ended"), "2026-01-01T11:30:00Z");
  EXPECT_EQ(Read("rec/toast.log"),
            "Bench bench1\tstopped   2026-01-01-x-task  (1h 30m)  no Result on main (gh could not be asked)\n");
  const std::string stopped = Read("dev/.bench/stopped.log");
  // AppendStopped writes a line with the session between tabs.
  EXPECT_NE(stopped.find("\t2026-01-01-x-task\t"), std::string::npos) << stopped;
}

TEST_F(HookTest, StopWithoutResultQuietWhenNoticesAreOff) {
  RunnerGone();
  ctx_.Notify = "none";
  Store({});
  // With notices off, plainStop returns before AppendStopped, so no stopped log appears either.
  Hook("stop", StopInput("{}\n"));
  EXPECT_EQ(Stored().Get("State"), "failed");
  EXPECT_FALSE(core::Exists(Path("rec/toast.log")));
  EXPECT_FALSE(core::Exists(Path("dev/.bench/stopped.log")));
}

TEST_F(HookTest, StopWithTheResultOnMainFinishesAndAPromptReopens) {
  // The clone names its GitHub repository; a stand-in gh says the brief on
  // main carries its Result and knows no pull request.
  Write("dev/r/.git/config", "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n");
  // The script answers any call whose arguments contain contents/docs/briefs/ with a brief holding
  // a Result section and fails every other call. So the Result is on main and no PR is found.
  const std::string gh = Write("bin/gh",
                               "#!/bin/sh\ncase \"$*\" in\n  *contents/docs/briefs/*) printf '# Brief\\n\\n## "
                               "Result\\nDone.\\n'; exit 0;;\nesac\nexit 1\n");
  ASSERT_EQ(::chmod(gh.c_str(), 0755), 0);
  Slot();
  Store({});
  Hook("stop", StopInput("{}\n"));
  state::Record r = Stored();
  EXPECT_EQ(r.Get("State"), "finished");
  EXPECT_EQ(r.Get("Ended"), "2026-01-01T11:30:00Z");
  EXPECT_EQ(Read("rec/toast.log"), "Bench bench1\tfinished  2026-01-01-x-task  (1h 30m)\n");

  // A prompt with no input: the transcript path is empty, so the note is left alone.
  Hook("prompt");
  r = Stored();
  EXPECT_EQ(r.Get("State"), "running");
  EXPECT_EQ(r.Get("Ended"), "");
  EXPECT_EQ(Phase(), (std::pair<std::string, std::string>{"active", "a turn started"}));
}

// Through the subcommand any word but "prompt", in any case, ends a turn;
// "PROMPT" starts one.
TEST_F(HookTest, EveryRecordTheHookStoresIsOfferedOnce) {
  struct Case {
    const char* name;
    const char* event;
    std::map<std::string, std::string> stored;  // changes to the stored record
    bool runner_gone;
    std::string transcript;
    std::string offered;  // the state offered; empty: nothing is offered
  };
  const Case cases[] = {
      {"a prompt", "prompt", {}, false, "{}\n", "running"},
      {"a stop on a usage limit", "stop", {}, false,
       ErrorTranscript(R"({"apiErrorParams":{"rate_limit_info":{"resetsAt":1769342400,"rateLimitType":"five_hour"}}})"),
       "running"},
      {"a stop out of credits", "stop", {}, false,
       ErrorTranscript(R"({"quotaLimits":{"resetsAt":1769342400,"rateLimitType":"overage"}})"), "failed"},
      {"a stop after the runner ended", "stop", {}, true, "{}\n", "failed"},
      {"a stop while the runner lives", "stop", {}, false, "{}\n", ""},
      {"a prompt on another run's record", "prompt",
       {{"RunnerPid", "1"}, {"RunnerStart", "2026-01-02T00:00:00.0000000Z"}}, false, "{}\n", ""},
  };
  // Kept so each case starts with a live runner again after the case that calls RunnerGone.
  const std::string runner_start = ctx_.Fields["RunnerStart"];
  // Notices are off so only the record writes matter.
  ctx_.Notify = "none";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.Fields["RunnerStart"] = runner_start;
    if (c.runner_gone) RunnerGone();
    Store(c.stored);
    offered_.clear();
    Hook(c.event, StopInput(c.transcript));
    // An empty offered value means the hook stored nothing.
    if (c.offered.empty()) {
      EXPECT_TRUE(offered_.empty());
    } else {
      // Exactly one offer, at the state path, with the state that was stored.
      EXPECT_EQ(offered_, (std::vector<std::pair<std::string, std::string>>{{ctx_.StatePath, c.offered}}));
      EXPECT_EQ(Stored().State(), c.offered) << "what was offered is what was stored";
    }
  }
}

TEST_F(HookTest, HookCommandLowerCasesTheEvent) {
  Slot();
  Store({});
  const std::string path = Path("log/ctx.hook.json");
  ASSERT_TRUE(WriteHookContext(path, ctx_).has_value());
  const testing::TestClock clock(kHookTime);
  // std::cin is pointed at an empty stream for each word and restored right after, so HookCommand
  // reads no event JSON.
  std::streambuf* saved = std::cin.rdbuf();
  for (const auto& [word, phase] : std::vector<std::pair<std::string, std::string>>{
           {"PROMPT", "active"}, {"Stop", "idle"}, {"Prompt", "active"}, {"whatever", "idle"}}) {
    std::istringstream in("");
    std::cin.rdbuf(in.rdbuf());
    EXPECT_EQ(HookCommand({.clock = clock}, {path, word}), 0);
    std::cin.rdbuf(saved);
    EXPECT_EQ(Phase().first, phase) << word;
  }
}

// ---- The record the run found ------------------------------------------

// A Claude Code run in a tab that begins over the launcher's record of its
// start (a retry) and whose own "running" write fails on a full disk leaves
// that record standing: a second older than the run, naming no runner. Its
// hooks, run by the program as Claude Code runs them, take it for the run's
// while nobody else has written it, and what they store is the run's own
// record. A record the launcher or a person wrote after the run started is
// still not theirs.
class FoundRecordHookTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    GitHubResultWhileOnMain();
  }
};

TEST_F(FoundRecordHookTest, TheHookTakesTheRecordTheRunFoundWhileNobodyElseWroteIt) {
  using namespace std::chrono_literals;
  // A reset five hours after the runner's clock, in seconds since the epoch.
  const std::string reset_at = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  (Now() + 5h).time_since_epoch()).count());
  const std::string usage =
      ErrorTranscript(R"({"apiErrorParams":{"rate_limit_info":{"resetsAt":)" + reset_at +
                      R"(,"rateLimitType":"five_hour"}}})");
  const std::string credits =
      ErrorTranscript(R"({"quotaLimits":{"resetsAt":)" + reset_at + R"(,"rateLimitType":"overage"}})");
  struct Case {
    std::string name;
    bool tool_stored;        // room again when the tool started: its pid stored into the record
    std::string after;       // written after the run started: "queued", "attended", "started" again; "" none
    std::string event;
    std::string transcript;  // the conversation's text; "" for none
    bool on_main;            // the Result is on main
    std::string state;       // the stored State in the end; "" for the record left as it was
  };
  const Case cases[] = {
      {"a prompt", false, "", "prompt", "", false, "running"},
      {"a prompt after the tool's pid was stored", true, "", "prompt", "", false, "running"},
      {"a stop on a usage limit", false, "", "stop", usage, false, "running"},
      {"a stop out of credits", false, "", "stop", credits, false, "failed"},
      {"a stop with the Result on main", false, "", "stop", "", true, "finished"},
      {"a stop without the Result while the runner lives", false, "", "stop", "", false, ""},
      {"a stop with the Result on main, re-queued after the run started", false, "queued", "stop", "", true, ""},
      {"a stop with the Result on main, taken over after the run started", false, "attended", "stop", "", true, ""},
      {"a stop with the Result on main, started again after the run started", false, "started", "stop", "", true,
       ""},
      {"a prompt, started again after the run started", true, "started", "prompt", "", false, ""},
  };
  const proc::Identity self = proc::Self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(Path("on-main").c_str());
    if (c.on_main) Write("on-main", "");
    Args a = ArgsFor("s1");
    // A run in a visible tab, which uses hooks, with notices off.
    a.Headless = false;
    a.Notify = "none";
    auto r = MakeRunner(std::move(a));
    const state::Record launcher = BeginOverTheLaunchersRecord(*r, Now());
    // The watched start: the run's conversation, its context file, then its
    // "running" write, which the full disk refuses.
    r->record.Set("Attempt", "claude:s1");
    r->record.Set("Transcript", "");
    const std::string context = core::Join(logs_, "s1.hook.json");
    ASSERT_TRUE(r->writeHookContext(context).has_value());
    // The stored record stays the launcher's, a second older than the run and naming no runner.
    ASSERT_TRUE(RunningWriteFailsOnAFullDisk(*r));
    if (c.tool_stored) {
      r->record.Set("ToolPid", std::to_string(self.pid));
      r->record.CopyToRunning({"ToolPid", "ToolStart", "Attempt"});
    }
    if (!c.after.empty()) {
      // Another writer two seconds after the run started. The hook must then leave the record
      // alone.
      ASSERT_TRUE(WriteSinceTheRunStarted(*r, launcher, c.after, Now() + 2s));
    }
    const std::string before = Read("plan/app/Code-Sessions/s1.state.md");

    // An empty transcript passes no transcript path at all.
    RunHook(context, c.event, c.transcript.empty() ? "" : Write("claude/t.jsonl", c.transcript));
    const std::optional<state::Record> stored = state::Read(r->A.StatePath);
    ASSERT_TRUE(stored.has_value());
    if (c.state.empty()) {
      EXPECT_EQ(Read("plan/app/Code-Sessions/s1.state.md"), before);
      continue;
    }
    EXPECT_EQ(stored->State(), c.state);
    // The run's own record from now on: its identity and its conversation.
    EXPECT_EQ(stored->Get("RunnerPid"), std::to_string(self.pid));
    EXPECT_EQ(stored->Get("Started"), r->record.Get("Started"));
    EXPECT_EQ(stored->Get("Attempt"), "claude:s1");
    // ToolPid is kept only in the cases where the tool's pid reached the stored record.
    EXPECT_EQ(stored->Get("ToolPid"), c.tool_stored ? std::to_string(self.pid) : "");
    // Ended is empty exactly when the session is still running.
    EXPECT_EQ(stored->Get("Ended").empty(), c.state == "running");
    if (c.transcript == usage) {
      EXPECT_EQ(stored->Get("Limit"), "u-err");
      EXPECT_TRUE(stored->Get("Waiting").starts_with("usage limit until ")) << stored->Get("Waiting");
    }
  }
}

}  // namespace
}  // namespace trelvik::runner
