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

class Available : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    d_->SetPresence("available");
  }
};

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
  api_->presences = {devwork::Bench{}};
  d_->Step();
  EXPECT_EQ(d_->Status().Presence, "available");
  EXPECT_EQ(d_->Status().LastError, "");
  EXPECT_EQ(api_->pollCount, 1);
}

TEST_F(Available, OneExecutionFromOfferToItsReportedEnd) {
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {Answer("ex-1", "starting", 3, 1700000060)};
  api_->events = {Answer("ex-1", "running", 3, 1700000060, 1)};
  d_->Step();
  ASSERT_EQ(api_->claimReqs.size(), 1u);
  EXPECT_EQ(api_->claimReqs[0].IdempotencyKey, "claim:ex-1");
  EXPECT_EQ(api_->claimReqs[0].WorkDigest, *Digest(testing::ValidWork()));
  ASSERT_EQ(api_->beginReqs.size(), 1u);
  EXPECT_EQ(api_->beginReqs[0].Fence, 3);
  EXPECT_EQ(api_->beginReqs[0].IdempotencyKey, "begin:ex-1");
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
  EXPECT_NEAR(std::chrono::duration<double>(*deadline - Time(std::chrono::system_clock::now())).count(), 55, 3);

  // Nothing else is polled while it runs; the next renewal waits RenewEvery.
  Advance(5s);
  d_->Step();
  EXPECT_EQ(api_->eventReqs.size(), 1u);
  EXPECT_EQ(api_->pollCount, 1);

  // Its session ends with complete evidence.
  starter_->alive = false;
  starter_->evidence = {std::string(40, 'f'), std::nullopt, "passed", std::nullopt, "", "", ""};
  starter_->evidence.ResultRef = "docs/briefs/250131_ab_fix.md";
  starter_->evidence.Outcome = "complete";
  api_->events = {Answer("ex-1", "succeeded", 3, std::nullopt, 2)};
  d_->Step();
  ASSERT_EQ(api_->eventReqs.size(), 2u);
  EXPECT_EQ(api_->eventReqs[1].State, "succeeded");
  EXPECT_EQ(api_->eventReqs[1].Sequence, 2);
  ASSERT_TRUE(api_->eventReqs[1].evidence.has_value());
  EXPECT_EQ(api_->eventReqs[1].evidence->Artifact, "none");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->ServerState, "succeeded");
  EXPECT_FALSE(core::Exists(LeasePath(Path("dev"), "ex-1")));
  EXPECT_FALSE(d_->Status().Running.has_value());
  EXPECT_TRUE(Logged("ex-1 reported: succeeded"));
}

struct TakeCase {
  std::string what;
  std::function<void(Dispatch&)> change;
  std::string reason;
};

TEST_F(Available, OffersThatDoNotFitAreRefusedOnceAndForAll) {
  Journal running;
  running.ExecutionID = "ex-run";
  running.WorkDigest = *Digest(testing::ValidWork());
  running.Phase = "done";
  ASSERT_TRUE(running.Save(Path("dev"), now_).has_value());
  const std::vector<TakeCase> cases = {
      {"expires at the poll's time",
       [](Dispatch& d) {
         d.work.ExpiresAt = 1700000000;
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
    Dispatch d = Offer("ex-t" + std::to_string(n++));
    c.change(d);
    api_->polls = {PollResult{d, 1700000000}};
    d_->Step();
    d_->Step();  // offered again: passed over without a word
    const std::string line = "refused " + d.execution.ExecutionID + ": " + c.reason;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), line), 1) << c.what;
  }
  EXPECT_TRUE(api_->claimReqs.empty());
  EXPECT_EQ(d_->Status().Refused.size(), cases.size());
}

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

TEST_F(Available, LostClaimIsSentAgainWithTheSameKey) {
  Offer();
  api_->claims = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  EXPECT_EQ(J()->Phase, "claiming");
  api_->polls.clear();
  api_->claims = {Answer("ex-1", "claimed", 3)};
  api_->begins = {std::unexpected(ScriptedAPI::Coded("conflict"))};
  d_->Step();
  ASSERT_EQ(api_->claimReqs.size(), 2u);
  EXPECT_EQ(api_->claimReqs[1].IdempotencyKey, api_->claimReqs[0].IdempotencyKey);
  EXPECT_EQ(J()->Phase, "abandoned");
  EXPECT_EQ(J()->StopReason, "begin refused: conflict");
}

TEST_F(Available, ClaimAnswerWithFenceZeroLeavesTheJournalClaiming) {
  Offer();
  api_->claims = {Answer("ex-1", "claimed", 0)};
  d_->Step();
  EXPECT_EQ(J()->Phase, "claiming");
  EXPECT_EQ(d_->Status().LastError, "claim ex-1: the answer names another execution");
  EXPECT_TRUE(api_->beginReqs.empty());
}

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
  EXPECT_EQ(api_->reconcileReqs[0].IdempotencyKey, "reconcile-never_started-0:ex-1");
  EXPECT_EQ(api_->reconcileReqs[1].Observation, "stopped");
  ASSERT_TRUE(api_->reconcileReqs[1].evidence.has_value());
  EXPECT_EQ(api_->reconcileReqs[1].evidence->Deployment, "not_performed");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->ServerState, "cancelled");
  EXPECT_EQ(api_->claimReqs.size(), 2u);  // ex-2 is taken in the same step
}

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

TEST_F(Running, LeaseThatCannotBeRenewedStopsTheRunner) {
  api_->events = {std::unexpected(ScriptedAPI::Lost())};
  for (int i = 0; i < 6; ++i) {
    Advance(10s);
    d_->Step();
  }
  EXPECT_TRUE(Logged("stopping ex-1: the lease could not be renewed"));
  EXPECT_EQ(std::count(starter_->calls.begin(), starter_->calls.end(), "stop"), 1);
  EXPECT_EQ(J()->StopReason, "the lease lapsed");
  EXPECT_EQ(J()->ServerState, "cancelled");
  api_->events = {Answer("ex-1", "cancelled")};
  d_->Step();
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
  EXPECT_EQ(J()->Phase, "done");
}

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

TEST_F(Running, UsageLimitWaitRenewsAsPaused) {
  Write("dev/.bench/development/sessions/250131_ab_fix.state.md", "Waiting: usage limit until 14:00\n");
  api_->events = {Answer("ex-1", "paused", 3, 1700000060, 2)};
  Advance(10s);
  d_->Step();
  EXPECT_EQ(api_->eventReqs.back().State, "paused");
}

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
  EXPECT_EQ(J("ex-g")->Phase, "claiming");
  EXPECT_EQ(J()->Phase, "done");
  EXPECT_EQ(J()->StopReason, "signed_out");
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
}

TEST_F(Running, RestartAttachesReportsOrResumes) {
  // The tray server goes away with ex-1 running; a restarted one finds it.
  Build();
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
  EXPECT_EQ(starter_->calls[starter_->calls.size() - 2], "find");
  EXPECT_EQ(api_->eventReqs.back().State, "cancelled");
  EXPECT_EQ(J()->Phase, "done");
}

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
  Build();
  api_->events = {Answer("ex-1", "failed")};
  d_->Step();
  // The same request each time, never a new sequence number.
  for (const EventRequest& sent : api_->eventReqs) EXPECT_EQ(sent, api_->eventReqs.front());
  EXPECT_EQ(api_->eventReqs.front().Sequence, 7);
  EXPECT_EQ(J()->Phase, "done");
}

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
  EXPECT_TRUE(sameEvidence(a, b));
}

}  // namespace
}  // namespace trelvik::devwork
