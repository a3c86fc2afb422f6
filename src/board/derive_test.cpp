/*
 * Checks how Board::deriveState turns a row's record, GitHub facts, stopped log, branch lists and
 * finished names into its State, Label and flags, and checks the helpers around it: waitWords,
 * Prerequisite, ClearableCount, UsageLimitUntil and whenOr. Each test builds its own TestBoard,
 * points its Clock at the fixture's fixed clock and adds rows with AddRow. It then fills the
 * board's maps and calls deriveState, or the helper under test, before reading the row's fields
 * back. The table-driven test gives every case a fresh board, so nothing one case sets can leak
 * into the next.
 */
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board/test_board.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"

namespace trelvik::board {
namespace {

using testing::AddRow;
using testing::MinutesAgo;
using testing::Rec;
using testing::TestBoard;

// Fixture shared by the deriveState tests: a clock pinned at TestNow, so the stamps MinutesAgo
// builds line up with the board's idea of now, and BENCH_TZ set to UTC, so expected labels can
// spell times such as 03-10 11:44 UTC.
class DeriveTest : public ::testing::Test {
 protected:
  DeriveTest() : clock_(testing::TestNow()), tz_("BENCH_TZ", "UTC") {}
  // Handed to each board as board.Clock; the boards only hold its address, so it must outlive
  // them, which the fixture guarantees.
  trelvik::testing::TestClock clock_;
  // Without this, moments in labels would be worded in whatever zone the machine runs in and the
  // expected strings would not match.
  trelvik::testing::ScopedEnv tz_;
};

// What the row's pull request looks like on GitHub.
enum class PR { kNone, kOpen, kMerged };

// One row of the deriveState table: the record and PR facts going in, and the State, Label and
// three flags expected out. Cases are written positionally, so the order of these members is the
// order the table's trailing values fill them.
struct StateCase {
  std::string what;
  // std::nullopt stands for a row with no record at all.
  std::optional<state::Record> record;
  // Which GitHub fact the loop plants for the row; kNone plants neither a merged nor an open
  // entry.
  PR pr = PR::kNone;
  std::string state;
  std::string label;
  // Expected value of row.Interrupted; the table sets it for the stopped outcomes whose runner,
  // tool or waiter went away.
  bool interrupted = false;
  bool out_of_credits = false;
  // Expected value of row.PRNoResult, set only in the open-PR cases whose run ended before a
  // Result.
  bool pr_no_result = false;
  std::optional<int> stopped_log;  // minutes ago the stopped log last names the session
};

// Cases are grouped by the rule that decides them, with GitHub's facts first, then failed, queued,
// running and the remaining states, so a failing case points at one rule.
std::vector<StateCase> StateCases() {
  // Ten minutes is inside the heartbeat window; the 14-minute case stays running while the
  // 16-minute case turns no-heartbeat, so the cut lies between them.
  const std::string fresh = MinutesAgo(10);  // 03-10 11:50 UTC
  const std::string stale = MinutesAgo(16);  // 03-10 11:44 UTC
  // A fixed stamp, later than the test clock, used as the end of a usage limit; the waiting label
  // words it as 03-10 14:00 UTC.
  const std::string limit = "2026-03-10T14:00:00Z";
  return {
      {"no record", std::nullopt, PR::kNone, "staged", "staged"},
      {"unknown state word counts as no record", Rec({{"State", "paused"}, {"Bench", "studio"}}), PR::kNone, "staged",
       "staged"},
      {"state word read trimmed and in any case",
       Rec({{"State", " Running "}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<live>"}}), PR::kNone,
       "running", "running on studio"},

      // GitHub's facts come first.
      {"merged whatever the record says", Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}}),
       PR::kMerged, "merged", "merged"},
      {"open PR, recorded pr-open", Rec({{"State", "pr-open"}, {"Reason", "awaiting review"}}), PR::kOpen, "pr-open",
       "PR open · awaiting review"},
      {"open PR, no record", std::nullopt, PR::kOpen, "pr-open", "PR open"},
      {"open PR, run failed", Rec({{"State", "failed"}, {"Bench", "studio"}}), PR::kOpen, "pr-open",
       "PR open · stopped before its Result on studio", false, false, true},
      {"open PR, run stopped on another bench", Rec({{"State", "stopped"}, {"Bench", "b2"}}), PR::kOpen, "pr-open",
       "PR open · stopped before its Result on b2", false, false, true},
      {"open PR, live run", Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<live>"}}),
       PR::kOpen, "pr-open", "PR open"},
      {"open PR, runner gone",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}}), PR::kOpen, "pr-open",
       "PR open · stopped before its Result on studio", false, false, true},
      {"open PR, stale run of another bench", Rec({{"State", "queued"}, {"Bench", "b2"}, {"Updated", stale}}),
       PR::kOpen, "pr-open", "PR open · stopped before its Result on b2", false, false, true},
      {"open PR, fresh run of another bench", Rec({{"State", "stalled"}, {"Bench", "b2"}, {"Updated", fresh}}),
       PR::kOpen, "pr-open", "PR open"},

      // Failed.
      {"failed while its runner lives: idle",
       Rec({{"State", "failed"}, {"Bench", "studio"}, {"Reason", "tool exited 1"}, {"Runner", "<live>"}}), PR::kNone,
       "idle", "idle in its tab on studio - tool exited 1"},
      {"out of credits", Rec({{"State", "failed"}, {"Bench", "studio"}, {"Reason", "out of credits: top up"}}),
       PR::kNone, "failed", "out of credits on studio", false, true},
      {"failed with a reason", Rec({{"State", "failed"}, {"Bench", "studio"}, {"Reason", "tests failed"}}), PR::kNone,
       "failed", "failed on studio - tests failed"},
      {"failed without bench or reason", Rec({{"State", "failed"}}), PR::kNone, "failed", "failed"},

      // Queued.
      {"queued, waiter gone", Rec({{"State", "queued"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}}),
       PR::kNone, "stopped", "stopped on studio - its waiter has gone (queued for a prerequisite)", true},
      {"queued, waiter alive, even when stale",
       Rec({{"State", "queued"}, {"Bench", "studio"}, {"Updated", stale}, {"Runner", "<live>"}}), PR::kNone, "queued",
       "queued for a prerequisite on studio"},
      {"queued on another bench, stale", Rec({{"State", "queued"}, {"Bench", "b2"}, {"Updated", stale}}), PR::kNone,
       "no-heartbeat", "no heartbeat since 03-10 11:44 UTC (queued for a prerequisite) on b2"},
      {"queued on another bench, fresh, waiting for a slot",
       Rec({{"State", "queued"}, {"Bench", "b2"}, {"Updated", fresh}, {"Reason", "waiting for a session slot"}}),
       PR::kNone, "queued", "queued: for a session slot on b2"},
      {"queued with another reason", Rec({{"State", "queued"}, {"Updated", fresh}, {"Reason", "held by hand"}}),
       PR::kNone, "queued", "queued for a prerequisite"},

      // Running.
      {"usage limit, runner gone",
       Rec({{"State", "running"},
            {"Bench", "studio"},
            {"Updated", fresh},
            {"Waiting", "usage limit until " + limit},
            {"Runner", "<gone>"},
            {"Tool", "<live>"}}),
       PR::kNone, "stopped", "stopped on studio - waiting for a usage limit, and its runner has gone", true},
      {"usage limit, fresh record",
       Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", fresh}, {"Waiting", "usage limit until " + limit}}),
       PR::kNone, "waiting", "waiting: usage limit until 03-10 14:00 UTC on b2"},
      {"usage limit, stale record: judged like any run",
       Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", stale}, {"Waiting", "usage limit until " + limit}}),
       PR::kNone, "no-heartbeat", "no heartbeat since 03-10 11:44 UTC on b2"},
      {"usage limit with an unreadable moment is no limit",
       Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", fresh}, {"Waiting", "usage limit until soon"}}),
       PR::kNone, "running", "running on b2"},
      {"runner and tool gone",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}, {"Tool", "<gone>"}}),
       PR::kNone, "stopped", "stopped on studio - its runner and tool have gone (window closed, reboot or sleep)",
       true},
      // A runner that could not store its ending leaves its line in the
      // stopped log after the record's last write.
      {"runner and tool gone, the ending in the stopped log",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}, {"Tool", "<gone>"}}),
       PR::kNone, "stopped", "stopped on studio - its run ended, but its ending could not be stored", false, false,
       false, 5},
      {"waiter gone, the ending in the stopped log",
       Rec({{"State", "queued"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}}), PR::kNone,
       "stopped", "stopped on studio - its run ended, but its ending could not be stored", false, false, false, 5},
      {"runner and tool gone, a stopped-log line of an earlier run",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}, {"Tool", "<gone>"}}),
       PR::kNone, "stopped", "stopped on studio - its runner and tool have gone (window closed, reboot or sleep)",
       true, false, false, 20},
      {"runner alive, a stopped-log line after its last write",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<live>"}}), PR::kNone,
       "running", "running on studio", false, false, false, 5},
      {"runner gone, tool alive",
       Rec({{"State", "running"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}, {"Tool", "<live>"}}),
       PR::kNone, "running", "running on studio"},
      {"another bench, 16 minutes", Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", stale}}), PR::kNone,
       "no-heartbeat", "no heartbeat since 03-10 11:44 UTC on b2"},
      {"another bench, 14 minutes", Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", MinutesAgo(14)}}),
       PR::kNone, "running", "running on b2"},
      {"no Updated at all", Rec({{"State", "running"}, {"Bench", "b2"}}), PR::kNone, "no-heartbeat",
       "no heartbeat since ever on b2"},
      {"unreadable Updated", Rec({{"State", "running"}, {"Updated", "yesterday"}}), PR::kNone, "no-heartbeat",
       "no heartbeat since yesterday"},

      // The rest.
      {"pr-open without facts", Rec({{"State", "pr-open"}, {"Reason", "ready"}, {"PR", "https://gh/pr/7"}}), PR::kNone,
       "pr-open", "PR open · ready (current PR status unverified)"},
      {"stalled, alive",
       Rec({{"State", "stalled"},
            {"Bench", "studio"},
            {"Updated", fresh},
            {"Reason", "asks a question"},
            {"Runner", "<live>"}}),
       PR::kNone, "stalled", "stalled on studio since 03-10 11:50 UTC - asks a question"},
      {"stalled, processes gone",
       Rec({{"State", "stalled"}, {"Bench", "studio"}, {"Updated", fresh}, {"Runner", "<gone>"}}), PR::kNone, "stopped",
       "stopped on studio - stalled since 03-10 11:50 UTC, and its runner and tool have gone", true},
      {"stalled with an unreadable moment", Rec({{"State", "stalled"}, {"Updated", "later"}}), PR::kNone, "stalled",
       "stalled"},
      {"stopped", Rec({{"State", "stopped"}, {"Bench", "studio"}, {"Reason", "stopped by a person"}}), PR::kNone,
       "stopped", "stopped on studio - stopped by a person"},
      {"attended three hours ago", Rec({{"State", "attended"}, {"Bench", "studio"}, {"Started", MinutesAgo(180)}}),
       PR::kNone, "attended", "attended on studio 3h 00m ago"},
      {"attended days ago, by Updated", Rec({{"State", "attended"}, {"Updated", MinutesAgo(3 * 24 * 60 + 5)}}),
       PR::kNone, "attended", "attended 3d ago"},
      {"attended, no moment", Rec({{"State", "attended"}}), PR::kNone, "attended", "attended"},
      {"finished", Rec({{"State", "finished"}, {"Bench", "b2"}}), PR::kNone, "finished", "finished on b2"},
  };
}

