/*
 * Drives a Dispatcher step by step against scripted server answers (ScriptedAPI), a fake preparer
 * and a fake runner. Each test then checks what it sent, the journals it left under "dev", its log
 * lines and its Status. Time moves only when a test calls Advance, and Build gives a fresh
 * dispatcher over the same files, which must reconcile what it finds. Fixtures build on each
 * other: DispatcherTest, then Available with presence "available", then Running with ex-1 already
 * started. The parameterized suites TakingWork, Supervising and Restarting describe each branch as
 * data: Moves applied to a World before a step, and the phases, stop reasons and request lists
 * expected afterwards.
 */
#include "devwork/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.hpp"
#include "devwork/test_dispatch.hpp"

namespace trelvik::devwork {
namespace {

using namespace std::chrono_literals;
using testing::DispatcherTest;
using testing::ScriptedAPI;

// Presence starts as "paused", so a test that wants offers to be polled and taken must first ask
// for "available"; every test built on this fixture does so before its first step.
class Available : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    d_->SetPresence("available");
  }
};

// With this development file, a step sends neither presence nor reconciliation. Status still
// reports not linked and lists the open journal, and the step leaves the journal's phase at
// "running".
TEST_F(DispatcherTest, WithoutRegistrationNothingIsSentButOpenJournalsShow) {
  Write("dev/.bench/development.md", "Origin: https://q.example\nOwnerId: o\nOrganizationId: g\n");
  Journal j;
  j.ExecutionID = "ex-old";
  j.Phase = "running";
  ASSERT_TRUE(j.Save(Path("dev"), now_).has_value());
  d_->Step();
  EXPECT_TRUE(api_->presenceReqs.empty());
  EXPECT_TRUE(api_->reconcileReqs.empty());
  const Status s = d_->Status();
  EXPECT_FALSE(s.Linked);
  ASSERT_EQ(s.Open.size(), 1u);
  EXPECT_EQ(J("ex-old")->Phase, "running");
}

// The first step announces the initial want, "paused", with sequence 1. HeartbeatEvery is 30 s, so
// at 29 s nothing is sent, and at 30 s the second announcement goes out with sequence 2; each
// announcement takes the next sequence.
TEST_F(DispatcherTest, PresenceHeartbeatAndFailures) {
  d_->Step();
  ASSERT_EQ(api_->presenceReqs.size(), 1u);
  EXPECT_EQ(api_->presenceReqs[0].Presence, "paused");
  EXPECT_EQ(api_->presenceReqs[0].Sequence, 1);
  EXPECT_TRUE(Logged("presence paused"));
  Advance(29s);
  d_->Step();
  EXPECT_EQ(api_->presenceReqs.size(), 1u);
  Advance(1s);
  d_->Step();
  ASSERT_EQ(api_->presenceReqs.size(), 2u);
  EXPECT_EQ(api_->presenceReqs[1].Sequence, 2);

  // A failed announcement empties the presence: no poll until one succeeds,
  // and the same failure is logged once.
  d_->SetPresence("available");
  api_->presences = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  d_->Step();
  EXPECT_EQ(d_->Status().Presence, "");
  EXPECT_EQ(d_->Status().LastError, "presence available: connection refused");
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "presence available: connection refused"), 1);
  EXPECT_EQ(api_->pollCount, 0);
  // Once an announcement succeeds, LastError is cleared and the same step goes on to its first
  // poll.
  api_->presences = {devwork::Bench{}};
  d_->Step();
  EXPECT_EQ(d_->Status().Presence, "available");
  EXPECT_EQ(d_->Status().LastError, "");
  EXPECT_EQ(api_->pollCount, 1);
}

// Follows the whole path for ex-1: claim, begin, runner start, the immediate renewal, a quiet step
// while it runs, then the runner's end and the final event.
TEST_F(Available, OneExecutionFromOfferToItsReportedEnd) {
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
  d_->Step();
  ASSERT_EQ(api_->claimReqs.size(), 1u);
  // The claim carries the key "claim:" plus the execution ID and the digest of the offered work.
  // The begin uses "begin:" plus the ID and the fence from the claim answer, so a request resent
  // after a loss carries the same key as the first.
  EXPECT_EQ(api_->claimReqs[0].IdempotencyKey, "claim:ex-1");
  EXPECT_EQ(api_->claimReqs[0].WorkDigest, *Digest(testing::ValidWork()));
  ASSERT_EQ(api_->beginReqs.size(), 1u);
  EXPECT_EQ(api_->beginReqs[0].Fence, 3);
  EXPECT_EQ(api_->beginReqs[0].IdempotencyKey, "begin:ex-1");
  // The runner is started with the path of the lease file for ex-1, the same file whose deadline
  // is read further down.
  EXPECT_EQ(starter_->calls[0], "start " + LeasePath(Path("dev"), "ex-1"));
  EXPECT_TRUE(Logged("claimed ex-1 (fence 3)"));
  EXPECT_TRUE(Logged("started ex-1 as 250131_ab_fix (runner pid 4242)"));
  // Renewed at once after the start.
  ASSERT_EQ(api_->eventReqs.size(), 1u);
  EXPECT_EQ(api_->eventReqs[0].State, "running");
  EXPECT_EQ(api_->eventReqs[0].Sequence, 1);
  auto j = J();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Phase, "running");
  EXPECT_EQ(j->Sequence, 1);
  EXPECT_EQ(j->ChildPid, 4242);
  auto deadline = ReadLeaseDeadline(LeasePath(Path("dev"), "ex-1"));
  ASSERT_TRUE(deadline.has_value());
  // The begin answered a lease of 1700000060, 60 s past the 1700000000 used as server time in
  // these offers. Less LeaseMargin's 5 s, that gives the expected 55 s from the wall clock, within
  // 3 s of slack.
  EXPECT_NEAR(std::chrono::duration<double>(*deadline - Time(std::chrono::system_clock::now())).count(), 55, 3);

  // Nothing else is polled while it runs; the next renewal waits RenewEvery.
  Advance(5s);
  // 5 s is less than RenewEvery's 10 s, so no renewal is sent. pollCount staying at 1 shows that
  // no work is polled while an execution is active.
  d_->Step();
  EXPECT_EQ(api_->eventReqs.size(), 1u);
  EXPECT_EQ(api_->pollCount, 1);

  // Its session ends with complete evidence.
  starter_->alive = false;
  starter_->evidence = {std::string(40, 'f'), std::nullopt, "passed", std::nullopt, "", "", ""};
  starter_->evidence.ResultRef = "docs/briefs/250131_ab_fix.md";
  starter_->evidence.Outcome = "complete";
  api_->events = {Answer("ex-1", "succeeded", 3, std::nullopt, 2)};
  // With the runner no longer alive, the step takes its evidence and sends the final event with
  // the next sequence, 2. The journal then ends "done", the lease file is removed and Status shows
  // nothing running.
  d_->Step();
  ASSERT_EQ(api_->eventReqs.size(), 2u);
  EXPECT_EQ(api_->eventReqs[1].State, "succeeded");
  EXPECT_EQ(api_->eventReqs[1].Sequence, 2);
  ASSERT_TRUE(api_->eventReqs[1].evidence.has_value());
  // The evidence given had no artifact, and the request reports "none" for it.
  EXPECT_EQ(api_->eventReqs[1].evidence->Artifact, "none");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->ServerState, "succeeded");
  EXPECT_FALSE(core::Exists(LeasePath(Path("dev"), "ex-1")));
  EXPECT_FALSE(d_->Status().Running.has_value());
  EXPECT_TRUE(Logged("ex-1 reported: succeeded"));
}

