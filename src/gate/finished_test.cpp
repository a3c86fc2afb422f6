/*
 * Tests writing and reading the finished-names file under .bench in a temporary dev root. SetUp
 * fixes a test clock, so every appended record carries a known UTC stamp.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "benchfile/stamp.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "gate/gate.hpp"
#include "testing/clock.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::gate {
namespace {

// Must match the header line the writer puts first, plus its line end.
const std::string kHeader =
    "# Sessions whose Result a fresh After-gate check found on main. Written by trelvik.\n";

class FinishedFileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto t = core::Parse("2006-01-02T15:04:05Z07:00", "2025-03-04T05:06:07Z");
    ASSERT_TRUE(t.has_value());
    clock_.Set(*t);
  }
  std::string File() const { return Read(".bench/gate-finished.md"); }

  testing::TestClock clock_;
};

TEST_F(FinishedFileTest, FirstSaveWritesHeaderAndOneLinePerName) {
  SaveFinished(dir(), {"0101_ab_one", "0102_ab_two"}, clock_);
  EXPECT_EQ(File(), kHeader + "0101_ab_one 2025-03-04T05:06:07Z\n0102_ab_two 2025-03-04T05:06:07Z\n");
  EXPECT_EQ(CachedFinished(dir()), (std::set<std::string>{"0101_ab_one", "0102_ab_two"}));
}

TEST_F(FinishedFileTest, KeptNamesAreNotAppendedAgain) {
  // The kept name differs in case and ends in CRLF and a blank line. It is matched lower-cased, so
  // it is not appended again. It keeps its own case and stamp, and the rewrite drops the CR and
  // the blank line.
  Write(".bench/gate-finished.md", kHeader + "0101_AB_One 2025-01-01T00:00:00Z\r\n\r\n");
  SaveFinished(dir(), {"0101_ab_one", "0103_ab_three"}, clock_);
  EXPECT_EQ(File(), kHeader + "0101_AB_One 2025-01-01T00:00:00Z\n0103_ab_three 2025-03-04T05:06:07Z\n");
}

TEST_F(FinishedFileTest, CutToHeaderAndLast500) {
  std::string text = kHeader;
  for (int i = 1; i < 600; ++i) text += "old" + std::to_string(i) + " 2025-01-01T00:00:00Z\n";
  Write(".bench/gate-finished.md", text);  // 600 lines
  // Both names are new, so both are appended before the cut, which always spares the header line.
  SaveFinished(dir(), {"new1", "new2"}, clock_);

  const std::string got = File();
  const auto lines = core::Lines(got);
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(std::string(lines[0]) + "\n", kHeader);
  EXPECT_EQ(lines[1], "old102 2025-01-01T00:00:00Z");  // 601 records: the oldest 101 cut
  EXPECT_EQ(lines[499], "new1 2025-03-04T05:06:07Z");
  EXPECT_EQ(lines[500], "new2 2025-03-04T05:06:07Z");
}

TEST_F(FinishedFileTest, ReadingSkipsCommentsAndBlankLinesAndExtraFields) {
  // The blank line and the "#" line are skipped, leading spaces and fields after the first are
  // ignored, and names come back lower-cased.
  Write(".bench/gate-finished.md", kHeader + "\n  0101_AB_x  2025 extra\r\n#0102_ab_y\n0103_ab_z\n");
  EXPECT_EQ(CachedFinished(dir()), (std::set<std::string>{"0101_ab_x", "0103_ab_z"}));
}

TEST_F(FinishedFileTest, NothingHappensWithoutFolderOrNames) {
  SaveFinished(dir(), {}, clock_);
  SaveFinished("", {"0101_ab_one"}, clock_);
  // Read reports an absent file as "<missing>": an empty name set or an empty root returns before
  // anything is written.
  EXPECT_EQ(File(), "<missing>");
  EXPECT_TRUE(CachedFinished(dir()).empty());
  EXPECT_TRUE(CachedFinished("").empty());
}

}  // namespace
}  // namespace trelvik::gate