// Runs every StateCase through deriveState on its own board and compares all the fields
// deriveState sets.
TEST_F(DeriveTest, RecordStatesAndPullRequests) {
  for (const StateCase& c : StateCases()) {
    // Names the failing case in the test output, since all cases share one test.
    SCOPED_TRACE(c.what);
    Board board = TestBoard();
    board.Clock = &clock_;
    // Rows added without a repository belong to widgets here, which is why the facts below are
    // filed under widgets.
    Session& row = AddRow(board, "0301_ab_login");
    row.Record = c.record;
    // The stopped log maps a session name to a moment. With the clock at TestNow and Updated 10
    // minutes back, 5 minutes back falls after the record's last write and reads as an ending that
    // could not be stored; 20 minutes back falls before it and is taken as an earlier run's line.
    if (c.stopped_log) board.Stopped["0301_ab_login"] = testing::TestNow() - std::chrono::minutes(*c.stopped_log);
    ghfacts::Facts facts;
    facts.Repo = "widgets";
    // A merged fact carries the PR address and the merge moment.
    if (c.pr == PR::kMerged) facts.Merged["0301_ab_login"] = {"https://gh/pr/9", "2026-03-09T10:00:00Z"};
    if (c.pr == PR::kOpen) facts.Open["0301_ab_login"] = "https://gh/pr/9";
    // Facts are keyed by repository name, so this entry only applies because the row's repository
    // is widgets.
    board.Facts["widgets"] = facts;

    board.deriveState(row);
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.Label, c.label);
    EXPECT_EQ(row.Interrupted, c.interrupted);
    EXPECT_EQ(row.OutOfCredits, c.out_of_credits);
    EXPECT_EQ(row.PRNoResult, c.pr_no_result);
    // No case fills board.Branches, so the branch flag must stay off throughout.
    EXPECT_FALSE(row.Branch);
  }
}