// One offer that must not be taken: the change applied to a valid offer and the reason expected in
// the refusal log line.
struct TakeCase {
  std::string what;
  std::function<void(Dispatch&)> change;
  std::string reason;
};

TEST_F(Available, OffersThatDoNotFitAreRefusedOnceAndForAll) {
  // Saved in phase "done" under ex-run, so the last case, which offers ex-run again, must be
  // refused as already held or ended here.
  Journal running;
  running.ExecutionID = "ex-run";
  running.WorkDigest = *Digest(testing::ValidWork());
  running.Phase = "done";
  ASSERT_TRUE(running.Save(Path("dev"), now_).has_value());
  const std::vector<TakeCase> cases = {
      {"expires at the poll's time",
       [](Dispatch& d) {
         d.work.ExpiresAt = 1700000000;
         // The digest is recomputed after the change so that expiry is the only fault. An
         // ExpiresAt equal to the poll's server time of 1700000000 already counts as expired.
         d.execution.WorkDigest = *Digest(d.work);
       },
       "the work has expired"},
      {"another bench", [](Dispatch& d) { d.work.BenchID = std::string(64, 'e'); }, "it is for another bench"},
      {"another owner", [](Dispatch& d) { d.work.OwnerID = "owner-2"; },
       "it is for another owner or organization than this bench's"},
      {"another revision", [](Dispatch& d) { d.execution.WorkRevision = 9; },
       "the execution does not name this work revision"},
      {"digest differs", [](Dispatch& d) { d.execution.WorkDigest = std::string(64, '0'); },
       "the descriptor's digest is not the approved work_digest"},
      {"bad descriptor", [](Dispatch& d) { d.work.permissions.Deploy = true; },
       "work descriptor: permissions are not source work (deploy, access grants and secrets are never permitted)"},
      {"claimed without a journal", [](Dispatch& d) { d.execution.State = "claimed"; },
       "it is claimed, not waiting to be claimed"},
      {"a journal already done", [](Dispatch& d) { d.execution.ExecutionID = "ex-run"; },
       "this bench already holds or ended it (done)"},
  };
  int n = 0;
  for (const TakeCase& c : cases) {
    // Each case gets its own ID (ex-t0, ex-t1, …), so each refusal is kept apart and Refused grows
    // by one per case.
    Dispatch d = Offer("ex-t" + std::to_string(n++));
    c.change(d);
    api_->polls = {PollResult{d, 1700000000}};
    d_->Step();
    // The refusals here are permanent, so the repeated offer produces no second log line; the
    // count of exactly 1 checks this.
    d_->Step();  // offered again: passed over without a word
    // Built from the ID after the change, so the last case expects "ex-run".
    const std::string line = "refused " + d.execution.ExecutionID + ": " + c.reason;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), line), 1) << c.what;
  }
  EXPECT_TRUE(api_->claimReqs.empty());
  // All eight offers were refused before any claim was sent.
  EXPECT_EQ(d_->Status().Refused.size(), cases.size());
}

// A refusal from the preparer is temporary, unlike the offer checks above. The second step does
// not prepare the same offer again, but 300 s later it does. No journal is written, since nothing
// was claimed.
TEST_F(Available, PreparationRefusalIsRetriedAfterFiveMinutes) {
  Offer();
  preparer_->refusal = "a branch named 250131_ab_fix already exists; it is another session's work";
  d_->Step();
  d_->Step();
  EXPECT_EQ(preparer_->prepared, 1);
  Advance(300s);
  d_->Step();
  EXPECT_EQ(preparer_->prepared, 2);
  EXPECT_FALSE(J().has_value());
}

// A lost claim leaves the journal in "claiming". The next step, with no new offer, sends the claim
// again from the journal.
TEST_F(Available, LostClaimIsSentAgainWithTheSameKey) {
  Offer();
  api_->claims = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  EXPECT_EQ(J()->Phase, "claiming");
  api_->polls.clear();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  // A begin refused with a code abandons the execution and records the code in the stop reason.
  api_->begins = {std::unexpected(ScriptedAPI::Coded("conflict"))};
  d_->Step();
  ASSERT_EQ(api_->claimReqs.size(), 2u);
  EXPECT_EQ(api_->claimReqs[1].IdempotencyKey, api_->claimReqs[0].IdempotencyKey);
  EXPECT_EQ(J()->Phase, "abandoned");
  EXPECT_EQ(J()->StopReason, "begin refused: conflict");
}

