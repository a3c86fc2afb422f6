/*
 * Checks Board::hints and the retry sets: which hint each numbered row gets, and whether
 * Retryable, RetryableRows and InterruptedRows take it. Each test adds rows, sets their state and
 * flags, and calls Number before hints. hints clears every row's hint and skips rows numbered 0,
 * so without Number no row would get one. A first pass takes the hint table and falls back to a
 * Model-line hint. A second pass gives queued, staged or attended rows still without a hint a word
 * about their unmet prerequisites.
 */
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board/test_board.hpp"

namespace trelvik::board {
namespace {

using testing::AddRow;
using testing::TestBoard;

// Written positionally in the table below, so member order matters.
struct HintCase {
  std::string what;
  std::string state;
  bool interrupted = false;
  bool out_of_credits = false;
  bool pr_no_result = false;
  // The loop stores this name in lower case while the row is 0301_AB_Row, so the match is
  // case-blind.
  bool finished = false;  // the name is known finished
  std::string hint;
  bool retryable = false;
  // InterruptedRows takes retryable rows that are also interrupted, out of credits, waiting on a
  // PR's Result or without heartbeat.
  bool interrupted_row = false;  // listed by InterruptedRows
};

// Notable rows: out of credits is checked before unreadable, so it wins. A plain stop is retryable
// but gets no hint, because only failed, no-heartbeat or interrupted rows reach the retry branch.
// A finished name ends that branch with no hint at all.
TEST(Hints, TableAndRetrySets) {
  const std::vector<HintCase> cases = {
      {"failed", "failed", false, false, false, false, "reply retry 1", true, false},
      {"failed but finished", "failed", false, false, false, true, "", false, false},
      {"no heartbeat", "no-heartbeat", false, false, false, false, "reply retry 1", true, true},
      {"no heartbeat but finished", "no-heartbeat", false, false, false, true, "", false, false},
      {"interrupted stop", "stopped", true, false, false, false, "reply retry 1", true, true},
      {"plain stop: retryable, no hint", "stopped", false, false, false, false, "", true, false},
      {"stalled and interrupted", "stalled", true, false, false, false, "reply retry 1", true, true},
      {"stalled", "stalled", false, false, false, false, "answer it in its tab, or close it and reply retry 1", false,
       false},
      {"out of credits", "failed", false, true, false, false, "add credits, then reply retry 1", true, true},
      {"out of credits beats unreadable", "unreadable", false, true, false, false, "add credits, then reply retry 1",
       false, false},
      {"unreadable", "unreadable", false, false, false, false, "add a ## Brief heading, or reply drop 1", false,
       false},
      {"superseded without replacement", "superseded", false, false, false, false, "reply drop 1", false, false},
      {"open PR without a Result", "pr-open", false, false, true, false, "reply retry 1 to carry on", true, true},
      {"open PR", "pr-open", false, false, false, false, "", false, false},
      {"idle", "idle", false, false, false, false, "answer it in its tab", false, false},
      {"finished", "finished", false, false, false, false, "reply tidy", false, false},
      {"attended", "attended", false, false, false, false, "reply 1 to hand it over again", true, false},
      {"running", "running", false, false, false, false, "", false, false},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.what);
    Board board = TestBoard();
    Session& row = AddRow(board, "0301_AB_Row");
    row.State = c.state;
    row.Interrupted = c.interrupted;
    row.OutOfCredits = c.out_of_credits;
    row.PRNoResult = c.pr_no_result;
    if (c.finished) board.Finished.insert("0301_ab_row");
    // The lone row becomes number 1, which every expected hint spells.
    board.Number();
    board.hints();
    EXPECT_EQ(row.Hint, c.hint);
    EXPECT_EQ(board.Retryable(row), c.retryable);
    EXPECT_EQ(board.RetryableRows().size(), c.retryable ? 1u : 0u);
    EXPECT_EQ(board.InterruptedRows().size(), c.interrupted_row ? 1u : 0u);
  }
}

TEST(Hints, SupersededWithReplacement) {
  Board board = TestBoard();
  Session& row = AddRow(board, "0301_ab_old");
  row.State = "superseded";
  row.Replacement = "0302_ab_new";
  board.Number();
  board.hints();
  EXPECT_EQ(row.Hint, "start 0302_ab_new instead, or reply drop 1");
}

// The merged row and a failed row of another repository are expected to get no number, so their
// leftover hints are cleared and not replaced.
TEST(Hints, RowsWithoutNumberGetNone) {
  Board board = TestBoard();
  Session& merged = AddRow(board, "0301_ab_merged");
  merged.State = "merged";
  Session& elsewhere = AddRow(board, "0301_ab_elsewhere", "gadgets");
  elsewhere.State = "failed";
  merged.Hint = elsewhere.Hint = "left over";
  board.HereRepo = board.Bench->FindRepo("widgets");
  board.Number();
  board.hints();
  EXPECT_EQ(merged.Hint, "");
  EXPECT_EQ(elsewhere.Hint, "");
}

// The Model hint fills in only where the table gave none. The finished failed row reaches it
// because being finished makes it not retryable, which leaves the retry branch empty, and so it is
// hinted as number 3.
TEST(Hints, ModelLineTheToolDoesNotTake) {
  Board board = TestBoard();
  Session& bad = AddRow(board, "0301_ab_bad");
  bad.Tool = "claude";
  bad.ModelRaw = "no-such-model-anywhere";
  Session& good = AddRow(board, "0302_ab_good");
  good.Tool = "claude";
  good.ModelRaw = "opus";
  Session& finished_failed = AddRow(board, "0303_ab_done");
  finished_failed.State = "failed";
  finished_failed.Tool = "claude";
  finished_failed.ModelRaw = "no-such-model-anywhere";
  board.Finished.insert("0303_ab_done");
  board.Number();
  board.hints();
  EXPECT_EQ(bad.Hint, "fix its Model: line - reply detail 1 for the names it takes");
  EXPECT_EQ(good.Hint, "");
  EXPECT_EQ(finished_failed.Hint, "fix its Model: line - reply detail 3 for the names it takes");
}

// In the second pass, 0399_zz_gone is skipped because the board has no such row. The failed
// 0301_ab_first is retryable and numbered 1, so the hint points at it.
TEST(Hints, SecondPassNamesAStoppedPrerequisiteOrWhatBlocks) {
  Board board = TestBoard();
  Session& first = AddRow(board, "0301_ab_first");
  first.State = "failed";
  Session& waiter = AddRow(board, "0302_ab_waiter");
  waiter.Unmet = {{"0399_zz_gone", 0, "no 0399_zz_gone is staged here", "no such session", "missing"},
                  {"0301_ab_first", 0, "0301_ab_first failed", "failed - retry", "needs-person"}};
  board.Number();
  board.hints();
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(waiter.Hint, "after 1, which stopped — reply retry 1");

  // Known finished, the prerequisite is no longer retried: the first
  // blocking reason is named instead.
  board.Finished.insert("0301_ab_first");
  board.hints();
  EXPECT_EQ(waiter.Hint, "blocked: no 0399_zz_gone is staged here");

  // Nothing that needs a person: no hint.
  waiter.Unmet = {{"0301_ab_first", 0, "running", "running", "running"}};
  board.hints();
  EXPECT_EQ(waiter.Hint, "");
}

// The attended row already has a hint from the table, so the second pass leaves it alone despite
// its failed prerequisite.
TEST(Hints, AttendedRowsKeepTheirOwnHint) {
  Board board = TestBoard();
  Session& first = AddRow(board, "0301_ab_first");
  first.State = "failed";
  Session& attended = AddRow(board, "0302_ab_attended");
  attended.State = "attended";
  attended.Unmet = {{"0301_ab_first", 0, "failed", "failed", "needs-person"}};
  board.Number();
  board.hints();
  EXPECT_EQ(attended.Hint, "reply 2 to hand it over again");
}

}  // namespace
}  // namespace trelvik::board
