#pragma once
// Test ground for the runner (tests only): a sealed HOME, a bench with a
// coding folder "dev" and a planning folder "plan" holding one project's
// "Code-Sessions" folder, a real clone "dev/app" of a bare origin, fake
// coding tools on a test PATH, test-fixture mode on, and a runner record
// built the way Run builds it. What the runner prints is caught in `out_`.
// The runner finds no terminal (testing/no_terminal.hpp): it neither keeps
// nor titles nor colours the one the tests run from.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "context/context.hpp"
#include "effects/git_fixture.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "runner/runner.hpp"
#include "state/state.hpp"
#include "testing/captured_out.hpp"
#include "testing/no_terminal.hpp"
#include "testing/procs.hpp"
#include "testing/run_binary.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {

class RunnerTest : public effects::GitFixture {
 protected:
  static core::Time Now() { return context::SystemClock().Now(); }

  void SetUp() override {
    GitFixture::SetUp();
    // Worktree removal makes the coding folder the working folder; the next
    // test must not start inside a removed folder.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) cwd_ = cwd;
    ui::InitColor(false);
    coding_ = Path("dev");
    sessions_ = Path("plan/app/Code-Sessions");
    bin_ = Path("bin");
    logs_ = Path("logs");
    for (const std::string& folder : {coding_, sessions_, bin_, logs_, Path("dev/.bench")})
      ASSERT_TRUE(core::MakeDirs(folder).has_value());
    MakeOrigin();
    clone_ = Clone("dev/app");
    env_.Set("PATH", bin_ + ":/usr/bin:/bin")
        .Set("TMPDIR", logs_)
        .Set("CODEX_HOME", Path("home/.codex"))
        .Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_SLOT_POLL", "0.05");
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_EFFORT_LEVEL", "TRELVIK_SESSION",
                             "TRELVIK_TERMINAL", "TRELVIK_SELF"})
      env_.Unset(name);
    FakeTool("claude", "exit 0");
    FakeTool("codex", "exit 0");
    benchPath_ = Write("dev/BENCH.md", BenchText());
  }

  void TearDown() override {
    if (!cwd_.empty()) (void)!::chdir(cwd_.c_str());
    GitFixture::TearDown();
  }

  // The BENCH.md of the test bench: its name, coding and planning folders
  // and one Repos row for the clone.
  std::string BenchText() const {
    return "# Bench\n\nName: studio\nDevRoot: " + coding_ + "\nPlanningFolder: " + Path("plan") +
           "\nGitHubOwner: kelmora\n\n## Repos\n\n| Project | Repo | Path |\n|---|---|---|\n"
           "| app | app | app |\n";
  }

  // A shell script named `name` on the test PATH.
  std::string FakeTool(std::string_view name, std::string_view body) {
    const std::string path = Stub("bin/" + std::string(name), std::string(body));
    return path;
  }

  // A session file in the planning folder's sessions folder.
  std::string SessionFile(const std::string& session, const std::string& header = "tool: claude\nrepo: app\n") {
    return Write("plan/app/Code-Sessions/" + session + ".md",
                 "# " + session + "\n\n" + header + "\n## Launcher\n\nDo the work of " + session + ".\n");
  }

  // The run switches of `session` as the start step writes them.
  Args ArgsFor(const std::string& session) {
    Args a;
    a.Session = session;
    a.Tool = "claude";
    a.BenchFile = benchPath_;
    a.SessionFile = SessionFile(session);
    a.Repo = "app";
    a.RepoPath = clone_;
    a.Worktree = core::Join(coding_, "wt-" + session);
    a.StatePath = core::Join(sessions_, session + ".state.md");
    a.Headless = true;
    return a;
  }

  // A runner record with its bench read, as Run has it after its first steps.
  std::unique_ptr<R> MakeRunner(Args a, context::Context ctx = {}) {
    auto r = std::make_unique<R>(std::move(a), ctx);
    auto bench = benchfile::Read(benchPath_);
    EXPECT_TRUE(bench.has_value());
    if (bench) r->Bench = *bench;
    r->BenchPath = benchPath_;
    r->record.Set("Session", r->A.Session);
    // Every record the run stores names its runner, by which the run knows
    // its own records from others'.
    const proc::Identity self = proc::Self();
    r->record.Set("RunnerPid", std::to_string(self.pid));
    r->record.Set("RunnerStart", self.start);
    return r;
  }

  // For a forked child: from now on every file write of this process past
  // `room` bytes fails, as on a full disk, until MakeRoom.
  static void FillTheDisk(rlim_t room) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = room;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  static void MakeRoom() {
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }

  // The launcher's record of a retried start of the session `a` names: its
  // "running" record, stamped a second before `now` and carrying the
  // conversation of an earlier run ("conv-1"). With `queued`, the record of
  // a start that waits for the session "A": "queued", no Started, Waiting
  // "A".
  static state::Record LaunchersRecord(const Args& a, core::Time now, bool queued = false) {
    using namespace std::chrono_literals;
    state::Record launcher = state::New();
    for (const auto& [key, value] : std::map<std::string, std::string>{{"Session", a.Session},
                                                                       {"Repo", a.Repo},
                                                                       {"Tool", a.Tool},
                                                                       {"State", "running"},
                                                                       {"Bench", "studio"},
                                                                       {"Started", benchfile::Stamp(now - 1s)},
                                                                       {"Updated", benchfile::Stamp(now - 1s)},
                                                                       {"Attempt", "conv-1"}})
      launcher.Set(key, value);
    if (queued) {
      launcher.Set("State", "queued");
      launcher.Set("Started", "");
      launcher.Set("Waiting", "A");
    }
    return launcher;
  }

  // A retried start of `r`'s session as the launcher records it and the run
  // begins over it: the launcher's record (LaunchersRecord) is stored; then
  // the run's records begin at `now` as Run begins them, the run's identity
  // this process's. Returns the launcher's record.
  state::Record BeginOverTheLaunchersRecord(R& r, core::Time now, bool queued = false) {
    const state::Record launcher = LaunchersRecord(r.A, now, queued);
    EXPECT_TRUE(state::Write(r.A.StatePath, launcher, {}));

    state::Record base = state::New();
    const proc::Identity self = proc::Self();
    for (const auto& [key, value] : std::map<std::string, std::string>{{"Session", r.A.Session},
                                                                       {"Repo", r.A.Repo},
                                                                       {"Tool", r.A.Tool},
                                                                       {"Bench", "studio"},
                                                                       {"Started", benchfile::Stamp(now)},
                                                                       {"Worktree", r.A.Worktree},
                                                                       {"RunnerPid", std::to_string(self.pid)},
                                                                       {"RunnerStart", self.start}})
      base.Set(key, value);
    r.record.Begin(std::move(base));
    return launcher;
  }

  // Writes over the launcher's record `launcher` after the run started, at
  // `at`, as the launcher, a person or another bench would: "queued"
  // (re-queued), "attended" (taken over), "started" (the row started again:
  // "running" with a new Started) or "laptop" (carried on at the bench
  // "laptop": its runner's "running" record, with a new Started). With
  // `attempt`, the record carries that conversation, as a retry that
  // resumes the run's own conversation does. True when it was stored.
  bool WriteSinceTheRunStarted(const R& r, const state::Record& launcher, std::string_view what, core::Time at,
                               const std::string& attempt = "") {
    return state::Write(r.A.StatePath, SinceTheRunStarted(launcher, what, at, attempt), {});
  }
  // The record WriteSinceTheRunStarted writes.
  static state::Record SinceTheRunStarted(const state::Record& launcher, std::string_view what, core::Time at,
                                          const std::string& attempt = "") {
    state::Record later = launcher.Clone();
    const bool starts = what == "started" || what == "laptop";
    later.Set("State", starts ? "running" : std::string(what));
    later.Set("Updated", benchfile::Stamp(at));
    if (starts) later.Set("Started", benchfile::Stamp(at));
    if (what == "laptop") {
      later.Set("Bench", "laptop");
      later.Set("Waiting", "");
      later.Set("RunnerPid", "4242");
      later.Set("RunnerStart", "2026-12-15T09:00:00.000000000Z");
    }
    if (!attempt.empty()) later.Set("Attempt", attempt);
    return later;
  }

  // Gives the clone kelmora/app on GitHub for its origin, and a gh that
  // answers that the session's brief on main carries its Result while the
  // test's file "on-main" exists, and knows no pull request.
  void GitHubResultWhileOnMain() {
    Git({"-C", clone_, "remote", "set-url", "origin", "https://github.com/kelmora/app.git"});
    FakeTool("gh", "case \"$*\" in\n  *contents/docs/briefs/*)\n    if [ -e '" + Path("on-main") +
                       "' ]; then printf '# s1\\n\\n## Result\\nDone.\\n'; else printf '# s1\\n'; fi; exit 0;;\n"
                       "esac\nexit 1");
  }

  // The run writes "running" as each tool mode does when the tool starts,
  // on a full disk: for that one write every file write of this process
  // past 64 bytes fails. True when the write failed and left the stored
  // record as it was.
  bool RunningWriteFailsOnAFullDisk(R& r) {
    const std::string before = core::ReadFile(r.A.StatePath).value_or("");
    struct sigaction xfsz {};
    ::sigaction(SIGXFSZ, nullptr, &xfsz);
    FillTheDisk(64);
    (void)r.record.Write("running", "");
    MakeRoom();
    ::sigaction(SIGXFSZ, &xfsz, nullptr);
    return core::ReadFile(r.A.StatePath).value_or("") == before;
  }

  // Runs `trelvik hook` as Claude Code runs it, with the context file and
  // the event, a transcript named on standard input when one is given.
  void RunHook(const std::string& context, const std::string& event, const std::string& transcript) {
    std::map<std::string, std::string> env = trelvik::testing::SealedEnv(Path("home"));
    env["PATH"] = bin_ + ":/usr/bin:/bin";
    env["TRELVIK_TEST_RECORD"] = Path("rec");
    env["TRELVIK_LOG_DIR"] = logs_;
    const std::string input =
        transcript.empty() ? "{}" : core::json::Node::Object().Set("transcript_path", transcript).Dump();
    const auto got = trelvik::testing::RunBinary(
        trelvik::testing::TrelvikBinary(),
        {.args = {"hook", "--context", context, "--event", event}, .env = env, .input = input});
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(got.status, 0);
  }

  // Puts the session's brief with a Result on origin's main.
  void FinishOnMain(const std::string& session) {
    Publish({{"docs/briefs/" + session + ".md", "# " + session + "\n\n## Result\n\nDone.\n"}}, "result");
    // Test-fixture mode records the gate's fetches instead of making them.
    Git({"-C", clone_, "fetch", "--quiet", "origin"});
  }

  // A live process of its own that holds the bench's one slot for `session`.
  std::unique_ptr<trelvik::testing::Child> Holder(const std::string& session) {
    const std::string dev = coding_;
    auto child = std::make_unique<trelvik::testing::Child>([dev, session] {
      auto held = capacity::TrySlot(capacity::RealMachine(), dev, Now(), capacity::Self(session, "claude"));
      return held && held->Granted;
    });
    EXPECT_TRUE(child->ok());
    return child;
  }

  // Waits until the record at `path` shows `state`; false when it has not
  // after a minute.
  static bool WaitForState(const std::string& path, std::string_view state) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = state::Read(path);
      if (r && r->State() == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Limits the bench to one session slot, with a health sample dated ahead
  // of every clock so that no slot try samples the machine.
  void OneSessionSlot() {
    maintain::Settings settings;
    settings.ActiveSessions = 1;
    ASSERT_TRUE(maintain::WriteSettings(coding_, settings).has_value());
    Write("dev/.bench/capacity/health.json",
          R"({"samples":[{"at":"2200-01-01T00:00:00Z","cpu_busy":-1,"cost_ns":0}]})");
  }

  std::string coding_, sessions_, bin_, logs_, clone_, benchPath_;
  std::string cwd_;  // the working folder at SetUp
  trelvik::testing::NoTerminal no_terminal_;  // in place before SetUp chooses the colours
  trelvik::testing::CapturedOut out_;  // what the runner printed
};

}  // namespace trelvik::runner