// A merged fact copies its address and moment onto the row.
TEST_F(DeriveTest, PullRequestAddresses) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0301_ab_login");
  board.Facts["widgets"].Merged["0301_ab_login"] = {"https://gh/pr/9", "2026-03-09T10:00:00Z"};
  board.deriveState(row);
  EXPECT_EQ(row.PRURL, "https://gh/pr/9");
  EXPECT_EQ(row.MergedAt, "2026-03-09T10:00:00Z");

  // Facts are looked up under the row's repository only, and a recorded
  // pull request is shown unverified.
  board.Facts.clear();
  board.Facts["gadgets"].Merged["0301_ab_login"] = {"https://gh/pr/1", "2026-03-09T10:00:00Z"};
  // With no facts for widgets, the row's own recorded PR address is what PRURL shows.
  row.Record = Rec({{"State", "pr-open"}, {"PR", "https://gh/pr/3"}});
  board.deriveState(row);
  EXPECT_EQ(row.State, "pr-open");
  EXPECT_EQ(row.PRURL, "https://gh/pr/3");
  // MergedAt from the first derive is cleared rather than left behind.
  EXPECT_EQ(row.MergedAt, "");
}

// The row name has upper-case letters while the finished name is stored lower-case, yet they
// match. A known-finished run with an open PR keeps the plain PR open label and no PRNoResult,
// unlike the open PR, run failed case.
TEST_F(DeriveTest, OpenPullRequestOfAFinishedRunKeepsPlainLabel) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0301_AB_Login");
  row.Record = Rec({{"State", "failed"}, {"Bench", "studio"}});
  board.Facts["widgets"].Open["0301_AB_Login"] = "https://gh/pr/9";
  board.Finished.insert("0301_ab_login");
  board.deriveState(row);
  EXPECT_EQ(row.Label, "PR open");
  EXPECT_FALSE(row.PRNoResult);
}

