// Derived row states: each row's state word, label and flags, worked out
// from its brief, the pull-request facts of its branch and its state record
// weighed against liveness, staleness and usage limits.

#include <re2/re2.h>

#include <algorithm>

#include "benchfile/stamp.hpp"
#include "board/board.hpp"
#include "core/text.hpp"
#include "state/ending.hpp"

namespace trelvik::board {
namespace {

// " on <bench>" when the record names a bench.
std::string BenchSuffix(const state::Record& record) {
  // For example bench studio gives " on studio". A record naming no bench adds nothing.
  const std::string& bench = record.Get(state::key::kBench);
  return bench.empty() ? std::string() : " on " + bench;
}

// Label failed on studio with reason tests gives "failed on studio - tests". An empty reason
// leaves the label as it is.
std::string WithReason(std::string label, const std::string& reason) {
  if (!reason.empty()) label += " - " + reason;
  return label;
}

// The record's Updated moment in the display zone, or "" when unreadable.
std::string UpdatedWhen(const state::Record& record) {
  const auto when = benchfile::ParseStamp(record.Get(state::key::kUpdated));
  return when ? benchfile::FormatWhen(*when) : std::string();
}

// How long ago the session started (else was last updated).
std::string StartedAgo(const state::Record& record, const context::Clock& clock) {
  // FormatAgo gives "" for an unreadable stamp. The attended label then carries no age.
  const std::string& started = record.Get(state::key::kStarted);
  return benchfile::FormatAgo(started.empty() ? record.Get(state::key::kUpdated) : started, clock);
}

// The liveness of a record's runner on this bench, asked at most once per
// derivation of a row: only records in live states cost a process query.
class RunnerCheck {
 public:
  // It holds references, so the record and the bench name must outlive it. In deriveState both
  // live through one row's derivation.
  RunnerCheck(const state::Record& record, const std::string& bench) : record_(record), bench_(bench) {}

  bool KnownAlive() { return Get().known && Get().alive; }
  bool KnownDead() { return Get().known && !Get().alive; }
  bool Known() { return Get().known; }

