/*
 * Builds a bench in a temporary git fixture, with one project, one repository and two sessions,
 * the second waiting After the first, and drives the launcher's loading against it. The tests
 * check that the load lets the finished cache override a verdict drawn from an unfetched clone,
 * and that reload rereads only record files whose look changed and drops sessions whose file is
 * gone. They also check that FreshGate judges names missing from the board, and that RefreshGate
 * fetches clones and writes the finished cache that the next load reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "effects/git_fixture.hpp"
#include "launcher/launcher.hpp"
#include "projects/context.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::launcher::detail {
namespace {

// The brief names its summary and the widgets repository; a non-empty `after` adds an After line
// naming a prerequisite session.
std::string Brief(std::string_view summary, std::string_view after = "") {
  std::string text = "# " + std::string(summary) + "\n\n## Brief\nSummary: " + std::string(summary) + "\nRepo: widgets\n";
  if (!after.empty()) text += "After: " + std::string(after) + "\n";
  return text;
}

// A bench without gh (PATH holds only the system folders), with real git
// for the clone of its one repository.
class LoadTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    env_.Set("PATH", "/usr/bin:/bin");
    benchPath_ = Write("BENCH.md", "# Bench\nName: studio\nCodingFolder: " + Path("dev") +
                                       "\nPlanningFolder: " + Path("plan") +
                                       "\n## Projects\n| Project | Sessions folder |\n|---|---|\n| web | web |\n"
                                       "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n"
                                       "| web | widgets | widgets |\n");
    ASSERT_TRUE(core::MakeDirs(Path("dev")).has_value());
    Write("plan/web/0301_ab_first.md", Brief("First"));
    Write("plan/web/0302_ab_second.md", Brief("Second", "0301_ab_first"));
    // Only the second session starts with a record; the first has no record file.
    Write("plan/web/0302_ab_second.state.md", "Session: 0302_ab_second\nState: failed\n");
  }

  // Loads as a launcher run does, with no identity, every session shown, no pending GitHub queries
  // and gh reported missing.
  L Loaded() {
    L l;
    l.BenchPath = benchPath_;
    l.Bench = *benchfile::Read(benchPath_);
    l.Bench->ResolveRepoPaths();
    l.Ctx =
        std::make_shared<projects::Context>(*projects::Initialize(*l.Bench, "", std::nullopt, context::SystemClock()));
    l.Opt.All = true;
    EXPECT_TRUE(load(l, nullptr, false).has_value());
    return l;
  }

  std::string benchPath_;
  trelvik::testing::ScopedEnv env_;
};

TEST_F(LoadTest, WithoutGhThereIsNothingToFreshen) {
  L l = Loaded();
  ASSERT_TRUE(l.Board);
  EXPECT_FALSE(l.Board->GhAvailable);
  EXPECT_TRUE(l.Board->Facts.empty());
  EXPECT_EQ(l.Board->Sessions.size(), 2u);
  freshen(l);  // returns at once: no queries
  EXPECT_EQ(l.Board->Sessions.size(), 2u);
}

TEST_F(LoadTest, TheFinishedCacheWinsOverAnUnfetchedClone) {
  // The prerequisite's clone is missing, so the gate cannot find its Result.
  L plain = Loaded();
  ASSERT_TRUE(plain.Board->Gate.contains("0301_ab_first"));
  const gate::Verdict unfinished = plain.Board->Gate.at("0301_ab_first");
  ASSERT_FALSE(unfinished.Finished);

  // The cache spells the name in another case, yet the board still reports the lowercase name
  // finished.
  Write("dev/.bench/gate-finished.md", "# finished\n0301_AB_first 2026-03-01T09:00:00Z\n");
  L cached = Loaded();
  const gate::Verdict& verdict = cached.Board->Gate.at("0301_ab_first");
  EXPECT_TRUE(verdict.Finished);
  // The load puts in a new verdict with only Finished and Repo set, so the unfetched clone's code
  // and reason are dropped.
  EXPECT_EQ(verdict.Code, "");
  EXPECT_EQ(verdict.Why, "");
  EXPECT_EQ(verdict.Repo, unfinished.Repo);
  EXPECT_TRUE(cached.Board->Finished.contains("0301_ab_first"));
}

// The first reload notes a stamp for each record file, rereading any written just before the load.
// From then on a record is read again only when its look differs from the noted stamp.
TEST_F(LoadTest, ReloadDropsGoneSessionsAndRereadsOnlyChangedRecords) {
  L l = Loaded();
  reload(l);  // every record file's look is noted now
  board::Board& b = *l.Board;
  ASSERT_EQ(b.Sessions.size(), 2u);

  // Marks in memory show which records a reload reads again.
  auto second = b.ByName.at("0302_ab_second");
  ASSERT_TRUE(second->Record);
  second->Record->Set("Reason", "in memory only");
  reload(l);
  EXPECT_EQ(second->Record->Get("Reason"), "in memory only") << "an unchanged record was read again";

  // Both writes change the looks: the second file's size and times differ, and the first had no
  // record file, noted as an empty stamp, so both records are read again.
  Write("plan/web/0302_ab_second.state.md", "Session: 0302_ab_second\nState: stopped\nReason: written\n");
  Write("plan/web/0301_ab_first.state.md", "Session: 0301_ab_first\nState: queued\n");
  reload(l);
  EXPECT_EQ(second->Record->Get("Reason"), "written");
  EXPECT_EQ(second->Record->State(), "stopped");
  ASSERT_TRUE(b.ByName.at("0301_ab_first")->Record);
  EXPECT_EQ(b.ByName.at("0301_ab_first")->Record->State(), "queued");

  // A record that disappears becomes none; a session file that disappears
  // takes its row with it.
  ASSERT_EQ(::unlink(Path("plan/web/0302_ab_second.state.md").c_str()), 0);
  reload(l);
  EXPECT_FALSE(second->Record);
  ASSERT_EQ(::unlink(Path("plan/web/0301_ab_first.md").c_str()), 0);
  reload(l);
  ASSERT_EQ(b.Sessions.size(), 1u);
  EXPECT_EQ(b.Sessions[0]->Name, "0302_ab_second");
  EXPECT_FALSE(b.ByName.contains("0301_ab_first"));
  // Rows are derived again after the drop, so the remaining session is numbered 1.
  ASSERT_EQ(b.Rows.size(), 1u);
  EXPECT_EQ(b.Rows[0]->Number, 1);
}

// The sleep outlasts the 50 ms slack for file times that count fractions of a second. The first
// record therefore counts as settled before the load, and the first reload only notes its look;
// the second record, rewritten after the load, is read again.
TEST_F(LoadTest, TheFirstReloadRereadsOnlyWhatChangedSinceTheLoad) {
  Write("plan/web/0301_ab_first.state.md", "Session: 0301_ab_first\nState: failed\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the records settle before the load
  L l = Loaded();
  board::Board& b = *l.Board;
  auto first = b.ByName.at("0301_ab_first");
  auto second = b.ByName.at("0302_ab_second");
  ASSERT_TRUE(first->Record && second->Record);
  first->Record->Set("Reason", "in memory only");
  second->Record->Set("Reason", "in memory only");

  Write("plan/web/0302_ab_second.state.md", "Session: 0302_ab_second\nState: stopped\n");
  reload(l);
  EXPECT_EQ(first->Record->Get("Reason"), "in memory only") << "a record unchanged since the load was read again";
  EXPECT_EQ(second->Record->State(), "stopped");
  // A reread replaces the whole record, so the in-memory Reason is gone.
  EXPECT_EQ(second->Record->Get("Reason"), "");
}

TEST_F(LoadTest, FreshGateForANameNotOnTheBoard) {
  L l = Loaded();
  // A name not on the board gets clones with no target. The gate's existing entries stay because
  // verdicts are only added or replaced.
  FreshGate(*l.Board, Path("dev"), {"0399_zz_elsewhere"});
  ASSERT_TRUE(l.Board->Gate.contains("0399_zz_elsewhere"));
  // Every repository of the bench was looked at; its clone is missing.
  EXPECT_FALSE(l.Board->Gate.at("0399_zz_elsewhere").Finished);
  EXPECT_TRUE(l.Board->Gate.contains("0301_ab_first"));
}

TEST_F(LoadTest, RefreshGateStopsQuietlyWithoutAPlanningFolder) {
  const std::string bench = Write("other/BENCH.md", "# Bench\nName: x\nCodingFolder: " + Path("other/dev") + "\n");
  // A bench with no planning folder returns before any load, and a missing bench file stops at the
  // read.
  RefreshGate(bench, context::SystemClock());
  RefreshGate(Path("missing/BENCH.md"), context::SystemClock());
  EXPECT_FALSE(core::Exists(Path("other/dev")));
}

TEST_F(LoadTest, RefreshGateFetchesAndRemembersFinishedSessions) {
  MakeOrigin();
  const std::string clone = Clone("dev/widgets");
  // The prerequisite's Result reaches main after the clone last fetched.
  Publish({{"docs/briefs/0301_ab_first.md", "# First\n\n## Result\nDone.\n"}}, "result");

  // The load judges the clone as it is on disk: not finished yet.
  EXPECT_FALSE(Loaded().Board->Gate.at("0301_ab_first").Finished);

  // This loads the board afresh, clears its gate and runs FreshGate. After that the clone's
  // origin/main matches the published commit, and the saved cache names the prerequisite.
  RefreshGate(benchPath_, context::SystemClock());
  EXPECT_NE(Read("dev/.bench/gate-finished.md").find("0301_ab_first"), std::string::npos);
  EXPECT_EQ(Rev(clone, "origin/main"), Rev(Path("author"), "HEAD"));
  // The next launcher counts it finished from the cache.
  EXPECT_TRUE(Loaded().Board->Gate.at("0301_ab_first").Finished);
}

}  // namespace
}  // namespace trelvik::launcher::detail
