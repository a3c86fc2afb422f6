// What a prerequisite named in a row's After: line is doing, from its
// After-gate verdict and what the caller knows of it.

#include <string>

#include "core/text.hpp"
#include "gate/gate.hpp"

namespace trelvik::gate {

namespace {

// Leaves Via empty; only a finished replacement in Superseded fills it, by building its Outcome
// directly.
Outcome Make(std::string kind, std::string phrase, std::string why) {
  return Outcome{std::move(kind), std::move(phrase), std::move(why), ""};
}

// The rules for a prerequisite whose brief says it was superseded.
Outcome Superseded(const std::string& n, const Prereq& p) {
  // Supersession is judged by the replacement before the prerequisite's own record, which Classify
  // never reaches in this case.
  const std::string& r = p.Replacement;
  if (r.empty()) {
    return Make("needs-person", "superseded, no replacement named",
                n + " is marked superseded without naming a replacement session - change this row's After:, or "
                    "name one in its Superseded by: line");
  }
  // EqualFold ignores case, so "0101_AB_Prereq" matches "0101_ab_prereq". The row check applies
  // only when the waiting row is known, so an empty Row never matches.
  if (core::EqualFold(r, n) || (!p.Row.empty() && core::EqualFold(r, p.Row))) {
    return Make("needs-person", "superseded by " + r + ", which cannot replace it",
                n + " names " + r +
                    " as its replacement, which would wait for itself - fix its Superseded by: line or this row's "
                    "After:");
  }
  // Completes only when the replacement's gate was both checked and finished; an unchecked
  // replacement stays "superseded", and Via names the replacement.
  if (p.ReplacementChecked && p.ReplacementGate.Finished) return Outcome{"completed", "", "", r};

  std::string why = n + " is superseded by " + r + "; this row starts when " + r + "'s Result is on main";
  // An unchecked replacement's gate adds no parenthesis, even when its Why is set.
  if (p.ReplacementChecked && !p.ReplacementGate.Why.empty()) why += " (" + p.ReplacementGate.Why + ")";
  return Make("superseded", "superseded by " + r + ", not finished", why);
}

// The rules decided by the prerequisite's recorded state; nullopt for a
// state they do not take.
std::optional<Outcome> FromRecord(const std::string& n, const Verdict& verdict, const Prereq& p,
                                  const context::Clock& clock) {
  // Classify calls this only when Record is non-null.
  const state::Record& rec = *p.Record;
  const std::string s = rec.State();
  const std::string bench = rec.Get(state::key::kBench);
  const std::string b = bench.empty() ? "" : " on " + bench;
  // Trimmed, so a Why of "  W-sentence \n" reads "W-sentence" after the "; ".
  const std::string w(core::TrimSpace(verdict.Why));
  const std::string reason = rec.Get(state::key::kReason);
  // The runner has gone, or the record has not been kept up to date.
  const auto gone = [&] { return state::ProcessesGone(&rec, p.Bench) || state::Stale(&rec, clock); };

  // Running and queued runs count as progress while the runner lives and the record stays fresh.
  // Either check failing turns them into a retry.
  if (s == state::kRunning || s == state::kQueued) {
    if (!gone()) return Make("running", s + b, n + " is " + s + b + "; " + w);
    return Make("needs-person", "its run has gone - retry " + n,
                n + " was " + s + b + " but its runner has gone without its Result - retry " + n +
                    ", and this row follows");
  }
  if (s == state::kStalled) {
    if (!gone()) {
      std::string why = n + " is stalled" + b + " and needs someone in its tab";
      if (!reason.empty()) why += ": " + reason;
      return Make("needs-person", "stalled - needs you", why);
    }
    return Make("needs-person", "stopped - retry " + n,
                n + " stalled" + b + " and its processes have gone - retry " + n + ", and this row follows");
  }
  // Stopped and failed need a retry whether or not the processes remain, so gone() is not asked.
  if (s == state::kStopped || s == state::kFailed) {
    std::string why = n + " " + s + b + " before finishing";
    if (!reason.empty()) why += " (" + reason + ")";
    why += " - retry " + n + ", and this row follows";
    return Make("needs-person", s + " - retry " + n, why);
  }
  // A pr-open record without a PR, or with another verdict code, falls to nullopt and on to the
  // staged and nofile rules.
  if (s == state::kPROpen && !rec.Get(state::key::kPR).empty() &&
      (verdict.Code == "nofile" || verdict.Code == "noresult")) {
    const Verdict held = WithReview(verdict, &rec);
    return Make("review", held.Short, held.Why);
  }
  // Finished and attended records never check gone(), so an hour-old record still reports
  // "running".
  if (s == state::kFinished) return Make("running", "finished, Result not on main yet", n + " finished" + b + "; " + w);
  if (s == state::kAttended) return Make("running", "attended" + b, n + " was handed to a person" + b + "; " + w);
  return std::nullopt;
}

}  // namespace

Outcome Classify(const std::string& name, const Verdict& verdict, const Prereq& prereq, const context::Clock& clock) {
  // The order decides overlaps: a finished verdict wins over supersession and any stopped record;
  // supersession wins over gate failures.
  if (verdict.Finished) return Outcome{"completed", "", "", ""};
  if (prereq.Superseded) return Superseded(name, prereq);
  // The gate could not look: what the record says cannot settle it.
  if (verdict.Code == "gh" || verdict.Code == "fetch" || verdict.Code == "noclone") {
    return Make("unknown", verdict.Short, verdict.Why);
  }
  if (prereq.Record) {
    if (auto decided = FromRecord(name, verdict, prereq, clock)) return *decided;
  }
  // Reached with no record, or with a record whose state FromRecord does not take, such as "idle"
  // or pr-open without a PR.
  if (prereq.Staged) {
    return Make("not-started", "staged, not started",
                name + " is staged and has not started; " + std::string(core::TrimSpace(verdict.Why)));
  }
  if (verdict.Code == "nofile") {
    return Make("missing", "no such session",
                "no " + name + " is staged here and none is on main - drop this row, or fix its After:");
  }
  // An empty verdict gives Short "not finished" and an empty Why.
  return Make("unknown", verdict.Short.empty() ? "not finished" : verdict.Short, verdict.Why);
}

}  // namespace trelvik::gate
