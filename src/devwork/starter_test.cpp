/*
 * Exercises RunnerStarter with real processes. It checks the argument layout and log name, the
 * checks word and the reading of gh's JSON, and Outcome for each session state with a stubbed
 * Facts hook. It also checks Find through dispatcher children, writer locks and state records, and
 * Stop's refusal to signal an unconfirmed child. The child processes are forked shells or test
 * children, and each is killed and reaped so no case leaks a process into the next.
 */
#include "devwork/starter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/files.hpp"
#include "devwork/test_records.hpp"
#include "proc/proc.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::devwork {
namespace {

using namespace std::chrono_literals;

TEST(RunnerStarter, ArgumentsKeepTheSessionInOneWord) {
  RunnerStarter s;
  s.BenchPath = "/c/BENCH.md";
  Prepared p{"250131_ab_fix", "claude", "widget", "/c/widget", std::string(40, 'a'), "/c/wt-250131_ab_fix",
             "/c/s.state.md", "/c/e/brief.md", "/c/e/prompt.md", ""};
  Journal j;
  j.ExecutionID = "ex-1";
  const auto args = s.Arguments(p, j, "/c/e/lease.md");
  // 27 words: "run", the session word, 11 switch-and-value pairs, "--notify none" and
  // "--headless". That puts the writer owner pair at indexes 22 and 23.
  ASSERT_EQ(args.size(), 27u);
  EXPECT_EQ(args[0], "run");
  EXPECT_EQ(args[1], "--session=250131_ab_fix");
  EXPECT_EQ(args[22], "--writer-owner");
  EXPECT_EQ(args[23], "250131_ab_fix (remote ex-1)");
  EXPECT_EQ(args.back(), "--headless");
}

TEST(RunnerStarter, LogNameCarriesTheLocalStartTime) {
  const Time at = core::FromCivil({2026, 1, 31, 14, 25, 1}, core::Zone::Local());
  EXPECT_EQ(RunnerStarter::LogName("s", at), "s-remote-20260131-142501.log");
}

TEST(GhFacts, ChecksWordFromTheRollup) {
  // The empty rollup word shows that an unreadable entry blocks "passed" but not "failed".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "unknown"},
      {{"SUCCESS", "SKIPPED"}, "passed"},
      {{"SUCCESS", "SKIPPED", ""}, "unknown"},
      {{"SUCCESS", "", "TIMED_OUT"}, "failed"},
      {{"NEUTRAL"}, "passed"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(Checks(words), want) << want;
}

struct PRFactsCase {
  std::string what;
  std::string json;
  PRFacts want;
};

TEST(GhFacts, ReadsWhatGhPrints) {
  const std::string head(40, 'd'), merged(40, 'm');
  // In the first case, the entry {"conclusion":"success","state":""} joins to "SUCCESS", so both
  // entries pass. In the -4 case the number is dropped, yet state MERGED still sets Merged. Wrong
  // field types leave every field at its default.
  const std::vector<PRFactsCase> cases = {
      {"a merged pull request",
       R"({"number":12,"state":"MERGED","headRefOid":")" + head + R"(","mergeCommit":{"oid":")" + merged +
           R"("},"statusCheckRollup":[{"conclusion":"success","state":""},{"state":"SUCCESS"}]})",
       {12, true, merged, head, "passed"}},
      {"an open one with a failed check and no merge commit",
       R"({"number":3,"state":"OPEN","headRefOid":")" + head +
           R"(","mergeCommit":null,"statusCheckRollup":[{"conclusion":"SUCCESS"},{"conclusion":"FAILURE"}]})",
       {3, false, "", head, "failed"}},
      {"a number that is no positive whole number", R"({"number":-4,"state":"MERGED"})", {0, true, "", "", "unknown"}},
      {"a fraction for a number", R"({"number":4.5})", {}},
      {"fields of other types", R"({"number":"4","state":1,"mergeCommit":"x","statusCheckRollup":{}})", {}},
      {"invalid UTF-8 in a field", "{\"number\":5,\"state\":\"MER\xFFGED\"}", {5, false, "", "", "unknown"}},
      {"not an object", "[1]", {}},
      {"not JSON", "gh: no pull requests found", {}},
  };
  for (const PRFactsCase& c : cases) {
    const PRFacts got = ReadPRFacts(c.json);
    EXPECT_EQ(got.Number, c.want.Number) << c.what;
    EXPECT_EQ(got.Merged, c.want.Merged) << c.what;
    EXPECT_EQ(got.MergeCommit, c.want.MergeCommit) << c.what;
    EXPECT_EQ(got.HeadCommit, c.want.HeadCommit) << c.what;
    EXPECT_EQ(got.Checks, c.want.Checks) << c.what;
  }
}

