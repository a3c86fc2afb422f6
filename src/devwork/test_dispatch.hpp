/*
 * Provides fakes and a gtest fixture for driving the dispatcher without a server, git or a real
 * runner. ScriptedAPI answers each call from scripted queues and records the requests,
 * FakePreparer builds a Prepared under the fixture's dev folder or refuses, and FakeStarter keeps
 * one pretend child alive between Start and Stop. DispatcherTest owns all three through shared
 * pointers and hands them to every Dispatcher it builds. A rebuilt dispatcher therefore sees the
 * same scripts, recorded requests and files, and its time moves only through Advance.
 */
#pragma once
// Tests only: a scripted development interface, a preparer and a runner
// starter that stand in for the server, git and the runner, and a
// dispatcher on a settable clock wired to them.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "devwork/dispatcher.hpp"
#include "devwork/test_records.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::devwork::testing {

// Answers each operation from its own queue (the last answer stays); an
// operation without answers fails without a code. Records every request.
class ScriptedAPI final : public devwork::API {
 public:
  // One queue per operation: Begin, Claim, Event and Reconcile all answer with an Execution, but
  // each draws from its own queue.
  std::deque<Reply<Execution>> begins, claims, events, reconciles;
  std::deque<Reply<PollResult>> polls;
  std::deque<Reply<devwork::Bench>> presences;
  std::deque<Reply<BriefChecksResult>> briefChecks;
  std::deque<Reply<BriefCheckResult>> briefCheck;
  // A matching CheckID is answered from here before the briefCheck queue is looked at, and the
  // entry is returned every time without being consumed.
  std::map<std::string, Reply<BriefCheckResult>> briefCheckById;  // before briefCheck

  std::vector<BeginRequest> beginReqs;
  std::vector<ClaimRequest> claimReqs;
  std::vector<EventRequest> eventReqs;
  std::vector<ReconcileRequest> reconcileReqs;
  std::vector<PresenceRequest> presenceReqs;
  std::vector<BriefCheckRequest> briefCheckReqs;
  // Poll and BriefChecks take only a number and keep no request, so only their call counts are
  // kept.
  int pollCount = 0;
  int briefChecksCount = 0;

  static Failure Lost() { return Failure("connection refused"); }
  // Coded carries status 409 and the given code, while Lost carries only a message, so tests can
  // script a failure with or without a code.
  static Failure Coded(const std::string& code) { return Failure(Error{409, code, "refused", "r", 0}); }

  template <class T>
  static Reply<T> Next(std::deque<Reply<T>>& q) {
    // An empty queue fails as a lost connection. Otherwise the front is copied out and popped only
    // when another answer follows it, so a queue {A, B} answers A, B, B, B and so on.
    if (q.empty()) return std::unexpected(Lost());
    Reply<T> r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }

  Reply<Execution> Begin(const BeginRequest& r) override {
    beginReqs.push_back(r);
    return Next(begins);
  }
  Reply<BriefCheckResult> BriefCheck(const BriefCheckRequest& r) override {
    briefCheckReqs.push_back(r);
    if (auto it = briefCheckById.find(r.CheckID); it != briefCheckById.end()) return it->second;
    return Next(briefCheck);
  }
  Reply<BriefChecksResult> BriefChecks(std::int64_t) override {
    ++briefChecksCount;
    // Unlike Begin, Claim, Event, Reconcile and BriefCheck, which fail on an empty queue,
    // BriefChecks, Poll and Presence have a default answer (no checks, no dispatch, an empty
    // bench), so an unscripted dispatcher can idle.
    if (briefChecks.empty()) return BriefChecksResult{{}, 1700000000};
    return Next(briefChecks);
  }
  Reply<Execution> Claim(const ClaimRequest& r) override {
    claimReqs.push_back(r);
    return Next(claims);
  }
  Reply<Execution> Event(const EventRequest& r) override {
    eventReqs.push_back(r);
    return Next(events);
  }
  Reply<PollResult> Poll(std::int64_t) override {
    ++pollCount;
    if (polls.empty()) return PollResult{std::nullopt, 1700000000};
    return Next(polls);
  }
  Reply<devwork::Bench> Presence(const PresenceRequest& r) override {
    presenceReqs.push_back(r);
    if (presences.empty()) return devwork::Bench{};
    return Next(presences);
  }
  Reply<Execution> Reconcile(const ReconcileRequest& r) override {
    reconcileReqs.push_back(r);
    return Next(reconciles);
  }
  // Registration is never scripted and always fails as a lost connection.
  Reply<devwork::Bench> Register(const RegisterRequest&) override { return std::unexpected(Lost()); }
};

// Prepares every work at once (or refuses with `refusal`, or fails with
// `error`, which is no refusal).
class FakePreparer final : public Preparer {
 public:
  std::string DevRoot;
  std::string refusal;
  std::string error;
  std::string recheckError;
  int prepared = 0;

