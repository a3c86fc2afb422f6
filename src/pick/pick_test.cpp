/*
 * Tests reply resolution and the saved menu. The Tokens, SplitModifiers and Parts tables check how
 * reply text becomes targets: splitting, range expansion with its 501-number cap, and how "with"
 * and "anyway" attach to each piece. The Resolve table builds one Resolver per case and compares
 * either the rows returned or the Problem's kind, text and candidates. SavedMenuTest sets the test
 * clock to a fixed instant before each test, then checks the file layout and mode, whole-file
 * replacement, silent failure, tolerant loading, and that a reader running beside a writer process
 * always loads a whole menu.
 */
#include "pick/pick.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/timefmt.hpp"
#include "testing/clock.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::pick {
namespace {

using Strings = std::vector<std::string>;

// The numbers from..to in decimal; `to` may be the largest 64-bit value.
Strings Numbers(long long from, long long to) {
  Strings out;
  // Counting k up to the difference, rather than counting the number itself up to `to`, means the
  // loop never has to step past the largest value: Numbers(kMax - 7, kMax) makes exactly 8 strings
  // and stops.
  for (long long k = 0; k <= to - from; ++k) out.push_back(std::to_string(from + k));
  return out;
}

// ---- Tokens -----------------------------------------------------------------

TEST(Tokens, SplitsListsExpandsRangesAndKeepsOrder) {
  // The cases cover blank and separator-only text, reversed and spaced ranges, leading zeros, kept
  // duplicates, and shapes that stay a single token ("-3", "+3", "3-5-7", "a-1").
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {",,, ,", {}},
      {"3", {"3"}},
      {"6,7", {"6", "7"}},
      {"6 7", {"6", "7"}},
      {"3-5", {"3", "4", "5"}},
      {"5-3", {"3", "4", "5"}},
      {"3 - 5", {"3", "4", "5"}},
      {"3 -5", {"3", "4", "5"}},
      {"3- 5,9", {"3", "4", "5", "9"}},
      {"007-9", {"7", "8", "9"}},
      {"4-4", {"4"}},
      {"3,3", {"3", "3"}},
      {"9, 1-2, tidy-up", {"9", "1", "2", "tidy-up"}},
      {"0312_ab_fix login", {"0312_ab_fix", "login"}},
      {"-3", {"-3"}},
      {"+3", {"+3"}},
      {"3-5-7", {"3-5-7"}},
      {"a-1", {"a-1"}},
  };
  // Streaming the input after the check makes a failing case name the text it came from.
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << "text: " << c.text;
}

// A range is cut to 501 numbers counted from its lower bound whichever way it is written; 10-510
// is exactly 501 numbers, so it comes back whole.
TEST(Tokens, RangeYieldsAtMost501Numbers) {
  EXPECT_EQ(Tokens("1-1000"), Numbers(1, 501));
  EXPECT_EQ(Tokens("1000-1"), Numbers(1, 501));
  EXPECT_EQ(Tokens("10-510"), Numbers(10, 510));
}

// A bound with more digits than 64 bits can hold is read as the largest value, so the range still
// expands and is still capped.
TEST(Tokens, BoundTooLongFor64BitsReadsAsLargestValueWithoutOverflow) {
  const long long kMax = 9223372036854775807LL;
  EXPECT_EQ(Tokens("1-99999999999999999999"), Numbers(1, 501));
  EXPECT_EQ(Tokens("99999999999999999999-99999999999999999999"), Strings{"9223372036854775807"});
  // The end of the range is the largest value itself: counting must stop
  // there instead of wrapping round.
  EXPECT_EQ(Tokens("9223372036854775800-99999999999999999999"), Numbers(kMax - 7, kMax));
  // The lower bound is kMax - 807, so the cap of 501 numbers ends at kMax - 307, never reaching
  // the upper bound.
  EXPECT_EQ(Tokens("99999999999999999999-9223372036854775000"), Numbers(kMax - 807, kMax - 307));
}

// ---- SplitModifiers and Parts ------------------------------------------------

