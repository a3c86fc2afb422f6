// A session's whole road with real processes: the built program answers
// `go` in the launcher, starts a runner, the runner starts a fake coding
// tool (testdata/fake-tools), the tool commits and publishes its Result, and
// the runner writes the ending. GitHub is the fake gh answering from local
// bare repositories.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/settings.hpp"
#include "nativecall/nativecall.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "proc/proc.hpp"
#include "runner/runner.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFakeTools = std::string(trelvik::testing::SourceDir()) + "/testdata/fake-tools";
constexpr std::string_view kBench = "studio";

// One call of a fake coding tool, as its log tells it.
struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::string cwd, session, message;

  bool Has(std::string_view a, std::string_view b) const {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == a && args[i + 1] == b) return true;
    return false;
  }
  bool Has(std::string_view a) const { return std::find(args.begin(), args.end(), a) != args.end(); }
};

std::vector<Call> ParseCalls(std::string_view log) {
  std::vector<Call> calls;
  Call c;
  for (std::string_view line : core::Lines(log)) {
    auto after = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::string(line.substr(key.size()));
    };
    if (auto v = after("tool: ")) c.tool = *v;
    else if (auto v = after("arg: ")) c.args.push_back(*v);
    else if (auto v = after("cwd: ")) c.cwd = *v;
    else if (auto v = after("session: ")) c.session = *v;
    else if (auto v = after("message: ")) c.message = *v;
    else if (line == "end") calls.push_back(std::exchange(c, Call{}));
  }
  return calls;
}

// The session (in the process sense) that a process belongs to; 0 when it
// cannot be read.
pid_t SessionOf(pid_t pid) {
  const pid_t sid = ::getsid(pid);
  return sid > 0 ? sid : 0;
}

