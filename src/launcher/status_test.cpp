/*
 * Checks the session status table that detail::runningStatus draws and detail::status prints. The
 * fixture sets the zone to UTC, points the log folder at a fresh logs directory and fixes the
 * clock at 2026-03-10 12:00:00 UTC, so each age in the expected text is that instant minus the
 * stamp in a transcript's name. Row adds a session record with a number, a state and that same
 * word as its label. Table returns the lines the Screen holds after the table is drawn, optionally
 * for a selection of names. The tests cover the empty table, one line per session, selections,
 * watch without a keyboard and FIFO transcripts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "launcher/replies.hpp"
#include "launcher/reply_testing.hpp"
#include "menu/screen_testing.hpp"
#include "testing/fifo.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

class StatusTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // UTC makes the header read UTC and makes the local time taken from a transcript name equal
    // UTC, which TranscriptStartIsTheNamesLocalTime relies on.
    env_.Set("TZ", "UTC").Set("TRELVIK_LOG_DIR", Path("logs"));
    ASSERT_TRUE(core::MakeDirs(Path("logs")).has_value());
    clock_.now = nullptr;
    clock_.Set(*benchfile::ParseStamp("2026-03-10T12:00:00Z"));
  }

  // A row numbered `number` in `state`, its label the state word.
  board::Session& Row(const std::string& name, int number, const std::string& state,
                      std::initializer_list<std::pair<std::string, std::string>> record = {}) {
    board::Session& row = Add(name, record);
    row.Number = number;
    row.State = state;
    row.Label = state;
    return row;
  }

  std::vector<std::string> Table(const std::set<std::string>* selection = nullptr) {
    Screen screen;
    // Drawn while `screen` exists, so its Lines hold this table's output.
    detail::runningStatus(l_, selection);
    return screen.Lines();
  }

};

TEST_F(StatusTest, NothingRunning) {
  // A staged row is not counted as running, so the header says 0 and the table shows only the
  // fallback sentence.
  Row("0301_ab_staged", 1, "staged");
  EXPECT_EQ(Table(),
            (std::vector<std::string>{"", "Bench studio - 0 running session(s) at 2026-03-10 12:00:00 UTC", "",
                                      "  Nothing is running: no state record in any sessions folder says so.", ""}));
}

TEST_F(StatusTest, OneLinePerSessionAndWhatItDoesNow) {
  // Of the logs named for 0301_ab_run the 11:30 one is the newest, because 0301_ab_run-x belongs
  // to another session. So the age is 12:00 - 11:30 = 30 min, and the detail is the last non-blank
  // line, trimmed: "did a thing".
  Write("logs/0301_ab_run-20260310-110000.log", "older run\n");
  Write("logs/0301_ab_run-20260310-113000.log", "started\n  did a thing  \n\n");
  Write("logs/0301_ab_run-x-20260310-115900.log", "another session's\n");
  // The empty 09:00 log gives 0306_ab_quiet the age 3h 00m and the note that its transcript is
  // still empty.
  Write("logs/0306_ab_quiet-20260310-090000.log", "");
  Row("0301_ab_run", 1, "running");
  Row("0302_ab_queue", 2, "queued");
  Row("0303_ab_wait", 3, "waiting", {{"Recovery", "reopened"}, {"Attempt", "2"}});
  Row("0304_ab_here", 4, "running", {{"Bench", "Studio"}});
  Row("0305_ab_away", 5, "stalled", {{"Bench", "mini"}});
  Row("0306_ab_quiet", 6, "no-heartbeat");
  // Staged, so it is left out: six of the seven rows are counted and shown.
  Row("0307_ab_staged", 7, "staged");
  EXPECT_EQ(Table(), (std::vector<std::string>{
                         "",
                         "Bench studio - 6 running session(s) at 2026-03-10 12:00:00 UTC",
                         "",
                         "  0301_ab_run      30 min  1. running",
                         "      did a thing",
                         "  0302_ab_queue         -  2. queued",
                         "      waiting - its tab or waiter log prints one line per check",
                         "  0303_ab_wait          -  3. waiting",
                         "      recovery: reopened; attempt 2; history: ",
                         "      waiting out a usage limit; it resumes the same conversation by itself",
                         "  0304_ab_here          -  4. running",
                         "      an interactive Claude session in its own tab; its conversation is the record",
                         "  0305_ab_away          -  5. stalled",
                         "      no transcript on this bench - it is running from somewhere else",
                         "  0306_ab_quiet    3h 00m  6. no-heartbeat",
                         "      transcript is still empty",
                         "",
                     }));
}

TEST_F(StatusTest, ASelectionShowsItsRowsWhateverTheirStateAndNamesAreCut) {
  // Fifty n's make the name wider than its column, so it is cut to its first 43 characters
  // followed by an ellipsis.
  const std::string longName = "0301_ab_" + std::string(50, 'n');
  Row(longName, 1, "staged");
  Row("0302_ab_run", 2, "running");
  const std::set<std::string> selection = {longName};
  const std::vector<std::string> lines = Table(&selection);
  // The selected row shows even though it is staged, and the header counts it as 1; the running
  // row outside the selection is left out.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "Bench studio - 1 running session(s) at 2026-03-10 12:00:00 UTC");
  EXPECT_EQ(lines[3], "  " + longName.substr(0, 43) + "…         -  1. staged");
  EXPECT_EQ(lines[4], "      no transcript on this bench - it is running from somewhere else");
}

TEST_F(StatusTest, WithoutAKeyboardWatchShowsOneFrame) {
  Row("0301_ab_run", 1, "staged");
  Derive();
  Screen screen;
  // Watch without a keyboard draws one frame, returns 0 and says that nothing was started.
  EXPECT_EQ(detail::status(l_, true, ""), 0);
  EXPECT_EQ(screen.Lines().back(),
            "watch redraws until a key is pressed, and there is no keyboard on this input; that was one frame. "
            "Nothing was started.");
  Screen again;
  // An unknown name returns 1 and prints a single line.
  EXPECT_EQ(detail::status(l_, false, "no_such_row"), 1);
  EXPECT_EQ(again.Lines().size(), 1u);
}

TEST_F(StatusTest, AFifoTranscriptIsNotWaitedFor) {
  // A FIFO named like a transcript in the log folder, and one a record names:
  // neither has a writer, so opening either for reading would wait for one.
  const std::string found = Path("logs/0301_ab_run-20260310-113000.log");
  const std::string named = Path("named.fifo");
  ASSERT_TRUE(trelvik::testing::MakeFifo(found));
  ASSERT_TRUE(trelvik::testing::MakeFifo(named));
  Row("0301_ab_run", 1, "running");
  Row("0302_ab_named", 2, "running", {{"Transcript", named}});
  std::vector<std::string> lines;
  // Opening either FIFO for reading would block, which would hold Table past the five-second
  // limit.
  ASSERT_TRUE(trelvik::testing::EndsWithin(std::chrono::seconds(5), {found, named}, [&] { lines = Table(); }))
      << "status waited for a writer of a FIFO transcript";
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "  0301_ab_run      30 min  1. running");
  // Both FIFO transcripts are reported as empty.
  EXPECT_EQ(lines[4], "      transcript is still empty");
  EXPECT_EQ(lines[6], "      transcript is still empty");
}

TEST_F(StatusTest, TranscriptStartIsTheNamesLocalTime) {
  EXPECT_EQ(detail::transcriptStart("/x/0301_ab_run-20260310-113000.log"),
            *benchfile::ParseStamp("2026-03-10T11:30:00Z"));
  // A name without the -YYYYMMDD-HHMMSS stamp gives the zero time.
  EXPECT_EQ(detail::transcriptStart("/x/run.log"), core::Time{});
}

}  // namespace
}  // namespace trelvik::launcher
