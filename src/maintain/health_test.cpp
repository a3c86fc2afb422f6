// The maintenance health file and the menu line and health view drawn from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "maintain/maintain.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "testing/clock.hpp"

namespace trelvik::maintain {
namespace {

using namespace std::chrono_literals;

using trelvik::testing::At;

// Builds an item with the given kind, path, size and reason. Its times stay zero, so they are
// written as "-", and Partial stays false.
Item Make(std::string kind, std::string path, int64_t bytes, std::string why) {
  Item item;
  item.Kind = std::move(kind);
  item.Path = std::move(path);
  item.Bytes = bytes;
  item.Why = std::move(why);
  return item;
}

class HealthTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The time zone is set to UTC so that formatted times in the views end in "UTC", as the
    // expected strings spell them. The ScopedEnv member holds the setting for the test.
    env_.Set("BENCH_TZ", "UTC");
  }
  // The test's temporary folder serves as the coding folder.
  std::string Dev() const { return dir(); }
  testing::ScopedEnv env_;
};

// Boundary cases on both sides of each unit. 1023 stays in bytes and 1024 becomes 1 KB. 1535 and
// 1536 show half-up rounding. 1048575 rounds to 1024 KB because it is still under one MiB. -5
// falls through to bytes.
TEST(HealthSize, UnitsOf1024) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},      {1024, "1 KB"},        {1535, "1 KB"},
      {1536, "2 KB"},      {1048575, "1024 KB"},  {1048576, "1 MB"},     {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}, {3221225472, "3.0 GB"}, {-5, "-5 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(Size(c.bytes), c.want) << c.bytes;
  // 2048 bytes is 2 KB, and the partial flag adds "at least".
  Item partial = Make("worktree", "/x", 2048, "");
  partial.Partial = true;
  EXPECT_EQ(detail::sizeOf(partial), "at least 2 KB");
}