// A claim answer with fence 0 is treated as naming another execution: no begin is sent and the
// journal stays "claiming" for a later attempt.
TEST_F(Available, ClaimAnswerWithFenceZeroLeavesTheJournalClaiming) {
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 0)};
  d_->Step();
  EXPECT_EQ(J()->Phase, "claiming");
  EXPECT_EQ(d_->Status().LastError, "claim ex-1: the answer names another execution");
  EXPECT_TRUE(api_->beginReqs.empty());
}

// A lost begin leaves the journal in "intent". No new work is taken until a reconciliation settles
// it.
TEST_F(Available, LostBeginBlocksWorkUntilReconciled) {
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  EXPECT_EQ(J()->Phase, "intent");
  // The server began it: reconciliation reports it stopped, never run here.
  api_->reconciles = {std::unexpected(ScriptedAPI::Coded("reconciliation_required")), Answer("ex-1", "cancelled")};
  Offer("ex-2");
  d_->Step();
  ASSERT_EQ(api_->reconcileReqs.size(), 2u);
  EXPECT_EQ(api_->reconcileReqs[0].Observation, "never_started");
  // The key joins the observation, a number and the execution ID. The journal here has sequence 0,
  // and a running journal with sequence 1 gets "reconcile-running-1", as the restart test below
  // shows.
  EXPECT_EQ(api_->reconcileReqs[0].IdempotencyKey, "reconcile-never_started-0:ex-1");
  EXPECT_EQ(api_->reconcileReqs[1].Observation, "stopped");
  ASSERT_TRUE(api_->reconcileReqs[1].evidence.has_value());
  // The second reconciliation reports the stop with evidence whose deployment is "not_performed".
  EXPECT_EQ(api_->reconcileReqs[1].evidence->Deployment, "not_performed");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->ServerState, "cancelled");
  EXPECT_EQ(api_->claimReqs.size(), 2u);  // ex-2 is taken in the same step
}

// A start failure skips the running renewal: the only event sent is "failed". Its evidence has
// tests and outcome "unknown", and the start error is kept in the stop reason.
TEST_F(Available, RunnerThatDoesNotStartIsReportedFailed) {
  Offer();
  starter_->startError = "no such program";
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  api_->events = {Answer("ex-1", "failed")};
  d_->Step();
  ASSERT_EQ(api_->eventReqs.size(), 1u);
  EXPECT_EQ(api_->eventReqs[0].State, "failed");
  EXPECT_EQ(api_->eventReqs[0].evidence->Tests, "unknown");
  EXPECT_EQ(api_->eventReqs[0].evidence->Outcome, "unknown");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->StopReason, "the runner did not start: no such program");
}

// Brings ex-1 through claim, begin and the first renewal (sequence 1), so each test starts with a
// supervised run.
class Running : public Available {
 protected:
  void SetUp() override {
    Available::SetUp();
    Offer();
    api_->claims = {Answer("ex-1", "claimed", 3)};
    api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
    api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
    d_->Step();
    ASSERT_EQ(J()->Phase, "running");
  }
};

// Every renewal is lost. Six steps of 10 s carry the clock 60 s past the start, beyond the lease
// the begin answered. The runner is stopped exactly once.
TEST_F(Running, LeaseThatCannotBeRenewedStopsTheRunner) {
  api_->events = {std::unexpected(ScriptedAPI::Lost())};
  for (int i = 0; i < 6; ++i) {
    Advance(10s);
    d_->Step();
  }
  EXPECT_TRUE(Logged("stopping ex-1: the lease could not be renewed"));
  EXPECT_EQ(std::count(starter_->calls.begin(), starter_->calls.end(), "stop"), 1);
  // The log line speaks of the renewal, but the journal records the lapse. ServerState is already
  // "cancelled" before that state has been delivered.
  EXPECT_EQ(J()->StopReason, "the lease lapsed");
  EXPECT_EQ(J()->ServerState, "cancelled");
  // The next step delivers the cancelled event, and only then does the journal reach "done".
  api_->events = {Answer("ex-1", "cancelled")};
  d_->Step();
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
  EXPECT_EQ(J()->Phase, "done");
}

// A renewal answered "cancel_requested" marks the journal and stops the runner. On the next step
// the dispatcher reads the runner's outcome (the last call) and reports "cancelled" with sequence
// 3, after the renewal's 2.
TEST_F(Running, CancelFromTheServerStopsTheRunner) {
  api_->events = {Answer("ex-1", "cancel_requested", 3, 1700000060, 2)};
  Advance(10s);
  d_->Step();
  EXPECT_TRUE(Logged("stopping ex-1: the server asked (cancel_requested)"));
  EXPECT_TRUE(J()->CancelRequested);
  api_->events = {Answer("ex-1", "cancelled")};
  d_->Step();
  EXPECT_EQ(starter_->calls.back(), "outcome");
  EXPECT_EQ(std::count(starter_->calls.begin(), starter_->calls.end(), "stop"), 1);
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
  EXPECT_EQ(api_->eventReqs.back().Sequence, 3);
  EXPECT_EQ(J()->Phase, "done");
}

// A session state file that says it waits out a usage limit makes the next renewal carry the state
// "paused" instead of "running".
TEST_F(Running, UsageLimitWaitRenewsAsPaused) {
  Write("dev/.bench/development/sessions/250131_ab_fix.state.md", "Waiting: usage limit until 14:00\n");
  api_->events = {Answer("ex-1", "paused", 3, 1700000060, 2)};
  Advance(10s);
  d_->Step();
  EXPECT_EQ(api_->eventReqs.back().State, "paused");
}

// SetPresence alone, with no Step, acts on signing out. The running execution is stopped and
// reported cancelled, and a journal in "claimed" is abandoned.
TEST_F(Running, SignOutStopsTheRunAndReleasesClaims) {
  Journal claimed;
  claimed.ExecutionID = "ex-c";
  claimed.Phase = "claimed";
  ASSERT_TRUE(claimed.Save(Path("dev"), now_).has_value());
  Journal claiming;
  claiming.ExecutionID = "ex-g";
  claiming.Phase = "claiming";
  ASSERT_TRUE(claiming.Save(Path("dev"), now_).has_value());
  api_->events = {Answer("ex-1", "cancelled")};
  d_->SetPresence("signed_out");
  EXPECT_EQ(J("ex-c")->Phase, "abandoned");
  EXPECT_EQ(J("ex-c")->StopReason, "released at signed_out");
  // A journal still in "claiming" is left as it is by signing out.
  EXPECT_EQ(J("ex-g")->Phase, "claiming");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->StopReason, "signed_out");
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
}