// Superseded and unreadable rows win over their record and over a merged fact.
TEST_F(DeriveTest, BriefStatesComeBeforeEverything) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& superseded = AddRow(board, "0301_ab_old");
  superseded.Superseded = true;
  // With a replacement named, the label names it; the orphan below has none and gets the fallback
  // wording.
  superseded.Replacement = "0302_ab_new";
  superseded.Record = Rec({{"State", "failed"}});
  Session& orphan = AddRow(board, "0301_ab_orphan");
  orphan.Superseded = true;
  Session& unreadable = AddRow(board, "0301_ab_notes");
  unreadable.Unreadable = "no ## Brief heading";
  // The placeholder values only need to exist; the row stays unreadable anyway.
  board.Facts["widgets"].Merged["0301_ab_notes"] = {"u", "w"};

  for (const auto& row : board.Sessions) board.deriveState(*row);
  EXPECT_EQ(superseded.State, "superseded");
  EXPECT_EQ(superseded.Label, "superseded by 0302_ab_new");
  EXPECT_EQ(orphan.Label, "superseded - no replacement named");
  EXPECT_EQ(unreadable.State, "unreadable");
  EXPECT_EQ(unreadable.Label, "unreadable brief: no ## Brief heading");
}

// A branch list is read per repository. The gadgets row is not flagged even though its repository
// lists a branch, because the listed branch is another row's name.
TEST_F(DeriveTest, StagedRowWhoseBranchExists) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0301_ab_login");
  Session& other = AddRow(board, "0301_ab_other", "gadgets");
  board.Branches["widgets"] = {"main", "0301_ab_login"};
  board.Branches["gadgets"] = {"main", "0301_ab_login"};
  board.deriveState(row);
  board.deriveState(other);
  EXPECT_EQ(row.Label, "staged · branch exists");
  EXPECT_TRUE(row.Branch);
  EXPECT_EQ(other.Label, "staged");
  EXPECT_FALSE(other.Branch);

  // Flags never outlive the facts that set them.
  board.Branches.clear();
  board.deriveState(row);
  EXPECT_FALSE(row.Branch);
  EXPECT_EQ(row.Label, "staged");
}