struct OutcomeCase {
  std::string what;
  std::string state;  // the session record's State; "" for none
  PRFacts facts;
  bool merge = false;
  std::string word;
  std::string outcome;
  bool result_ref = false;
};

class OutcomeTest : public trelvik::testing::TempDirTest {};

TEST_F(OutcomeTest, SessionStateAndPullRequestDecideTheWord) {
  const std::string head(40, 'd'), merged(40, 'm');
  const PRFacts open_passed{7, false, "", head, "passed"};
  const PRFacts merged_passed{7, true, merged, head, "passed"};
  // These cases show that "pr-open" and "stopped" with an open request still get "partial",
  // because a head commit is present. Finishing without a pull request fails, yet ResultRef stays
  // set.
  const std::vector<OutcomeCase> cases = {
      {"finished, open PR, no merging", "finished", open_passed, false, "succeeded", "complete", true},
      {"finished, open PR, merging allowed", "finished", open_passed, true, "failed", "partial", true},
      {"finished, merged", "finished", merged_passed, true, "succeeded", "complete", true},
      {"finished without a PR", "finished", PRFacts{}, false, "failed", "partial", true},
      {"stopped with a PR", "stopped", open_passed, false, "cancelled", "partial"},
      {"stopped without one", "stopped", PRFacts{}, false, "cancelled", "unknown"},
      {"pr-open", "pr-open", open_passed, false, "failed", "partial"},
      {"no record", "", PRFacts{}, false, "failed", "unknown"},
  };
  for (const OutcomeCase& c : cases) {
    Journal j;
    j.Work = testing::ValidWork();
    j.Work.permissions.MergeSource = c.merge;
    j.Session = "s1";
    // The "no record" case points at a file that is never written, so Outcome reads no state.
    j.StatePath = c.state.empty() ? Path("none.state.md") : Write("s1.state.md", "State: " + c.state + "\n");
    RunnerStarter s;
    s.Facts = [&](const std::string& repo, const std::string& branch) {
      EXPECT_EQ(repo, "acme/widget");
      EXPECT_EQ(branch, "s1");
      return c.facts;
    };
    const auto [word, e] = s.Outcome(j);
    EXPECT_EQ(word, c.word) << c.what;
    EXPECT_EQ(e.Outcome, c.outcome) << c.what;
    EXPECT_EQ(e.ResultRef.has_value(), c.result_ref) << c.what;
    EXPECT_EQ(e.Deployment, "not_performed") << c.what;
    // Tests is only checked in the cases without a pull request, where it must remain "unknown".
    if (c.facts.Number == 0) {
      EXPECT_EQ(e.Tests, "unknown") << c.what;
    }
  }
}

// A child of this process whose command line reads as a runner of `session`.
class RunnerLike {
 public:
  explicit RunnerLike(const std::string& session_arg) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The shell does not end on its own when its sleep is stopped first:
      // only the signal sent to the shell itself ends it.
      ::execl("/bin/sh", "sh", "-c", "sleep 30; sleep 5", "run", session_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The wait lets exec finish, so Find reads the shell's command line and not the forked copy's.
    std::this_thread::sleep_for(300ms);
  }
  // Kills and reaps the shell even if Stop already ended it, so no zombie outlives the test.
  ~RunnerLike() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
};

TEST_F(OutcomeTest, FindTakesADispatcherChildOnlyWithItsIdentityAndCommandLine) {
  RunnerStarter s;
  s.DevRoot = Path("dev");
  Journal j;
  j.ExecutionID = "ex-1";
  j.Session = "s1";
  // Updated lies 60 s back, so children forked during the test pass Find's start-time check.
  j.Updated = Time(std::chrono::system_clock::now()) - 60s;
  // The test process itself plays the dispatcher whose children Find scans.
  j.DispatcherPid = ::getpid();
  const proc::Identity self = proc::Self();

  // The dispatcher is confirmed here, but its only child runs session s2, so it must be rejected.
  RunnerLike other("--session=s2");
  j.DispatcherStart = self.start;
  EXPECT_FALSE(s.Find(j).has_value()) << "a child that runs another session";

  RunnerLike runner("--session=s1");
  j.DispatcherStart = "";
  EXPECT_FALSE(s.Find(j).has_value()) << "an unconfirmed dispatcher";
  // A start one hour off fails proc::Same, so the dispatcher is not trusted even though its pid
  // matches.
  j.DispatcherStart = proc::FormatStamp(*proc::StartTime(::getpid()) - 3600s);
  EXPECT_FALSE(s.Find(j).has_value()) << "a dispatcher that started at another time";
  j.DispatcherStart = self.start;
  auto found = s.Find(j);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Pid, runner.pid());
  EXPECT_TRUE(s.Alive(*found));
}