// Checks the written file byte for byte, then reads it back and compares the fields.
TEST_F(HealthTest, FileWordForWordAndReadBack) {
  Report r;
  r.Checked = At("2026-03-14T09:30:00Z");
  r.InfoChecked = At("2026-03-13T08:00:00Z");
  r.Free = 5000;
  r.FreeKnown = true;
  r.LowDisk = true;
  Item removed = Make("worktree", Dev() + "/wt-a", 300, "finished with: detached, clean, pushed and on main");
  removed.LastUsed = At("2026-03-01T00:00:00Z");
  removed.DueAt = At("2026-03-08T00:00:00Z");
  r.Removed = {removed};
  r.Reclaimed = 300;
  // The tab in this path must come out as a space so that the Item line keeps exactly eight
  // fields.
  Item waiting = Make("scratch", Dev() + "/.bench/scratch/out\tput", 20, "scratch output its session recorded");
  waiting.DueAt = At("2026-03-20T00:00:00Z");
  waiting.Partial = true;
  // This item has no DueAt. It counts toward the waiting size but not the next due time, so the
  // Waiting line reads 2 items, 20 + 7 = 27 bytes, due at the scratch item's time.
  Item undated = Make("transcripts", "/logs", 7, "older than 30 days");
  r.Waiting = {waiting, undated};
  // The newline in this reason becomes a space in the file.
  r.Kept = {Make("worktree", Dev() + "/wt-b", 0, "it is on branch x,\nso a session may still be using it")};
  r.Info = {Make("cache", "/home/me/.npm", 9, "npm's package cache")};
  r.Recovered = {"finished removing /x, which an interrupted cleanup had started"};
  r.Stopped = true;
  // There is no previous file, so LastCleaned comes from this report: its Checked time, one item
  // and 300 bytes.
  detail::writeHealth(Dev(), r, std::nullopt);

  EXPECT_EQ(Read(".bench/maintenance/health.md"),
            "# Bench health, written by maintenance and read by the menu. Reply health in the launcher to read it.\n"
            "Checked: 2026-03-14T09:30:00Z\n"
            "Maintenance: on\n"
            "Free: 5000\n"
            "LowDisk: yes\n"
            "Removed: 1 300\n"
            "LastCleaned: 2026-03-14T09:30:00Z 1 300\n"
            "Waiting: 2 27 2026-03-20T00:00:00Z\n"
            "Kept: 1\n"
            "InfoChecked: 2026-03-13T08:00:00Z\n"
            "Stopped: yes\n"
            "Recovered: finished removing /x, which an interrupted cleanup had started\n"
            "Item: removed\tworktree\t300\t0\t2026-03-01T00:00:00Z\t2026-03-08T00:00:00Z\t" +
                Dev() +
                "/wt-a\tfinished with: detached, clean, pushed and on main\n"
                "Item: waiting\tscratch\t20\t1\t-\t2026-03-20T00:00:00Z\t" +
                Dev() +
                "/.bench/scratch/out put\tscratch output its session recorded\n"
                "Item: waiting\ttranscripts\t7\t0\t-\t-\t/logs\tolder than 30 days\n"
                "Item: kept\tworktree\t0\t0\t-\t-\t" +
                Dev() +
                "/wt-b\tit is on branch x, so a session may still be using it\n"
                "Item: info\tcache\t9\t0\t-\t-\t/home/me/.npm\tnpm's package cache\n");

  const std::optional<Health> h = ReadHealth(Dev());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Checked, r.Checked);
  EXPECT_EQ(h->InfoChecked, r.InfoChecked);
  EXPECT_TRUE(h->FreeKnown);
  EXPECT_EQ(h->Free, 5000);
  EXPECT_TRUE(h->LowDisk);
  EXPECT_EQ(h->Removed, 1);
  EXPECT_EQ(h->RemovedBytes, 300);
  EXPECT_EQ(h->LastCleaned, r.Checked);
  EXPECT_EQ(h->LastCleanedN, 1);
  EXPECT_EQ(h->Waiting, 2);
  EXPECT_EQ(h->WaitingBytes, 27);
  EXPECT_EQ(h->NextDue, At("2026-03-20T00:00:00Z"));
  EXPECT_EQ(h->Kept, 1);
  EXPECT_TRUE(h->Stopped);
  ASSERT_EQ(h->Waits.size(), 2u);
  // The path reads back with the space that replaced its tab. The tab itself is not recovered.
  EXPECT_EQ(h->Waits[0].Path, Dev() + "/.bench/scratch/out put");
  EXPECT_TRUE(h->Waits[0].Partial);
  EXPECT_EQ(h->Removals.at(0).LastUsed, removed.LastUsed);
  EXPECT_EQ(h->Keeps.size(), 1u);
  EXPECT_EQ(h->Info.size(), 1u);
  EXPECT_EQ(h->Recovered.size(), 1u);
}

// A second pass with no removals keeps the first pass's LastCleaned line (1 March, 3 items, 3
// bytes), while Removed drops to "0 0".
TEST_F(HealthTest, LastCleanedSurvivesAPassThatRemovesNothing) {
  Report first;
  first.Checked = At("2026-03-01T00:00:00Z");
  first.Removed = {Make("folder", "/a", 1, ""), Make("folder", "/b", 1, ""), Make("folder", "/c", 1, "")};
  first.Reclaimed = 3;
  detail::writeHealth(Dev(), first, std::nullopt);
  Report second;
  second.Checked = At("2026-03-02T00:00:00Z");
  // The previous health passed in is read from the file the first pass wrote.
  detail::writeHealth(Dev(), second, ReadHealth(Dev()));
  const std::string text = Read(".bench/maintenance/health.md");
  EXPECT_NE(text.find("\nRemoved: 0 0\nLastCleaned: 2026-03-01T00:00:00Z 3 3\n"), std::string::npos) << text;

  // The first pass on a bench that removes nothing.
  detail::writeHealth(Dev(), second, std::nullopt);
  // With no previous file and nothing removed, LastCleaned is written as "- 0 0" and reads back as
  // zero time.
  EXPECT_NE(Read(".bench/maintenance/health.md").find("\nLastCleaned: - 0 0\n"), std::string::npos);
  EXPECT_EQ(ReadHealth(Dev())->LastCleaned, core::Time{});
}

