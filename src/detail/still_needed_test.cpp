/*
 * Tests the pieces of the detail reply: stagedWords turns an age into words, mergeName reads a
 * branch name from a merge subject, OwnsPathTokens filters an Owns field down to paths, and
 * StillNeeded builds the Lines and Verdict for one board row. StillNeededTest builds a test board
 * on a fixed clock. It adds rows whose session files get their modification time set with utime,
 * which stands for when they were staged, and it can write a state record beside a row.
 * StillNeededGitTest uses real git clones instead, so NewContext reads merges, branches and briefs
 * from origin/main. Each check arranges the board, the row and a Context, then calls StillNeeded
 * on them.
 */
#include <utime.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "board/test_board.hpp"
#include "detail/detail.hpp"
#include "effects/git_fixture.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::detail {
namespace {

using board::testing::Rec;

constexpr core::Time kNow = core::Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// Each case subtracts `ago` from the fixed now. The expected strings show whole days and hours
// rounded down: 30 hours gives 1 day, 49 hours gives 2 days, 90 minutes gives 1 hour. Anything
// under an hour, and a staged time after now, reads as within the hour.
TEST(StagedWordsTest, Ages) {
  struct Case {
    std::string name;
    // Held in minutes so that both hour and minute literals convert into it without loss; a
    // negative value puts the staged time after now.
    std::chrono::minutes ago;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ThirtyHours", std::chrono::hours(30), "staged 1 day ago"},
      {"FortyNineHours", std::chrono::hours(49), "staged 2 days ago"},
      {"NinetyMinutes", std::chrono::minutes(90), "staged 1 hour ago"},
      {"ThreeHours", std::chrono::hours(3), "staged 3 hours ago"},
      {"TwentyMinutes", std::chrono::minutes(20), "staged within the hour"},
      {"Future", -std::chrono::minutes(20), "staged within the hour"},
  };
  // The case name is streamed into the failure message so a failing case can be told apart inside
  // the loop.
  for (const Case& c : cases) EXPECT_EQ(detail::stagedWords(kNow - c.ago, kNow), c.want) << c.name;
}

// For a pull-request merge, the last part of the source branch is taken ("someone/250102_ab_fix"
// gives "250102_ab_fix"); for a "Merge branch" subject, the quoted branch is taken; any other
// subject gives an empty name.
TEST(MergeNameTest, Subjects) {
  EXPECT_EQ(detail::mergeName("Merge pull request #12 from someone/250102_ab_fix"), "250102_ab_fix");
  EXPECT_EQ(detail::mergeName("Merge branch 'c_1' into main"), "c_1");
  EXPECT_EQ(detail::mergeName("Fix the thing"), "");
}

TEST(OwnsPathTokensTest, KeepsOnlyPaths) {
  // Backquotes and punctuation are stripped; parenthesised words, bare words and the URL are
  // dropped. A leading "./" goes and the backslash becomes a slash, and the repeated README.md is
  // kept once, in first-seen order.
  EXPECT_EQ(OwnsPathTokens("`src/api/` (server), docs; https://x.test/a ./tools\\gen.py, README.md README.md"),
            (std::vector<std::string>{"src/api/", "tools/gen.py", "README.md"}));
  EXPECT_TRUE(OwnsPathTokens("").empty());
  // Parent and current directory markers yield no path, just like a bare word.
  EXPECT_TRUE(OwnsPathTokens("../ . docs").empty());
}

class StillNeededTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // BENCH_TZ is set to UTC so that rendered times carry the UTC zone that the expected lines
    // spell out; TRELVIK_TEST is removed for the code under test.
    env_.Set("BENCH_TZ", "UTC").Unset("TRELVIK_TEST");
    board_ = board::testing::TestBoard();
    // The board keeps a pointer to clock_, which is fixed at kNow, so staged ages are measured
    // from kNow. Any test that rebuilds board_ must attach the clock again.
    board_.Clock = &clock_;
  }

  // A row whose session file was staged `hours` before now.
  board::Session& Row(const std::string& name, int number, int hours = 30, const std::string& repo = "widgets") {
    board::Session& row = board::testing::AddRow(board_, name, repo);
    row.Number = number;
    // The session file is created in the temp dir; its modification time is then moved back by
    // `hours`, and that time is what the "staged ... ago" line reads. The default of 30 hours
    // gives "staged 1 day ago".
    row.Path = Write("plan/" + name + ".md", "# " + name + "\n");
    // Only the state path is set here; no state file exists until Record writes one.
    row.StatePath = Path("plan/" + name + ".state.md");
    // The shared default Owns makes every row overlap in paths unless a test changes it.
    row.Owns = "src/api/";
    const time_t staged = std::chrono::system_clock::to_time_t(kNow - std::chrono::hours(hours));
    // Both the access and the modification time are set to the staged instant.
    const struct utimbuf times { staged, staged };
    EXPECT_EQ(::utime(row.Path.c_str(), &times), 0);
    return row;
  }

  void Record(board::Session& row, std::initializer_list<std::pair<std::string, std::string>> fields) {
    // The fields are written as a real state file and then read back into row.Record, so
    // StillNeeded sees what a reader of that file would see. An ASSERT failure here returns only
    // from this helper.
    ASSERT_TRUE(state::Write(row.StatePath, Rec(fields), {}));
    row.Record = state::Read(row.StatePath);
  }

  // The fixture's ctx_ is passed in, so tests fill fields such as Finished before calling this.
  Needed Check(const board::Session& row) { return StillNeeded(board_, row, ctx_); }

  trelvik::testing::ScopedEnv env_;
  trelvik::testing::TestClock clock_{kNow};
  board::Board board_;
  Context ctx_;
};