// StoppedWait holds for a queued record whose runner has gone and for a queued record on another
// bench silent for 30 minutes, past the heartbeat window, but not for a plain stopped record.
TEST_F(DeriveTest, StoppedWaitIsAQueuedRecordWhoseWaiterWent) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& gone = AddRow(board, "0301_ab_a");
  gone.Record = Rec({{"State", "queued"}, {"Bench", "studio"}, {"Updated", MinutesAgo(1)}, {"Runner", "<gone>"}});
  Session& silent = AddRow(board, "0301_ab_b");
  silent.Record = Rec({{"State", "queued"}, {"Bench", "b2"}, {"Updated", MinutesAgo(30)}});
  Session& stopped = AddRow(board, "0301_ab_c");
  stopped.Record = Rec({{"State", "stopped"}});
  for (const auto& row : board.Sessions) board.deriveState(*row);
  EXPECT_TRUE(gone.StoppedWait());
  EXPECT_TRUE(silent.StoppedWait());
  EXPECT_FALSE(stopped.StoppedWait());
}

// waitWords reads the Waiting value split on commas, tabs and spaces; the empty piece between the
// two commas gives no entry.
TEST_F(DeriveTest, WaitWordsNameWhatARowWaitsFor) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0305_ab_waiter");
  // Only the names in AfterNames are worded as after. A same-repository row left out of them
  // becomes same repo as, while the gadgets row and a name the board does not know are still
  // worded as after.
  row.AfterNames = {"0301_ab_first-step", "0304_ab_held"};
  AddRow(board, "0301_ab_first-step");
  AddRow(board, "0302_cd_same-repo");
  AddRow(board, "0303_cd_elsewhere", "gadgets");
  Session& held = AddRow(board, "0304_ab_held");
  // This pr-open record with a reason and an address is what produces the recorded review hold
  // wording for held.
  held.Record = Rec({{"State", "pr-open"}, {"Reason", "design review"}, {"PR", "https://gh/pr/4"}});
  // Gate verdicts keyed by name; neither prerequisite has passed, so both stay in the wait words.
  board.Gate["0301_ab_first-step"] = {false, "noresult", "no Result yet", "no Result yet", "widgets"};
  board.Gate["0304_ab_held"] = {false, "nofile", "no brief", "no brief on origin/main", "widgets"};

  state::Record record =
      Rec({{"Waiting", "0301_ab_first-step, 0302_cd_same-repo,,0303_cd_elsewhere\t0399_zz_unknown 0304_ab_held"}});
  EXPECT_EQ(board.waitWords(row, record),
            "queued: after first-step, same repo as same-repo, after elsewhere, after 0399_zz_unknown, "
            "after held (recorded review hold: design review — https://gh/pr/4; merged Result still required)");
}