class E2eTest : public testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    coding_ = core::Join(home(), "dev");
    sessions_ = core::Join(home(), "plan/app/sessions");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    ASSERT_TRUE(core::MakeDirs(sessions_).has_value());
    // The person's git identity, which the runner's brief import commits with.
    Write("home/.gitconfig", "[user]\n\tname = Bench Person\n\temail = person@example.invalid\n");
    MakeOrigin();
    RunGit({"clone", "--quiet", origin_, core::Join(coding_, "app")});
    benchPath_ = Write("home/dev/BENCH.md", BenchText());
    // A background job started a moment ago: the launcher starts no other,
    // which would outlive the test and write into its folder afterwards.
    Write("home/dev/.bench/background-started", "");

    auto& e = env();
    e["TERM"] = "dumb";
    e["PATH"] = kFakeTools + ":/usr/bin:/bin";
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    e["TRELVIK_BENCH"] = benchPath_;
    e["TRELVIK_TEST_DETACH"] = "1";  // runners really start, detached
    e["TRELVIK_TEST_SLOT_POLL"] = "0.05";
    e["TRELVIK_TEST_FREE_BYTES"] = "500000000000";
    e["FAKE_GH_ROOT"] = Path("github");
    e["FAKE_TOOL_LOG"] = Path("tool.log");
    e["FAKE_TOOL_HOME"] = Path("fake-home");
    ASSERT_TRUE(core::MakeDirs(Path("fake-home")).has_value());
  }

  void TearDown() override {
    // Nothing a test started may outlive it: every runner still alive (as
    // its record names it, start time included) ends with everything of its
    // process session.
    for (const std::string& name : started_) {
      const auto record = state::Read(StatePath(name));
      if (!record) continue;
      for (auto [pidKey, startKey] : {std::pair{"RunnerPid", "RunnerStart"}, std::pair{"ToolPid", "ToolStart"}})
        if (proc::Alive(record->Get(pidKey), record->Get(startKey)).alive)
          KillSessionOf(static_cast<pid_t>(std::stol(record->Get(pidKey))));
    }
    // The portal link a launcher or runner started for a bench with a portal.
    if (const int link = portal::Running(coding_); link > 0) KillSessionOf(link);
    SealedBinaryTest::TearDown();
  }

  std::string BenchText(std::string_view extra = "") const {
    return "# Bench\nName: studio\nCodingFolder: " + coding_ + "\nPlanningFolder: " + core::Join(home(), "plan") +
           "\nGitHubOwner: kelmora\n" + std::string(extra) +
           "## Projects\n| Project | Sessions folder |\n|---|---|\n| app | app/sessions |\n"
           "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n| app | app | app |\n";
  }

  // Ends every process of `pid`'s process session, unless that is the
  // test's own.
  static void KillSessionOf(pid_t pid) {
    const pid_t sid = SessionOf(pid);
    if (sid <= 0 || sid == SessionOf(0)) {
      ::kill(pid, SIGKILL);
      return;
    }
    auto all = proc::Snapshot();
    if (!all) return;
    for (const proc::Info& p : *all)
      if (SessionOf(p.Pid) == sid) ::kill(p.Pid, SIGKILL);
  }

  static std::string RunGit(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", "user.name=Author", "-c", "user.email=author@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    const nativecall::Result r = nativecall::Run("", {{"GIT_CONFIG_NOSYSTEM=1"}}, "git", all);
    EXPECT_EQ(r.Code, 0) << "git " << core::JoinWords(args) << ": " << r.Err;
    return std::string(core::TrimSpace(r.Stdout));
  }

  // github/kelmora/app.git, whose main holds one commit: the GitHub
  // repository kelmora/app as the fake gh serves it. Copied from one
  // template made once for all the tests.
  void MakeOrigin() {
    origin_ = Path("github/kelmora/app.git");
    RunGit({"clone", "--quiet", "--bare", Template(), origin_});
  }

  static const std::string& Template() {
    static const std::string path = [] {
      static core::TempDir dir = *core::TempDir::Create("trelvik-e2e-origin-");
      const std::string author = core::Join(dir.path(), "author");
      const std::string bare = core::Join(dir.path(), "app.git");
      RunGit({"init", "--quiet", "--initial-branch=main", author});
      EXPECT_TRUE(core::ReplaceFile(core::Join(author, "README.md"), "# app\n").has_value());
      RunGit({"-C", author, "add", "README.md"});
      RunGit({"-C", author, "commit", "--quiet", "-m", "first"});
      RunGit({"clone", "--quiet", "--bare", author, bare});
      return bare;
    }();
    return path;
  }

  // A staged session of the app project for `tool`; `more` adds header lines.
  void Stage(const std::string& name, const std::string& more = "", const std::string& tool = "claude") {
    Write("home/plan/app/sessions/" + name + ".md",
          "# " + name + "\n\n## Brief\nSummary: work " + name + "\nRepo: app\nTool: " + tool + "\nOwns: " + name +
              ".txt\n" + more + "\n## Launcher\n\nDo the work of " + name + ".\n");
    started_.push_back(name);
  }

  std::string StatePath(const std::string& name) const { return core::Join(sessions_, name + ".state.md"); }

  // Polls the session's record until `done` holds or `limit` passes; the
  // last record read (none when there never was one).
  std::optional<state::Record> AwaitRecord(const std::string& name,
                                           const std::function<bool(const state::Record&)>& done,
                                           std::chrono::milliseconds limit = 60s) {
    std::optional<state::Record> last;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      last = state::Read(StatePath(name));
      if (last && done(*last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << name << " did not reach the awaited record; last:\n"
                  << (last ? last->Get("State") + " / " + last->Get("Reason") : std::string("none")) << "\n"
                  << LogFolderText();
    return last;
  }

  static bool Ended(const state::Record& r) {
    const std::string s = r.State();
    return s == "finished" || s == "failed" || s == "stopped" || s == "pr-open";
  }

  std::optional<state::Record> AwaitEnding(const std::string& name) { return AwaitRecord(name, Ended); }

  // Everything in the shared log folder, for failure messages.
  std::string LogFolderText() const {
    std::string text;
    auto folder = core::Folder::Open(LogDir());
    if (!folder) return "(no log folder " + LogDir() + ")";
    for (const auto& entry : folder->Entries()) {
      if (!entry.name.ends_with(".log")) continue;
      auto content = folder->ReadFile(entry.name);
      text += "--- " + entry.name + "\n" + (content ? *content : std::string("?")) + "\n";
    }
    return text;
  }

  std::string LogDir() const { return core::Join(home(), "tmp/trel-vik-launch"); }

  std::vector<Call> Calls() const {
    auto text = core::ReadFile(Path("tool.log"));
    return text ? ParseCalls(*text) : std::vector<Call>{};
  }

  // The brief of `name` on the origin's main, or empty.
  std::string BriefOnMain(const std::string& name) {
    const nativecall::Result r =
        nativecall::Run("", {}, "git", {"-C", origin_, "show", "main:docs/briefs/" + name + ".md"});
    return r.Code == 0 ? r.Stdout : "";
  }

  // The launcher answering one reply without a prompt (--select), as the
  // portal agent runs it.
  testing::BinaryOutcome Reply(const std::string& reply, std::vector<std::string> switches = {}) {
    std::vector<std::string> args = {"--select", reply};
    args.insert(args.end(), switches.begin(), switches.end());
    return Run(args);
  }

  // Out of test-fixture mode, tabs are opened by a terminal host without a
  // terminal: it starts the tab's command in the background, in a process
  // session of its own, with what the tab shows going to tab.log, and
  // returns at once. Returns the host's path.
  std::string TabsInTabLog() {
    const std::string host = Write("bin/host",
                                   "#!/bin/sh\n"
                                   "if command -v setsid >/dev/null 2>&1; then set -- setsid \"$@\"; fi\n"
                                   "\"$@\" </dev/null >>" +
                                       core::ShellQuote(Path("tab.log")) + " 2>&1 &\n");
    EXPECT_EQ(::chmod(host.c_str(), 0755), 0);
    env().erase("TRELVIK_TEST");
    env().erase("TRELVIK_TEST_DETACH");
    // Effects are real now: no desktop notices from a test.
    Write("home/dev/BENCH.md", BenchText("Notify: none\n"));
    env()["TRELVIK_TERMINAL"] = host;
    env()["TRELVIK_LOG_DIR"] = LogDir();
    return host;
  }

  void CodexTab();
  std::string ThreadOfTheSessionLog();
  void CutOff(const std::string& name, const std::map<std::string, std::string>& fields);

  std::string coding_, sessions_, origin_, benchPath_;
  std::vector<std::string> started_;  // sessions whose runners TearDown looks after
};

// The first message as the fake tool logged it (line feeds as "\n").
std::string FirstMessageOf(const std::string& name) { return "Do the work of " + name + "."; }

TEST_F(E2eTest, HeadlessRunFinishesWithItsCommitOnMain) {
  const std::string s = "0601_ab_headless";
  Stage(s);
  const auto go = Reply("go");
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 0 queued"), std::string::npos) << go.out << go.err;
  EXPECT_NE(go.out.find("started  : in the background; runner log "), std::string::npos) << go.out;

  const auto record = AwaitEnding(s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "finished") << record->Get("Reason") << "\n" << LogFolderText();
  EXPECT_EQ(record->Get("Bench"), kBench);
  EXPECT_EQ(record->Get("Attempt"), "claude:" + s);
  EXPECT_EQ(record->Get("ToolExit"), "0");

  // The tool ran headless in the session's worktree with the first message
  // on its standard input.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Has("-p")) << core::JoinWords(calls[0].args);
  EXPECT_TRUE(calls[0].Has("--name", s));
  EXPECT_EQ(calls[0].session, s);
  EXPECT_EQ(core::Base(calls[0].cwd), "wt-" + s);
  EXPECT_NE(calls[0].message.find(FirstMessageOf(s)), std::string::npos) << calls[0].message;

  // The tool's commit reached main with the brief's Result.
  const std::string brief = BriefOnMain(s);
  EXPECT_TRUE(state::ResultText(brief)) << brief;
  // The transcript kept the tool's output.
  auto transcript = core::ReadFile(record->Get("Transcript"));
  ASSERT_TRUE(transcript.has_value()) << record->Get("Transcript");
  EXPECT_NE(transcript->find("fake claude: done"), std::string::npos) << *transcript;
}

TEST_F(E2eTest, VisibleClaudeRunThroughATerminalHostRunsItsHooks) {
  const std::string s = "0602_ab_visible";
  Stage(s);
  const std::string host = TabsInTabLog();

  const auto go = Reply("go", {"--visible", "tabs"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("started  : in a tab on " + host), std::string::npos) << go.out << go.err;

  const auto record = AwaitEnding(s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "finished") << record->Get("Reason") << "\n" << Read("tab.log");
  EXPECT_EQ(record->Get("Attempt"), "claude:" + s);
  EXPECT_EQ(record->Get("Transcript"), "");  // a run in a tab keeps none

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u) << Read("tab.log");
  const Call& c = calls[0];
  EXPECT_FALSE(c.Has("-p"));
  EXPECT_TRUE(c.Has("--permission-mode", "bypassPermissions"));
  EXPECT_TRUE(c.Has("--name", s));
  EXPECT_EQ(c.message, FirstMessageOf(s));
  ASSERT_TRUE(c.Has("--settings"));

  // The hooks ran the real hook subcommand: it noted the conversation's
  // transcript for the session.
  auto note = core::ReadFile(core::Join(LogDir(), s + ".conversation"));
  ASSERT_TRUE(note.has_value()) << "no conversation note; " << Read("tab.log");
  EXPECT_NE(note->find("/projects/"), std::string::npos) << *note;
  EXPECT_TRUE(note->ends_with(".jsonl\n")) << *note;
  EXPECT_TRUE(state::ResultText(BriefOnMain(s)));
}

// Codex in a tab of the terminal host of TabsInTabLog, signed in, with its
// own home for its session logs.
void E2eTest::CodexTab() {
  TabsInTabLog();
  env()["CODEX_HOME"] = Path("codex-home");
  Write("codex-home/auth.json", "{}\n");  // signed in, as the start's checks see it
  env()["FAKE_CODEX_LINGER"] = "8";  // Codex stays at its prompt a moment after its turn
}

// The conversation id of the one rollout file Codex wrote; empty when
// there is not exactly one.
std::string E2eTest::ThreadOfTheSessionLog() {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto folder = core::Folder::Open(dir);
    if (!folder) return;
    for (const auto& e : folder->Entries()) {
      const std::string path = core::Join(dir, e.name);
      if (e.is_dir) walk(path);
      else if (e.name.starts_with("rollout-") && e.name.ends_with(".jsonl")) found.push_back(e.name);
    }
  };
  walk(Path("codex-home/sessions"));
  if (found.size() != 1) return {};
  // rollout-<stamp>-<id>.jsonl, the id a 8-4-4-4-12 uuid.
  const std::string name = found[0].substr(0, found[0].size() - 6);
  return name.size() > 36 ? name.substr(name.size() - 36) : std::string();
}

