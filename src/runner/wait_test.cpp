/*
 * Exercises how a queued runner waits for the sessions named in its brief's After: line before it
 * starts. WaitTest swaps the test clock's sleep for a hook that counts pauses and throws past a
 * limit, so a wait that never ends fails instead of hanging. Tests steer each scenario by
 * rewriting briefs, state records or the clock inside that hook between polls. Each test builds a
 * runner through Queued and calls wait(). It then checks the WaitOutcome's Status and Continue,
 * the console text in out_, the stored state record and any notices.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "notices/notices.hpp"
#include "proc/proc.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

// Fixture on top of RunnerTest; each test sets up files first, then calls wait() once, except
// SameRepoPredecessor and the needs-person test, which loop over cases with a fresh Queued runner
// each time.
class WaitTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // Real time, so a prerequisite record whose Updated was stamped from the system clock reads as
    // fresh, and a stamp from 2020 as old.
    clock_.now = [] { return context::SystemClock().Now(); };
    clock_.sleep = [this](std::chrono::nanoseconds, std::stop_token) {
      // A wait that never ends is a failure, not a hang.
      if (++pauses_ > 5) throw std::runtime_error("still waiting after 5 polls:\n" + out_.str());
      // Returning at once lets polls follow each other with no real time passing; pauses_ then
      // tells how many sleeps the wait took.
      return false;
    };
  }

  // A queued runner of `session` whose brief names `after` in its After:.
  std::unique_ptr<R> Queued(const std::string& session, const std::string& after) {
    Args a = ArgsFor(session);
    // The waiter's brief sits in repo app; tests that must avoid a same-repository wait put the
    // prerequisite in repo web.
    SessionFile(session, "tool: claude\nrepo: app\nAfter: " + after + "\n");
    a.WaitFor = {after};
    auto r = MakeRunner(std::move(a), {.clock = clock_});
    // Seeds the record's outstanding list from WaitFor, which is what the stored record later
    // shows under Waiting.
    r->record.SetOutstanding(r->A.WaitFor);
    return r;
  }

  // A stand-in gh that finds every brief on main without its Result, so
  // a prerequisite's record decides what it is doing.
  void NoResultsOnGitHub() {
    // Any gh call whose arguments contain contents/docs/briefs/ prints a bare "# brief" and
    // succeeds; every other call exits 1.
    FakeTool("gh", "case \"$*\" in\n  *contents/docs/briefs/*) printf '# brief\\n'; exit 0;;\nesac\nexit 1");
  }

  std::optional<state::Record> Stored(const std::string& session) {
    // Records sit beside the briefs under sessions_, as <session>.state.md.
    return state::Read(core::Join(sessions_, session + ".state.md"));
  }

  testing::TestClock clock_;
  // Counts sleeps between polls; a wait decided at its first look leaves it at 0.
  int pauses_ = 0;
};

// The prerequisite is finished on main before the runner exists, so the first look ends the wait
// with no pause, yet a queued record naming it is still stored.
TEST_F(WaitTest, FinishedPrerequisiteStartsAtOnce) {
  SessionFile("0101_ab_pre");
  FinishOnMain("0101_ab_pre");
  auto r = Queued("0101_ab_next", "0101_ab_pre");
  const WaitOutcome got = r->wait();
  EXPECT_EQ(got.Status, 0);
  EXPECT_TRUE(got.Continue);
  EXPECT_TRUE(r->waitDone);
  EXPECT_EQ(pauses_, 0);
  EXPECT_NE(out_.str().find("QUEUED   : 0101_ab_next\nwaiting for 0101_ab_pre to finish \u2014 checking every 60s\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("  0101_ab_pre finished - starting 0101_ab_next\n"), std::string::npos) << out_.str();
  auto record = Stored("0101_ab_next");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "queued");
  EXPECT_EQ(record->Get("Waiting"), "0101_ab_pre");
}

TEST_F(WaitTest, PrerequisiteDroppedFromAfterStartsWithoutIt) {
  // Only the waiter's brief exists here; the prerequisite gets a brief only below, in another
  // repository.
  auto r = Queued("0101_ab_solo", "0101_ab_gone");
  // The person drops the prerequisite while the session waits; the brief is
  // in another repository, so it is no same-repository wait either.
  SessionFile("0101_ab_gone", "tool: claude\nrepo: web\n");
  // Rewrites the waiter's brief without an After: line, so the first look finds nothing left to
  // wait for.
  SessionFile("0101_ab_solo", "tool: claude\nrepo: app\n");
  const WaitOutcome got = r->wait();
  EXPECT_TRUE(got.Continue);
  EXPECT_NE(out_.str().find("  starting 0101_ab_solo\n"), std::string::npos) << out_.str();
}

// No brief for the prerequisite is ever written.
TEST_F(WaitTest, VanishedPrerequisiteEndsTheRunAfterThreePolls) {
  auto r = Queued("0101_ab_orphan", "0101_ab_ghost");
  const WaitOutcome got = r->wait();
  EXPECT_EQ(got.Status, 1);
  EXPECT_FALSE(got.Continue);
  // Looks one and two each end in a pause; the third miss in a row fails the run without sleeping,
  // hence 2.
  EXPECT_EQ(pauses_, 2);
  auto record = Stored("0101_ab_orphan");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "failed");
  EXPECT_EQ(record->Get("Reason"),
            "waits for 0101_ab_ghost, which no longer exists anywhere - drop this row, or fix its After:");
}

TEST_F(WaitTest, StoppedPrerequisiteIsShownAndTheTestStopEndsTheWait) {
  // With this set, the wait ends as a stop instead of polling on, which here gives status 130 and
  // a stopped record.
  env_.Set("TRELVIK_TEST_WAIT_STOP", "1");
  SessionFile("0101_ab_early");
  // A stopped prerequisite keeps the wait going; it is only shown with the retry hint.
  Write("plan/app/Code-Sessions/0101_ab_early.state.md",
        "Session: 0101_ab_early\nState: stopped\nBench: studio\nStarted: 2026-01-01T00:00:00Z\n");
  auto r = Queued("0101_ab_late", "0101_ab_early");
  const WaitOutcome got = r->wait();
  EXPECT_EQ(got.Status, 130);
  EXPECT_FALSE(got.Continue);
  EXPECT_NE(out_.str().find("still waiting for 0101_ab_early (it stopped before finishing \u2014 retry "
                            "0101_ab_early in the launcher, and this one follows)"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("stopped  : 0101_ab_late was waiting for 0101_ab_early; reply retry 0101_ab_late "
                            "in the launcher to queue it again"),
            std::string::npos)
      << out_.str();
  auto record = Stored("0101_ab_late");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "stopped");
  EXPECT_EQ(record->Get("Waiting"), "0101_ab_early");
  EXPECT_EQ(record->Get("Reason"), "its waiter stopped before 0101_ab_early finished");
}

TEST_F(WaitTest, SigtermDuringTheWaitRecordsStoppedAndExits130) {
  SessionFile("0101_ab_slow");
  Write("plan/app/Code-Sessions/0101_ab_slow.state.md", "Session: 0101_ab_slow\nState: stopped\n");
  auto r = Queued("0101_ab_sig", "0101_ab_slow");
  // The wait runs in a child with a real 30 s sleep so it can be signalled mid-sleep; a child
  // whose wait returned would exit 3, so 130 shows the SIGTERM path ended the process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clock_.sleep = [](std::chrono::nanoseconds, std::stop_token) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return false;
    };
    r->wait();
    ::_exit(3);
  }
  // Signal once the first poll wrote its record with the reason of a
  // pending prerequisite (the wait is then sleeping between polls).
  const std::string path = core::Join(sessions_, "0101_ab_sig.state.md");
  bool queued = false;
  // Up to 200 looks 25 ms apart, about 5 s, for a queued record with a Reason, which means the
  // first poll is done and the child is sleeping.
  for (int i = 0; i < 200 && !queued; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto record = state::Read(path);
    queued = record && record->State() == "queued" && !record->Get("Reason").empty();
  }
  ASSERT_TRUE(queued);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  auto record = state::Read(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "stopped");
  EXPECT_EQ(record->Get("Reason"), "its waiter stopped before 0101_ab_slow finished");
}

TEST_F(WaitTest, SameRepoPredecessorReleasesTheWaitOnlyWhenItCannotFinish) {
  env_.Set("TRELVIK_TEST_WAIT_STOP", "1");
  // record is the predecessor's state text; starts is whether the wait should release it and go
  // on.
  struct Case {
    std::string record;  // the predecessor's record
    bool starts;
  } cases[] = {
      {"State: failed\n", true},
      {"State: stalled\n", true},
      {"State: stopped\n", true},
      {"State: running\nUpdated: 2020-01-01T00:00:00Z\n", true},
      {"State: running\nUpdated: " + state::Stamp(context::SystemClock()) +
           "\nBench: studio\nRunnerPid: " + std::to_string(::getpid()) + "\n",
       false},
      {"State: finished\n", false},
  };
  // One counter names both sessions of a case: ahead and behind share its value because n is
  // incremented only after the second name is built.
  int n = 0;
  for (const Case& c : cases) {
    const std::string ahead = "0101_ab_ahead" + std::to_string(n);
    const std::string session = "0101_ab_behind" + std::to_string(n++);
    SessionFile(ahead);
    const std::string state_path = Write("plan/app/Code-Sessions/" + ahead + ".state.md", "Session: " + ahead + "\n" + c.record);
    auto r = Queued(session, ahead);
    // Marks the predecessor as a same-repository wait whose record is the file just written.
    r->A.SameRepoAs = ahead;
    r->A.SameRepoState = state_path;
    // Drops output from earlier cases, so the release message is looked for in this run only.
    out_.Take();
    const WaitOutcome got = r->wait();
    EXPECT_EQ(got.Continue, c.starts) << c.record;
    const bool released = out_.str().find(" - it only shares the repo, so " + session + " does not wait for it") !=
                          std::string::npos;
    EXPECT_EQ(released, c.starts) << c.record << out_.str();
    // For the live running predecessor and the finished one, there is neither a release nor a
    // start; Continue comes back false.
    if (c.starts) {
      EXPECT_NE(out_.str().find("  starting " + session + "\n"), std::string::npos) << out_.str();
    }
  }
}

TEST_F(WaitTest, SupersededPrerequisiteCompletesThroughItsReplacement) {
  // The old prerequisite names a replacement, and only the replacement is finished on main.
  SessionFile("0101_ab_old", "tool: claude\nrepo: app\nSuperseded by: 0101_ab_new\n");
  SessionFile("0101_ab_new");
  FinishOnMain("0101_ab_new");
  auto r = Queued("0101_ab_next", "0101_ab_old");
  const WaitOutcome got = r->wait();
  EXPECT_TRUE(got.Continue);
  EXPECT_EQ(pauses_, 0);
  EXPECT_NE(out_.str().find("  0101_ab_old (by its replacement 0101_ab_new) finished - starting 0101_ab_next\n"),
            std::string::npos)
      << out_.str();
}

// A prerequisite that needs the person does not end the wait: it is shown,
// recorded as the reason and told in a notice that names what to do, and
// the wait carries on (here: until the person drops it from After:).
TEST_F(WaitTest, APrerequisiteThatNeedsThePersonIsShownRecordedAndNoticed) {
  // This test process's pid and start; live makes a record look like a runner alive on studio,
  // updated now.
  const proc::Identity self = proc::Self();
  const std::string live = "Bench: studio\nRunnerPid: " + std::to_string(self.pid) + "\nRunnerStart: " +
                           self.start + "\nUpdated: " + state::Stamp(context::SystemClock()) + "\nStarted: 2026-01-01T00:00:00Z\n";
  // entry is the console text after "still waiting for", reason the stored Reason, notice_kind
  // part of the notice key, blocker and action the notice's texts.
  struct Case {
    const char* name;
    std::string header, record;
    std::string entry, reason, notice_kind, blocker, action;
  } cases[] = {
      {"stopped", "", "State: stopped\nBench: studio\nStarted: 2026-01-01T00:00:00Z\n",
       "0202_ab_pre (it stopped before finishing \u2014 retry 0202_ab_pre in the launcher, and this one follows)",
       "after 0202_ab_pre, which stopped \u2014 retry 0202_ab_pre", "needs-person",
       "waiting for 0202_ab_pre stopped on studio before finishing - retry 0202_ab_pre, and this row follows",
       "retry 0202_ab_pre in the launcher, and 0202_ab_next follows"},
      {"stalled with its runner alive", "", "State: stalled\nReason: asks which port\n" + live,
       "0202_ab_pre (blocked: 0202_ab_pre is stalled on studio and needs someone in its tab: asks which port)",
       "blocked: 0202_ab_pre is stalled on studio and needs someone in its tab: asks which port", "needs-person",
       "waiting for 0202_ab_pre is stalled on studio and needs someone in its tab: asks which port",
       "answer 0202_ab_pre in its tab"},
      {"superseded without a replacement", "Superseded by: \n", "",
       "0202_ab_pre (blocked: 0202_ab_pre is marked superseded without naming a replacement session - change this "
       "row's After:, or name one in its Superseded by: line)",
       "blocked: 0202_ab_pre is marked superseded without naming a replacement session - change this row's After:, "
       "or name one in its Superseded by: line",
       "needs-person",
       "waiting for 0202_ab_pre is marked superseded without naming a replacement session - change this row's "
       "After:, or name one in its Superseded by: line",
       "fix 0202_ab_pre's Superseded by: line, or 0202_ab_next's After:"},
  };
  // The GitHub check finds each brief without a Result, so the prerequisite's record decides.
  NoResultsOnGitHub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears notices from the previous case so exactly one is expected.
    std::filesystem::remove_all(Path("dev/.bench/notices"));
    SessionFile("0202_ab_pre", "tool: claude\nrepo: web\n" + c.header);
    const std::string pre_state = core::Join(sessions_, "0202_ab_pre.state.md");
    (void)::unlink(pre_state.c_str());
    if (!c.record.empty()) Write("plan/app/Code-Sessions/0202_ab_pre.state.md", "Session: 0202_ab_pre\n" + c.record);
    auto r = Queued("0202_ab_next", "0202_ab_pre");
    out_.Take();
    pauses_ = 0;
    std::optional<state::Record> during;
    std::vector<notices::Notice> noticed;
    // The first pause snapshots the stored record and notices while the wait is still on, then
    // drops After: so the next look ends it; a second pause throws.
    clock_.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
      if (++pauses_ > 1) throw std::runtime_error("still waiting:\n" + out_.str());
      during = Stored("0202_ab_next");
      noticed = notices::List(coding_);
      SessionFile("0202_ab_next", "tool: claude\nrepo: app\n");  // the person drops it
      return false;
    };
    const WaitOutcome got = r->wait();
    EXPECT_TRUE(got.Continue);
    EXPECT_NE(out_.str().find("  still waiting for " + c.entry + "\n"), std::string::npos) << out_.str();
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->State(), "queued");
    EXPECT_EQ(during->Get("Reason"), c.reason);
    EXPECT_EQ(during->Get("Waiting"), "0202_ab_pre");
    ASSERT_EQ(noticed.size(), 1u);
    // The key ends with the prerequisite's Started stamp, or nothing when no record supplies one,
    // as in the superseded case.
    const std::string started = c.record.find("Started:") != std::string::npos ? "2026-01-01T00:00:00Z" : "";
    EXPECT_EQ(noticed[0].Key, notices::Key("0202_ab_next", "needs-you",
                                           "prereq:0202_ab_pre:" + c.notice_kind + ":" + started));
    EXPECT_EQ(noticed[0].Kind, "needs-you");
    EXPECT_EQ(noticed[0].Blocker, c.blocker);
    EXPECT_EQ(noticed[0].Action, c.action);
  }
}

// The record is rewritten at once when the list or the reason changes, and
// otherwise only once 300 s have passed since the last write.
TEST_F(WaitTest, TheRecordIsKeptAliveEvery300SecondsAndRewrittenAtOnceOnANewReason) {
  const std::string pre_state =
      Write("plan/app/Code-Sessions/0303_ab_pre.state.md",
            "Session: 0303_ab_pre\nState: stopped\nBench: studio\nStarted: 2026-01-01T00:00:00Z\n");
  SessionFile("0303_ab_pre", "tool: claude\nrepo: web\n");
  NoResultsOnGitHub();
  auto r = Queued("0303_ab_next", "0303_ab_pre");
  const std::string path = core::Join(sessions_, "0303_ab_next.state.md");
  // A fixed test time that the hook moves forward by hand.
  Time now = Time{std::chrono::seconds(1797177600)};
  clock_.now = [&] { return now; };
  const proc::Identity self = proc::Self();
  std::vector<std::string> seen;  // the Reason stored by each poll, "-" for no write
  // Each pause reads what the previous poll stored, then deletes it, so a poll that writes nothing
  // shows as "-".
  clock_.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    auto stored = state::Read(path);
    seen.push_back(stored ? stored->Get("Reason") : "-");
    (void)::unlink(path.c_str());
    // Trace with T the first write: poll 1 writes the stopped reason at T; poll 2 at T+100 writes
    // nothing; poll 3 at T+200 sees the stall and writes; poll 4 at T+450, 250 s after that write,
    // writes nothing; poll 5 at T+510, 310 s after it, writes again as a keep-alive.
    switch (++pauses_) {
      case 1:  // nothing new 100 s later
      case 2:
        now += 100s;
        if (pauses_ == 2) {
          // A new reason 200 s after the last write: the prerequisite now
          // waits at its prompt for someone.
          Write("plan/app/Code-Sessions/0303_ab_pre.state.md",
                "Session: 0303_ab_pre\nState: stalled\nBench: studio\nRunnerPid: " + std::to_string(self.pid) +
                    "\nRunnerStart: " + self.start + "\nUpdated: " + state::Stamp(context::SystemClock()) +
                    "\nStarted: 2026-01-01T00:00:00Z\n");
        }
        break;
      case 3:
        now += 250s;  // still within 300 s of that write
        break;
      case 4:
        now += 60s;  // 310 s after it
        break;
      default:
        SessionFile("0303_ab_next", "tool: claude\nrepo: app\n");  // dropped: the wait ends
        break;
    }
    return false;
  };
  EXPECT_TRUE(r->wait().Continue);
  (void)pre_state;
  const std::string stopped = "after 0303_ab_pre, which stopped \u2014 retry 0303_ab_pre";
  // This stalled record has no Reason line, so the blocked text lacks the ": asks which port" tail
  // seen in the needs-person test.
  const std::string blocked = "blocked: 0303_ab_pre is stalled on studio and needs someone in its tab";
  EXPECT_EQ(seen, (std::vector<std::string>{stopped, "-", blocked, "-", blocked}));
}

// A queued waiter whose session the bench "laptop" carried on meanwhile
// (its record read as gone quiet there) stores no "queued" record over
// laptop's running one at its next keep-alive: the wait ends there, saying
// where the session went.
TEST_F(WaitTest, AWaiterWhoseSessionWasCarriedOnAtAnotherBenchEndsAtItsNextKeepAlive) {
  Write("plan/app/Code-Sessions/0303_ab_pre.state.md",
        "Session: 0303_ab_pre\nState: stopped\nBench: studio\nStarted: 2026-01-01T00:00:00Z\n");
  SessionFile("0303_ab_pre", "tool: claude\nrepo: web\n");
  NoResultsOnGitHub();
  auto r = Queued("0303_ab_next", "0303_ab_pre");
  Time now = Time{std::chrono::seconds(1797177600)};
  clock_.now = [&] { return now; };
  // The record returned here is what WriteSinceTheRunStarted builds on at the first pause.
  const state::Record launcher = BeginOverTheLaunchersRecord(*r, now, true);
  const std::string path = core::Join(sessions_, "0303_ab_next.state.md");
  std::string laptop;
  clock_.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    if (++pauses_ > 3) throw std::runtime_error("still waiting after 3 polls:\n" + out_.str());
    // Each pause moves time 310 s, past the 300 s keep-alive interval, so the next poll wants to
    // write the record.
    now += 310s;
    if (pauses_ == 1) {
      EXPECT_TRUE(WriteSinceTheRunStarted(*r, launcher, "laptop", now));
      // Snapshot of the record the laptop bench left; the check below shows the waiter wrote
      // nothing over it.
      laptop = core::ReadFile(path).value_or("");
    }
    return false;
  };

  const WaitOutcome end = r->wait();

  EXPECT_FALSE(end.Continue);
  EXPECT_EQ(end.Status, 1);
  // The wait ends at the first keep-alive after the takeover, before any second pause.
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(core::ReadFile(path).value_or(""), laptop);
  EXPECT_NE(out_.str().find("\ncarried on elsewhere  0303_ab_next: its record was taken over on the bench laptop; "
                            "this run stops here and writes nothing more\n"),
            std::string::npos)
      << out_.str();
}

// Only three looks in a row without the prerequisite's file end the wait:
// a look that finds it in between starts the count again.
TEST_F(WaitTest, APrerequisiteFoundAgainStartsTheMissingCountAfresh) {
  auto r = Queued("0404_ab_next", "0404_ab_flaky");
  const std::string brief = core::Join(sessions_, "0404_ab_flaky.md");
  clock_.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    ++pauses_;
    // Written in repo web, so finding it only resets the missing count and never makes a
    // same-repository wait.
    if (pauses_ == 2) SessionFile("0404_ab_flaky", "tool: claude\nrepo: web\n");
    if (pauses_ == 3) (void)::unlink(brief.c_str());
    // Bound on the loop: a count that never ended the wait would throw here.
    if (pauses_ > 6) throw std::runtime_error("still waiting:\n" + out_.str());
    return false;
  };
  const WaitOutcome got = r->wait();
  EXPECT_EQ(got.Status, 1);
  EXPECT_FALSE(got.Continue);
  // Missing at looks 1, 2, found at 3, missing at 4, 5 and 6.
  EXPECT_EQ(pauses_, 5);
  auto record = Stored("0404_ab_next");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "failed");
  EXPECT_EQ(record->Get("Reason"),
            "waits for 0404_ab_flaky, which no longer exists anywhere - drop this row, or fix its After:");
  const std::vector<notices::Notice> noticed = notices::List(coding_);
  ASSERT_EQ(noticed.size(), 1u);
  // The failure notice tells the person to drop or fix the waiting row, not the missing
  // prerequisite.
  EXPECT_EQ(noticed[0].Action, "drop 0404_ab_next, or fix its After:");
}

}  // namespace
}  // namespace trelvik::runner
