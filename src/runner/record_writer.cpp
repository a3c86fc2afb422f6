// The runner's writes of its session's state record.

#include "runner/record_writer.hpp"

#include <unistd.h>

#include "benchfile/bench.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"

namespace trelvik::runner {

std::string RecordWriter::devRoot() const { return bench_ ? bench_->DevRoot : std::string(); }

// Reads any stored record before taking the lock and carries its non-empty PR and Attempt into the
// new base. The record it found is kept in found_, which the ownership checks and the ending
// writers compare against later; with an empty StatePath nothing is read and found_ stays empty.
void RecordWriter::Begin(state::Record base) {
  std::optional<state::Record> found = args_.StatePath.empty() ? std::nullopt : state::Read(args_.StatePath);
  if (found) {
    for (const char* key : {state::key::kPR, state::key::kAttempt}) {
      if (!found->Get(key).empty()) base.Set(key, found->Get(key));
    }
  }
  std::lock_guard hold(mu_);
  base_ = std::move(base);
  found_ = std::move(found);
}

std::optional<state::Record> RecordWriter::Found() const {
  std::lock_guard hold(mu_);
  return found_;
}

// The caller holds mu_. Once a record has been seen as another's, every later claim fails without
// asking state::OwnerOf again. For kRunBehind, the stored record is replaced by a fresh "running"
// record built from base_, so the caller's next store also makes up the run's failed "running"
// write.
bool RecordWriter::claimLocked(state::Record& stored) {
  if (elsewhere_) return false;
  switch (state::OwnerOf(stored, base_, found_)) {
    case state::Owner::kOther: elsewhereLocked(std::move(stored)); return false;
    case state::Owner::kRun: return true;
    case state::Owner::kRunBehind:
      // The run's "running" write failed: the store makes up for it.
      stored = recordLocked(state::kRunning, "", {});
      return true;
  }
  return false;
}

// Keeps the record that took over the session, releases the awake hold and requests a stop on
// elsewhere_stop_, all under the lock the caller already holds.
void RecordWriter::elsewhereLocked(state::Record stored) {
  elsewhere_ = std::move(stored);
  (void)effects::AwakeRelease(args_.Session);
  elsewhere_stop_.request_stop();
}

std::optional<state::Record> RecordWriter::Elsewhere() const {
  std::lock_guard hold(mu_);
  return elsewhere_;
}

// True when there is no path or no stored record. Otherwise it claims the stored record, which can
// itself mark the run as carried on elsewhere.
bool RecordWriter::StillTheRuns() {
  std::lock_guard hold(mu_);
  if (elsewhere_) return false;
  std::optional<state::Record> stored = args_.StatePath.empty() ? std::nullopt : state::Read(args_.StatePath);
  return !stored || claimLocked(*stored);
}

void RecordWriter::Set(std::string_view key, std::string value) {
  std::lock_guard hold(mu_);
  base_.Set(key, std::move(value));
}

std::string RecordWriter::Get(std::string_view key) const {
  std::lock_guard hold(mu_);
  return base_.Get(key);
}

bool RecordWriter::Has(std::string_view key) const {
  std::lock_guard hold(mu_);
  return base_.Has(key);
}

std::map<std::string, std::string> RecordWriter::Fields() const {
  std::lock_guard hold(mu_);
  return base_.Fields();
}

// Reports whether the list differs, so a caller can skip a rewrite: setting {"s0", "s00"} twice
// returns false the second time.
bool RecordWriter::SetOutstanding(std::vector<std::string> names) {
  std::lock_guard hold(mu_);
  const bool changed = names != outstanding_;
  outstanding_ = std::move(names);
  return changed;
}

std::vector<std::string> RecordWriter::Outstanding() const {
  std::lock_guard hold(mu_);
  return outstanding_;
}

// Builds from a clone, so base_ never gains State or Reason. Ended is the update stamp for every
// state except running and queued. Mirror is set only for finished and failed. Waiting joins the
// outstanding names for queued and stopped, e.g. "s0, s00". Extra is applied last, so it overrides
// Reason, Ended or any other key set above.
state::Record RecordWriter::recordLocked(std::string_view state, std::string_view reason,
                                         const std::map<std::string, std::string>& extra) const {
  state::Record record = base_.Clone();
  const std::string stamp = state::Stamp(clock_);
  const bool open = state == state::kRunning || state == state::kQueued;
  record.Set(state::key::kState, std::string(state));
  record.Set(state::key::kUpdated, stamp);
  record.Set(state::key::kEnded, open ? std::string() : stamp);
  if (state == state::kFinished || state == state::kFailed)
    record.Set(state::key::kMirror, state::MirroredCommit(devRoot(), args_.Repo, record.Get(state::key::kStarted)));
  const bool waits = state == state::kQueued || state == state::kStopped;
  record.Set(state::key::kWaiting, waits ? core::JoinWords(outstanding_, ", ") : std::string());
  record.Set(state::key::kReason, std::string(reason));
  for (const auto& [key, value] : extra) record.Set(key, value);
  return record;
}

// The first write stores without an ownership check; later writes refuse a record another run
// holds. The awake hold follows the state even when there is no path, and wrote_ turns true before
// the store, whose result is ignored.
bool RecordWriter::Write(std::string_view state, std::string_view reason,
                         const std::map<std::string, std::string>& extra) {
  std::lock_guard hold(mu_);
  if (elsewhere_) return false;
  if (wrote_) {
    // The whole record is stored anew, so one from before a failed write
    // (state::Owner::kRunBehind) needs nothing made up.
    std::optional<state::Record> stored = state::Read(args_.StatePath);
    if (stored && !claimLocked(*stored)) return false;
  }
  syncAwakeLocked(state);
  if (args_.StatePath.empty()) return true;
  wrote_ = true;
  (void)state::Write(args_.StatePath, recordLocked(state, reason, extra), on_record_);
  return true;
}

void RecordWriter::SyncAwake(std::string_view state) {
  std::lock_guard hold(mu_);
  syncAwakeLocked(state);
}

void RecordWriter::syncAwakeLocked(std::string_view state) {
  if (state::AwakeState(state)) {
    (void)effects::AwakeHold(args_.Session, static_cast<int>(::getpid()));
  } else {
    (void)effects::AwakeRelease(args_.Session);
  }
}

// Starts from base_, not the stored record, and leaves retrying on a full disk and the ownership
// check to state::WriteEndingPatiently, which also gets found_. PR is only set when non-empty.
state::EndingWrite RecordWriter::WriteEnding(const std::string& pr, const state::Ending& end) {
  std::lock_guard hold(mu_);
  if (elsewhere_) return state::EndingWrite::kRefused;
  state::Record record = base_.Clone();
  if (!pr.empty()) record.Set(state::key::kPR, pr);
  record.Set(state::key::kMirror, state::MirroredCommit(devRoot(), args_.Repo, record.Get(state::key::kStarted)));
  return state::WriteEndingPatiently(args_.StatePath, record, end.State, end.Reason, clock_, on_record_, found_);
}

// Copies only onto a stored "running" record the run claims; a base key that is not set copies as
// an empty value.
void RecordWriter::CopyToRunning(std::initializer_list<std::string_view> keys) {
  std::lock_guard hold(mu_);
  std::optional<state::Record> stored = state::Read(args_.StatePath);
  if (!stored || !claimLocked(*stored) || stored->State() != state::kRunning) return;
  for (std::string_view key : keys) stored->Set(key, base_.Get(key));
  (void)state::Write(args_.StatePath, *stored, on_record_);
}

// Returns the claimed stored record with the run's non-empty Attempt, ToolPid and ToolStart laid
// over it, or nothing when it is missing or another's.
std::optional<state::Record> RecordWriter::mineLocked() {
  std::optional<state::Record> stored = state::Read(args_.StatePath);
  if (!stored || !claimLocked(*stored)) return std::nullopt;
  for (std::string_view key : {state::key::kAttempt, state::key::kToolPid, state::key::kToolStart}) {
    if (const std::string& value = base_.Get(key); !value.empty()) stored->Set(key, value);
  }
  return stored;
}

std::optional<state::Record> RecordWriter::Mine() {
  std::lock_guard hold(mu_);
  return mineLocked();
}

// A change returning false skips the store, and the awake hold is synced only after a store that
// succeeded.
void RecordWriter::AmendMine(const std::function<bool(state::Record&)>& change) {
  std::lock_guard hold(mu_);
  std::optional<state::Record> mine = mineLocked();
  if (!mine || !change(*mine)) return;
  if (state::Write(args_.StatePath, *mine, on_record_)) syncAwakeLocked(mine->State());
}

// Unlike WriteEnding, this ends the stored record itself and makes one try with
// state::WriteEnding.
bool RecordWriter::EndMine(const std::string& pr, const state::Ending& end) {
  std::lock_guard hold(mu_);
  std::optional<state::Record> mine = mineLocked();
  if (!mine) return false;
  if (!pr.empty()) mine->Set(state::key::kPR, pr);
  mine->Set(state::key::kMirror, state::MirroredCommit(devRoot(), args_.Repo, mine->Get(state::key::kStarted)));
  return state::WriteEnding(args_.StatePath, *mine, end.State, end.Reason, clock_, on_record_, found_);
}

// The callback runs under mu_, so an ending waits until it returns. The awake hold follows the
// stored state even when nothing is written.
void RecordWriter::Amend(const std::function<bool(state::Record&)>& amend) {
  std::lock_guard hold(mu_);
  std::optional<state::Record> stored = state::Read(args_.StatePath);
  if (!stored || !claimLocked(*stored)) return;
  if (amend(*stored)) (void)state::Write(args_.StatePath, *stored, on_record_);
  syncAwakeLocked(stored->State());
}

}  // namespace trelvik::runner