// The stopped label of a queued row whose waiter went carries that row's wait words in
// parentheses.
TEST_F(DeriveTest, QueuedLabelCarriesTheWaitWords) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0305_ab_waiter");
  row.AfterNames = {"0301_ab_first-step"};
  AddRow(board, "0301_ab_first-step");
  row.Record = Rec({{"State", "queued"},
                    {"Bench", "studio"},
                    {"Waiting", "0301_ab_first-step"},
                    {"Updated", MinutesAgo(1)},
                    {"Runner", "<gone>"}});
  board.deriveState(row);
  EXPECT_EQ(row.Label, "stopped on studio - its waiter has gone (queued: after first-step)");
}

// Prerequisite gives a staged row with no verdict as not-started. A superseded row counts as
// completed through its replacement's passing verdict, with Via naming the replacement.
TEST_F(DeriveTest, PrerequisiteOutcomes) {
  Board board = TestBoard();
  board.Clock = &clock_;
  Session& row = AddRow(board, "0305_ab_waiter");
  Session& staged = AddRow(board, "0301_ab_staged");
  Session& old = AddRow(board, "0302_ab_old");
  old.Superseded = true;
  old.Replacement = "0303_ab_new";
  board.Gate["0303_ab_new"] = {true, "", "", "", "widgets"};
  (void)staged;

  EXPECT_EQ(board.Prerequisite(row, "0301_ab_staged").Kind, "not-started");
  const gate::Outcome replaced = board.Prerequisite(row, "0302_ab_old");
  EXPECT_EQ(replaced.Kind, "completed");
  EXPECT_EQ(replaced.Via, "0303_ab_new");
  // Unknown to the board and without a verdict: the gate could not say.
  const gate::Outcome unknown = board.Prerequisite(row, "0399_zz_elsewhere");
  EXPECT_EQ(unknown.Kind, "unknown");
  EXPECT_EQ(unknown.Short, "not finished");
  // Waiting on itself through a replacement is caught.
  old.Replacement = "0305_ab_waiter";
  EXPECT_EQ(board.Prerequisite(row, "0302_ab_old").Kind, "needs-person");
}

// Counts the merged row and the finished one, but not the running row. The finished name is
// matched in lower case against 0302_AB_Done.
TEST_F(DeriveTest, ClearableCountCountsMergedAndFinishedRows) {
  Board board = TestBoard();
  board.Clock = &clock_;
  AddRow(board, "0301_ab_merged").State = "merged";
  AddRow(board, "0302_AB_Done").State = "finished";
  AddRow(board, "0303_ab_running").State = "running";
  board.Finished.insert("0302_ab_done");
  EXPECT_EQ(board.ClearableCount(), 2);
}

// UsageLimitUntil gives nothing for a null record. It reads a stamp only when the value starts
// with usage limit until, and it allows text after the stamp.
TEST(UsageLimitUntil, ReadsTheWaitingValue) {
  EXPECT_FALSE(UsageLimitUntil(nullptr));
  const state::Record limited = Rec({{"Waiting", "usage limit until 2026-03-10T14:00:00Z (5h window)"}});
  ASSERT_TRUE(UsageLimitUntil(&limited));
  // Stamp words the parsed moment back in the same form it was read in.
  EXPECT_EQ(benchfile::Stamp(*UsageLimitUntil(&limited)), "2026-03-10T14:00:00Z");
  const state::Record prefixed = Rec({{"Waiting", "a usage limit until 2026-03-10T14:00:00Z"}});
  EXPECT_FALSE(UsageLimitUntil(&prefixed));
  const state::Record unreadable = Rec({{"Waiting", "usage limit until tomorrow"}});
  EXPECT_FALSE(UsageLimitUntil(&unreadable));
}

// A plain test without the fixture, so it sets the zone itself. An empty moment words as ever, as
// in the no heartbeat since ever label, and an unreadable one passes through unchanged.
TEST(WhenOr, WordsAMoment) {
  trelvik::testing::ScopedEnv tz("BENCH_TZ", "UTC");
  EXPECT_EQ(whenOr(""), "ever");
  EXPECT_EQ(whenOr("2026-03-10T11:44:00Z"), "03-10 11:44 UTC");
  EXPECT_EQ(whenOr("-"), "-");
}

}  // namespace
}  // namespace trelvik::board