// The row waits on four prerequisites, and each one reaches a different line. A failed numbered
// row with gate code "noresult" gets retry advice with its row number and the Why. "fetch" reads
// as not finished. "nofile" reads as never starting, with drop advice using this row's number. A
// name in ctx_.Finished reads as finished.
TEST_F(StillNeededTest, Prerequisites) {
  board::Session& row = Row("250102_ab_fix", 3);
  row.AfterNames = {"p_failed", "p_fetch", "p_nofile", "p_done"};
  board::Session& failed = Row("p_failed", 4);
  failed.State = "failed";
  failed.Label = "failed";
  board_.Gate["p_failed"] = gate::Verdict{.Code = "noresult", .Why = "no Result yet"};
  board_.Gate["p_fetch"] = gate::Verdict{.Code = "fetch", .Why = ""};
  board_.Gate["p_nofile"] = gate::Verdict{.Code = "nofile"};
  ctx_.Finished = {"p_done"};
  const Needed got = Check(row);
  EXPECT_EQ(got.Lines, (std::vector<std::string>{
                           "staged 1 day ago",
                           "after p_failed: row 4, failed — reply retry 4 and this one follows — no Result yet",
                           "after p_fetch: not finished",
                           "waits for p_nofile, which no longer exists — it will never start; reply drop 3 or fix "
                           "its After:",
                           "after p_done: finished",
                       }));
  // A prerequisite that no longer exists makes the whole verdict "blocked".
  EXPECT_EQ(got.Verdict, "blocked");

  // Without the missing prerequisite, the verdict names the first prerequisite that has not
  // finished.
  row.AfterNames = {"p_failed", "p_fetch"};
  EXPECT_EQ(Check(row).Verdict, "waiting for p_failed");
  // A row numbered 0 has no number to reply with, so the retry advice is left out and only its
  // state and Why remain.
  failed.Number = 0;
  EXPECT_EQ(Check(row).Lines.at(1), "after p_failed: failed — no Result yet");
}

// A stopped row's record lists what it waited on. The last line names those waits that have since
// finished, and shows Updated as month-day and time in the UTC zone set in SetUp.
TEST_F(StillNeededTest, StoppedWaitNamesWhatHasSinceFinished) {
  board::Session& row = Row("250102_ab_fix", 3);
  row.State = "stopped";
  Record(row, {{"Waiting", "a_x, b_y"}, {"Updated", "2025-12-31T10:00:00Z"}});
  ctx_.Finished = {"b_y"};
  EXPECT_EQ(Check(row).Lines.back(), "its wait stopped at 12-31 10:00 UTC; b_y has since finished — go starts it");
  // An Updated value that cannot be read as a time gives "an unknown time" instead of failing.
  Record(row, {{"Waiting", "b_y"}, {"Updated", "later"}});
  EXPECT_EQ(Check(row).Lines.back(), "its wait stopped at an unknown time; b_y has since finished — go starts it");
}