  // Every call is counted, refused and failed ones included. refusal is checked before error, so
  // with both set the work is refused.
  trelvik::Result<Prepared> Prepare(const Work& w, const std::string& id, const std::optional<Journal>&) override {
    ++prepared;
    if (!refusal.empty()) return std::unexpected(refuse(refusal));
    if (!error.empty()) return Fail(error);
    Prepared p;
    p.Session = w.Session();
    p.Tool = "claude";
    p.Repo = "widget";
    p.RepoPath = DevRoot + "/widget";
    // The worktree and state file are named after the work's session under DevRoot. The brief and
    // prompt go under the folder for execution `id`, so each execution gets its own pair.
    p.Base = std::string(40, 'a');
    p.Worktree = DevRoot + "/wt-" + p.Session;
    p.StatePath = DevRoot + "/.bench/development/sessions/" + p.Session + ".state.md";
    p.BriefFile = ExecutionDir(DevRoot, id) + "/brief.md";
    p.PromptFile = ExecutionDir(DevRoot, id) + "/prompt.md";
    p.BriefSHA256 = w.BriefSHA256;
    return p;
  }
  // Set independently of the Prepare settings, so a work can be prepared and then refused on
  // recheck.
  trelvik::Status Recheck(const Prepared&, const Work&) override {
    if (!recheckError.empty()) return std::unexpected(refuse(recheckError));
    return {};
  }
};

// A runner that lives while `alive` says so.
class FakeStarter final : public devwork::Starter {
 public:
  bool alive = false;
  std::string startError;
  std::optional<Child> found;
  std::string word = "succeeded";
  Evidence evidence;
  // The order of calls made, with the lease appended to each start, so tests can assert sequences
  // such as find before start.
  std::vector<std::string> calls;

  // Only the child that Start hands out (pid 4242) can be alive. A Child that Find returns with
  // any other pid is dead even while alive is true.
  bool Alive(const Child& c) override { return alive && c.Pid == 4242; }
  std::optional<Child> Find(const Journal&) override {
    calls.push_back("find");
    return found;
  }
  std::pair<std::string, Evidence> Outcome(const Journal&) override {
    calls.push_back("outcome");
    return {word, evidence};
  }
  trelvik::Result<Child> Start(const Prepared&, const Journal&, const std::string& lease) override {
    calls.push_back("start " + lease);
    if (!startError.empty()) return Fail(startError);
    alive = true;
    // With startError set, alive keeps its previous value and no child is returned.
    return Child{4242, "2026-03-01T10:00:00.0000000Z"};
  }
  void Stop(const Child&) override {
    calls.push_back("stop");
    alive = false;
  }
};

class DispatcherTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Writes the registration file before the first dispatcher is built, so it is present from the
    // first test step.
    Register();
    preparer_->DevRoot = Path("dev");
    Build();
  }

  void Register() {
    Write("dev/.bench/development.md",
          "Origin: https://q.example\nRegistrationEpoch: 7\nOwnerId: owner-1\nOrganizationId: org-1\n");
  }

  // A fresh dispatcher (a restarted tray server) over the same files.
  void Build() {
    d_ = std::make_unique<Dispatcher>();
    d_->DevRoot = Path("dev");
    d_->BenchID = kBench;
    d_->API = api_;
    d_->Local = preparer_;
    d_->Starter = starter_;
    // Now reads now_ through the fixture on every call, so Advance moves the current dispatcher's
    // clock without a rebuild.
    d_->Now = [this] { return now_; };
    d_->Logf = [this](const std::string& line) { log_.push_back(line); };
  }

  void Advance(std::chrono::seconds s) { now_ += s; }

  // An execution of the valid work offered by the next poll.
  Dispatch Offer(const std::string& id = "ex-1", const std::string& state = "delivered") {
    Dispatch d{ExecutionOf(ValidWork(), id, state), ValidWork()};
    // Replaces the poll queue with this single answer. Because the last answer stays, every later
    // poll offers it again until polls is reassigned.
    api_->polls = {PollResult{d, 1700000000}};
    return d;
  }

 public:
  // The server's answer about execution `id` (tables outside the fixture
  // use it too).
  static Execution Answer(const std::string& id, const std::string& state, std::int64_t fence = 3,
                          std::optional<std::int64_t> lease = std::nullopt, std::int64_t sequence = 0) {
    // Answer("ex-1", "running", 4) differs from ExecutionOf(ValidWork(), "ex-1", "running") only
    // by Fence 4, Sequence 0 and no lease.
    Execution x = ExecutionOf(ValidWork(), id, state);
    x.Fence = fence;
    x.Sequence = sequence;
    x.LeaseExpiresAt = lease;
    return x;
  }

 protected:
  // Reads the journal for `id` back from the dev folder, the same files a rebuilt dispatcher
  // starts from.
  std::optional<Journal> J(const std::string& id = "ex-1") { return LoadJournal(Path("dev"), id); }

  bool Logged(const std::string& line) const {
    // Matches a whole logged line exactly, anywhere in the log so far.
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Shared with every Dispatcher that Build makes, so scripted answers and recorded requests
  // outlive a rebuild.
  std::shared_ptr<ScriptedAPI> api_ = std::make_shared<ScriptedAPI>();
  std::shared_ptr<FakePreparer> preparer_ = std::make_shared<FakePreparer>();
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
  std::unique_ptr<Dispatcher> d_;
  // Starts at the same value that the fakes report as server time.
  Time now_{std::chrono::seconds(1700000000)};
  std::vector<std::string> log_;
};

}  // namespace trelvik::devwork::testing