 private:
  // The query runs on the first call and is cached. Branches that never ask about the runner cost
  // no process query.
  const proc::Liveness& Get() {
    if (!liveness_) liveness_ = state::RunnerAlive(&record_, bench_);
    return *liveness_;
  }
  const state::Record& record_;
  const std::string& bench_;
  std::optional<proc::Liveness> liveness_;
};

// The session names a Waiting value lists, split at runs of commas and
// white space.
std::vector<std::string> WaitingNames(std::string_view waiting) {
  // Commas, spaces, tabs, newlines, form feeds and carriage returns all separate. For example "
  // a,, b\n" gives a and b, and an empty value gives no names.
  auto separator = [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::vector<std::string> names;
  size_t i = 0;
  while (i < waiting.size()) {
    while (i < waiting.size() && separator(waiting[i])) ++i;
    const size_t start = i;
    while (i < waiting.size() && !separator(waiting[i])) ++i;
    // This guard skips the empty piece that trailing separators would leave.
    if (i > start) names.emplace_back(waiting.substr(start, i - start));
  }
  return names;
}

}  // namespace

// Waiting must begin with "usage limit until " followed by a token without spaces. The token is
// parsed as a stamp, and an unreadable token gives no moment.
std::optional<core::Time> UsageLimitUntil(const state::Record* record) {
  if (record == nullptr) return std::nullopt;
  // The pattern is compiled once per process. The ^ keeps PartialMatch anchored at the start of
  // the value.
  static const RE2 re(R"(^usage limit until (\S+))");
  std::string stamp;
  if (!RE2::PartialMatch(record->Get(state::key::kWaiting), re, &stamp)) return std::nullopt;
  return benchfile::ParseStamp(stamp);
}

std::string whenOr(std::string_view stamp) {
  if (stamp.empty()) return "ever";
  if (const auto when = benchfile::ParseStamp(stamp)) return benchfile::FormatWhen(*when);
  return std::string(stamp);
}

// This reads the derived State, so it is only meaningful after deriveState has run for the row.
bool Session::StoppedWait() const {
  return Record && Record->State() == state::kQueued && (State == "stopped" || State == "no-heartbeat");
}

// Order of precedence: superseded, then unreadable, then pull-request facts for the row's
// repository (merged before open), then the record's state word, and last staged. The four flags
// are cleared first, so a re-derivation never keeps a flag from an earlier state.
void Board::deriveState(Session& row) const {
  row.Interrupted = row.OutOfCredits = row.PRNoResult = row.Branch = false;

  if (row.Superseded) {
    row.State = "superseded";
    row.Label = row.Replacement.empty() ? "superseded - no replacement named" : "superseded by " + row.Replacement;
    return;
  }
  if (!row.Unreadable.empty()) {
    row.State = "unreadable";
    row.Label = "unreadable brief: " + row.Unreadable;
    return;
  }

  row.PRURL.clear();
  row.MergedAt.clear();
  // With no bench, the name is empty. Liveness checks and the bench comparison below then run
  // against "".
  const std::string bench = Bench ? Bench->Name : std::string();
  const state::Record* record = row.RecordPtr();
  const std::string recorded = record ? record->State() : std::string();

  // Facts are only consulted for rows whose Repo resolved to a Repos row. Other rows go straight
  // to their record.
  if (row.RepoCfg) {
    if (auto facts = Facts.find(row.RepoCfg->Repo); facts != Facts.end()) {
      if (auto merged = facts->second.Merged.find(row.Name); merged != facts->second.Merged.end()) {
        row.State = row.Label = "merged";
        row.PRURL = merged->second.URL;
        row.MergedAt = merged->second.When;
        return;
      }
      if (auto open = facts->second.Open.find(row.Name); open != facts->second.Open.end()) {
        row.State = "pr-open";
        row.Label = "PR open";
        row.PRURL = open->second;
        // A record that itself says PR open supplies its reason to the label. The flags stay
        // unset.
        if (recorded == state::kPROpen) {
          row.Label = "PR open · " + record->Get(state::key::kReason);
          return;
        }
        // With no record, or a name known finished, the label stays plain "PR open".
        if (!record || Finished.contains(core::Lower(row.Name))) return;
        // A pull request is open but its run stopped first when the record has ended, or when the
        // record is live and either its processes are gone or it is stale and names another bench.
        // Bench names are compared ignoring case. So a stale running record from b2 is flagged,
        // but a stale one from this bench is flagged only when its processes are gone.
        const bool ended = recorded == state::kFailed || recorded == state::kStopped || recorded == state::kAttended;
        const bool live = recorded == state::kQueued || recorded == state::kRunning || recorded == state::kStalled;
        if (ended ||
            (live && (state::ProcessesGone(record, bench) ||
                      (state::Stale(record, *Clock) && !core::EqualFold(record->Get(state::key::kBench), bench))))) {
          row.PRNoResult = true;
          row.Label = "PR open · stopped before its Result" + BenchSuffix(*record);
        }
        return;
      }
    }
  }

  if (record != nullptr) {
    const std::string on = BenchSuffix(*record);
    const std::string& reason = record->Get(state::key::kReason);
    RunnerCheck runner(*record, bench);

    // A failed record whose runner is known alive is shown as idle, because its tab is still open.
    // Otherwise out-of-credits is told apart from other failures by the reason's kind.
    if (recorded == state::kFailed) {
      if (runner.KnownAlive()) {
        row.State = "idle";
        row.Label = WithReason("idle in its tab" + on, reason);
      } else if (state::ReasonKind(reason) == state::Reason::kOutOfCredits) {
        row.State = "failed";
        row.Label = "out of credits" + on;
        row.OutOfCredits = true;
      } else {
        row.State = "failed";
        row.Label = WithReason("failed" + on, reason);
      }
      return;
    }
    // An open record whose runner has gone, with the run's line in the
    // stopped log after its last write: the runner ended the run but could
    // not store the ending (a full disk).
    if (state::EndedByStoppedLog(*record, row.Name, Stopped) && state::ProcessesGone(record, bench)) {
      row.State = "stopped";
      row.Label = "stopped" + on + " - its run ended, but its ending could not be stored";
      return;
    }
    // A known-dead waiter makes the row stopped and interrupted. Unknown liveness plus a stale
    // record gives no-heartbeat. A known-alive waiter, or a fresh record, stays queued.
    if (recorded == state::kQueued) {
      const std::string words = waitWords(row, *record);
      if (runner.KnownDead()) {
        row.State = "stopped";
        row.Label = "stopped" + on + " - its waiter has gone (" + words + ")";
        row.Interrupted = true;
      } else if (!runner.Known() && state::Stale(record, *Clock)) {
        row.State = "no-heartbeat";
        row.Label = "no heartbeat since " + whenOr(record->Get(state::key::kUpdated)) + " (" + words + ")" + on;
      } else {
        row.State = "queued";
        row.Label = words + on;
      }
      return;
    }
    // A usage-limit wait comes first. Its runner known dead gives stopped, and a fresh record
    // gives waiting even before process liveness is asked. Gone processes come next, then
    // staleness.
    if (recorded == state::kRunning) {
      const auto limit = UsageLimitUntil(record);
      if (limit && runner.KnownDead()) {
        row.State = "stopped";
        row.Label = "stopped" + on + " - waiting for a usage limit, and its runner has gone";
        row.Interrupted = true;
      } else if (limit && !state::Stale(record, *Clock)) {
        row.State = "waiting";
        row.Label = "waiting: usage limit until " + benchfile::FormatWhen(*limit) + on;
      } else if (state::ProcessesGone(record, bench)) {
        row.State = "stopped";
        row.Label = "stopped" + on + " - its runner and tool have gone (window closed, reboot or sleep)";
        row.Interrupted = true;
      } else if (state::Stale(record, *Clock)) {
        row.State = "no-heartbeat";
        row.Label = "no heartbeat since " + whenOr(record->Get(state::key::kUpdated)) + on;
      } else {
        // Both get "running", then only the label gains the bench, for example "running on b2".
        row.State = row.Label = "running";
        row.Label += on;
      }
      return;
    }
    // Here no facts matched the row's branch, so the label says its pull-request status is
    // unverified. The URL comes from the record's PR value.
    if (recorded == state::kPROpen) {
      row.State = "pr-open";
      row.Label = "PR open · " + reason + " (current PR status unverified)";
      row.PRURL = record->Get(state::key::kPR);
      return;
    }
    if (recorded == state::kStalled) {
      const std::string since = UpdatedWhen(*record);
      const std::string since_text = since.empty() ? std::string() : " since " + since;
      if (state::ProcessesGone(record, bench)) {
        row.State = "stopped";
        row.Label = "stopped" + on + " - stalled" + since_text + ", and its runner and tool have gone";
        row.Interrupted = true;
      } else {
        row.State = "stalled";
        row.Label = WithReason("stalled" + on + since_text, reason);
      }
      return;
    }
    if (recorded == state::kStopped) {
      row.State = "stopped";
      row.Label = WithReason("stopped" + on, reason);
      return;
    }
    // For example "attended on studio 5 min ago", aged from Started, or from Updated when Started
    // is empty.
    if (recorded == state::kAttended) {
      const std::string ago = StartedAgo(*record, *Clock);
      row.State = "attended";
      row.Label = "attended" + on + (ago.empty() ? std::string() : " " + ago);
      return;
    }
    if (recorded == state::kFinished) {
      row.State = "finished";
      row.Label = "finished" + on;
      return;
    }
    // Any other state word counts as no record.
  }

  // Rows with no record, or with a state word none of the branches above match, end up staged.
  row.State = row.Label = "staged";
  if (row.RepoCfg) {
    // Branch is set only when origin of the row's own repository has a branch named exactly like
    // the row.
    if (auto branches = Branches.find(row.RepoCfg->Repo);
        branches != Branches.end() && branches->second.contains(row.Name)) {
      row.Branch = true;
      row.Label = "staged · branch exists";
    }
  }
}

// Builds the text after "queued", for example "queued: after Login, same repo as Widgets".
std::string Board::waitWords(const Session& row, const state::Record& record) const {
  const std::vector<std::string> names = WaitingNames(record.Get(state::key::kWaiting));

  // With no Waiting names, a waiting-for-turn reason loses its first eight characters, the length
  // of "waiting ". So "waiting X" gives "queued: X".
  if (names.empty()) {
    const std::string& reason = record.Get(state::key::kReason);
    if (state::ReasonKind(reason) == state::Reason::kWaitingForTurn)
      return "queued: " + reason.substr(std::string_view("waiting ").size());
    return "queued for a prerequisite";
  }

  std::string words = "queued: ";
  bool first = true;
  for (const std::string& name : names) {
    const auto named = ByName.find(name);
    const Session* other = named != ByName.end() ? named->second.get() : nullptr;
    // Names of rows on the board show their title from SplitName. Unknown names show as written.
    const std::string shown = other ? brief::SplitName(name).Title : name;

    std::string suffix;
    if (auto verdict = Gate.find(name); verdict != Gate.end()) {
      const state::Record* record = other ? other->RecordPtr() : nullptr;
      // The review phrase is added only when the gate holds that name for review, judged with the
      // other row's record when there is one.
      if (gate::HeldForReview(verdict->second, record))
        suffix = " (" + gate::WithReview(verdict->second, record).Short + ")";
    }

    std::string part;
    // A name on the row's After: line reads "after X". Another name reads "same repo as X" only
    // when both rows resolve to the same repository, and "after X" otherwise.
    const bool after = std::find(row.AfterNames.begin(), row.AfterNames.end(), name) != row.AfterNames.end();
    if (after) {
      part = "after " + shown + suffix;
    } else if (other && row.RepoCfg && other->RepoCfg && row.RepoCfg->Repo == other->RepoCfg->Repo) {
      part = "same repo as " + shown;
    } else {
      part = "after " + shown + suffix;
    }
    if (!first) words += ", ";
    words += part;
    first = false;
  }
  return words;
}

// With no gate verdict for the name, a default verdict whose Short is "not finished" is used. A
// name with a row on the board is passed as staged, with that row's record and replacement. The
// replacement's verdict is passed only when the gate checked it.
gate::Outcome Board::Prerequisite(const Session& row, const std::string& name) const {
  gate::Verdict verdict;
  if (auto found = Gate.find(name); found != Gate.end()) {
    verdict = found->second;
  } else {
    verdict.Short = "not finished";
  }

  gate::Prereq prereq;
  if (auto named = ByName.find(name); named != ByName.end()) {
    const Session& other = *named->second;
    prereq.Staged = true;
    prereq.Record = other.RecordPtr();
    prereq.Superseded = other.Superseded;
    prereq.Replacement = other.Replacement;
  }
  prereq.Bench = Bench ? Bench->Name : std::string();
  if (!prereq.Replacement.empty()) {
    if (auto found = Gate.find(prereq.Replacement); found != Gate.end()) {
      prereq.ReplacementGate = found->second;
      prereq.ReplacementChecked = true;
    }
  }
  prereq.Row = row.Name;
  return gate::Classify(name, verdict, prereq, *Clock);
}

// Names are matched lower-cased. A row that is both merged and finished counts once.
int Board::ClearableCount() const {
  int count = 0;
  for (const auto& row : Sessions) {
    if (row->State == "merged" || Finished.contains(core::Lower(row->Name))) ++count;
  }
  return count;
}

}  // namespace trelvik::board