TEST_F(Running, RestartAttachesReportsOrResumes) {
  // The tray server goes away with ex-1 running; a restarted one finds it.
  Build();
  // The reconciliation answers sequence 4 for ex-1, whose journal holds sequence 1, the number
  // that appears in the key.
  api_->reconciles = {Answer("ex-1", "running", 3, std::nullopt, 4)};
  d_->Step();
  ASSERT_EQ(api_->reconcileReqs.size(), 1u);
  EXPECT_EQ(api_->reconcileReqs[0].Observation, "running");
  EXPECT_EQ(api_->reconcileReqs[0].IdempotencyKey, "reconcile-running-1:ex-1");
  EXPECT_TRUE(Logged("reconciled ex-1: still running; attached"));
  // The reconciliation's sequence 4, then the renewal of the same step.
  EXPECT_EQ(api_->eventReqs.back().Sequence, 5);
  EXPECT_EQ(J()->Sequence, 5);

  // Killed again; this time the runner is gone too and stopped its session.
  Build();
  starter_->alive = false;
  starter_->word = "cancelled";
  api_->events = {Answer("ex-1", "cancelled")};
  d_->Step();
  // The second-last call to the runner is "find": the fresh dispatcher looks for the runner before
  // taking its outcome.
  EXPECT_EQ(starter_->calls[starter_->calls.size() - 2], "find");
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
  EXPECT_EQ(J()->Phase, "done");
}

// A journal in "intent" with fence 3 is reconciled. An answer "claimed" with the same fence lets
// it begin directly, with no new claim request.
TEST_F(DispatcherTest, RestartWithAClaimNeverBegunResumesWithoutClaimingAgain) {
  Journal j;
  j.ExecutionID = "ex-1";
  j.WorkDigest = *Digest(testing::ValidWork());
  j.Work = testing::ValidWork();
  j.Fence = 3;
  j.Phase = "intent";
  ASSERT_TRUE(j.Save(Path("dev"), now_).has_value());
  d_->SetPresence("available");
  api_->reconciles = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
  d_->Step();
  EXPECT_TRUE(Logged("reconciled ex-1: never started; it may begin"));
  EXPECT_TRUE(api_->claimReqs.empty());
  EXPECT_EQ(api_->beginReqs.size(), 1u);
  EXPECT_EQ(J()->Phase, "running");
}

// A journal left "stopped" with sequence 6 and server state "failed". The step builds the final
// event with sequence 7 and keeps it in the journal as Pending when the request is lost.
TEST_F(DispatcherTest, LostFinalEventIsSentAgainUnchangedAfterARestart) {
  Journal j;
  j.ExecutionID = "ex-1";
  j.Work = testing::ValidWork();
  j.Fence = 3;
  j.Sequence = 6;
  j.Phase = "stopped";
  j.ServerState = "failed";
  ASSERT_TRUE(j.Save(Path("dev"), now_).has_value());
  api_->events = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  EXPECT_EQ(J()->Pending->Sequence, 7);
  // After Build the request comes from the journal's Pending copy, so a restart does not rebuild
  // it.
  Build();
  api_->events = {Answer("ex-1", "failed")};
  d_->Step();
  // The same request each time, never a new sequence number.
  for (const EventRequest& sent : api_->eventReqs) EXPECT_EQ(sent, api_->eventReqs.front());
  EXPECT_EQ(api_->eventReqs.front().Sequence, 7);
  EXPECT_EQ(J()->Phase, "done");
}

// ---- The branches that decide whether a run is reported wrongly, twice or never ----

// The server's answer about ex-1 (fence 3).
Execution Server(const std::string& state, std::optional<std::int64_t> lease = std::nullopt,
                 std::int64_t sequence = 0, std::int64_t fence = 3) {
  // Every answer here concerns ex-1. Fence defaults to 3, as in the claims, with sequence 0 and no
  // lease unless given.
  return DispatcherTest::Answer("ex-1", state, fence, lease, sequence);
}

Reply<Execution> Refused(const std::string& code) { return std::unexpected(ScriptedAPI::Coded(code)); }
Reply<Execution> Lost() { return std::unexpected(ScriptedAPI::Lost()); }

// Evidence with which a "succeeded" run stands (the work allows no merge).
Evidence CompleteEvidence() {
  // Each field a "succeeded" end needs when merging is not allowed. The gap cases below each
  // remove or spoil one of them.
  Evidence e;
  e.SourceCommit = std::string(40, 'f');
  e.Tests = "passed";
  e.ResultRef = "docs/briefs/250131_ab_fix.md";
  e.Outcome = "complete";
  return e;
}

// What the server and the runner do before one step.
struct World {
  // References to the fixture's fakes, so a Move changes what the next step meets.
  ScriptedAPI& api;
  testing::FakePreparer& preparer;
  testing::FakeStarter& runner;
};
using Move = std::function<void(World&)>;

// The server answers events (renewals and final events) with `answers`.
Move Events(std::vector<Reply<Execution>> answers) {
  // Replaces the scripted event answers; each answer is consumed by one event request.
  return [answers](World& w) { w.api.events = {answers.begin(), answers.end()}; };
}

// The runner has ended by itself with `word` and `evidence`; the server
// answers the events with `answers`.
Move Ends(std::string word, Evidence evidence, std::vector<Reply<Execution>> answers) {
  // Captures by value, so the case tables can build these Moves once and run them later.
  return [=](World& w) {
    w.runner.alive = false;
    w.runner.word = word;
    w.runner.evidence = evidence;
    w.api.events = {answers.begin(), answers.end()};
  };
}

