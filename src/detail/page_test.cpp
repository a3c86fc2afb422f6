/*
 * Checks the detail page end to end and its helpers on their own. The fixture moves into a
 * temporary folder and fixes the clock, the zone and the bench name. Row writes the brief there
 * and backdates its file 30 hours, and Page builds a Context and Needed for that one row and
 * captures what Row prints at width 100. Head holds the lines every state shares, and each page
 * test adds the lines its state brings. Table-driven cases rebuild the board for each case, and
 * the last tests call Excerpt, TranscriptLines, mainRef and gitLines directly.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "board/test_board.hpp"
#include "core/files.hpp"
#include "detail/detail.hpp"
#include "effects/git_fixture.hpp"
#include "menu/screen_testing.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/fifo.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::detail {
namespace {

using board::testing::Rec;
using menu::testing::Screen;

constexpr std::string_view kName = "250102_ab_fix";

// A brief with a header block, two opening paragraphs and a launcher line.
constexpr std::string_view kBrief =
    "# 250102_ab_fix\n\n## Brief\n\nRepo: widgets\nOwns: `src/api/`\n  and more of it\n\n"
    "Read first: docs\n\nThis adds a thing.\nIt does Y.\n\n## Launcher\n\nRead 250102_ab_fix.md and do it.\n";

class PageTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The page shows the brief's and the transcript's paths, and wraps them
    // at its width: named from here, they read the same whatever the
    // temporary folder.
    cwd_.emplace(dir());
    // BENCH_TZ set to UTC makes printed hand-off times the same on any host.
    env_.Set("BENCH_TZ", "UTC").Unset("TRELVIK_TEST");
    board_ = board::testing::TestBoard();
    board_.Clock = &clock_;
    // The bench config is shared through a const pointer; the cast lets the fixture name it
    // "studio", the bench the transcript cases compare with.
    std::const_pointer_cast<benchfile::Config>(board_.Bench)->Name = "studio";
  }

  // Row 3 staged 30 hours before the fixed now, in the given state.
  board::Session& Row(const std::string& state, const std::string& label) {
    // AddRow puts the row on the board, where Page finds it again by name.
    board::Session& row = board::testing::AddRow(board_, std::string(kName));
    row.Number = 3;
    Write("plan/web/250102_ab_fix.md", kBrief);
    row.Path = "plan/web/250102_ab_fix.md";
    // The state file is only named here. A test that wants a record writes it and then reloads
    // row.Record, because the page reads the loaded record, not the file.
    row.StatePath = Path("plan/web/250102_ab_fix.state.md");
    row.Raw = std::string(kBrief);
    row.Summary = "Adds the fix";
    row.Owns = "`src/api/`";
    row.State = state;
    row.Label = label;
    // Thirty hours before now reads as "staged 1 day ago" in Head; utime sets both the access time
    // and the modification time.
    const time_t staged = std::chrono::system_clock::to_time_t(kNow - std::chrono::hours(30));
    const struct utimbuf times { staged, staged };
    EXPECT_EQ(::utime(row.Path.c_str(), &times), 0);
    return row;
  }

  std::vector<std::string> Page(const board::Session& row, bool expanded = false) {
    const Context ctx = NewContext(board_, {board_.ByName.at(row.Name)});
    const Needed needed = StillNeeded(board_, row, ctx);
    // The Screen lives across the Row call, so its lines are exactly this page's output.
    Screen screen;
    // The name is qualified because the fixture's own Row member would otherwise be chosen.
    trelvik::detail::Row(board_, row, needed, 100, expanded, ctx);
    return screen.Lines();
  }

  // The page lines every state shares, up to the "file" field.
  std::vector<std::string> Head(const std::string& state) {
    // Only non-empty fields appear: this row leaves model, hands-off, done when and after empty,
    // so none of them has a line.
    return {"   3  250102_ab_fix",
            "      repo       widgets",
            "      summary    Adds the fix",
            "      tool/model either / default",
            "      state      " + state,
            "      file       plan/web/250102_ab_fix.md",
            "      owns       `src/api/`",
            "      attended   no",
            "      launcher   Read 250102_ab_fix.md and do it.",
            "",
            "      What it does",
            "        This adds a thing. It does Y.",
            "      Still needed?",
            "        staged 1 day ago"};
  }

  static constexpr core::Time kNow = core::Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  std::optional<trelvik::testing::ScopedCwd> cwd_;
  trelvik::testing::ScopedEnv env_;
  trelvik::testing::TestClock clock_{kNow};
  board::Board board_;
};

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PageTest, StagedRowIsReadyToRun) {
  const board::Session& row = Row("staged", "staged");
  // A staged row gets no transcript block, so its page ends with the verdict and a blank line.
  EXPECT_EQ(Page(row), Joined(Head("staged"), {"        verdict: ready to run", ""}));
}

TEST_F(PageTest, RunningRowShowsItsHintAndNoTranscriptBlock) {
  board::Session& row = Row("running", "running 12 min");
  row.Hint = "reply status 3";
  row.PRURL = "https://example.test/pr/7";  // the field folds the three blanks before it into one
  EXPECT_EQ(Page(row), Joined(Head("running 12 min — reply status 3 https://example.test/pr/7"),
                              {"        verdict: ready to run", ""}));
}

TEST_F(PageTest, StoppedRowWithoutTranscriptSaysHowItsConversationReopens) {
  board::Session& row = Row("stopped", "stopped");
  row.Hint = "reply retry 3";
  // A record without Transcript sends the stopped row down the "none recorded" path; the long
  // value wraps at width 100 and goes on under the value column.
  ASSERT_TRUE(state::Write(row.StatePath, Rec({{"Tool", "claude"}, {"Model", "opus"}, {"Effort", "default"}}), {}));
  row.Record = state::Read(row.StatePath);
  EXPECT_EQ(Page(row), Joined(Head("stopped — reply retry 3"),
                              {"        verdict: ready to run", "",
                               "      transcript none recorded - its conversation reopens with claude --resume "
                               "250102_ab_fix --model",
                               "                 opus; reply retry 3 does that for you", ""}));
}

TEST_F(PageTest, FinishedRowIsAlreadyDone) {
  board::Session& row = Row("merged", "merged");
  std::vector<std::string> want = Head("merged");
  // A merged row adds its finished line to the still-needed block, and the verdict becomes
  // "already done".
  want.push_back("        already finished — reply tidy");
  want.push_back("        verdict: already done");
  want.push_back("");
  EXPECT_EQ(Page(row), want);
}

TEST_F(PageTest, FieldsThatDependOnTheRow) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> record;  // empty: no record
    std::string state;
    std::string attended_raw;
    bool expanded = false;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"RecoveryFieldsOnlyWithRecovery",
       {{"Attempt", "claude:x"}, {"Runtime", "4 min"}},
       "running",
       "",
       false,
       {},
       {"      attempt    claude:x", "      runtime    4 min"}},
      {"RecoveryFieldsShownWhenSet",
       {{"Recovery", "reopened"}, {"LastActivity", "edit"}},
       "running",
       "",
       false,
       {"      recovery   reopened", "      lastactivity edit"},
       {"      attempt"}},
      {"AttendedRowShowsWhenAndWhere",
       {{"Started", "2025-01-02T09:30:00Z"}, {"Bench", "mini"}},
       "attended",
       "",
       false,
       {"      handed off 01-02 09:30 UTC on mini"},
       {}},
      {"UnparseableHandOffShownAsWritten", {{"Started", "soon"}}, "attended", "", false, {"      handed off soon"}, {}},
      {"AttendedValueAsWritten", {}, "staged", "tab", false, {"      attended   tab"}, {"      attended   no"}},
      {"ExpandedLeavesTheLauncherOut",
       {},
       "staged",
       "",
       true,
       {},
       {"      launcher   Read 250102_ab_fix.md and do it."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The board and the row are rebuilt for each case, so nothing set by an earlier case stays on
    // the row.
    board_ = board::testing::TestBoard();
    board_.Clock = &clock_;
    board::Session& row = Row(c.state, c.state);
    row.AttendedRaw = c.attended_raw;
    if (!c.record.empty()) {
      state::Record record = state::New();
      for (const auto& [k, v] : c.record) record.Set(k, v);
      ASSERT_TRUE(state::Write(row.StatePath, record, {}));
      row.Record = state::Read(row.StatePath);
    } else {
      ::unlink(row.StatePath.c_str());
    }
    const std::vector<std::string> page = Page(row, c.expanded);
    // A present line must match whole. An absent one is checked as a prefix, so "      attempt"
    // rules out an attempt line whatever its value.
    for (const std::string& want : c.present) EXPECT_NE(std::find(page.begin(), page.end(), want), page.end()) << want;
    for (const std::string& gone : c.absent)
      for (const std::string& line : page) EXPECT_FALSE(line.starts_with(gone)) << line;
  }
}

TEST_F(PageTest, TranscriptBlockForEachWhereabouts) {
  board::Session& row = Row("failed", "failed");
  const std::string log = "logs/250102_ab_fix-20260101-000000.log";
  // Blank lines, whitespace-only lines and trailing blanks test the transcript filtering; the tail
  // shown is "first", "second" and "last".
  Write(log, "first\n\nsecond  \n   \nlast\n");
  struct Case {
    std::string name;
    std::string bench;
    std::string transcript;
    std::vector<std::string> tail;
  };
  // Another bench shows only path and bench, a bench name in another case still counts as this
  // bench, and a missing file on this bench is reported as gone.
  const std::vector<Case> cases = {
      {"OtherBench", "mini", log, {"      transcript " + log + " on mini", ""}},
      {"ThisBenchInOtherCase",
       "STUDIO",
       log,
       {"      last 10 lines of " + log + ":", "        first", "        second", "        last", ""}},
      {"Gone", "studio", "logs/gone.log", {"      transcript logs/gone.log - not on this bench any more", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is rewritten and reloaded for each case on the same row.
    ASSERT_TRUE(state::Write(row.StatePath, Rec({{"Bench", c.bench}, {"Transcript", c.transcript}}), {}));
    row.Record = state::Read(row.StatePath);
    std::vector<std::string> page = Page(row);
    ASSERT_GE(page.size(), c.tail.size());
    // Only the page's last lines are compared, because the transcript block ends the page.
    EXPECT_EQ(std::vector<std::string>(page.end() - static_cast<std::ptrdiff_t>(c.tail.size()), page.end()), c.tail);
  }
}

TEST_F(PageTest, TerseModeCutsTheExcerptAndSaysWhereTheRestIs) {
  auto bench = std::const_pointer_cast<benchfile::Config>(board_.Bench);
  // The mode is set before the row is built, and terse caps the excerpt at two lines.
  bench->Mode = "terse";
  board::Session& row = Row("staged", "staged");
  // With three one-line paragraphs, two are shown and the third becomes the pointer to the full
  // brief.
  row.Raw = "# x\n\n## Brief\n\none\n\ntwo\n\nthree\n";
  const std::vector<std::string> page = Page(row);
  const auto at = std::find(page.begin(), page.end(), "      What it does");
  ASSERT_NE(at, page.end());
  EXPECT_EQ(*(at + 1), "        one");
  EXPECT_EQ(*(at + 2), "        two");
  EXPECT_EQ(*(at + 3), "        … (full brief: " + row.Path + ")");
}

TEST(ExcerptTest, Paragraphs) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  // The cases cover header skipping, a key line after text, a brief without its section, one fence
  // and two, dropped paragraphs, a deeper heading, and bold text with CRLF endings.
  const std::vector<Case> cases = {
      {"HeaderLinesAndReadFirstSkipped", std::string(kBrief), {"This adds a thing. It does Y."}},
      {"KeyLineAfterTextIsText",
       "## Brief\nRepo: x\n\nThis adds a thing.\n\nNote: mind the cache\n",
       {"This adds a thing.", "Note: mind the cache"}},
      {"NoBriefSection", "# x\n\nJust text.\n", {}},
      {"FencedBlockAndWhatCameBeforeIt", "## Brief\nbefore\n```\ncode\n```\nafter\n", {"after"}},
      {"SingleFenceHidesTheRest", "## Brief\nbefore\n```\nafter\n", {"before"}},
      {"PermissionAndReadFirstLeftOut",
       "## Brief\nYou are authorised to merge.\n\nREAD FIRST the notes\n\nThis is unauthorised work.\n",
       {"This is unauthorised work."}},
      {"DeeperHeadingEndsAParagraphOnly", "## Brief\none\n### Details\ntwo\n## Launcher\nthree\n", {"one", "two"}},
      {"BoldAndBlanksCollapsed", "## Brief\r\nIt **really**   works\r\n", {"It really works"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.text), c.want) << c.name;
}

class TranscriptTest : public trelvik::testing::TempDirTest {};

TEST_F(TranscriptTest, ReadsOnlyTheLastBlockAndSkipsBlankLines) {
  // At 200000 bytes the file is longer than the 64 KiB read, so the first line kept is a cut piece
  // of the x's.
  std::string big(200000, 'x');
  big += "\na\n\n  \nb  \n";
  const std::string path = Write("t.log", big);
  const std::vector<std::string> lines = TranscriptLines(path, 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 65536u - std::string("\na\n\n  \nb  \n").size());  // the cut first line
  EXPECT_EQ(lines[1], "a");
  EXPECT_EQ(lines[2], "b");
  // With n of 1 only the last non-blank line is left.
  EXPECT_EQ(TranscriptLines(path, 1), std::vector<std::string>{"b"});
  // A file that cannot be read gives no lines.
  EXPECT_TRUE(TranscriptLines(Path("missing.log"), 10).empty());
}

TEST_F(TranscriptTest, AFifoIsNotWaitedFor) {
  const std::string fifo = Path("t.log");
  ASSERT_TRUE(trelvik::testing::MakeFifo(fifo));
  std::vector<std::string> lines = {"unset"};
  // The reader must come back within 5 s with no lines instead of waiting for a FIFO writer.
  const bool ended =
      trelvik::testing::EndsWithin(std::chrono::seconds(5), {fifo}, [&] { lines = TranscriptLines(fifo, 10); });
  EXPECT_TRUE(ended) << "the reader waited for a writer of the FIFO";
  EXPECT_TRUE(lines.empty());
}

class MainRefTest : public effects::GitFixture {};

TEST_F(MainRefTest, PrefersOriginMain) {
  // A clone of the fixture's origin has origin/main, a fresh local repository with one commit has
  // only main, and a missing folder has neither.
  MakeOrigin();
  const std::string clone = Clone("clone");
  EXPECT_EQ(detail::mainRef(clone), "origin/main");
  Git({"init", "--quiet", "--initial-branch=main", Path("local")});
  Write("local/a.txt", "a\n");
  Git({"-C", Path("local"), "add", "a.txt"});
  Git({"-C", Path("local"), "commit", "--quiet", "-m", "a"});
  EXPECT_EQ(detail::mainRef(Path("local")), "main");
  EXPECT_EQ(detail::mainRef(Path("nowhere")), "");
  // An empty folder runs nothing and gives none.
  EXPECT_FALSE(detail::gitLines("", {"status"}).has_value());
}

}  // namespace
}  // namespace trelvik::detail
