/*
 * Table-driven tests of Classify and of the review hold it relies on. Each Case describes a
 * verdict, an optional state record, staging, supersession and the waiting row. The loop turns
 * these into a Prereq and classifies against the system clock. It then compares all four Outcome
 * fields and Blocking(). The second table checks that WithReview and HeldForReview agree on which
 * verdicts a pr-open record holds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "gate/gate.hpp"
#include "proc/proc.hpp"
#include "state/state.hpp"

namespace trelvik::gate {
namespace {

using namespace std::chrono_literals;

// Every Prereq in the loop gets this bench. Records on another bench (b9) are expected to be
// judged by age alone, their dead pid ignored.
constexpr const char* kBench = "b1";
// Far above any pid the kernel hands out: a runner that has gone.
constexpr const char* kGonePid = "99999999";

// The defaults describe a fresh record on kBench whose runner is alive.
struct RecordSpec {
  std::string state;
  std::string bench = kBench;
  bool alive = true;                    // the runner is this test process
  // The 16-minute case expects a live runner to count as gone, so staleness falls between 0 and 16
  // minutes. Finished and attended at 60 minutes are unaffected.
  std::chrono::minutes age = 0min;      // how long ago Updated was written
  std::string reason;
  std::string pr;
};

// A live runner is this test process's pid and start time. A gone one is kGonePid with an empty
// start, so ProcessesGone can see either.
state::Record MakeRecord(const RecordSpec& s) {
  state::Record r = state::New();
  r.Set("Session", "0101_ab_prereq");
  r.Set("State", s.state);
  r.Set("Bench", s.bench);
  r.Set("Updated", benchfile::Stamp(context::SystemClock().Now() - s.age));
  const proc::Identity self = proc::Self();
  r.Set("RunnerPid", s.alive ? std::to_string(self.pid) : kGonePid);
  r.Set("RunnerStart", s.alive ? self.start : "");
  if (!s.reason.empty()) r.Set("Reason", s.reason);
  if (!s.pr.empty()) r.Set("PR", s.pr);
  return r;
}

// The placeholder texts let each expectation show whether the verdict's Why and Short were passed
// through.
Verdict Missed(std::string code, std::string why = "W-sentence", std::string phrase = "W-short") {
  Verdict v;
  v.Code = std::move(code);
  v.Why = std::move(why);
  v.Short = std::move(phrase);
  return v;
}

// Finished alone decides Classify; Repo is set only to make the verdict look real.
Verdict Done() {
  Verdict v;
  v.Finished = true;
  v.Repo = "app";
  return v;
}

// An absent record gives a null Prereq.Record. A present replacementGate also sets
// ReplacementChecked, so an absent one tests the unchecked path.
struct Case {
  std::string label;
  Verdict verdict;
  std::optional<RecordSpec> record;
  bool staged = false;
  bool superseded = false;
  std::string replacement;
  std::optional<Verdict> replacementGate;
  std::string row;
  Outcome want;
};

const std::string N = "0101_ab_prereq";

TEST(ClassifyTest, Table) {
  // The text WithReview builds from Reason and PR, expected as both Short and Why.
  const std::string hold = "recorded review hold: waiting for review — https://x/pr/7; merged Result still required";
  // The "Running " state with a trailing blank and capital is expected to read "running". The
  // noclone case shows gate failures beating a pr-open record.
  const std::vector<Case> cases = {
      {"finished wins over superseded and stopped", Done(), RecordSpec{"stopped"}, true, true, "", {}, "",
       {"completed", "", "", ""}},
      {"finished without a record", Done(), {}, false, false, "", {}, "", {"completed", "", "", ""}},
      {"superseded, replacement finished", Missed("noresult"), {}, true, true, "0202_ab_next", Done(), "",
       {"completed", "", "", "0202_ab_next"}},
      {"superseded, no replacement named", Missed("noresult"), {}, true, true, "", {}, "",
       {"needs-person", "superseded, no replacement named",
        N + " is marked superseded without naming a replacement session - change this row's After:, or name "
            "one in its Superseded by: line",
        ""}},
      {"superseded by itself in another case", Missed("noresult"), {}, true, true, "0101_AB_Prereq", {}, "",
       {"needs-person", "superseded by 0101_AB_Prereq, which cannot replace it",
        N + " names 0101_AB_Prereq as its replacement, which would wait for itself - fix its Superseded by: "
            "line or this row's After:",
        ""}},
      {"superseded by the waiting row", Missed("noresult"), {}, true, true, "0303_ab_ROW", {}, "0303_ab_row",
       {"needs-person", "superseded by 0303_ab_ROW, which cannot replace it",
        N + " names 0303_ab_ROW as its replacement, which would wait for itself - fix its Superseded by: line "
            "or this row's After:",
        ""}},
      {"superseded, replacement not checked", Missed("noresult"), {}, true, true, "0202_ab_next", {}, "",
       {"superseded", "superseded by 0202_ab_next, not finished",
        N + " is superseded by 0202_ab_next; this row starts when 0202_ab_next's Result is on main", ""}},
      {"superseded, replacement checked and unfinished", Missed("noresult"), {}, true, true, "0202_ab_next",
       Missed("nofile", "no brief there"), "",
       {"superseded", "superseded by 0202_ab_next, not finished",
        N + " is superseded by 0202_ab_next; this row starts when 0202_ab_next's Result is on main (no brief "
            "there)",
        ""}},
      {"gate could not look (gh): record ignored", Missed("gh", "gh failed: x", "gh failed: x"),
       RecordSpec{"stopped"}, true, false, "", {}, "", {"unknown", "gh failed: x", "gh failed: x", ""}},
      {"gate could not look (fetch)", Missed("fetch", "git fetch failed in app", "fetch failed in app"),
       RecordSpec{"running"}, true, false, "", {}, "",
       {"unknown", "fetch failed in app", "git fetch failed in app", ""}},
      {"running with a live runner", Missed("noresult", "  W-sentence \n"), RecordSpec{"Running "}, true, false,
       "", {}, "", {"running", "running on b1", N + " is running on b1; W-sentence", ""}},
      {"queued with a live runner", Missed("noresult"), RecordSpec{"queued"}, true, false, "", {}, "",
       {"running", "queued on b1", N + " is queued on b1; W-sentence", ""}},
      {"running, record 16 minutes old, runner alive", Missed("noresult"),
       RecordSpec{"running", kBench, true, 16min}, true, false, "", {}, "",
       {"needs-person", "its run has gone - retry " + N,
        N + " was running on b1 but its runner has gone without its Result - retry " + N +
            ", and this row follows",
        ""}},
      {"queued, runner gone", Missed("noresult"), RecordSpec{"queued", kBench, false}, true, false, "", {}, "",
       {"needs-person", "its run has gone - retry " + N,
        N + " was queued on b1 but its runner has gone without its Result - retry " + N +
            ", and this row follows",
        ""}},
      {"running on another bench, fresh: judged by age alone", Missed("noresult"),
       RecordSpec{"running", "b9", false}, true, false, "", {}, "",
       {"running", "running on b9", N + " is running on b9; W-sentence", ""}},
      {"stalled, alive, with a reason", Missed("noresult"), RecordSpec{"stalled", kBench, true, 0min, "no output"},
       true, false, "", {}, "",
       {"needs-person", "stalled - needs you", N + " is stalled on b1 and needs someone in its tab: no output", ""}},
      {"stalled, gone", Missed("noresult"), RecordSpec{"stalled", kBench, false}, true, false, "", {}, "",
       {"needs-person", "stopped - retry " + N,
        N + " stalled on b1 and its processes have gone - retry " + N + ", and this row follows", ""}},
      {"stopped for a usage limit on b2", Missed("noresult"),
       RecordSpec{"stopped", "b2", false, 0min, "usage limit"}, true, false, "", {}, "",
       {"needs-person", "stopped - retry " + N,
        N + " stopped on b2 before finishing (usage limit) - retry " + N + ", and this row follows", ""}},
      {"failed, no bench, no reason", Missed("nofile"), RecordSpec{"failed", ""}, false, false, "", {}, "",
       {"needs-person", "failed - retry " + N, N + " failed before finishing - retry " + N + ", and this row follows",
        ""}},
      {"pr-open with a PR and noresult", Missed("noresult"),
       RecordSpec{"pr-open", kBench, false, 0min, "waiting for review", "https://x/pr/7"}, true, false, "", {}, "",
       {"review", hold, hold, ""}},
      {"pr-open with a PR but noclone: rule 3 first",
       Missed("noclone", "app has no clone on this bench", "no clone of app"),
       RecordSpec{"pr-open", kBench, false, 0min, "waiting for review", "https://x/pr/7"}, true, false, "", {}, "",
       {"unknown", "no clone of app", "app has no clone on this bench", ""}},
      {"pr-open without a PR, staged", Missed("noresult"), RecordSpec{"pr-open"}, true, false, "", {}, "",
       {"not-started", "staged, not started", N + " is staged and has not started; W-sentence", ""}},
      {"finished record, Result not on main", Missed("noresult"), RecordSpec{"finished", kBench, false, 60min},
       true, false, "", {}, "",
       {"running", "finished, Result not on main yet", N + " finished on b1; W-sentence", ""}},
      {"attended", Missed("noresult"), RecordSpec{"attended", kBench, false, 60min}, true, false, "", {}, "",
       {"running", "attended on b1", N + " was handed to a person on b1; W-sentence", ""}},
      {"no record, staged", Missed("nofile"), {}, true, false, "", {}, "",
       {"not-started", "staged, not started", N + " is staged and has not started; W-sentence", ""}},
      {"a state the table does not take, not staged, nofile", Missed("nofile"), RecordSpec{"idle"}, false, false,
       "", {}, "",
       {"missing", "no such session",
        "no " + N + " is staged here and none is on main - drop this row, or fix its After:", ""}},
      {"not staged, brief without Result", Missed("noresult"), {}, false, false, "", {}, "",
       {"unknown", "W-short", "W-sentence", ""}},
      {"unknown prerequisite, empty verdict", Verdict{}, {}, false, false, "", {}, "",
       {"unknown", "not finished", "", ""}},
  };

  // The optional record lives for one iteration, so the pointer stored in p stays valid through
  // Classify.
  for (const Case& c : cases) {
    std::optional<state::Record> record;
    if (c.record) record = MakeRecord(*c.record);
    Prereq p;
    p.Staged = c.staged;
    p.Record = record ? &*record : nullptr;
    p.Bench = kBench;
    p.Superseded = c.superseded;
    p.Replacement = c.replacement;
    if (c.replacementGate) {
      p.ReplacementGate = *c.replacementGate;
      p.ReplacementChecked = true;
    }
    p.Row = c.row;
    const Outcome got = Classify(N, c.verdict, p, context::SystemClock());
    EXPECT_EQ(got.Kind, c.want.Kind) << c.label;
    EXPECT_EQ(got.Short, c.want.Short) << c.label;
    EXPECT_EQ(got.Why, c.want.Why) << c.label;
    EXPECT_EQ(got.Via, c.want.Via) << c.label;
    // Blocking is expected to be true for every kind except "completed".
    EXPECT_EQ(got.Blocking(), c.want.Kind != "completed") << c.label;
  }
}

// Each record copy differs from held in one field: an empty PR, or the running state.
TEST(WithReviewTest, Table) {
  state::Record held = state::New();
  held.Set("State", "pr-open");
  held.Set("PR", "https://x/pr/7");
  held.Set("Reason", "checks pending");
  state::Record noPr = held;
  noPr.Set("PR", "");
  state::Record running = held;
  running.Set("State", "running");
  const std::string hold = "recorded review hold: checks pending — https://x/pr/7; merged Result still required";

  struct Row {
    std::string label;
    Verdict in;
    const state::Record* record;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"noresult held", Missed("noresult"), &held, true},
      {"nofile held", Missed("nofile"), &held, true},
      {"fetch untouched", Missed("fetch"), &held, false},
      {"finished untouched", Done(), &held, false},
      {"no PR untouched", Missed("noresult"), &noPr, false},
      {"not pr-open untouched", Missed("noresult"), &running, false},
      {"no record untouched", Missed("noresult"), nullptr, false},
  };
  // Only noresult and nofile with a pr-open record that has a PR are rewritten. Fetch, finished,
  // no-PR, running and null records stay unchanged.
  for (const Row& r : rows) {
    Verdict want = r.in;
    // A held verdict changes only Short and Why; Code and the other fields must still compare
    // equal.
    if (r.changed) want.Why = want.Short = hold;
    EXPECT_EQ(WithReview(r.in, r.record), want) << r.label;
    EXPECT_EQ(HeldForReview(r.in, r.record), r.changed) << r.label;
  }
}

}  // namespace
}  // namespace trelvik::gate