TEST(SplitModifiers, TakesWithBeforeAnyway) {
  // "with" is split off first, so whatever follows it, including "anyway", becomes the model text
  // unless the whole remainder is a tool word. Tool words match in any case and are stored
  // lowercase, while model words keep their case. "with" also sets Anyway. A part that is only a
  // keyword, or that has nothing after "with", or that uses a longer word such as "without", stays
  // as it was.
  struct Case {
    std::string part;
    Modifiers want;
  } cases[] = {
      {"3", {"3", false, "", ""}},
      {"  3  ", {"3", false, "", ""}},
      {"3 anyway", {"3", true, "", ""}},
      {"3 ANYWAY", {"3", true, "", ""}},
      {"anyway", {"anyway", false, "", ""}},
      {"3-5   anyway", {"3-5", true, "", ""}},
      {"3 WITH Opus", {"3", true, "Opus", ""}},
      {"3 with Codex", {"3", true, "", "codex"}},
      {"3 with CLAUDE", {"3", true, "", "claude"}},
      {"3 with opus anyway", {"3", true, "opus anyway", ""}},
      {"3 with claude anyway", {"3", true, "claude anyway", ""}},
      {"3 with  gpt-5 codex ", {"3", true, "gpt-5 codex", ""}},
      {"a with b with c", {"a", true, "b with c", ""}},
      {"with codex", {"with codex", false, "", ""}},
      {"3 with", {"3 with", false, "", ""}},
      {"3 without", {"3 without", false, "", ""}},
      {"3 notanyway", {"3 notanyway", false, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitModifiers(c.part), c.want) << "part: " << c.part;
}

TEST(Parts, OneEntryPerTokenWithItsPiecesModifiers) {
  // The reply splits into "3-5 with codex", "7", an empty piece, "9 login anyway" and a trailing
  // empty piece; each token carries its own piece's modifiers, and the empty pieces give no
  // entries.
  const std::vector<Modifiers> want = {
      {"3", true, "", "codex"}, {"4", true, "", "codex"}, {"5", true, "", "codex"}, {"7", false, "", ""},
      {"9", true, "", ""},      {"login", true, "", ""},
  };
  EXPECT_EQ(Parts("3-5 with codex, 7,, 9 login anyway ,"), want);
  EXPECT_TRUE(Parts("").empty());
  EXPECT_TRUE(Parts(" , ,").empty());
}

// ---- Resolve ----------------------------------------------------------------

const std::string kEmptyText = "Name a row: a number, a list such as 6,7 or 6-8, or a session name.";

// Stale refusals wrap a per-number explanation in this fixed sentence.
std::string StaleText(const std::string& inner) {
  return "The menu has changed since you saw it (" + inner + "), so nothing was done. Here it is again.";
}

// Three rows as the current menu shows them.
const std::vector<Row> kRows = {
    {1, "0301_ab_login-page"},
    {2, "0302_ab_login-api"},
    {3, "250303_cd_report"},
};

// `want` is compared only when `kind` is empty; otherwise the refusal's kind, text and candidate
// rows are compared.
struct ResolveCase {
  std::string what;
  std::vector<Row> rows;
  std::optional<Menu> shown;
  Strings extra;
  Strings tokens;
  std::vector<Row> want;  // when kind is empty
  std::string kind;
  std::string text;
  std::vector<Row> matches;
};

TEST(Resolve, Replies) {
  // A shown menu equal to kRows, so every number passes the staleness check and only the rows
  // decide.
  const Menu same = {{1, "0301_ab_login-page"}, {2, "0302_ab_login-api"}, {3, "250303_cd_report"}};
  // Points the table pins down: a row named twice, by number or by name, appears once at its first
  // mention. Only the stale numbers are listed, joined by "; ". A norow or nomatch refusal is
  // returned instead of a stale one. Names are never checked against the saved menu. Name matching
  // tries the full name, then the title after the leading fields, then containment, all
  // case-insensitively, including non-ASCII letters. Extra names match with number 0 and are
  // skipped when they repeat a row.
  const ResolveCase cases[] = {
      {"no tokens", kRows, same, {}, {}, {}, "empty", kEmptyText, {}},
      {"numbers in token order", kRows, same, {}, {"3", "1"}, {kRows[2], kRows[0]}, "", "", {}},
      {"each session once, first mention keeps its place", kRows, same, {},
       Tokens("3, 3,1-3"), {kRows[2], kRows[0], kRows[1]}, "", "", {}},
      {"a number and the same row by name", kRows, same, {}, {"2", "0302_AB_LOGIN-API"}, {kRows[1]}, "", "", {}},
      {"plus sign", kRows, same, {}, {"+3"}, {kRows[2]}, "", "", {}},
      {"negative number", kRows, same, {}, {"-3"}, {}, "norow", "There is no row -3.", {}},
      {"padded token", kRows, same, {}, {"  2 "}, {kRows[1]}, "", "", {}},

      // No earlier menu known: the current rows alone decide.
      {"no saved menu", kRows, std::nullopt, {}, {"2"}, {kRows[1]}, "", "", {}},
      {"no saved menu, beyond the rows", kRows, std::nullopt, {}, {"4"}, {}, "norow", "There is no row 4.", {}},

      // The person saw another menu than the current one.
      {"renumbered row", kRows, Menu{{2, "0302_ab_other"}}, {}, {"2"}, {}, "stale",
       StaleText("2 was 0302_ab_other and is now 0302_ab_login-api"), {}},
      {"row gone from the menu", kRows, Menu{{7, "0307_ab_gone"}}, {}, {"7"}, {}, "stale",
       StaleText("7 was 0307_ab_gone, which is no longer on the menu"), {}},
      {"saved menu with no rows: every number is new", kRows, Menu{}, {}, {"1", "3"}, {}, "stale",
       StaleText("1 is new: 0301_ab_login-page; 3 is new: 250303_cd_report"), {}},
      {"in neither menu", kRows, Menu{}, {}, {"99"}, {}, "norow", "There is no row 99.", {}},
      {"stale numbers gathered, fresh rows dropped", kRows,
       Menu{{1, "0301_ab_login-page"}, {2, "x"}, {3, "y"}}, {}, {"2", "1", "3"}, {}, "stale",
       StaleText("2 was x and is now 0302_ab_login-api; 3 was y and is now 250303_cd_report"), {}},
      {"another refusal wins over a stale number", kRows, Menu{{4, "0304_ab_gone"}}, {}, {"4", "99"}, {},
       "norow", "There is no row 99.", {}},
      {"stale then a name that matches nothing", kRows, Menu{{4, "0304_ab_gone"}}, {}, {"4", "nothing"}, {},
       "nomatch", "No session matches 'nothing'.", {}},
      // A one-shot reply checked against the menu saved before it ran: the
      // number is refused as stale rather than taken from the saved menu.
      {"one-shot reply against an older saved menu", kRows,
       Menu{{1, "0301_ab_login-page"}, {2, "0302_ab_billing"}}, {}, {"2"}, {}, "stale",
       StaleText("2 was 0302_ab_billing and is now 0302_ab_login-api"), {}},
      {"names are not checked against the saved menu", kRows, Menu{}, {}, {"report"}, {kRows[2]}, "", "", {}},

      // Names: full name, then title, then containment.
      {"full name beats containment", {{1, "login"}, {2, "0301_ab_login"}, {3, "0302_ab_login-x"}}, std::nullopt, {},
       {"LOGIN"}, {{1, "login"}}, "", "", {}},
      {"title beats containment", kRows, std::nullopt, {}, {"Login-Page"}, {kRows[0]}, "", "", {}},
      {"title of a six-digit date", kRows, std::nullopt, {}, {"report"}, {kRows[2]}, "", "", {}},
      {"containment", kRows, std::nullopt, {}, {"API"}, {kRows[1]}, "", "", {}},
      {"unicode case folding", {{1, "0301_ab_Straße"}, {2, "0302_ab_ÉCOLE"}}, std::nullopt, {}, {"école"},
       {{2, "0302_ab_ÉCOLE"}}, "", "", {}},
      {"ambiguous containment", kRows, std::nullopt, {}, {"login"}, {}, "ambiguous",
       "'login' matches 2 rows: 1 0301_ab_login-page, 2 0302_ab_login-api. Which one? Reply with its number.",
       {kRows[0], kRows[1]}},
      {"ambiguous title", {{1, "0301_ab_fix"}, {2, "0302_cd_fix"}, {3, "0303_ab_fix-more"}}, std::nullopt, {},
       {"fix"}, {}, "ambiguous",
       "'fix' matches 2 rows: 1 0301_ab_fix, 2 0302_cd_fix. Which one? Reply with its number.",
       {{1, "0301_ab_fix"}, {2, "0302_cd_fix"}}},
      {"no match", kRows, std::nullopt, {}, {"billing"}, {}, "nomatch", "No session matches 'billing'.", {}},
      {"number too long for 64 bits is a name", kRows, std::nullopt, {}, {"99999999999999999999"}, {}, "nomatch",
       "No session matches '99999999999999999999'.", {}},

      // Extra names: chosen by name only, number 0.
      {"extra name", kRows, same, {"0228_ab_done-thing"}, {"done-thing"}, {{0, "0228_ab_done-thing"}}, "", "", {}},
      {"extra already a row is not doubled", kRows, std::nullopt, {"0303_AB_other", "250303_CD_REPORT"},
       {"report"}, {kRows[2]}, "", "", {}},
      {"ambiguous with an extra name", kRows, std::nullopt, {"0228_ab_login-old"}, {"login-"}, {}, "ambiguous",
       "'login-' matches 3 rows: 1 0301_ab_login-page, 2 0302_ab_login-api, 0228_ab_login-old. "
       "Which one? Reply with its number.",
       {kRows[0], kRows[1], {0, "0228_ab_login-old"}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case description to every failure inside this iteration.
    SCOPED_TRACE(c.what);
    const Resolver r{c.rows, c.shown, c.extra};
    const Resolution got = r.Resolve(c.tokens);
    if (c.kind.empty()) {
      // When a success was expected, printing the refusal text explains the failure directly.
      ASSERT_TRUE(got.has_value()) << got.error().Text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Kind, c.kind);
      EXPECT_EQ(got.error().Text, c.text);
      EXPECT_EQ(got.error().Matches, c.matches);
    }
  }
}

// ---- The saved menu ------------------------------------------------------------

class SavedMenuTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The instant is at +02:00, so the saved Shown line gives it in UTC: 05:06:07 less two hours
    // is 03:06:07Z.
    auto t = core::Parse("2006-01-02T15:04:05Z07:00", "2025-03-04T05:06:07+02:00");
    ASSERT_TRUE(t.has_value());
    clock_.Set(*t);
  }
  testing::TestClock clock_;
};

TEST_F(SavedMenuTest, SaveWritesSortedRowsUnderAShownLine) {
  // The rows are given out of order so the test shows that Save sorts them by number.
  const std::vector<Row> rows = {{3, "0303_ab_c"}, {1, "0301_ab_a"}, {2, "0302_ab_b"}};
  Save(dir(), rows, clock_);
  EXPECT_EQ(SavedPath(dir()), dir() + "/.bench/last-menu.md");
  EXPECT_EQ(Read(".bench/last-menu.md"),
            "Shown: 2025-03-04T03:06:07Z\n1: 0301_ab_a\n2: 0302_ab_b\n3: 0303_ab_c\n");
  struct stat st {};
  ASSERT_EQ(::stat(SavedPath(dir()).c_str(), &st), 0);
  // The saved file must be readable by everyone and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Load(dir()), (Menu{{1, "0301_ab_a"}, {2, "0302_ab_b"}, {3, "0303_ab_c"}}));
}

TEST_F(SavedMenuTest, SaveReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  Save(dir(), std::vector<Row>{{1, "a"}, {2, "b"}, {3, "c"}}, clock_);
  // A second save with no rows must replace the file entirely, leaving only the Shown line; Load
  // then gives a present but empty menu, which makes every number new.
  Save(dir(), std::vector<Row>{}, clock_);
  EXPECT_EQ(Read(".bench/last-menu.md"), "Shown: 2025-03-04T03:06:07Z\n");
  EXPECT_EQ(Load(dir()), Menu{});

  // Listing .bench shows that the replacement left no temporary file beside last-menu.md.
  DIR* d = ::opendir(Path(".bench").c_str());
  ASSERT_NE(d, nullptr);
  Strings names;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(names, Strings{"last-menu.md"});
}

TEST_F(SavedMenuTest, NothingHappensWithoutACodingFolder) {
  Save("", std::vector<Row>{{1, "a"}}, clock_);
  EXPECT_EQ(Load(""), std::nullopt);
}

TEST_F(SavedMenuTest, SaveFailureIsSilent) {
  // A plain file named .bench stops the folder from being created, so the save has to fail.
  Write("blocked", "a file where .bench should be a folder");
  Save(Path("blocked"), std::vector<Row>{{1, "a"}}, clock_);  // must not throw or crash
  EXPECT_EQ(Load(Path("blocked")), std::nullopt);
}

TEST_F(SavedMenuTest, LoadMissingFileIsNone) { EXPECT_EQ(Load(dir()), std::nullopt); }

TEST_F(SavedMenuTest, LoadTakesOnlyRowLines) {
  Write(".bench/last-menu.md",
        "Shown: 2025-01-01T00:00:00Z\r\n"
        "1: 0301_ab_a\r\n"
        "2:0302_ab_b  \r\n"
        "3:  two words\n"
        " 4: 0304_ab_indented\n"
        "5 : 0305_ab_spaced-colon\n"
        "x6: 0306_ab_letter\n"
        "7:\n"
        "99999999999999999999: 0308_ab_huge\n"
        "# 9: comment\n"
        "\n"
        "1: 0301_ab_later\n"
        "10:\t0310_ab_tab\t");
  // Only lines shaped "number:" followed by one word are kept. Carriage returns, trailing blanks,
  // a missing space after the colon and a tab are all accepted. Indented lines, a space before the
  // colon, a letter before the number, an empty name, a name with a space, a number too large for
  // 64 bits and comment lines are skipped. A repeated number takes its last line.
  EXPECT_EQ(Load(dir()), (Menu{{1, "0301_ab_later"}, {2, "0302_ab_b"}, {10, "0310_ab_tab"}}));
}

// Several launchers on one bench save and read the menu at the same time: a
// reader must always find one whole menu, never a cut or empty file.
TEST_F(SavedMenuTest, ConcurrentReaderNeverSeesHalfAMenu) {
  // The 300-row and 1-row menus differ in size, so any load of another size must have come from a
  // partly written file.
  std::vector<Row> big, small;
  for (int n = 1; n <= 300; ++n) big.push_back({n, "0301_ab_session-with-a-longish-name-" + std::to_string(n)});
  small.push_back({1, "0301_ab_only"});
  Save(dir(), big, clock_);

  // The writer runs as a separate process, so the reads and writes race as they would between two
  // launchers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips atexit handlers and stdio flushing, so the child never runs the test framework's
    // shutdown work.
    for (int i = 0; i < 30; ++i) Save(dir(), i % 2 ? big : small, clock_);
    ::_exit(0);
  }
  // Read for as long as the writer runs.
  int partial = 0, reads = 0, status = 0;
  pid_t done = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so the parent keeps loading until
  // the writer has finished.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0) {
    const auto menu = Load(dir());
    ++reads;
    // A failed load also counts as partial, because a menu file existed before the writer started.
    if (!menu || (menu->size() != big.size() && menu->size() != small.size())) ++partial;
  }
  ASSERT_EQ(done, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // If the child finished before the first check, no read happened and the test fails here instead
  // of passing without proving anything.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0);
}

}  // namespace
}  // namespace trelvik::pick
