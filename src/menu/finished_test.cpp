/*
 * Tests RecentlyFinished, WriteRecentlyFinished and MorningLines on a board built in memory over a
 * temporary coding folder. The fixture adds sessions, sessions with state records, merged branches
 * in a repository's facts and a stopped.log; BENCH_TZ is UTC and the test clock reads 2025-03-02
 * 12:00 UTC, so printed times read "MM-DD HH:MM UTC" and an undated merge takes that clock time. A
 * testing::Screen gathers what the writers print for comparison.
 */
#include "menu/finished.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "menu/screen_testing.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/color.hpp"

namespace trelvik::menu {
namespace {

using Lines = std::vector<std::string>;

using trelvik::testing::At;

// A board over a coding folder in the temp folder, shown in UTC.
class MenuFinishedTest : public trelvik::testing::TempDirTest {
 protected:
  // The temp folder is the bench's DevRoot, and web_ is both a bench repository and the RepoCfg
  // rows can point at; its Repo "web" is the key Merged uses, so such a row finds the slug o/web.
  void SetUp() override {
    TempDirTest::SetUp();
    auto bench = std::make_shared<benchfile::Config>();
    bench->DevRoot = dir();
    web_ = std::make_shared<benchfile::Repo>();
    web_->Repo = "web";
    bench->Repos.push_back(web_);
    board_.Bench = bench;
    board_.Clock = &clock_;
  }

  board::SessionPtr Add(const std::string& name, const std::string& state) {
    auto s = std::make_shared<board::Session>();
    s->Name = name;
    s->State = s->Label = state;
    board_.Sessions.push_back(s);
    // Sessions are listed both in order and by name, since ranOnDefault looks them up through
    // ByName.
    board_.ByName[name] = s;
    return s;
  }
  // A session with a state record holding `fields`.
  board::SessionPtr AddRecorded(const std::string& name, const std::string& state,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    auto s = Add(name, state);
    // The record's State is set along with the session's so the two agree.
    s->Record = state::New();
    s->Record->Set("State", state);
    for (const auto& [key, value] : fields) s->Record->Set(key, value);
    return s;
  }
  void Merged(const std::string& repo, const std::string& slug, const std::string& branch, const std::string& when) {
    ghfacts::Facts& facts = board_.Facts[repo];
    facts.Repo = repo;
    facts.Slug = slug;
    facts.Readable = true;
    // The facts' URL is built from slug and branch, which is the form the expectations spell out.
    facts.Merged[branch] = {"https://example.test/" + slug + "/pull/" + branch, when};
  }
  // The log goes under DevRoot, at .bench/stopped.log, where addStops reads it.
  void StoppedLog(std::string_view text) { Write(".bench/stopped.log", text); }