// CRLF endings, wrong letter case, wrong word counts, bad numbers, an unknown section and a
// seven-field Item line must each be skipped without failing the read.
TEST_F(HealthTest, ReadingToleratesWhatItDoesNotKnow) {
  Write(".bench/maintenance/health.md",
        "Checked: nonsense\r\n"
        "Maintenance: Paused\r\n"
        "LowDisk: Yes\r\n"
        "Free: -\r\n"
        "Waiting: 2 3\r\n"
        "Kept: x\r\n"
        "Item: odd\tworktree\t1\t0\t-\t-\t/a\twhy\r\n"
        "Item: kept\tworktree\t1\t0\t-\t-\t/a\r\n"
        "Item: kept\tworktree\t1\t0\t-\t-\t/b\twhy\r\n"
        "Recovered: one\r\n"
        "Recovered: two\r\n");
  const std::optional<Health> h = ReadHealth(Dev());
  ASSERT_TRUE(h);
  // "nonsense" is not a stamp, so Checked stays zero.
  EXPECT_EQ(h->Checked, core::Time{});
  // "Paused" and "Yes" do not match the lowercase values the reader compares against.
  EXPECT_FALSE(h->Paused);
  EXPECT_FALSE(h->LowDisk);
  EXPECT_FALSE(h->FreeKnown);
  // "Waiting: 2 3" has two words instead of three and is ignored whole.
  EXPECT_EQ(h->Waiting, 0);
  EXPECT_EQ(h->Kept, 0);
  // Of the three Item lines only the last survives: the first names an unknown section and the
  // second lacks its reason.
  ASSERT_EQ(h->Keeps.size(), 1u);
  EXPECT_EQ(h->Keeps[0].Path, "/b");
  EXPECT_EQ(h->Recovered, (std::vector<std::string>{"one", "two"}));
  // A folder with no health file reads as nullopt.
  EXPECT_FALSE(ReadHealth(Path("elsewhere")));
}

TEST_F(HealthTest, MenuLine) {
  // Fixed "now". The checks at 10:00 are two hours old, under the 36-hour threshold, so those
  // cases show no "checked" clause.
  const core::Time now = At("2026-03-20T12:00:00Z");
  // In "the example", 195742381670 bytes is 182.3 GB and 2254857830 is 2.1 GB. Cleaned 15 days ago
  // falls outside 14 days. Checked 37 hours ago is past 36 and shows, while 35 hours does not. A
  // LastCleaned count of 0 shows nothing.
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"the example",
       "Checked: 2026-03-20T10:00:00Z\nFree: 195742381670\nLastCleaned: 2026-03-14T09:00:00Z 4 2254857830\n"
       "Waiting: 2 10 -\n",
       "bench: 182.3 GB free · cleaned 4 (2.1 GB) 03-14 · 2 waiting — reply health"},
      {"paused, low disk, kept and recovered",
       "Checked: 2026-03-20T10:00:00Z\nMaintenance: paused\nFree: 1024\nLowDisk: yes\nKept: 3\nRecovered: x\n",
       "bench: maintenance paused · low disk, 1 KB free · 3 kept · 1 interrupted cleanup settled — reply settings to "
       "resume"},
      {"cleaned 15 days ago, checked 2 hours ago",
       "Checked: 2026-03-20T10:00:00Z\nLastCleaned: 2026-03-05T12:00:00Z 2 10\n", "bench:  — reply health"},
      {"checked 37 hours ago", "Checked: 2026-03-18T23:00:00Z\n", "bench: checked 03-18 — reply health"},
      {"checked 35 hours ago", "Checked: 2026-03-19T01:00:00Z\n", "bench:  — reply health"},
      {"cleaned nothing", "Checked: 2026-03-20T10:00:00Z\nLastCleaned: 2026-03-19T12:00:00Z 0 0\n",
       "bench:  — reply health"},
  };
  // Each case rewrites the same file before the line is built.
  for (const Case& c : cases) {
    Write(".bench/maintenance/health.md", c.file);
    EXPECT_EQ(HealthLine(Dev(), now), c.want) << c.name;
  }
  // With no health file the line is empty.
  EXPECT_EQ(HealthLine(Path("no-bench"), now), "");
}

