/*
 * Tests board completion: which clones GateInputs picks for each prerequisite, how Resolve fills
 * Branches, Facts, Gate and Finished before re-deriving, and that Rederive can be repeated. The
 * fixture builds a test bench in a temporary folder whose PATH holds only its own bin folder, so
 * gh runs only when a test stubs it. BENCH_TZ is fixed to UTC. The board gets a TestClock, so
 * staleness moves only when a test sets the clock. Rows come from AddRow and records from Rec, and
 * tests read states, labels, numbers, hints and unmet lists off the rows they keep references to.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "board/board.hpp"
#include "board/test_board.hpp"
#include "effects/test_stubs.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::board {
namespace {

using testing::AddRow;
using testing::MinutesAgo;
using testing::Rec;

class CompleteTest : public trelvik::testing::TempDirTest {
 protected:
  // Only the first repository gets a clone folder here, so the second yields no origin branches.
  // The board takes the fixture's bench and clock before any test adds rows.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("PATH", Path("bin"));  // no gh, unless a test writes one
    env_.Set("BENCH_TZ", "UTC");
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
    bench_ = testing::TestBench();
    bench_->DevRoot = Path("dev");
    bench_->Repos[0]->AbsPath = Path("dev/widgets");
    bench_->Repos[0]->Slug = "acme/widgets";
    bench_->Repos[1]->Slug = "acme/gadgets";
    board_.Bench = bench_;
    board_.Clock = &clock_;
  }

  // A clone folder with these branches on origin, read from its files.
  void FakeClone(const std::string& rel, const std::vector<std::string>& branches) {
    // Each branch becomes a loose ref file under .git/refs/remotes/origin holding a placeholder
    // hash. Nothing else of a git repository is made.
    for (const auto& b : branches) Write(rel + "/.git/refs/remotes/origin/" + b, "0123456789abcdef\n");
  }

  trelvik::testing::TestClock clock_{testing::TestNow()};
  trelvik::testing::ScopedEnv env_;
  std::shared_ptr<benchfile::Config> bench_;
  Board board_;
};

// 0301_ab_known names gadgets, so it gets that one clone with slug acme/gadgets. 0399_zz_unknown
// has no row and gets every clone, widgets first. 0302_ab_old is superseded with no RepoToken, so
// it counts as unknown and gets both clones. Its replacement 0303_ab_new names widgets and gets
// one clone.
TEST_F(CompleteTest, GateInputsOnePerPrerequisite) {
  bench_->Repos[1]->AbsPath = Path("dev/gadgets");
  Session& a = AddRow(board_, "0305_ab_a");
  a.AfterNames = {"0301_ab_known", "0399_zz_unknown"};
  Session& b = AddRow(board_, "0306_ab_b");
  b.AfterNames = {"0301_ab_known", "0302_ab_old"};
  Session& known = AddRow(board_, "0301_ab_known", "gadgets");
  known.RepoToken = "gadgets";
  Session& old = AddRow(board_, "0302_ab_old");
  old.Superseded = true;
  old.Replacement = "0303_ab_new";
  Session& fresh = AddRow(board_, "0303_ab_new");
  fresh.RepoToken = "widgets";

  const gate::Need need = board_.GateInputs();
  // There are four entries, not five: 0301_ab_known is listed by both rows but counts once.
  ASSERT_EQ(need.size(), 4u);
  // The prerequisite's own row says where to look.
  ASSERT_EQ(need.at("0301_ab_known").size(), 1u);
  EXPECT_EQ(need.at("0301_ab_known")[0].Repo, "gadgets");
  EXPECT_EQ(need.at("0301_ab_known")[0].Slug, "acme/gadgets");
  // Not on the board: every clone of the bench.
  ASSERT_EQ(need.at("0399_zz_unknown").size(), 2u);
  EXPECT_EQ(need.at("0399_zz_unknown")[0].Path, Path("dev/widgets"));
  // Superseded without a Repo: no target; its replacement gets its own entry.
  EXPECT_EQ(need.at("0302_ab_old").size(), 2u);
  ASSERT_EQ(need.at("0303_ab_new").size(), 1u);
  EXPECT_EQ(need.at("0303_ab_new")[0].Repo, "widgets");
}

// With GhAvailable false and no pending query, Facts stays empty. Branches still come from the
// clone files. The gadgets repository has no folder, so its branch set is empty rather than
// missing.
TEST_F(CompleteTest, ResolveWithoutGitHub) {
  FakeClone("dev/widgets", {"main", "0301_ab_login"});
  Session& login = AddRow(board_, "0301_ab_login");
  Session& waiter = AddRow(board_, "0302_ab_waiter", "gadgets");
  waiter.AfterNames = {"0301_ab_login"};
  Session& done = AddRow(board_, "0303_AB_Done");
  done.Record = Rec({{"State", "finished"}, {"Bench", "studio"}});
  board_.GhAvailable = false;

  const gate::Need need = board_.GateInputs();
  // The deadline is now because nothing is waited for, and the gate reads only the local paths
  // that GateInputs listed.
  board_.Resolve(nullptr, ghfacts::Clock::now(), gate::NoGitHub(), gate::LocalFetched(gate::Paths(need)), need);

  EXPECT_EQ(board_.Branches.at("widgets"), (std::set<std::string>{"0301_ab_login", "main"}));
  EXPECT_TRUE(board_.Branches.at("gadgets").empty());
  EXPECT_TRUE(board_.Facts.empty());
  EXPECT_EQ(login.Label, "staged · branch exists");
  // The clone is no git repository, so the gate found no brief on main.
  ASSERT_TRUE(board_.Gate.contains("0301_ab_login"));
  EXPECT_FALSE(board_.Gate.at("0301_ab_login").Finished);
  ASSERT_EQ(waiter.Unmet.size(), 1u);
  EXPECT_EQ(waiter.Unmet[0].Name, "0301_ab_login");
  EXPECT_EQ(waiter.Unmet[0].Kind, "not-started");
  // Number fills each Unmet entry's Row with the prerequisite's row number.
  EXPECT_EQ(waiter.Unmet[0].Row, login.Number);
  // A finished record counts as finished from the next re-derivation on.
  EXPECT_TRUE(board_.Finished.contains("0303_ab_done"));
  EXPECT_EQ(board_.ClearableCount(), 1);
  EXPECT_FALSE(board_.Retryable(done));
  EXPECT_EQ(done.Hint, "reply tidy");
}

// The stub answers for both repositories. Resolve keeps a repository's facts only when its
// repo|slug pair matches one that QueryRepos asked for. Gadgets was queried as other/gadgets while
// the bench says acme/gadgets, so its open pull request is dropped and g stays staged. login is
// merged, gets no number, and leaves g as the only numbered row.
TEST_F(CompleteTest, ResolveKeepsFactsOfTheAskedSlugsOnly) {
  const std::string answer =
      R"({"data":{"r0":{"pullRequests":{"nodes":[{"headRefName":"0301_ab_login","state":"MERGED",)"
      R"("url":"https://gh/pr/1","mergedAt":"2026-03-01T00:00:00Z"}]}},)"
      R"("r1":{"pullRequests":{"nodes":[{"headRefName":"0302_ab_g","state":"OPEN","url":"https://gh/pr/2",)"
      R"("mergedAt":null}]}}}})";
  effects::stubs::MakeStub(Path("bin"), "gh", effects::stubs::Say(answer));
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");

  Session& login = AddRow(board_, "0301_ab_login");
  Session& g = AddRow(board_, "0302_ab_g", "gadgets");
  // The gadgets query names another slug than the bench gives for it.
  auto prs = ghfacts::Start({{"widgets", "acme/widgets", Path("dev/widgets")}, {"gadgets", "other/gadgets", ""}});
  board_.GhAvailable = true;
  board_.Resolve(prs.get(), ghfacts::Clock::now() + std::chrono::seconds(20), gate::NoGitHub(), {}, {});

  ASSERT_TRUE(board_.Facts.contains("widgets"));
  EXPECT_FALSE(board_.Facts.contains("gadgets"));
  EXPECT_EQ(login.State, "merged");
  EXPECT_EQ(login.Number, 0);
  EXPECT_EQ(g.State, "staged");
  EXPECT_EQ(g.Number, 1);
  ASSERT_EQ(board_.Rows.size(), 1u);
}

// The failed row takes number 1. The waiter's hint points back at it, so a repeat re-derivation
// must give the same states, labels, numbers, hints and unmet counts.
TEST_F(CompleteTest, RederiveAgainChangesNothing) {
  Session& failed = AddRow(board_, "0301_ab_failed");
  failed.Record = Rec({{"State", "failed"}, {"Bench", "studio"}, {"Reason", "tests"}});
  Session& waiter = AddRow(board_, "0302_ab_waiter");
  waiter.AfterNames = {"0301_ab_failed"};
  Session& running = AddRow(board_, "0303_ab_running");
  running.Record = Rec({{"State", "running"}, {"Bench", "b2"}, {"Updated", MinutesAgo(3)}});
  board_.Rederive();

  auto snapshot = [&] {
    std::vector<std::tuple<std::string, std::string, int, std::string, size_t>> rows;
    for (const auto& row : board_.Sessions)
      rows.emplace_back(row->State, row->Label, row->Number, row->Hint, row->Unmet.size());
    return rows;
  };
  const auto first = snapshot();
  EXPECT_EQ(failed.Hint, "reply retry 1");
  EXPECT_EQ(waiter.Hint, "after 1, which stopped — reply retry 1");
  board_.Rederive();
  EXPECT_EQ(snapshot(), first);

  // Fifteen minutes later the other bench's run has lost its heartbeat.
  clock_.Set(testing::TestNow() + std::chrono::minutes(15));
  board_.Rederive();
  // Updated is now 18 minutes old and the record names another bench, b2, so it reads no-heartbeat
  // instead of running. Its hint offers retry on row 3.
  EXPECT_EQ(running.State, "no-heartbeat");
  EXPECT_EQ(running.Hint, "reply retry 3");
}

// The gate verdicts are set directly without Resolve. The first is finished, so it counts as
// completed and is left out of Unmet. The second is not, and Classify turns its nofile kind into
// missing.
TEST_F(CompleteTest, CompletedPrerequisitesAreNotUnmet) {
  Session& waiter = AddRow(board_, "0302_ab_waiter");
  waiter.AfterNames = {"0301_ab_done", "0301_ab_open"};
  board_.Gate["0301_ab_done"] = {true, "", "", "", "widgets"};
  board_.Gate["0301_ab_open"] = {false, "nofile", "no brief", "no brief on origin/main", "widgets"};
  board_.Rederive();
  ASSERT_EQ(waiter.Unmet.size(), 1u);
  EXPECT_EQ(waiter.Unmet[0].Name, "0301_ab_open");
  EXPECT_EQ(waiter.Unmet[0].Kind, "missing");
  EXPECT_EQ(waiter.Hint,
            "blocked: no 0301_ab_open is staged here and none is on main - drop this row, or fix its After:");
}

}  // namespace
}  // namespace trelvik::board