  // Members are built before SetUp, so the zone and clock hold for every step of each test.
  trelvik::testing::ScopedEnv zone_{"BENCH_TZ", "UTC"};
  trelvik::testing::TestClock clock_{At("2025-03-02T12:00:00Z")};
  board::Board board_;
  std::shared_ptr<benchfile::Repo> web_;
};

TEST_F(MenuFinishedTest, WithoutSinceOnlyMergedRows) {
  auto old = Add("0101_ab_old", "merged");
  old->MergedAt = "2020-01-01T08:00:00Z";
  old->PRURL = "https://example.test/pull/1";
  old->RepoCfg = web_;
  Add("0101_ab_staged", "staged");
  auto undated = Add("0101_ab_undated", "merged");
  undated->MergedAt = "soon";
  Merged("web", "o/web", "0101_ab_branch", "2025-03-01T00:00:00Z");
  StoppedLog("2025-03-01T00:00:00.0000000Z\t0101_ab_stop\t\n");

  // The old row keeps its 2020 MergedAt and finds o/web through RepoCfg; "soon" does not parse, so
  // the undated row takes the clock's now and, lacking RepoCfg, an empty slug. The staged row, the
  // facts branch and the stopped line are all left out without `since`.
  EXPECT_EQ(RecentlyFinished(board_, std::nullopt),
            (std::vector<Finished>{
                {"0101_ab_old", At("2020-01-01T08:00:00Z"), "finished", "o/web", "https://example.test/pull/1", ""},
                {"0101_ab_undated", At("2025-03-02T12:00:00Z"), "finished", "", "", ""},
            }));
  EXPECT_TRUE(MorningLines(board_, std::nullopt).empty());
}

TEST_F(MenuFinishedTest, StoppedLogLines) {
  Add("0101_ab_running", "running");
  Add("0101_ab_queued", "queued");
  Add("0101_ab_waiting", "waiting");
  StoppedLog(
      "one-field\n"
      "\n"
      "2025-03-01T11:00:00.0000000Z\t0101_ab_running\t\n"
      "2025-03-01T11:00:00.0000000Z\t0101_ab_queued\n"
      "2025-03-01T11:00:00.0000000Z\t0101_ab_waiting\n"
      "not a stamp\t0101_ab_bad\n"
      "2025-03-01T10:00:00.0000000Z\t0101_ab_equal\n"
      "2025-03-01T09:00:00Z\t0101_ab_before\n"
      "2025-03-01T11:00:00.0000000Z\t0101_ab_good\t/logs/good.log\n"
      "2025-03-01T11:30:00Z\t0101_ab_crlf\r\n"
      "2025-03-01 12:00:00\t 0101_ab_blank \t/logs/x.log\textra\n"
      "2025-03-01T12:30:00Z\t0101_ab_last");  // no final line feed
  // Dropped: the one-field and blank lines, the three live sessions, the unreadable stamp, the
  // stop equal to `since` and the one before it. Kept: a trailing carriage return is gone, the
  // spaced name stays as written, a fourth field is ignored, a space-separated stamp reads as UTC,
  // and a last line without a line feed still counts.
  EXPECT_EQ(RecentlyFinished(board_, At("2025-03-01T10:00:00Z")),
            (std::vector<Finished>{
                {"0101_ab_good", At("2025-03-01T11:00:00Z"), "stopped", "", "", "/logs/good.log"},
                {"0101_ab_crlf", At("2025-03-01T11:30:00Z"), "stopped", "", "", ""},
                {" 0101_ab_blank ", At("2025-03-01T12:00:00Z"), "stopped", "", "", "/logs/x.log"},
                {"0101_ab_last", At("2025-03-01T12:30:00Z"), "stopped", "", "", ""},
            }));
}

TEST_F(MenuFinishedTest, MissingStoppedLogAddsNothing) {
  Merged("web", "o/web", "0101_ab_new", "2025-03-01T11:00:00Z");
  Merged("web", "o/web", "0101_ab_old", "2025-03-01T09:00:00Z");
  Merged("web", "o/web", "0101_ab_garbled", "yesterday");
  // With no stopped.log only merges are read: the 09:00 merge is before `since` and "yesterday"
  // does not parse, leaving the 11:00 one.
  EXPECT_EQ(RecentlyFinished(board_, At("2025-03-01T10:00:00Z")),
            (std::vector<Finished>{
                {"0101_ab_new", At("2025-03-01T11:00:00Z"), "finished", "o/web",
                 "https://example.test/o/web/pull/0101_ab_new", ""},
            }));
}

TEST_F(MenuFinishedTest, OneEntryPerName) {
  // Stopped after the instant and merged later, or earlier: listed once, as
  // merged. Two stops of one session: the later one.
  Merged("web", "o/web", "0101_ab_both", "2025-03-01T11:00:00Z");
  Merged("web", "o/web", "0101_ab_mergedfirst", "2025-03-01T11:00:00Z");
  StoppedLog(
      "2025-03-01T10:30:00Z\t0101_ab_twice\t/logs/first.log\n"
      "2025-03-01T12:00:00Z\t0101_ab_mergedfirst\t/logs/after.log\n"
      "2025-03-01T10:45:00Z\t0101_ab_both\n"
      "2025-03-01T11:15:00Z\t0101_ab_twice\t/logs/second.log\n"
      "2025-03-01T10:50:00Z\t0101_ab_twice\t/logs/older.log\n");
  // A merged row and the same branch in the facts: the later merge time wins.
  auto row = Add("0101_ab_row", "merged");
  row->MergedAt = "2025-03-01T10:10:00Z";
  row->PRURL = "https://example.test/row";
  Merged("web", "o/web", "0101_ab_row", "2025-03-01T10:20:00Z");

  // The row at 10:10 is replaced by its facts merge at 10:20 yet stays first, since board rows
  // enter first. Merges enter before stops, so neither later nor earlier stops replace them; of
  // the three stops of twice, 10:30, 11:15 and 10:50, the 11:15 one wins.
  const std::vector<Finished> got = RecentlyFinished(board_, At("2025-03-01T10:00:00Z"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Finished{"0101_ab_row", At("2025-03-01T10:20:00Z"), "finished", "o/web",
                              "https://example.test/o/web/pull/0101_ab_row", ""}));
  // The facts are visited in no particular order; find the rest by name.
  auto find = [&](const std::string& name) {
    for (const Finished& f : got) {
      if (f.Name == name) return f;
    }
    ADD_FAILURE() << name;
    return Finished{};
  };
  EXPECT_EQ(find("0101_ab_both").Kind, "finished");
  EXPECT_EQ(find("0101_ab_both").When, At("2025-03-01T11:00:00Z"));
  EXPECT_EQ(find("0101_ab_mergedfirst").Kind, "finished");
  EXPECT_EQ(find("0101_ab_mergedfirst").Log, "");
  EXPECT_EQ(find("0101_ab_twice"),
            (Finished{"0101_ab_twice", At("2025-03-01T11:15:00Z"), "stopped", "", "", "/logs/second.log"}));
  EXPECT_EQ(got[3].Name, "0101_ab_twice");  // stops come after merges, in first-met order
}

TEST_F(MenuFinishedTest, WriteListsTwelveNewestOldestFirst) {
  std::vector<Finished> entries;
  for (int i = 13; i >= 1; --i) {  // newest first on input; the order must not matter
    entries.push_back({fmt::format("0101_ab_n{:02}", i), At(fmt::format("2025-03-01T10:{:02}:00Z", i)),
                       i % 2 ? "stopped" : "finished", "", "", ""});
  }
  std::swap(entries[2], entries[9]);
  Lines want = {"", "Recently finished:"};
  // Entries n02 to n13 are the 12 newest, printed oldest first; the odd ones are stops, and the
  // swap checks that input order is not relied on.
  for (int i = 2; i <= 13; ++i) {
    want.push_back(fmt::format("  {}0101_ab_n{:02}   03-01 10:{:02} UTC", i % 2 ? "stopped   " : "merged    ", i, i));
  }
  // 13 − 12 = 1 entry, n01, is only counted.
  want.push_back("  and 1 more, not listed");
  want.push_back("  3 finished rows can be cleared: reply tidy");
  testing::Screen screen;
  WriteRecentlyFinished(entries, 3);
  EXPECT_EQ(screen.Lines(), want);
}

TEST_F(MenuFinishedTest, WriteKeepsTiesInTheirOrder) {
  const core::Time t = At("2025-03-01T10:00:00Z");
  testing::Screen screen;
  // Equal times keep the input order through both stable sorts, so b stays before a.
  WriteRecentlyFinished({{"b", t, "finished", "", "", ""}, {"a", t, "stopped", "", "", ""}}, 0);
  EXPECT_EQ(screen.Lines(), (Lines{"", "Recently finished:", "  merged    b   03-01 10:00 UTC",
                                   "  stopped   a   03-01 10:00 UTC"}));
}

TEST_F(MenuFinishedTest, WriteWithoutEntries) {
  {
    testing::Screen screen;
    WriteRecentlyFinished({}, 0);
    EXPECT_EQ(screen.Text(), "");
  }
  {
    testing::Screen screen;
    // With nothing listed but one clearable row, the heading and the singular "row" still print.
    WriteRecentlyFinished({}, 1);
    EXPECT_EQ(screen.Lines(), (Lines{"", "Recently finished:", "  1 finished row can be cleared: reply tidy"}));
  }
}

TEST_F(MenuFinishedTest, WritePaintsWordsNamesAndHeading) {
  testing::Screen screen(true);
  WriteRecentlyFinished({{"0101_ab_x", At("2025-03-01T10:00:00Z"), "stopped", "", "", ""}}, 2);
  EXPECT_EQ(screen.Lines(), (Lines{"", ui::Blue("Recently finished:"),
                                   "  " + ui::Act("stopped") + "   " + ui::Act("0101_ab_x") + "   03-01 10:00 UTC",
                                   "  2 finished rows can be cleared: reply " + ui::Act("tidy")}));
}

TEST_F(MenuFinishedTest, UndatedMergedRowIsTheNewest) {
  // The undated row has no MergedAt set, so it is dated by the clock at 03-02 12:00 and, newer
  // than 11:00, prints last.
  auto undated = Add("0101_ab_undated", "merged");
  auto dated = Add("0101_ab_dated", "merged");
  dated->MergedAt = "2025-03-02T11:00:00Z";
  testing::Screen screen;
  WriteRecentlyFinished(RecentlyFinished(board_, At("2025-03-01T10:00:00Z")), 0);
  EXPECT_EQ(screen.Lines(), (Lines{"", "Recently finished:", "  merged    0101_ab_dated   03-02 11:00 UTC",
                                   "  merged    0101_ab_undated   03-02 12:00 UTC"}));
}

TEST_F(MenuFinishedTest, MorningLines) {
  const core::Time since = At("2025-03-01T10:00:00Z");
  Merged("web", "o/web", "0101_ab_m1", "2025-03-01T11:00:00Z");
  Merged("web", "o/web", "0101_ab_m2", "2025-03-01T12:00:00Z");
  Merged("web", "o/web", "0101_ab_old", "2025-03-01T09:00:00Z");
  Merged("api", "o/api", "0101_ab_m1", "2025-03-01T11:30:00Z");  // counted once
  AddRecorded("0101_ab_f1", "failed", {{"Ended", "2025-03-01T10:30:00Z"}, {"ModelNote", "with 'gpt-9' not taken"}});
  // Ended is set, so its 09:30 wins over the later Updated and f2 is not counted.
  AddRecorded("0101_ab_f2", "failed", {{"Ended", "2025-03-01T09:30:00Z"}, {"Updated", "2025-03-01T11:00:00Z"}});
  AddRecorded("0101_ab_m2", "failed", {{"Ended", "2025-03-01T11:00:00Z"}});  // merged wins
  AddRecorded("0101_ab_r1", "running", {{"Started", "2025-03-01T10:01:00Z"}});
  AddRecorded("0101_ab_r2", "running", {{"Started", "2025-03-01T10:02:00Z"}});
  // A space-separated stamp parses, so r3 counts with r1 and r2.
  AddRecorded("0101_ab_r3", "running", {{"Started", "2025-03-01 10:03:00"}});
  AddRecorded("0101_ab_r4", "running", {{"Started", "2025-03-01T09:00:00Z"}});  // before: not counted
  Add("0101_ab_r5", "running");                                                   // no record: not counted
  // Two merged and one failed make three names, so a second line names them; only f1's note starts
  // with "with '".
  EXPECT_EQ(MorningLines(board_, since),
            (Lines{"since 03-01 10:00 UTC: 2 merged, 1 failed, 3 running",
                   "  merged 0101_ab_m1 \u00B7 merged 0101_ab_m2 \u00B7 failed 0101_ab_f1 (ran on default)"}));

  // A fourth name leaves the first line alone.
  AddRecorded("0101_ab_f3", "failed", {{"Updated", "2025-03-01T10:40:00Z"}});
  // Four names exceed three, so only the counting line remains.
  EXPECT_EQ(MorningLines(board_, since), (Lines{"since 03-01 10:00 UTC: 2 merged, 2 failed, 3 running"}));
}

TEST_F(MenuFinishedTest, MorningLinesEdges) {
  const core::Time since = At("2025-03-01T10:00:00Z");
  // An empty board yields no lines at all.
  EXPECT_TRUE(MorningLines(board_, since).empty());

  // Running sessions only: one line.
  AddRecorded("0101_ab_r1", "running", {{"Started", "2025-03-01T10:01:00Z"}});
  EXPECT_EQ(MorningLines(board_, since), (Lines{"since 03-01 10:00 UTC: 1 running"}));

  // A failed record without Ended is dated by Updated; the note matches
  // only at its start or after "; ".
  AddRecorded("0101_ab_f1", "failed", {{"Updated", "2025-03-01T10:30:00Z"}, {"ModelNote", "x header 'a'"}});
  AddRecorded("0101_ab_f2", "failed", {{"Updated", "2025-03-01T10:30:00Z"}, {"ModelNote", "effort 'max'; header 'a'"}});
  // f1's "header '" is neither at the start nor after "; ", so only f2 ran on the default.
  EXPECT_EQ(MorningLines(board_, since),
            (Lines{"since 03-01 10:00 UTC: 2 failed, 1 running",
                   "  failed 0101_ab_f1 \u00B7 failed 0101_ab_f2 (ran on default)"}));
}

TEST_F(MenuFinishedTest, MorningLinesPaintNames) {
  AddRecorded("0101_ab_f1", "failed", {{"Ended", "2025-03-01T10:30:00Z"}});
  testing::Screen screen(true);  // colour on for the painters
  // With colour on, only the name is painted; the verb stays plain.
  EXPECT_EQ(MorningLines(board_, At("2025-03-01T10:00:00Z")),
            (Lines{"since 03-01 10:00 UTC: 1 failed", "  failed " + ui::Act("0101_ab_f1")}));
}

}  // namespace
}  // namespace trelvik::menu