TEST_F(HealthTest, HealthView) {
  Settings s;
  // Before any pass there is no file, so only the one-line hint comes back.
  EXPECT_EQ(Explain(Dev(), s),
            (std::vector<std::string>{"No maintenance pass has run on this bench yet; the first runs in the "
                                      "background after a menu. Reply cleanup to run one now."}));

  // The report is written, then rendered. The view reads only the file and the settings passed in.
  Report r;
  r.Checked = At("2026-03-14T09:30:00Z");
  // 2147483648 bytes is exactly 2 GiB, shown as "2.0 GB".
  r.Free = 2147483648;
  r.FreeKnown = true;
  Item removed = Make("worktree", Dev() + "/wt-a", 3072, "finished with: detached, clean, pushed and on main");
  r.Removed = {removed};
  r.Reclaimed = 3072;
  Item waiting = Make("scratch", Dev() + "/.bench/scratch/out", 10, "scratch output its session recorded");
  waiting.DueAt = At("2026-03-21T00:00:00Z");
  waiting.Partial = true;
  r.Waiting = {waiting};
  // A path outside the coding folder is shown absolute in the view.
  r.Kept = {Make("recovery", "/elsewhere/rec", 0, "its ledger says running")};
  r.Info = {Make("cache", "/home/me/.npm", 1048576, "npm's package cache")};
  r.Recovered = {"an interrupted cleanup had finished removing /x"};
  detail::writeHealth(Dev(), r, std::nullopt);

  // The expected text shows Settings defaults of 10 GB, 7 days and 30 days. In the removed row,
  // "wt-a" is padded to 44, followed by a space, "3 KB" right-aligned in 9, two spaces and the
  // reason. "at least 10 B" is wider than 9 and is not cut.
  const std::vector<std::string> want = {
      "Bench health, checked 03-14 09:30 UTC",
      "  2.0 GB free in the coding folder's drive; under 10 GB, finished leftovers go without waiting",
      "  Maintenance is on: finished leftovers go 7 days after last use; transcripts and recovery records are kept "
      "30 days.",
      "  an interrupted cleanup had finished removing /x",
      "",
      "Removed by the last cleanup (03-14 09:30 UTC)",
      "  wt-a                                              3 KB  finished with: detached, clean, pushed and on main",
      "",
      "Waiting - removed automatically when due",
      "  .bench/scratch/out                           at least 10 B  goes 03-21 UTC",
      "",
      "Kept, and why",
      "  /elsewhere/rec                               its ledger says running",
      "",
      "Measured, never removed here",
      "  /home/me/.npm                                     1 MB  npm's package cache",
      "",
      "Reply cleanup to remove what is waiting now, settings to change how long things wait or to pause.",
  };
  EXPECT_EQ(Explain(Dev(), s), want);

  // The maintenance line follows the current settings, not the file; a
  // threshold of 0 drops the low-disk clause.
  s.Paused = true;
  s.LowDiskGB = 0;
  const std::vector<std::string> paused = Explain(Dev(), s);
  EXPECT_EQ(paused.at(1), "  2.0 GB free in the coding folder's drive");
  EXPECT_EQ(paused.at(2),
            "  Automatic maintenance is paused: nothing is removed or changed until you reply settings resume.");
}

}  // namespace
}  // namespace trelvik::maintain