// After a restart the runner is found through the worktree's writer lock,
// when its owner names the execution, or else through the session's state
// record; only a process alive with the recorded start counts.
struct FindCase {
  std::string name;
  std::string lock_owner;  // the writer lock's holder; "" for no lock
  bool lock_holder_ended = false;
  bool record = false;  // the state record names the runner
  bool record_start_differs = false;
  bool runner_ended = false;
  char want = '-';  // 'l' the lock's holder, 'r' the record's runner, '-' none
};

TEST_F(OutcomeTest, FindAfterARestartTakesTheLockHolderOrTheRecordedRunner) {
  // "ex-10" shows that a lock owner containing "ex-1" is not an exact match. When the lock's
  // holder has ended there is no record to fall back on, so nothing is found.
  const std::vector<FindCase> cases = {
      {.name = "a lock naming this execution", .lock_owner = "s1 (remote ex-1)", .want = 'l'},
      {.name = "a lock naming this execution, and a record",
       .lock_owner = "s1 (remote ex-1)",
       .record = true,
       .want = 'l'},
      {.name = "a lock naming another execution", .lock_owner = "s1 (remote ex-10)", .want = '-'},
      {.name = "a lock naming another execution, and a record",
       .lock_owner = "s0 (remote ex-0)",
       .record = true,
       .want = 'r'},
      {.name = "a lock whose holder ended",
       .lock_owner = "s1 (remote ex-1)",
       .lock_holder_ended = true,
       .want = '-'},
      {.name = "a record alone", .record = true, .want = 'r'},
      {.name = "a record whose pid now runs another process",
       .record = true,
       .record_start_differs = true,
       .want = '-'},
      {.name = "a record of a runner that ended", .record = true, .runner_ended = true, .want = '-'},
  };
  int n = 0;
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so locks and records never carry over between cases.
    const std::string dev = Path("dev" + std::to_string(n++));
    Journal j;
    j.ExecutionID = "ex-1";
    j.Session = "s1";
    j.Worktree = dev + "/wt-s1";
    j.StatePath = dev + "/s1.state.md";
    ASSERT_TRUE(core::MakeDirs(dev).has_value());
    std::optional<trelvik::testing::Child> holder;
    if (!c.lock_owner.empty()) {
      // The holder is a separate process that takes the lock under the given owner. A lock hit is
      // then recognised by holder_pid.
      holder.emplace([&] { return writerlock::Acquire(dev, j.Worktree, c.lock_owner); });
      ASSERT_TRUE(holder->ok());
    }
    const int holder_pid = holder ? holder->pid() : 0;
    if (c.lock_holder_ended) holder->End(SIGKILL);
    trelvik::testing::Child runner;
    const int runner_pid = runner.pid();
    if (c.record) {
      state::Record r = state::New();
      r.Set(state::key::kRunnerPid, std::to_string(runner_pid));
      r.Set(state::key::kRunnerStart,
            c.record_start_differs ? "2020-01-01T00:00:00.0000000Z" : stamp(*proc::StartTime(runner_pid)));
      ASSERT_TRUE(state::Write(j.StatePath, r, {}));
    }
    if (c.runner_ended) runner.End(SIGKILL);
    RunnerStarter s;
    s.DevRoot = dev;
    const auto found = s.Find(j);
    switch (c.want) {
      case 'l':
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->Pid, holder_pid);
        break;
      case 'r':
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->Pid, runner_pid);
        break;
      default:
        // The message after << is only evaluated when the check fails, and in that case found has
        // a value.
        EXPECT_FALSE(found.has_value()) << found->Pid;
    }
    if (found) {
      EXPECT_TRUE(s.Alive(*found));
    }
  }
}

TEST_F(OutcomeTest, StopSignalsOnlyAConfirmedChild) {
  RunnerStarter s;
  RunnerLike runner("--session=s1");
  // With an empty start the child is not confirmed. It must still exist and not have exited, which
  // waitpid with WNOHANG reports as 0.
  const Child unconfirmed{runner.pid(), ""};
  s.Stop(unconfirmed);
  EXPECT_TRUE(proc::StartTime(runner.pid()).has_value());
  int status = 0;
  EXPECT_EQ(::waitpid(runner.pid(), &status, WNOHANG), 0);
  const Child child{runner.pid(), stamp(*proc::StartTime(runner.pid()))};
  // A second thread reaps the shell while Stop polls, so its exit status, a SIGTERM, is collected
  // once it ends.
  std::thread reap([&] { ::waitpid(runner.pid(), &status, 0); });
  s.Stop(child);
  reap.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace trelvik::devwork