// Taking work: a claim or begin that is refused, answered wrongly, or not
// begun because the brief changed. None starts a runner, and the journal
// says why it was given up.
struct BeginCase {
  std::string name;
  Move move;  // before the step that takes the offer
  // The phase the journal must reach after two steps.
  std::string phase;
  // Empty when the journal records no stop reason.
  std::string stop_reason;
  std::string logged;      // a line the step logs; "" for none looked for
  std::string last_error;  // Status().LastError
  size_t claims = 1;       // claims sent, also by the step after (which offers nothing)
  // Begin requests sent. It stays 0 when the claim answer is rejected or the brief recheck fails,
  // since the begin comes only after both.
  size_t begins = 0;
};
// gtest uses this to print the case name in failure messages.
void PrintTo(const BeginCase& c, std::ostream* os) { *os << c.name; }

class TakingWork : public Available, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(TakingWork, AGivenUpOfferStartsNothingAndSaysWhy) {
  const BeginCase& c = GetParam();
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  World world{*api_, *preparer_, *starter_};
  c.move(world);
  d_->Step();
  // The second step is offered nothing, so it can only retry or settle what the first left. The
  // counts below show whether any claim or begin was sent again.
  api_->polls.clear();
  d_->Step();
  auto j = J();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Phase, c.phase);
  EXPECT_EQ(j->StopReason, c.stop_reason);
  if (!c.logged.empty()) {
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
  EXPECT_EQ(d_->Status().LastError, c.last_error);
  EXPECT_EQ(api_->claimReqs.size(), c.claims);
  EXPECT_EQ(api_->beginReqs.size(), c.begins);
  // None of these branches may start a runner or send an event.
  EXPECT_TRUE(starter_->calls.empty());
  EXPECT_TRUE(api_->eventReqs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Branches, TakingWork,
    ::testing::Values(
        BeginCase{.name = "ClaimRefusedWithACode",
                  .move = [](World& w) { w.api.claims = {Refused("conflict")}; },
                  .phase = "abandoned",
                  .stop_reason = "claim refused: conflict",
                  .last_error = "claim ex-1: conflict: refused (HTTP 409)"},
        BeginCase{.name = "ClaimAnswerNamingAnotherDigest",
                  .move =
                      [](World& w) {
                        // A claim answer with a digest other than the offered work's counts as
                        // naming another execution. The journal stays "claiming", and LastError
                        // says why.
                        Execution x = Server("claimed");
                        x.WorkDigest = std::string(64, '0');
                        w.api.claims = {x};
                      },
                  .phase = "claiming",
                  .last_error = "claim ex-1: the answer names another execution"},
        BeginCase{.name = "ClaimAnswerNamingAnotherBench",
                  .move =
                      [](World& w) {
                        // The same holds for an answer naming another bench.
                        Execution x = Server("claimed");
                        x.BenchID = std::string(64, 'e');
                        w.api.claims = {x};
                      },
                  .phase = "claiming",
                  .last_error = "claim ex-1: the answer names another execution"},
        BeginCase{.name = "RecheckFailedBeforeBegin",
                  .move = [](World& w) { w.preparer.recheckError = "the brief changed before begin"; },
                  .phase = "abandoned",
                  .stop_reason = "the brief changed before begin",
                  .logged = "not begun ex-1: the brief changed before begin"},
        BeginCase{.name = "BeginRefusedWithACode",
                  .move = [](World& w) { w.api.begins = {Refused("expired")}; },
                  .phase = "abandoned",
                  .stop_reason = "begin refused: expired",
                  .logged = "begin refused ex-1: expired: refused (HTTP 409)",
                  .begins = 1},
        BeginCase{.name = "BeginAnsweredAnotherState",
                  .move = [](World& w) { w.api.begins = {Server("running", 1700000060)}; },
                  .phase = "abandoned",
                  .stop_reason = "begin answered running",
                  .logged = "not begun ex-1: the server answered running",
                  .begins = 1},
        BeginCase{.name = "BeginAnsweredAnotherFence",
                  .move = [](World& w) { w.api.begins = {Server("starting", 1700000060, 0, 4)}; },
                  .phase = "abandoned",
                  .stop_reason = "begin answered starting",
                  .logged = "not begun ex-1: the server answered starting",
                  .begins = 1}),
    [](const ::testing::TestParamInfo<BeginCase>& info) { return info.param.name; });

// A preparation error that is not a refusal is kept in LastError and not listed as refused. The
// next offer prepares again at once, with no five-minute wait, and runs.
TEST_F(Available, PreparationThatFailsWithoutRefusingIsTriedAgainAtTheNextOffer) {
  Offer();
  preparer_->error = "could not fetch origin/main for acme/widget: network is unreachable";
  d_->Step();
  EXPECT_EQ(d_->Status().LastError, preparer_->error);
  EXPECT_TRUE(d_->Status().Refused.empty());
  EXPECT_FALSE(J().has_value());
  preparer_->error.clear();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
  d_->Step();
  EXPECT_EQ(preparer_->prepared, 2);
  EXPECT_EQ(J()->Phase, "running");
}

// Supervision: a renewal refused, lost or without a lease time, and the
// report of the run's end. Each step comes 10 s after the one before.
struct SuperviseCase {
  std::string name;
  std::vector<Move> steps;
  // The event requests after the renewal at the runner's start, as
  // "<state>#<sequence>".
  std::vector<std::string> events;
  std::string phase;
  std::string server_state;
  std::string stop_reason;
  // When false, the test also checks that the runner received no "stop".
  bool stopped = false;  // the dispatcher stopped the runner
  // Reconcile requests, as "<observation>#<journal sequence> <key>".
  std::vector<std::string> reconciles = {};
  // Decides whether a succeeded run also needs a merged pull request in its evidence.
  bool merge = false;  // the work allows merging the source
};
void PrintTo(const SuperviseCase& c, std::ostream* os) { *os << c.name; }

class Supervising : public Available, public ::testing::WithParamInterface<SuperviseCase> {
 protected:
  void SetUp() override {
    Available::SetUp();
    Dispatch d = Offer();
    // The work's merge permission changes its digest, so both the offer and the claim answer take
    // the new digest; otherwise the claim answer would name another execution.
    d.work.permissions.MergeSource = GetParam().merge;
    d.execution.WorkDigest = *Digest(d.work);
    api_->polls = {PollResult{d, 1700000000}};
    Execution claimed = Answer("ex-1", "claimed", 3);
    claimed.WorkDigest = d.execution.WorkDigest;
    api_->claims = {claimed};
    api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
    api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
    d_->Step();
    ASSERT_EQ(J()->Phase, "running");
    ASSERT_EQ(api_->eventReqs.size(), 1u);
  }
};

TEST_P(Supervising, TheRunEndsAndIsReportedOnce) {
  const SuperviseCase& c = GetParam();
  World world{*api_, *preparer_, *starter_};
  for (const Move& move : c.steps) {
    // Each 10 s step equals RenewEvery, so every step with a live runner is due a renewal.
    Advance(10s);
    move(world);
    d_->Step();
  }
  std::vector<std::string> events;
  for (size_t i = 1; i < api_->eventReqs.size(); ++i) {
    events.push_back(api_->eventReqs[i].State + "#" + std::to_string(api_->eventReqs[i].Sequence));
  }
  EXPECT_EQ(events, c.events);
  std::vector<std::string> reconciles;
  for (const ReconcileRequest& r : api_->reconcileReqs) {
    reconciles.push_back(r.Observation + "#" + std::to_string(r.JournalSequence) + " " + r.IdempotencyKey);
  }
  EXPECT_EQ(reconciles, c.reconciles);
  EXPECT_EQ(J()->Phase, c.phase);
  EXPECT_EQ(J()->ServerState, c.server_state);
  EXPECT_EQ(J()->StopReason, c.stop_reason);
  EXPECT_EQ(std::count(starter_->calls.begin(), starter_->calls.end(), "stop"), c.stopped ? 1 : 0);
  // Status shows a running execution exactly when the journal has not reached "done".
  EXPECT_EQ(d_->Status().Running.has_value(), c.phase != "done");
}

std::vector<SuperviseCase> SuperviseCases() {
  std::vector<SuperviseCase> cases;
  // These four refusal codes end the run: the runner is stopped and "cancelled" is reported. A
  // refused renewal does not use up its sequence, so the cancelled event is also #2.
  for (const std::string code : {"expired", "revoked", "forbidden", "not_found"}) {
    cases.push_back({.name = "RenewalRefused_" + code,
                     .steps = {Events({Refused(code)}), Events({Server("cancelled")})},
                     .events = {"running#2", "cancelled#2"},
                     .phase = "done",
                     .server_state = "cancelled",
                     .stop_reason = "the server answered " + code,
                     .stopped = true});
  }
  // A renewal refused with "conflict" keeps the run going, and the renewal is sent again with the
  // same sequence, 2.
  cases.push_back({.name = "RenewalRefusedWithAnotherCodeKeepsTheRun",
                   .steps = {Events({Refused("conflict")}), Events({Server("running", 1700000060)})},
                   .events = {"running#2", "running#2"},
                   .phase = "running",
                   .server_state = "running"});
  // Answers without a lease time leave the deadline from the begin answer. The renewals at 10 to
  // 50 s go out as #2 to #6. At 60 s the lease is treated as lapsed, which fits a 60 s lease less
  // LeaseMargin's 5 s. The runner is stopped and #7 reports "cancelled".
  cases.push_back({.name = "RenewalsWithoutALeaseTimeKeepTheDeadline",
                   .steps = {Events({Server("running")}), Events({Server("running")}), Events({Server("running")}),
                             Events({Server("running")}), Events({Server("running")}),
                             Events({Server("cancelled")})},
                   .events = {"running#2", "running#3", "running#4", "running#5", "running#6", "cancelled#7"},
                   .phase = "done",
                   .server_state = "cancelled",
                   .stop_reason = "the lease lapsed",
                   .stopped = true});
  // The lost renewal's sequence 2 is not counted as used, so the final event reports "failed" with
  // #2.
  cases.push_back({.name = "RenewalLostThenTheRunEnds",
                   .steps = {Events({Lost()}), Ends("failed", {}, {Server("failed")})},
                   .events = {"running#2", "failed#2"},
                   .phase = "done",
                   .server_state = "failed"});
  // After the accepted cancel request (#2), a runner that still ends succeeded, with complete
  // evidence, is reported "succeeded" with #3. The stop reason keeps "cancel requested".
  cases.push_back({.name = "CancelledRunThatStillSucceeded",
                   .steps = {Events({Server("cancel_requested", 1700000060)}),
                             Ends("succeeded", CompleteEvidence(), {Server("succeeded")})},
                   .events = {"running#2", "succeeded#3"},
                   .phase = "done",
                   .server_state = "succeeded",
                   .stop_reason = "cancel requested"});
  // After a cancel request, a run that ends failed is reported "cancelled".
  cases.push_back({.name = "CancelledRunThatFailed",
                   .steps = {Events({Server("cancel_requested", 1700000060)}),
                             Ends("failed", CompleteEvidence(), {Server("cancelled")})},
                   .events = {"running#2", "cancelled#3"},
                   .phase = "done",
                   .server_state = "cancelled",
                   .stop_reason = "cancel requested"});
  const struct {
    const char* name;
    std::function<void(Evidence&)> gap;
    bool merge;
  } gaps[] = {
      {"TestsNotPassed", [](Evidence& e) { e.Tests = "failed"; }, false},
      {"NoResultRef", [](Evidence& e) { e.ResultRef.reset(); }, false},
      {"NoSourceCommit", [](Evidence& e) { e.SourceCommit.reset(); }, false},
      {"OutcomePartial", [](Evidence& e) { e.Outcome = "partial"; }, false},
      {"NoMergedPRThoughMergingIsAllowed", [](Evidence&) {}, true},
  };
  // Each gap spoils one part of complete evidence, and a "succeeded" word is then reported as
  // "failed". The last gap leaves the evidence whole but allows merging while no merged pull
  // request is given.
  for (const auto& g : gaps) {
    Evidence e = CompleteEvidence();
    g.gap(e);
    cases.push_back({.name = std::string("SucceededReportedFailed_") + g.name,
                     .steps = {Ends("succeeded", e, {Server("failed")})},
                     .events = {"failed#2"},
                     .phase = "done",
                     .server_state = "failed",
                     .merge = g.merge});
  }
  Evidence merged = CompleteEvidence();
  // With merging allowed, the merged pull request number makes the same evidence enough for
  // "succeeded".
  merged.MergedPR = 7;
  cases.push_back({.name = "SucceededWithItsMergedPR",
                   .steps = {Ends("succeeded", merged, {Server("succeeded")})},
                   .events = {"succeeded#2"},
                   .phase = "done",
                   .server_state = "succeeded",
                   .merge = true});
  // An outcome word other than those the runner uses here ("succeeded", "failed", "cancelled") is
  // reported as "failed".
  cases.push_back({.name = "AnOutcomeWordOutsideTheThreeIsFailed",
                   .steps = {Ends("expired", CompleteEvidence(), {Server("failed")})},
                   .events = {"failed#2"},
                   .phase = "done",
                   .server_state = "failed"});
  // A final event refused with "conflict" is not sent again. The journal ends "done" with the
  // error text as its server state.
  cases.push_back({.name = "FinalEventMetConflict",
                   .steps = {Ends("failed", {}, {Refused("conflict")})},
                   .events = {"failed#2"},
                   .phase = "done",
                   .server_state = "conflict: conflict: refused (HTTP 409)"});
  // Any other refusal code leaves the final event to be sent again, unchanged, on the next step.
  cases.push_back({.name = "FinalEventRefusedWithAnotherCodeIsSentAgain",
                   .steps = {Ends("failed", {}, {Refused("invalid_request")}), Events({Server("failed")})},
                   .events = {"failed#2", "failed#2"},
                   .phase = "done",
                   .server_state = "failed"});
  // The final event is refused with "reconciliation_required". The same step then reconciles with
  // observation "stopped", and the answer "failed" settles the journal.
  const Move reconciliation = [](World& w) {
    Ends("failed", {}, {Refused("reconciliation_required")})(w);
    w.api.reconciles = {Server("failed")};
  };
  cases.push_back({.name = "FinalEventMetReconciliationRequired",
                   .steps = {reconciliation},
                   .events = {"failed#2"},
                   .phase = "done",
                   .server_state = "failed",
                   .reconciles = {"stopped#1 reconcile-stopped:ex-1"}});
  // If that reconciliation is lost, the journal stays "stopped", and its final event is still to
  // be delivered.
  const Move reconciliation_lost = [](World& w) {
    Ends("failed", {}, {Refused("reconciliation_required")})(w);
    w.api.reconciles = {Lost()};
  };
  cases.push_back({.name = "FinalEventMetReconciliationRequiredThatIsLost",
                   .steps = {reconciliation_lost},
                   .events = {"failed#2"},
                   .phase = "stopped",
                   .server_state = "failed",
                   .reconciles = {"stopped#1 reconcile-stopped:ex-1"}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Branches, Supervising, ::testing::ValuesIn(SuperviseCases()),
                         [](const ::testing::TestParamInfo<SuperviseCase>& info) { return info.param.name; });

// A renewal lost in one process is kept as Pending with sequence 2.
TEST_F(Running, ARenewalLeftPendingByAnEarlierProcessIsSentFirstUnchanged) {
  api_->events = {Lost()};
  Advance(10s);
  d_->Step();
  ASSERT_TRUE(J()->Pending.has_value());
  const EventRequest lost = *J()->Pending;
  EXPECT_EQ(lost.Sequence, 2);

  // A restarted tray server attaches the runner, whose session now waits out
  // a usage limit: the old renewal goes first, then the paused one.
  Build();
  Write("dev/.bench/development/sessions/250131_ab_fix.state.md", "Waiting: usage limit until 14:00\n");
  // Reconciliation answers sequence 1. The pending renewal (#2) goes first, unchanged, and then
  // the paused renewal takes #3.
  api_->reconciles = {Answer("ex-1", "running", 3, std::nullopt, 1)};
  api_->events = {Answer("ex-1", "running", 3, 1700000060, 2), Answer("ex-1", "paused", 3, 1700000060, 3)};
  const size_t before = api_->eventReqs.size();
  d_->Step();
  ASSERT_EQ(api_->eventReqs.size(), before + 2);
  EXPECT_EQ(api_->eventReqs[before], lost);
  EXPECT_EQ(api_->eventReqs[before + 1].State, "paused");
  EXPECT_EQ(api_->eventReqs[before + 1].Sequence, 3);
  EXPECT_EQ(J()->Sequence, 3);
  // Once delivered, the pending request is cleared from the journal.
  EXPECT_FALSE(J()->Pending.has_value());
}

// Reconciliation after a restart, by the phase the stopped process left and
// the server's answer; what the same step then sends.
struct RestartCase {
  std::string name;
  std::string phase;  // the journal left behind
  std::vector<Reply<Execution>> reconciles;
  std::vector<Reply<Execution>> events = {};
  std::vector<std::string> observations = {};  // the reconcile requests
  std::string phase_after = {};
  std::string server_state = {};
  std::string stop_reason = {};
  std::vector<std::string> sent_events = {};  // the states of the event requests
  size_t claims = 0;
  size_t begins = 0;
  bool polled = true;  // the pass settled, so the step asked for work
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restarting : public DispatcherTest, public ::testing::WithParamInterface<RestartCase> {};

// Saves a journal for ex-1 in the case's phase and runs one step with presence "available". It
// then compares the reconciliation, events, claims, begins and poll with the case.
TEST_P(Restarting, TheJournalIsSettledWithTheServer) {
  const RestartCase& c = GetParam();
  Journal j;
  j.ExecutionID = "ex-1";
  j.WorkDigest = *Digest(testing::ValidWork());
  j.Work = testing::ValidWork();
  j.Fence = 3;
  j.Phase = c.phase;
  j.Session = "250131_ab_fix";
  // Only a running journal gets a runner process and a live fake runner, so that reconciliation
  // can attach to it.
  if (c.phase == "running") {
    j.Sequence = 1;
    j.ChildPid = 4242;
    j.ChildStart = "2026-03-01T10:00:00.0000000Z";
    starter_->alive = true;
  }
  ASSERT_TRUE(j.Save(Path("dev"), now_).has_value());
  api_->reconciles = {c.reconciles.begin(), c.reconciles.end()};
  api_->events = {c.events.begin(), c.events.end()};
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  d_->SetPresence("available");
  d_->Step();

  std::vector<std::string> observations;
  for (const ReconcileRequest& r : api_->reconcileReqs) observations.push_back(r.Observation);
  EXPECT_EQ(observations, c.observations);
  EXPECT_EQ(J()->Phase, c.phase_after);
  EXPECT_EQ(J()->ServerState, c.server_state);
  EXPECT_EQ(J()->StopReason, c.stop_reason);
  std::vector<std::string> sent;
  for (const EventRequest& e : api_->eventReqs) sent.push_back(e.State);
  EXPECT_EQ(sent, c.sent_events);
  EXPECT_EQ(api_->claimReqs.size(), c.claims);
  // Any claim sent again for a journal left "claiming" must reuse the first key.
  for (const ClaimRequest& r : api_->claimReqs) EXPECT_EQ(r.IdempotencyKey, "claim:ex-1");
  EXPECT_EQ(api_->beginReqs.size(), c.begins);
  // Work is polled only when the pass has settled and nothing is left running.
  EXPECT_EQ(api_->pollCount, c.polled ? 1 : 0);
}

// Journals in "intent" or "claimed" are reported "never_started". A terminal answer closes them,
// and "queued" or a different fence leaves them "claimed" without a begin. The same fence begins
// at once. A lost answer leaves "intent" and blocks the poll. A journal still "claiming" skips
// reconciliation and sends its claim again.
std::vector<RestartCase> RestartCases() {
  // The stop reason shared by every attached run that the server no longer runs.
  const std::string gone = "reconciled after a restart; the server no longer runs it";
  std::vector<RestartCase> cases = {
      {.name = "NeverStartedAnsweredCancelled",
       .phase = "intent",
       .reconciles = {Server("cancelled")},
       .observations = {"never_started"},
       .phase_after = "done",
       .server_state = "cancelled"},
      {.name = "NeverStartedAnsweredFailed",
       .phase = "claimed",
       .reconciles = {Server("failed")},
       .observations = {"never_started"},
       .phase_after = "done",
       .server_state = "failed"},
      {.name = "NeverStartedAnsweredQueuedIsNotResumed",
       .phase = "intent",
       .reconciles = {Server("queued")},
       .observations = {"never_started"},
       .phase_after = "claimed"},
      {.name = "NeverStartedAnsweredClaimedWithAnotherFenceIsNotResumed",
       .phase = "intent",
       .reconciles = {Server("claimed", std::nullopt, 0, 4)},
       .observations = {"never_started"},
       .phase_after = "claimed"},
      {.name = "NeverStartedAnsweredClaimedWithItsFenceBegins",
       .phase = "intent",
       .reconciles = {Server("claimed")},
       .events = {Server("running", 1700000060, 1)},
       .observations = {"never_started"},
       .phase_after = "running",
       .server_state = "running",
       .sent_events = {"running"},
       .begins = 1,
       .polled = false},
      {.name = "NeverStartedRefusedWithAnotherCode",
       .phase = "intent",
       .reconciles = {Refused("not_found")},
       .observations = {"never_started"},
       .phase_after = "abandoned",
       .stop_reason = "reconcile refused: not_found"},
      {.name = "NeverStartedLostLeavesThePassUnsettled",
       .phase = "intent",
       .reconciles = {Lost()},
       .observations = {"never_started"},
       .phase_after = "intent",
       .polled = false},
      {.name = "AttachedRunStillRunning",
       .phase = "running",
       .reconciles = {Server("running", std::nullopt, 4)},
       .events = {Server("running", 1700000060, 5)},
       .observations = {"running"},
       .phase_after = "running",
       .server_state = "running",
       .sent_events = {"running"},
       .polled = false},
      {.name = "AJournalStillWaitingForItsClaim",
       .phase = "claiming",
       .reconciles = {},
       .events = {Server("running", 1700000060, 1)},
       .phase_after = "running",
       .server_state = "running",
       .sent_events = {"running"},
       .claims = 1,
       .begins = 1,
       .polled = false},
  };
  // An attached run the server no longer runs, however it says so, is
  // stopped here and reported cancelled.
  const std::pair<const char*, Reply<Execution>> gone_answers[] = {
      {"Cancelled", Server("cancel_requested")},
      {"Ended", Server("expired")},
      {"Refused", Refused("not_found")},
  };
  // Whether the server answers "cancel_requested", a terminal state or a refusal, the attached
  // runner is stopped and "cancelled" is reported in the same step, with no poll.
  for (const auto& [how, answer] : gone_answers) {
    cases.push_back({.name = std::string("AttachedRunTheServer") + how,
                     .phase = "running",
                     .reconciles = {answer},
                     .events = {Server("cancelled")},
                     .observations = {"running"},
                     .phase_after = "done",
                     .server_state = "cancelled",
                     .stop_reason = gone,
                     .sent_events = {"cancelled"},
                     .polled = false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Branches, Restarting, ::testing::ValuesIn(RestartCases()),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// sameEvidence decides whether a final event found pending still matches the run's evidence. Both
// absent counts as the same, one absent does not, and any differing field such as MergedPR makes
// them differ.
TEST(Evidence, SameWhenBothAbsentOrEqual) {
  Evidence a;
  a.Tests = "passed";
  Evidence b = a;
  EXPECT_TRUE(sameEvidence(std::nullopt, std::nullopt));
  EXPECT_FALSE(sameEvidence(a, std::nullopt));
  EXPECT_TRUE(sameEvidence(a, b));
  b.MergedPR = 3;
  EXPECT_FALSE(sameEvidence(a, b));
  // A pull request number no canonical form takes is still the same
  // evidence: the final event must not be sent again and again.
  a.MergedPR = kMaxSafe + 1;
  b.MergedPR = kMaxSafe + 1;
  // Two equal values above kMaxSafe must still compare as the same.
  EXPECT_TRUE(sameEvidence(a, b));
}

}  // namespace
}  // namespace trelvik::devwork