// The cases pin down precedence. A merged row is "already done" even with out-of-credits and
// no-Result set. A Result outside the repo beats out-of-credits, and out-of-credits beats a plain
// failure reason. A failed row without a record says no reason is recorded. Row number 3 appears
// in each retry advice.
TEST_F(StillNeededTest, Verdicts) {
  struct Case {
    std::string name;
    std::string state;
    std::string reason;  // the record's Reason; "-" for no record
    bool out_of_credits = false;
    bool pr_no_result = false;
    std::string owns = "src/api/";
    std::string want;
  };
  const std::vector<Case> cases = {
      {"RunningRowWithoutFacts", "running", "-", false, false, "src/api/", "ready to run"},
      {"MergedWhateverElse", "merged", "boom", true, true, "src/api/", "already done"},
      {"ResultOutsideTheRepo", "failed", "Result written outside the repo tree", true, false, "src/api/",
       "ran; its Result is outside the repo — check it, then drop"},
      {"OutOfCredits", "failed", "boom", true, false, "src/api/", "out of credits — add credits, then reply retry 3"},
      {"FailedWithReason", "failed", "boom", false, false, "src/api/", "failed — boom; reply retry 3"},
      {"FailedWithoutRecord", "failed", "-", false, false, "src/api/", "failed — no reason recorded; reply retry 3"},
      {"StoppedBeforeItsResult", "pr-open", "-", false, true, "src/api/",
       "stopped before its Result — reply retry 3 to carry on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The board is rebuilt for each case so rows from earlier cases do not pile up as newer
    // briefs; the clock pointer is set again because the new board has none.
    board_ = board::testing::TestBoard();
    board_.Clock = &clock_;
    board::Session& row = Row("250102_ab_fix", 3);
    row.State = c.state;
    row.OutOfCredits = c.out_of_credits;
    row.PRNoResult = c.pr_no_result;
    row.Owns = c.owns;
    // "-" means that no state file is written and row.Record stays at its default.
    if (c.reason != "-") Record(row, {{"Reason", c.reason}});
    EXPECT_EQ(Check(row).Verdict, c.want);
  }
}

TEST_F(StillNeededTest, NewerBriefsOfTheSameRepositoryOwningTheSamePaths) {
  board::Session& row = Row("250102_ab_fix", 3, 30);
  // Newer rows in the same repository count when they own a file under this row's directory, or
  // the same directory without its trailing slash. The row in another repository and the row
  // staged 40 hours ago (before this one's 30) do not count. The verdict names the first match
  // listed.
  Row("250103_ab_routes", 4, 2).Owns = "src/api/routes/list.txt";
  Row("250103_ab_same", 5, 3).Owns = "src/api";
  Row("250103_ab_other", 6, 2, "gadgets").Owns = "src/api/";
  Row("240101_ab_older", 7, 40).Owns = "src/api/";
  const Needed got = Check(row);
  EXPECT_EQ(got.Lines, (std::vector<std::string>{"staged 1 day ago", "newer brief 250103_ab_routes owns the same paths",
                                                 "newer brief 250103_ab_same owns the same paths"}));
  EXPECT_EQ(got.Verdict, "possibly superseded by 250103_ab_routes");

  // With no paths in Owns, the comparison cannot run, and the last line says it was skipped.
  row.Owns = "";
  EXPECT_EQ(Check(row).Lines.back(), "Owns names no paths; file check skipped");
}

TEST_F(StillNeededTest, OpenPullRequestFromTheBoardsFacts) {
  board::Session& row = Row("250102_ab_fix", 3);
  // Board facts are keyed by repository and then by branch name; the stored link is quoted in the
  // line as it stands.
  board_.Facts["widgets"].Open["250102_ab_fix"] = "https://example.test/pr/9";
  EXPECT_EQ(Check(row).Lines.back(), "open pull request https://example.test/pr/9");
}

// Real clones: merges on main since the brief was staged, and the
// session's own branch ahead of main.
class StillNeededGitTest : public effects::GitFixture {
 protected:
  void Merge(const std::string& branch, const std::string& file) {
    // Each merge works on a new branch in the author clone: one commit with a file named after the
    // branch, then a --no-ff merge back to main. That leaves a merge commit whose subject
    // mergeName can read.
    Git({"-C", Path("author"), "checkout", "--quiet", "-b", branch});
    Write("author/" + file, branch + "\n");
    Git({"-C", Path("author"), "add", file});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", "work on " + branch});
    Git({"-C", Path("author"), "checkout", "--quiet", "main"});
    Git({"-C", Path("author"), "merge", "--quiet", "--no-ff", "-m", "Merge branch '" + branch + "'", branch});
  }
};

// The expected line lists the plain commit by its short hash and the merges by branch name, newest
// first; neither c_1 nor the session's own branch appears in it.
TEST_F(StillNeededGitTest, WorkSinceStagedAndTheSessionsBranch) {
  MakeOrigin();
  for (const char* branch : {"c_1", "250102_ab_fix", "250103_ab_y", "e_3"})
    Merge(branch, std::string("src/api/") + branch);
  Write("author/src/api/plain.txt", "plain\n");
  Git({"-C", Path("author"), "add", "src/api/plain.txt"});
  Git({"-C", Path("author"), "commit", "--quiet", "-m", "plain commit"});
  // The short hash is kept because a commit made straight on main has no branch name to show.
  const std::string plain = Git({"-C", Path("author"), "rev-parse", "--short", "HEAD"});
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
  // The session's branch, merged once, has gone on by two commits.
  Git({"-C", Path("author"), "checkout", "--quiet", "250102_ab_fix"});
  Git({"-C", Path("author"), "commit", "--quiet", "--allow-empty", "-m", "ahead one"});
  Git({"-C", Path("author"), "commit", "--quiet", "--allow-empty", "-m", "ahead two"});
  // Pushing the branch gives the clone an origin ref for it, so NewContext can count its commits
  // ahead of main.
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "250102_ab_fix"});
  const std::string clone = Clone("dev/widgets");

  board::Board b = board::testing::TestBoard();
  // Bench repos are held as pointers to const, so the cast is needed to aim the test bench's first
  // repository at the fresh clone.
  std::const_pointer_cast<benchfile::Repo>(b.Bench->Repos[0])->AbsPath = clone;
  board::Session& row = board::testing::AddRow(b, "250102_ab_fix");
  row.Number = 3;
  row.Path = Write("plan/250102_ab_fix.md", "# x\n");
  row.Owns = "`src/api/`";
  // This board has no test clock, and git stamps commits with the real time, so the brief is
  // staged an hour before the real now so that every commit above counts as later.
  const time_t staged = ::time(nullptr) - 3600;
  const struct utimbuf times { staged, staged };
  ASSERT_EQ(::utime(row.Path.c_str(), &times), 0);

  // NewContext gathers each clone's facts once for the listed rows; Main maps each clone path to
  // the ref that branches are compared with.
  const Context ctx = NewContext(b, {b.ByName.at("250102_ab_fix")});
  EXPECT_EQ(ctx.Main.at(clone), "origin/main");
  const Needed got = StillNeeded(b, row, ctx);
  ASSERT_EQ(got.Lines.size(), 3u);
  EXPECT_EQ(got.Lines[1], "work since staged: " + plain + ", e_3, 250103_ab_y touched src/api/");
  // Only the prefix is checked, because the rest carries the time of the last commit, which
  // changes from run to run.
  EXPECT_TRUE(got.Lines[2].starts_with("branch 250102_ab_fix is 2 commits ahead of main, last ")) << got.Lines[2];
  // The verdict names the brief-named merge 250103_ab_y, not the newer e_3 merge or the plain
  // commit.
  EXPECT_EQ(got.Verdict, "possibly superseded by 250103_ab_y");
}

// The shared facts of a detail reply count a session as finished when its
// brief carries a Result on its clone's origin/main, besides the board's own.
TEST_F(StillNeededGitTest, BriefsWithAResultOnOriginMainAreFinished) {
  MakeOrigin();
  // Two briefs are published on origin main, and only the first one has a Result section.
  Publish({{"docs/briefs/250101_ab_done.md", "# Done\n\n## Result\nMerged and live.\n"},
           {"docs/briefs/250101_ab_open.md", "# Open\n\n## Brief\nStill to do.\n"}});
  const std::string clone = Clone("dev/widgets");

  board::Board b = board::testing::TestBoard();
  std::const_pointer_cast<benchfile::Repo>(b.Bench->Repos[0])->AbsPath = clone;
  board::testing::AddRow(b, "250102_ab_fix");
  b.Finished = {"240101_ab_known"};
  const Context ctx = NewContext(b, {b.ByName.at("250102_ab_fix")});
  // The brief with a Result joins the board's own finished names; the brief without one stays out.
  EXPECT_EQ(ctx.Finished, (std::set<std::string>{"240101_ab_known", "250101_ab_done"}));
}

}  // namespace
}  // namespace trelvik::detail
