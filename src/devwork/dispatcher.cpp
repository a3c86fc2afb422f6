/*
 * Runs the bench side of dispatched development work; the owner's calls SetPresence, Step and
 * Status each hold one mutex. Every Step reads the config and reconciles open journals once after
 * start. It then sends presence, and either supervises the single active execution or, when
 * available, resumes a queued claim or polls for a new dispatch. A taken dispatch is checked and
 * then moves through the journal phases claiming, claimed, intent, begun, running, stopped and
 * done. The journal is saved around each server call, so a restart can reconcile from disk.
 * Refusals, the last failure and recent log lines are kept in memory for Status.
 */
#include "devwork/dispatcher.hpp"

#include <algorithm>
#include <cstdio>

#include "core/timefmt.hpp"
#include "devwork/canonical.hpp"
#include "proc/proc.hpp"

namespace trelvik::devwork {

namespace {

// A temporary refusal keeps the same execution and digest from being tried again for 300 seconds;
// a permanent one is skipped whenever it recurs.
constexpr std::chrono::seconds kRefusalKept{300};
// logf keeps only the newest 20 lines for Status.
constexpr size_t kRecentLines = 20;

// Only these two server states may be claimed afresh.
bool Offered(std::string_view state) { return state == "queued" || state == "delivered"; }
// The only final states the bench reports itself; toStopped turns any other state into failed.
bool Reportable(std::string_view state) { return state == "succeeded" || state == "failed" || state == "cancelled"; }
// Server codes on renewal that mean the run must be stopped rather than retried.
bool EndsRun(std::string_view code) {
  return code == "expired" || code == "revoked" || code == "forbidden" || code == "not_found";
}

// Keyed by execution and digest, so a later dispatch of the same execution with another digest is
// judged afresh.
std::string RefusalKey(const Execution& x) { return x.ExecutionID + "|" + x.WorkDigest; }

// Keeps resume_ free of duplicates when both reconciliation and a failed claim queue the same id.
void AddOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

bool sameEvidence(const std::optional<Evidence>& a, const std::optional<Evidence>& b) { return a == b; }

// A run counts as paused when its state file has a Waiting value starting with "usage limit"; with
// no state path it counts as running.
bool paused(const Journal& j) {
  if (j.StatePath.empty()) return false;
  auto keys = readKeyFile(j.StatePath);
  auto it = keys.find("Waiting");
  return it != keys.end() && it->second.starts_with("usage limit");
}

// ---- The owner's three calls ----

void Dispatcher::SetPresence(const std::string& word) {
  std::lock_guard lock(mu_);
  want_ = word;
  // Signing out or disconnecting releases claims not yet begun and stops the active run at once,
  // without waiting for the next Step.
  if (word == "signed_out" || word == "disconnected") stopForPresence(word);
}

void Dispatcher::Step() {
  std::lock_guard lock(mu_);
  const Config cfg = ReadConfig(DevRoot);
  if (!cfg.Registered()) return;
  // reconcileAll gives false while any journal is unsettled, so it is tried again on every Step,
  // and the check below takes no new work until it succeeds.
  if (!reconciled_) reconciled_ = reconcileAll(cfg);
  announce(cfg);
  // Only one execution runs at a time: while one is active there is no resume and no poll.
  if (active_) {
    supervise();
    return;
  }
  // Work is taken only when the owner wants available, the server has acknowledged available, and
  // reconciliation is done.
  if (want_ != "available" || sent_ != "available" || !reconciled_) return;
  attest(cfg);
  // At most one queued id is resumed per Step; any other phase simply leaves the queue.
  if (!resume_.empty()) {
    const std::string id = resume_.front();
    resume_.erase(resume_.begin());
    auto j = LoadJournal(DevRoot, id);
    if (j && (j->Phase == "claimed" || j->Phase == "claiming")) {
      Execution x;
      x.ExecutionID = id;
      x.WorkDigest = j->WorkDigest;
      // A claimed journal is presented as state claimed, so claimAndBegin skips the claim call. A
      // claiming one is presented as delivered and is claimed again.
      x.State = j->Phase == "claimed" ? "claimed" : "delivered";
      const Work w = j->Work;
      claimAndBegin(cfg, x, w, std::move(j));
      return;
    }
  }
  poll(cfg);
}

devwork::Status Dispatcher::Status() {
  std::lock_guard lock(mu_);
  devwork::Status s;
  s.Linked = ReadConfig(DevRoot).Registered();
  s.Presence = sent_;
  s.Want = want_;
  s.Running = active_;
  for (Journal& j : Journals(DevRoot)) {
    // Lists open journals other than the one running, which Running already reports.
    if (!j.Open() || (active_ && active_->ExecutionID == j.ExecutionID)) continue;
    s.Open.push_back(std::move(j));
  }
  for (const auto& [key, text] : refused_) s.Refused.push_back(text);
  // Refusal texts come from a map keyed by execution and digest, so they are sorted by text for a
  // stable listing.
  std::sort(s.Refused.begin(), s.Refused.end());
  s.LastError = lastErr_;
  s.Recent = recent_;
  s.AttestError = attestErr_;
  return s;
}

// ---- Presence, log lines, failures and refusals ----

void Dispatcher::announce(const Config& cfg) {
  const Time t = now();
  // Presence is resent only when the wanted word changed or the heartbeat interval has passed.
  if (sent_ == want_ && t - sentAt_ < HeartbeatEvery) return;
  // The sequence is stored before sending; if storing fails, nothing is sent.
  auto [sequence, stored] = nextPresenceSequence(DevRoot, cfg.RegistrationEpoch);
  if (!stored) {
    fail(stored.error().message);
    return;
  }
  auto answer = API->Presence({cfg.RegistrationEpoch, sequence, want_});
  if (!answer) {
    // Clearing sent_ forces a resend on the next Step and blocks taking work, because Step needs
    // sent_ to be available.
    sent_.clear();
    fail("presence " + want_ + ": " + answer.error().message);
    return;
  }
  // Only changes are logged, not heartbeats.
  if (sent_ != want_) logf("presence " + want_);
  sent_ = want_;
  sentAt_ = t;
  clearFail();
}

void Dispatcher::logf(const std::string& line) {
  recent_.push_back(core::Format(now(), "15:04:05", core::Zone::Local()) + " " + line);
  // Drops the oldest lines so that at most 20 remain; with 21 lines, the first is erased.
  if (recent_.size() > kRecentLines) recent_.erase(recent_.begin(), recent_.end() - kRecentLines);
  if (Logf) Logf(line);
}

void Dispatcher::fail(const std::string& message) {
  // An identical repeat of the last failure is not logged again.
  if (message == lastErr_) return;
  lastErr_ = message;
  logf(message);
}

// Logged only when the refusal is new or its reason changed. The time and permanence are updated
// every time, so a temporary refusal's 300 seconds start over.
void Dispatcher::refuse(const std::string& key, const std::string& what, const std::string& why, bool permanent) {
  const std::string text = what + ": " + why;
  auto it = refused_.find(key);
  if (it == refused_.end() || it->second != text) logf("refused " + what + ": " + why);
  refused_[key] = text;
  refusedAt_[key] = now();
  permanent_[key] = permanent;
}

// save ignores a failed write; saveChecked reports it and tells the caller to stop.
void Dispatcher::save(Journal& j) { (void)j.Save(DevRoot, now()); }

bool Dispatcher::saveChecked(Journal& j) {
  if (auto saved = j.Save(DevRoot, now()); !saved) {
    fail(saved.error().message);
    return false;
  }
  return true;
}

// ---- Taking work: poll, claim and begin ----

void Dispatcher::poll(const Config& cfg) {
  auto answer = API->Poll(cfg.RegistrationEpoch);
  if (!answer) {
    fail("poll: " + answer.error().message);
    return;
  }
  // A poll without a dispatch does nothing.
  if (answer->dispatch) take(cfg, *answer->dispatch, answer->ServerTime);
}

void Dispatcher::take(const Config& cfg, const Dispatch& d, std::int64_t server_time) {
  const Execution& x = d.execution;
  const Work& w = d.work;
  const std::string key = RefusalKey(x);
  // Skips a refused dispatch if the refusal was permanent or is less than 300 seconds old.
  if (refused_.contains(key) && (permanent_[key] || now() - refusedAt_[key] < kRefusalKept)) return;
  // Every refusal made inside take is permanent for this execution and digest.
  auto refused = [&](const std::string& why) { refuse(key, x.ExecutionID, why, true); };
  if (auto valid = x.Validate(); !valid) return refused(valid.error().message);
  if (auto valid = w.Validate(); !valid) return refused(valid.error().message);
  if (w.BenchID != BenchID || x.BenchID != BenchID) return refused("it is for another bench");
  if (w.OwnerID != cfg.OwnerID || w.OrganizationID != cfg.OrganizationID) {
    return refused("it is for another owner or organization than this bench's");
  }
  if (w.WorkID != x.WorkID || w.Revision != x.WorkRevision) {
    return refused("the execution does not name this work revision");
  }
  // The digest is recomputed from the descriptor and must equal the approved one, so a descriptor
  // changed after approval is refused.
  if (auto digest = Digest(w); !digest || *digest != x.WorkDigest) {
    return refused("the descriptor's digest is not the approved work_digest");
  }
  // Expiry is judged against the server's time, not the local clock.
  if (w.ExpiresAt <= server_time) return refused("the work has expired");

  auto j = LoadJournal(DevRoot, x.ExecutionID);
  if (j && j->WorkDigest != x.WorkDigest) return refused("this bench holds another digest for it");
  // With no journal, or an abandoned one, a fresh claim needs the server to offer the execution.
  if (!j || j->Phase == "abandoned") {
    if (!Offered(x.State)) return refused("it is " + x.State + ", not waiting to be claimed");
    claimAndBegin(cfg, x, w, std::nullopt);
    return;
  }
  if (j->Phase == "claimed" || j->Phase == "claiming") {
    claimAndBegin(cfg, x, w, std::move(j));
    return;
  }
  // Any other phase, from intent to done, means this bench already ran or ended it.
  refused("this bench already holds or ended it (" + j->Phase + ")");
}

void Dispatcher::claimAndBegin(const Config&, const Execution& x, const Work& w, std::optional<Journal> j) {
  const std::string& id = x.ExecutionID;
  // Preparation happens before any claim. A refusal from Prepare is temporary, so it may be
  // retried after 300 seconds, and any journal it had is marked abandoned.
  auto prepared = Local->Prepare(w, id, j);
  if (!prepared) {
    if (IsRefusal(prepared.error())) {
      refuse(RefusalKey(x), id, prepared.error().message, false);
      if (j) {
        j->Phase = "abandoned";
        j->StopReason = prepared.error().message;
        save(*j);
      }
    } else {
      fail(prepared.error().message);
    }
    return;
  }

  Journal cur;
  bool claim = true;
  // A claiming journal is reused and claimed again. With no journal, or an offered state, a new
  // claiming journal is saved before the claim so a crash leaves a record to resume. A claimed
  // journal skips the claim.
  if (j && j->Phase == "claiming") {
    cur = std::move(*j);
  } else if (!j || Offered(x.State)) {
    cur.ExecutionID = id;
    cur.WorkDigest = x.WorkDigest;
    cur.Work = w;
    cur.Phase = "claiming";
    if (!saveChecked(cur)) return;
  } else {
    cur = std::move(*j);
    claim = false;
  }

  if (claim) {
    auto answer = API->Claim({id, x.WorkDigest, IdempotencyKey("claim", id)});
    if (!answer) {
      const std::string code = CodeOf(answer.error());
      // An error carrying a server code is a refusal, and the journal is abandoned; an error
      // without a code queues the id for a later resume.
      if (!code.empty()) {
        cur.Phase = "abandoned";
        cur.StopReason = "claim refused: " + code;
        save(cur);
      } else {
        AddOnce(resume_, id);
      }
      fail("claim " + id + ": " + answer.error().message);
      return;
    }
    // The answer must name this execution, digest and bench, with a positive fence, before the
    // journal trusts it.
    if (answer->ExecutionID != id || answer->WorkDigest != x.WorkDigest || answer->BenchID != BenchID ||
        answer->Fence <= 0) {
      fail("claim " + id + ": the answer names another execution");
      return;
    }
    cur.Fence = answer->Fence;
    cur.Phase = "claimed";
    cur.ServerState = answer->State;
    logf("claimed " + id + " (fence " + std::to_string(cur.Fence) + ")");
  }
  // Preparation results are recorded before begin so a restart can find the session, worktree and
  // state file.
  cur.Session = prepared->Session;
  cur.RepoPath = prepared->RepoPath;
  cur.Base = prepared->Base;
  cur.Worktree = prepared->Worktree;
  cur.StatePath = prepared->StatePath;
  if (!saveChecked(cur)) return;
  begin(std::move(cur), *prepared);
}

void Dispatcher::begin(Journal j, const Prepared& p) {
  const std::string id = j.ExecutionID;
  if (auto again = Local->Recheck(p, j.Work); !again) {
    j.Phase = "abandoned";
    j.StopReason = again.error().message;
    save(j);
    logf("not begun " + id + ": " + again.error().message);
    return;
  }
  const proc::Identity self = proc::Self();
  // The intent phase, with the dispatcher's pid and start, is saved before Begin is sent;
  // reconcileOne reports such a journal as never_started.
  j.Phase = "intent";
  j.DispatcherPid = self.pid;
  j.DispatcherStart = self.start;
  if (!saveChecked(j)) return;

  auto answer = API->Begin({id, j.Fence, j.WorkDigest, IdempotencyKey("begin", id)});
  if (!answer) {
    const std::string code = CodeOf(answer.error());
    if (!code.empty()) {
      j.Phase = "abandoned";
      j.StopReason = "begin refused: " + code;
      save(j);
      logf("begin refused " + id + ": " + answer.error().message);
    } else {
      // Without a code it is unknown whether Begin reached the server; clearing reconciled_ makes
      // the next Step reconcile this intent journal before taking any work.
      reconciled_ = false;
      fail("begin " + id + ": " + answer.error().message);
    }
    return;
  }
  // Only a starting state with the same fence counts as begun.
  if (answer->State != "starting" || answer->Fence != j.Fence) {
    j.Phase = "abandoned";
    j.StopReason = "begin answered " + answer->State;
    save(j);
    logf("not begun " + id + ": the server answered " + answer->State);
    return;
  }
  j.Phase = "begun";
  j.ServerState = answer->State;
  if (!saveChecked(j)) return;
  // The lease file is written before the runner starts, and its path is handed to the runner.
  setLease(j, *answer);

  auto child = Starter->Start(p, j, LeasePath(DevRoot, id));
  // If the runner fails to start, the journal is stopped with default evidence and made active, so
  // supervise reports the final state straight away.
  if (!child) {
    logf("the runner did not start for " + id + ": " + child.error().message);
    j.Phase = "stopped";
    j.StopReason = "the runner did not start: " + child.error().message;
    j.evidence = DefaultEvidence();
    save(j);
    active_ = std::move(j);
    supervise();
    return;
  }
  j.ChildPid = child->Pid;
  j.ChildStart = child->Start;
  j.Phase = "running";
  save(j);
  active_ = std::move(j);
  logf("started " + id + " as " + active_->Session + " (runner pid " + std::to_string(child->Pid) + ")");
  // The first renewal reports the run and sets the lease straight away.
  renew();
}

// ---- Supervision, lease renewal and reporting ----

void Dispatcher::supervise() {
  if (!active_) return;
  const Time t = now();
  if (active_->Phase == "running") {
    Journal& j = *active_;
    const Child child{j.ChildPid, j.ChildStart};
    if (Starter->Alive(child)) {
      if (j.CancelRequested) {
        Starter->Stop(child);
        Evidence evidence = Starter->Outcome(j).second;
        toStopped(j, "cancelled", std::move(evidence));
      } else if (leaseUntil_ != Time{} && !(t < leaseUntil_)) {
        logf("stopping " + j.ExecutionID + ": the lease could not be renewed");
        Starter->Stop(child);
        j.StopReason = "the lease lapsed";
        Evidence evidence = Starter->Outcome(j).second;
        toStopped(j, "cancelled", std::move(evidence));
      } else if (t - lastRenew_ >= RenewEvery) {
        renew();
      }
    } else {
      auto [word, evidence] = Starter->Outcome(j);
      // A requested cancel turns any result other than succeeded into cancelled.
      if (j.CancelRequested && word != "succeeded") word = "cancelled";
      toStopped(j, word, std::move(evidence));
    }
  }
  // If delivery fails, the journal stays stopped and active, so the next Step tries again.
  if (active_ && active_->Phase == "stopped") deliverTerminal(*active_);
}

void Dispatcher::renew() {
  Journal& j = *active_;
  const bool waiting = paused(j);
  lastRenew_ = now();
  auto answer = send(j, waiting ? "paused" : "running", std::nullopt);
  if (!answer) {
    const std::string code = CodeOf(answer.error());
    // These codes mark the run for cancelling; the next supervise stops the child.
    if (EndsRun(code)) {
      j.CancelRequested = true;
      j.StopReason = "the server answered " + code;
      save(j);
      logf("stopping " + j.ExecutionID + ": " + answer.error().message);
    } else {
      fail("renew " + j.ExecutionID + ": " + answer.error().message);
    }
    return;
  }
  clearFail();
  setLease(j, *answer);
  // A cancel request or any final server state stops the run as well.
  if (answer->State == "cancel_requested" || Terminal(answer->State)) {
    j.CancelRequested = true;
    j.StopReason = "cancel requested";
    save(j);
    logf("stopping " + j.ExecutionID + ": the server asked (" + answer->State + ")");
  }
}

void Dispatcher::setLease(Journal& j, const Execution& answer) {
  // An answer without a lease keeps the previous deadline.
  if (!answer.LeaseExpiresAt) return;
  // Lease time left by the server's clock, less the margin: with LeaseExpiresAt 1000, ServerTime
  // 940 and a 10 s margin, 50 s remain.
  const auto remaining = std::chrono::seconds(*answer.LeaseExpiresAt - answer.ServerTime) - LeaseMargin;
  leaseUntil_ = now() + remaining;
  // A wall-clock deadline in whole seconds is written to the lease file for the runner.
  const auto wall = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + remaining;
  (void)WriteDurable(LeasePath(DevRoot, j.ExecutionID),
                     LeaseText(j.ExecutionID, wall.time_since_epoch().count()));
}

Reply<Execution> Dispatcher::send(Journal& j, const std::string& state, const std::optional<Evidence>& evidence) {
  for (;;) {
    if (!j.Pending) {
      // The event is stored as pending before it is sent, so an unanswered event is resent
      // unchanged with the same sequence.
      j.Pending = EventRequest{j.ExecutionID, j.Fence, j.Sequence + 1, state, evidence};
      if (auto saved = j.Save(DevRoot, now()); !saved) {
        j.Pending.reset();
        return std::unexpected(Failure(saved.error()));
      }
    }
    const EventRequest request = *j.Pending;
    auto answer = API->Event(request);
    if (!answer) {
      // With a server code the event was rejected and is dropped; without one it stays pending for
      // the next attempt.
      if (!CodeOf(answer.error()).empty()) {
        j.Pending.reset();
        save(j);
      }
      return answer;
    }
    j.Sequence = request.Sequence;
    j.Pending.reset();
    j.ServerState = answer->State;
    save(j);
    // The loop repeats until the event just sent is the one asked for. For example, a leftover
    // pending "running" at sequence 6 when "paused" is asked sends 6 running, then 7 paused.
    if (request.State == state && sameEvidence(request.evidence, evidence)) return answer;
  }
}

// Blank evidence fields get default words, and a state the bench cannot report becomes failed.
// Success also needs complete evidence. Pending is cleared so the final event is the next one
// built, and the lease file is removed.
void Dispatcher::toStopped(Journal& j, std::string state, Evidence e) {
  if (e.Tests.empty()) e.Tests = "unknown";
  if (e.Artifact.empty()) e.Artifact = "none";
  if (e.Deployment.empty()) e.Deployment = "not_performed";
  if (e.Outcome.empty()) e.Outcome = "unknown";
  if (!Reportable(state)) state = "failed";
  if (state == "succeeded" && !evidenceComplete(e, j.Work)) state = "failed";
  j.Phase = "stopped";
  j.evidence = std::move(e);
  j.Pending.reset();
  j.ServerState = state;
  save(j);
  std::remove(LeasePath(DevRoot, j.ExecutionID).c_str());
  logf(j.ExecutionID + " ended: " + state);
}

void Dispatcher::deliverTerminal(Journal& j) {
  const std::string id = j.ExecutionID;
  const Evidence evidence = j.evidence ? *j.evidence : DefaultEvidence();
  const std::string state = Reportable(j.ServerState) ? j.ServerState : "failed";
  auto answer = send(j, state, evidence);
  if (answer) return finish(j, answer->State);
  const std::string code = CodeOf(answer.error());
  // A conflict ends the journal with the message as its result, so it is not retried.
  if (code == "conflict") return finish(j, "conflict: " + answer.error().message);
  // If the server wants reconciliation, the run is reported as stopped; if that also fails, the
  // failure below is recorded and the next Step retries.
  if (code == "reconciliation_required") {
    auto settled = API->Reconcile(
        {id, j.Fence, "stopped", j.Sequence, evidence, IdempotencyKey("reconcile-stopped", id)});
    if (settled) return finish(j, settled->State);
  }
  fail("final event " + id + ": " + answer.error().message);
}

void Dispatcher::finish(Journal& j, const std::string& result) {
  const std::string id = j.ExecutionID;
  j.Phase = "done";
  j.ServerState = result;
  save(j);
  // active_ is cleared only when this journal is the active one, along with the lease deadline.
  if (active_ && active_->ExecutionID == id) {
    active_.reset();
    leaseUntil_ = Time{};
  }
  logf(id + " reported: " + result);
}

void Dispatcher::stopForPresence(const std::string& word) {
  for (Journal& j : Journals(DevRoot)) {
    // Only claimed journals are released; claiming and intent journals are left for
    // reconciliation.
    if (j.Phase != "claimed") continue;
    j.Phase = "abandoned";
    j.StopReason = "released at " + word;
    save(j);
  }
  if (active_ && active_->Phase == "running") {
    active_->CancelRequested = true;
    active_->StopReason = word;
    save(*active_);
    // supervise stops the child now, since CancelRequested is set.
    supervise();
  }
}

// ---- Reconciliation after a restart ----

bool Dispatcher::reconcileAll(const Config& cfg) {
  bool settled = true;
  for (Journal& j : Journals(DevRoot)) {
    // The active journal is skipped, because supervise already handles it.
    if (!j.Open() || (active_ && active_->ExecutionID == j.ExecutionID)) continue;
    if (!reconcileOne(cfg, std::move(j))) settled = false;
  }
  return settled;
}

bool Dispatcher::reconcileOne(const Config&, Journal j) {
  const std::string id = j.ExecutionID;
  auto reconcile = [&](const std::string& observation, const std::optional<Evidence>& evidence) {
    // The key includes the observation and the sequence, so each distinct report is a separate
    // request.
    return API->Reconcile({id, j.Fence, observation, j.Sequence, evidence,
                           IdempotencyKey("reconcile-" + observation + "-" + std::to_string(j.Sequence), id)});
  };
  // True once the journal is no longer active, meaning its final report went through.
  auto settledActive = [&] { return !active_ || active_->ExecutionID != id; };

  if (j.Phase == "intent" || j.Phase == "claimed") {
    auto answer = reconcile("never_started", std::nullopt);
    if (answer) {
      if (Terminal(answer->State)) {
        finish(j, answer->State);
        return true;
      }
      j.Phase = "claimed";
      save(j);
      logf("reconciled " + id + ": never started; it may begin");
      // Only a still-claimed execution with the same fence is resumed; otherwise the claimed
      // journal waits for the server to dispatch it again.
      if (answer->State == "claimed" && answer->Fence == j.Fence) AddOnce(resume_, id);
      return true;
    }
    const std::string code = CodeOf(answer.error());
    // The server holds that it began, so the bench reports it stopped with default evidence and a
    // cancelled state.
    if (code == "reconciliation_required") {
      j.Phase = "stopped";
      j.evidence = DefaultEvidence();
      j.ServerState = "cancelled";
      j.StopReason = "begin's answer was lost; it never ran on this bench";
      save(j);
      auto stopped = reconcile("stopped", j.evidence);
      if (stopped) {
        finish(j, stopped->State);
        return true;
      }
      fail("reconcile " + id + ": " + stopped.error().message);
      return false;
    }
    if (!code.empty()) {
      j.Phase = "abandoned";
      j.StopReason = "reconcile refused: " + code;
      save(j);
      return true;
    }
    fail("reconcile " + id + ": " + answer.error().message);
    return false;
  }

  if (j.Phase == "begun" || j.Phase == "running") {
    Child child{j.ChildPid, j.ChildStart};
    // A ChildPid of 0 means no child was recorded, so only Find can locate one.
    bool running = j.ChildPid > 0 && Starter->Alive(child);
    if (!running) {
      if (auto found = Starter->Find(j)) {
        child = *found;
        running = true;
      }
    }
    if (!running) {
      auto [word, evidence] = Starter->Outcome(j);
      active_ = std::move(j);
      toStopped(*active_, word, std::move(evidence));
      deliverTerminal(*active_);
      return settledActive();
    }
    auto answer = reconcile("running", std::nullopt);
    // An error without a code is retried later. An error with a code attaches the child with a
    // cancel requested, so supervise stops it.
    if (!answer && CodeOf(answer.error()).empty()) {
      fail("reconcile " + id + ": " + answer.error().message);
      return false;
    }
    j.ChildPid = child.Pid;
    j.ChildStart = child.Start;
    j.Phase = "running";
    if (!answer || Terminal(answer->State) || answer->State == "cancel_requested") {
      j.CancelRequested = true;
      j.StopReason = "reconciled after a restart; the server no longer runs it";
    } else {
      // The server's sequence is adopted so the next event numbers follow it.
      j.Sequence = answer->Sequence;
    }
    save(j);
    active_ = std::move(j);
    logf("reconciled " + id + ": still running; attached");
    return true;
  }

  if (j.Phase == "stopped") {
    active_ = std::move(j);
    deliverTerminal(*active_);
    return settledActive();
  }
  // Claiming journals are resumed by Step once reconciliation is done.
  if (j.Phase == "claiming") AddOnce(resume_, id);
  return true;
}

}  // namespace trelvik::devwork