TEST_F(E2eTest, VisibleCodexRunIsFollowedThroughItsSessionLog) {
  const std::string s = "0608_ab_codex_tab";
  Stage(s, "", "codex");
  CodexTab();
  const auto go = Reply("go", {"--visible", "tabs"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 0 queued"), std::string::npos) << go.out << go.err;

  // The watch finds the session log and judges the turn's end while Codex
  // still waits at its prompt.
  const auto finished = AwaitRecord(s, [](const state::Record& r) { return r.State() == "finished"; });
  ASSERT_TRUE(finished.has_value());
  const std::string thread = ThreadOfTheSessionLog();
  ASSERT_FALSE(thread.empty()) << Read("tab.log");
  EXPECT_EQ(finished->Get("Attempt"), "codex:" + thread);
  EXPECT_EQ(finished->Get("Transcript"), "");
  EXPECT_TRUE(state::ResultText(BriefOnMain(s)));

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u) << Read("tab.log");
  EXPECT_FALSE(calls[0].Has("exec"));
  EXPECT_FALSE(calls[0].Has("resume"));
  EXPECT_TRUE(calls[0].Has("--sandbox", "danger-full-access"));
  EXPECT_NE(calls[0].message.find(FirstMessageOf(s)), std::string::npos) << calls[0].message;
  // Once Codex has left, the ending names how to carry the thread on.
  const auto ended = AwaitRecord(s, [](const state::Record& r) { return !r.Get("ToolExit").empty(); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->State(), "finished");
  EXPECT_EQ(ended->Get("ToolExit"), "0");
}

TEST_F(E2eTest, CodexUsageLimitInATabIsWaitedOutAndReopenedOnItsThread) {
  const std::string s = "0609_ab_codex_limit";
  Stage(s, "", "codex");
  CodexTab();
  env()["FAKE_TOOL_LIMIT"] = "once";
  env()["FAKE_CODEX_RESET_IN"] = "-120";  // the limit's reset has passed by the time the watch reads it
  const auto go = Reply("go", {"--visible", "tabs"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;

  const auto record = AwaitRecord(
      s, [](const state::Record& r) { return r.State() == "finished" && !r.Get("ToolExit").empty(); }, 90s);
  ASSERT_TRUE(record.has_value());
  const std::string thread = ThreadOfTheSessionLog();
  ASSERT_FALSE(thread.empty()) << Read("tab.log");
  EXPECT_EQ(record->Get("Attempt"), "codex:" + thread);

  // The first Codex hit the limit and was ended for the reopen; the second
  // carried the same conversation on, told that the limit has reset.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u) << Read("tab.log");
  EXPECT_FALSE(calls[0].Has("resume"));
  EXPECT_TRUE(calls[1].Has("resume")) << core::JoinWords(calls[1].args);
  EXPECT_TRUE(calls[1].Has(thread)) << core::JoinWords(calls[1].args);
  EXPECT_EQ(calls[1].message, runner::kResetText);
  const std::string tab = Read("tab.log");
  EXPECT_NE(tab.find("limit reset - reopening the conversation to carry on"), std::string::npos) << tab;
  EXPECT_TRUE(state::ResultText(BriefOnMain(s)));
}

// A record as a runner cut off by a restart leaves it: still running, its
// runner's pid and start naming no live process.
void E2eTest::CutOff(const std::string& name, const std::map<std::string, std::string>& fields) {
  state::Record r = state::New();
  for (const auto& [key, value] :
       std::map<std::string, std::string>{{"Session", name}, {"Bench", std::string(kBench)}, {"State", "running"},
                                          {"Tool", "claude"}, {"Repo", "app"}, {"RunnerPid", "0"},
                                          {"RunnerStart", "2026-01-01T00:00:00.0000000Z"}})
    r.Set(key, value);
  for (const auto& [key, value] : fields) r.Set(key, value);
  ASSERT_TRUE(state::Write(StatePath(name), r, {}));
}

TEST_F(E2eTest, ResumeDryRunListsTheCutOffSessionsOfThisBenchOnly) {
  const proc::Identity self = proc::Self();
  CutOff("0610_gone", {{"RunnerPid", "999999999"}});
  CutOff("0610_codex", {{"Tool", "codex"}, {"Attempt", "codex:0199-thread"}});
  CutOff("0610_live", {{"RunnerPid", std::to_string(self.pid)}, {"RunnerStart", self.start}});
  CutOff("0610_other_bench", {{"Bench", "garage"}});
  CutOff("0610_finished", {{"State", "finished"}});
  const auto got = Run({"resume", "--dry-run"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out,
            "would resume 0610_codex (codex): its conversation resumed\n"
            "would resume 0610_gone (claude): its conversation resumed\n");
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(state::Read(StatePath("0610_gone"))->State(), "running");
}

TEST_F(E2eTest, ResumeCarriesACutOffCodexSessionOnInItsConversation) {
  const std::string s = "0611_ab_resumed";
  Stage(s, "", "codex");
  CutOff(s, {{"Tool", "codex"}, {"Attempt", "codex:0199-thread"}});
  const auto got = Run({"resume"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "resumed " + s + " (codex): its conversation resumed\n");

  const auto record = AwaitRecord(s, [](const state::Record& r) {
    return r.State() == "finished" && r.Get("RunnerPid") != "0";
  });
  ASSERT_TRUE(record.has_value()) << Read("home/tmp/trel-vik-launch/" + s + "-resume.log");
  // A new runner in retry mode, headless without a terminal host, on the
  // same Codex conversation.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Has("exec")) << core::JoinWords(calls[0].args);
  EXPECT_TRUE(calls[0].Has("resume", "0199-thread")) << core::JoinWords(calls[0].args);
  EXPECT_EQ(core::Base(calls[0].cwd), "wt-" + s);
  EXPECT_TRUE(state::ResultText(BriefOnMain(s)));
}

TEST_F(E2eTest, QueuedWaiterStartsItsToolAfterThePrerequisiteFinished) {
  const std::string first = "0603_ab_first", second = "0603_ab_second";
  Stage(first);
  Stage(second, "After: " + first + "\n");
  env()["FAKE_TOOL_SLEEP"] = "0.5";  // the waiter sees the first one running
  const auto go = Reply("1-2", {"--await-poll-seconds", "1"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 1 queued"), std::string::npos) << go.out << go.err;
  EXPECT_NE(go.out.find("queued   : in the background;"), std::string::npos) << go.out;

  // The waiter's record says what it waits for.
  const auto waiting = state::Read(StatePath(second));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->State(), "queued");
  EXPECT_EQ(waiting->Get("Waiting"), first);

  const auto a = AwaitEnding(first);
  const auto b = AwaitEnding(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->State(), "finished") << a->Get("Reason");
  EXPECT_EQ(b->State(), "finished") << b->Get("Reason");

  // The second tool started only after the first had published its Result.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, first);
  EXPECT_EQ(calls[1].session, second);
  const std::string log = Read("tool.log");
  EXPECT_LT(log.find("done: " + first), log.find("session: " + second)) << log;
  EXPECT_TRUE(state::ResultText(BriefOnMain(first)));
  EXPECT_TRUE(state::ResultText(BriefOnMain(second)));
}

TEST_F(E2eTest, UsageLimitWaitsAndReopensTheConversation) {
  const std::string s = "0604_ab_limited";
  Stage(s);
  env()["FAKE_TOOL_LIMIT"] = "once";
  env()["TRELVIK_TEST_NO_SLEEP"] = "1";
  const auto go = Reply("go");
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 0 queued"), std::string::npos) << go.out << go.err;

  const auto record = AwaitEnding(s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "finished") << record->Get("Reason") << "\n" << LogFolderText();

  // A fresh conversation first; after the limit's wait the same one again,
  // told that the limit has reset.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u) << LogFolderText();
  EXPECT_TRUE(calls[0].Has("--name", s));
  EXPECT_FALSE(calls[0].Has("--resume"));
  EXPECT_NE(calls[0].message.find(FirstMessageOf(s)), std::string::npos);
  EXPECT_TRUE(calls[1].Has("--resume", s)) << core::JoinWords(calls[1].args);
  EXPECT_EQ(calls[1].message, runner::kResetText);
  EXPECT_TRUE(state::ResultText(BriefOnMain(s)));
}

TEST_F(E2eTest, RefusalsWhenTheToolIsMissing) {
  const std::string s = "0605_ab_refused";
  Stage(s);
  const std::string reason = "claude not found on PATH — reply setup to install it";
  // Only gh on PATH beside the system's folders.
  ASSERT_TRUE(core::MakeDirs(Path("only-gh")).has_value());
  ASSERT_EQ(::symlink((kFakeTools + "/gh").c_str(), Path("only-gh/gh").c_str()), 0);
  env()["PATH"] = Path("only-gh") + ":/usr/bin:/bin";

  // The launcher refuses the row itself and starts nothing.
  const auto go = Reply("go");
  EXPECT_NE(go.out.find("Not started:"), std::string::npos) << go.out;
  EXPECT_NE(go.out.find(reason), std::string::npos) << go.out;
  EXPECT_FALSE(core::Exists(StatePath(s)));

  // A runner started anyway refuses with the same reason, three ways: its
  // record, its "not started" line and its exit status.
  const auto run = Run({"run", "--session", s, "--bench-file", benchPath_, "--session-file",
                        core::Join(sessions_, s + ".md"), "--headless"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("not started  " + s + ": " + reason), std::string::npos) << run.out;
  const auto record = state::Read(StatePath(s));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "failed");
  EXPECT_EQ(record->Get("Reason"), reason);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(E2eTest, KilledRunnerKeepsItsRecordAndItsWriterLockRefusesASecond) {
  const std::string s = "0606_ab_killed";
  Stage(s);
  env()["FAKE_TOOL_SLEEP"] = "30";
  const auto go = Reply("go");
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 0 queued"), std::string::npos) << go.out << go.err;
  const auto running = AwaitRecord(s, [](const state::Record& r) {
    return r.State() == "running" && !r.Get("ToolPid").empty();
  });
  ASSERT_TRUE(running && running->State() == "running");
  ASSERT_TRUE(state::RunnerAlive(*running, kBench).alive);
  const std::string before = Read("home/plan/app/sessions/" + s + ".state.md");

  // A second runner of the same worktree is refused and leaves the record
  // to the runner that holds the worktree.
  const auto second = Run({"run", "--session", s, "--bench-file", benchPath_, "--session-file",
                           core::Join(sessions_, s + ".md"), "--headless"});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.out.find("not started  " + s + ": another writer holds the worktree: "), std::string::npos)
      << second.out;
  EXPECT_EQ(Read("home/plan/app/sessions/" + s + ".state.md"), before);

  // SIGKILL to the runner alone: nobody writes an ending, the record keeps
  // "running" with a runner that is gone.
  const pid_t runnerPid = static_cast<pid_t>(std::stol(running->Get("RunnerPid")));
  ASSERT_EQ(::kill(runnerPid, SIGKILL), 0);
  const auto deadline = Clock::now() + 5s;
  while (state::RunnerAlive(*running, kBench).alive && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto after = state::Read(StatePath(s));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->State(), "running");
  EXPECT_EQ(after->Get("RunnerPid"), running->Get("RunnerPid"));
  EXPECT_FALSE(state::RunnerAlive(*after, kBench).alive);
  EXPECT_EQ(after->Get("Ended"), "");

  // Its tool goes too (as after a reboot); then nothing of the run lives.
  KillSessionOf(static_cast<pid_t>(std::stol(running->Get("ToolPid"))));
  while (state::ToolAlive(*running, kBench).alive && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(state::ToolAlive(*running, kBench).alive);

  // The board reads it as no longer running.
  const auto board = Run({"--select", "q"});
  EXPECT_NE(board.out.find("its runner and tool have gone"), std::string::npos) << board.out;
}

// The person's requests from the portal, carried out by `trelvik portal`
// with the program itself as the launcher child: the session is queued and
// runs with the fake tool, its status is reported, it is stopped with its
// processes and retried to its ending; another staged session is dropped.
TEST_F(E2eTest, PortalRequestsAreCarriedOutWithRealRunners) {
  const std::string s = "0611_ab_asked", d = "0611_ab_gone";
  Stage(s);
  Stage(d);
  const portal::testing::TestKey key = portal::testing::TestKey::Make();
  env()["TRELVIK_KEY_DIR"] = Path("keys");
  Write("keys/bench.key", key.File());
  Write("home/dev/.bench/enroll.md", "BenchId: " + key.id + "\n");
  portal::testing::FakePortal fake(Path("srv"), key, false);
  fake.Start();
  Write("home/dev/BENCH.md", BenchText("Portal: " + fake.Url() + "\n"));
  // One cycle of the link handed `requests`, listed until they are asked
  // for once, as the portal lists a request until it is answered; the
  // answer posted for `id`.
  const auto cycle = [&](const std::string& requests) {
    fake.AnswerInTurn("GET /bench/requests", {{200, R"({"pollSeconds":60,"requests":[)" + requests + "]}"},
                                              {200, R"({"pollSeconds":60,"requests":[]})"}});
    const auto ran = Run({"portal", "--once", "--bench-file", benchPath_});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  };
  const auto answer = [&](const std::string& id) {
    const auto posted = fake.Requests("POST /bench/requests/" + id);
    EXPECT_EQ(posted.size(), 1u) << id;
    if (posted.empty()) return std::string();
    EXPECT_TRUE(posted[0].signed_ok) << id;
    return posted[0].body;
  };
  const auto ok = [](const std::string& body) { return body.starts_with(R"({"ok":true)"); };

  env()["FAKE_TOOL_SLEEP"] = "30";
  cycle(R"({"id":"q-1","kind":"queue","session":")" + s + R"(","by":"ann"},)" +
        R"({"id":"d-1","kind":"drop","session":")" + d + R"(","by":"ann"})");
  const std::string queued = answer("q-1");
  EXPECT_TRUE(ok(queued)) << queued;
  EXPECT_NE(queued.find("1 started, 0 queued"), std::string::npos) << queued;
  const std::string dropped = answer("d-1");
  EXPECT_TRUE(ok(dropped)) << dropped;
  EXPECT_NE(dropped.find("dropped " + d), std::string::npos) << dropped;
  EXPECT_FALSE(core::Exists(core::Join(sessions_, d + ".md")));
  const auto running = AwaitRecord(s, [](const state::Record& r) {
    return r.State() == "running" && !r.Get("ToolPid").empty();
  });
  ASSERT_TRUE(running && running->State() == "running") << LogFolderText();

  cycle(R"({"id":"st-1","kind":"status","session":")" + s + R"("},)" +
        R"({"id":"x-1","kind":"stop","session":")" + s + R"(","by":"ann"})");
  const std::string status = answer("st-1");
  EXPECT_TRUE(ok(status)) << status;
  EXPECT_NE(status.find(R"("status":{)"), std::string::npos) << status;
  const std::string stopped = answer("x-1");
  EXPECT_EQ(stopped, R"({"ok":true,"message":"stopped )" + s + ": ended its tool (pid " + running->Get("ToolPid") +
                         ") and its runner (pid " + running->Get("RunnerPid") + "); reply retry " + s +
                         R"( to carry it on"})");
  const auto deadline = Clock::now() + 10s;
  while ((state::ToolAlive(*running, kBench).alive || state::RunnerAlive(*running, kBench).alive) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(state::ToolAlive(*running, kBench).alive);
  EXPECT_FALSE(state::RunnerAlive(*running, kBench).alive);
  const auto after = state::Read(StatePath(s));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->State(), "stopped");
  EXPECT_EQ(after->Get("Reason"), "stopped from the portal by ann");

  env().erase("FAKE_TOOL_SLEEP");
  cycle(R"({"id":"r-1","kind":"retry","session":")" + s + R"(","by":"ann"})");
  const std::string retried = answer("r-1");
  EXPECT_TRUE(ok(retried)) << retried;
  const auto ended = AwaitRecord(s, [](const state::Record& r) { return r.State() == "finished"; });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->State(), "finished") << ended->Get("Reason") << "\n" << LogFolderText();
}

TEST_F(E2eTest, WithOneSlotTheSecondSessionWaitsQueuedUntilTheFirstEnds) {
  maintain::Settings settings;
  settings.ActiveSessions = 1;
  ASSERT_TRUE(maintain::WriteSettings(coding_, settings).has_value());
  const std::string a = "0607_ab_one", b = "0607_ab_two";
  Stage(a);
  Stage(b);
  env()["FAKE_TOOL_SLEEP"] = "0.3";
  const auto go = Reply("go");
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("2 started, 0 queued"), std::string::npos) << go.out << go.err;

  // At some moment one session runs its tool while the other waits queued
  // for the slot. The second starts only at the slot wait's next poll, some
  // seconds later, so the limit leaves room for a loaded machine.
  bool sawQueuedBehindRunning = false;
  const auto deadline = Clock::now() + 60s;
  std::optional<state::Record> ra, rb;
  while (Clock::now() < deadline) {
    ra = state::Read(StatePath(a));
    rb = state::Read(StatePath(b));
    if (ra && rb) {
      const std::string sa = ra->State(), sb = rb->State();
      if ((sa == "running" && sb == "queued") || (sa == "queued" && sb == "running")) sawQueuedBehindRunning = true;
      if (Ended(*ra) && Ended(*rb)) break;
      // Never two tools at once.
      EXPECT_FALSE(state::ToolAlive(*ra, kBench).alive && state::ToolAlive(*rb, kBench).alive);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawQueuedBehindRunning);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->State(), "finished") << ra->Get("Reason") << "\n" << LogFolderText();
  EXPECT_EQ(rb->State(), "finished") << rb->Get("Reason");
  EXPECT_EQ(Calls().size(), 2u);
}

// The runner's screen is held and written in large pieces, and the tool it
// starts in the tab writes to the same place: the tab shows what the runner
// printed before the tool started ahead of the tool's own output.
TEST_F(E2eTest, TabShowsTheRunnerHeaderBeforeTheToolsOutput) {
  const std::string s = "0608_ab_tab";
  Stage(s);
  TabsInTabLog();
  const auto go = Reply("go", {"--visible", "tabs"});
  ASSERT_EQ(go.status, 0) << go.out << go.err;
  const auto record = AwaitEnding(s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "finished") << record->Get("Reason");

  // The header's first and last lines, then the tool.
  const std::string tab = Read("tab.log");
  const size_t header = tab.find("SESSION  : " + s + "\n");
  const size_t reopen = tab.find("\nreopen   : ");
  const size_t tool = tab.find("fake claude: working on " + s + " in a tab\n");
  ASSERT_NE(header, std::string::npos) << tab;
  ASSERT_NE(reopen, std::string::npos) << tab;
  ASSERT_NE(tool, std::string::npos) << tab;
  EXPECT_LT(header, reopen) << tab;
  EXPECT_LT(reopen, tool) << tab;
}

// A waiter that a signal ends prints its stop line last: nothing it printed
// is held back when the process ends at once.
TEST_F(E2eTest, WaiterEndedByASignalLeavesItsWholeScreenInItsLog) {
  const std::string first = "0609_ab_ahead", second = "0609_ab_behind";
  Stage(first);
  Stage(second, "After: " + first + "\n");
  env()["FAKE_TOOL_SLEEP"] = "30";  // the first one keeps running
  const auto go = Reply("1-2", {"--await-poll-seconds", "1"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  ASSERT_NE(go.out.find("1 started, 1 queued"), std::string::npos) << go.out << go.err;
  // Running, its record naming its runner, so that the test's end stops it:
  // a runner still starting when the test's folder goes would carry on
  // without it.
  const auto ahead = AwaitRecord(first, [](const state::Record& r) {
    return r.State() == "running" && !r.Get("RunnerPid").empty();
  });
  ASSERT_TRUE(ahead && ahead->State() == "running");
  const std::string marker = "Waiter log ";
  const size_t at = go.out.find(marker);
  ASSERT_NE(at, std::string::npos) << go.out;
  const size_t from = at + marker.size();
  const std::string log = go.out.substr(from, go.out.find('\n', from) - from);

  const auto queued = AwaitRecord(second, [](const state::Record& r) {
    return r.State() == "queued" && !r.Get("RunnerPid").empty();
  });
  ASSERT_TRUE(queued && queued->State() == "queued");
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(queued->Get("RunnerPid"))), SIGTERM), 0);
  const auto stopped = AwaitRecord(second, [](const state::Record& r) { return r.State() == "stopped"; });
  ASSERT_TRUE(stopped && stopped->State() == "stopped");
  const auto deadline = Clock::now() + 10s;
  while (state::RunnerAlive(*queued, kBench).alive && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(state::RunnerAlive(*queued, kBench).alive);

  const auto text = core::ReadFile(log);
  ASSERT_TRUE(text.has_value()) << log;
  const size_t queuedLine = text->find("QUEUED   : " + second + "\n");
  const size_t waitingLine = text->find("waiting for " + first + " to finish");
  const size_t stoppedLine = text->find("stopped  : " + second + " was waiting for " + first + "; reply retry " +
                                        second + " in the launcher to queue it again\n");
  ASSERT_NE(queuedLine, std::string::npos) << *text;
  ASSERT_NE(waitingLine, std::string::npos) << *text;
  ASSERT_NE(stoppedLine, std::string::npos) << *text;
  EXPECT_LT(queuedLine, waitingLine) << *text;
  EXPECT_LT(waitingLine, stoppedLine) << *text;
}

}  // namespace
}  // namespace trelvik::cli
