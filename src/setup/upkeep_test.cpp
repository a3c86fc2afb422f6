// check, fix and uninstall as the built program answers them.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "testing/procs.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::setup {
namespace {

using trelvik::testing::kNoSuchPid;

// Fixture for the built program: each test starts with a bench holding exactly one stale session
// record and one leftover empty directory, so check has two things to report.
class UpkeepTest : public testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    code_ = Path("home/code");
    // Names the bench "studio", which the check heading prints, and puts its DevRoot at home/code,
    // where the leftover directory is made.
    bench_ = Write("home/code/BENCH.md", "# Bench\n\nName: studio\nDevRoot: " + code_ + "\nPlanningFolder: " +
                                             Path("home/plan") + "\n");
    // The record claims to be running, but its RunnerPid is kNoSuchPid, so check finds neither
    // runner nor tool and reports it under records.
    record_ = Write("home/plan/P/Code-Sessions/gone.state.md",
                    std::string("Session: gone\nState: running\nBench: studio\nRunnerPid: ") + kNoSuchPid +
                        "\nRunnerStart: 2026-01-01T00:00:00Z\n");
    // This empty directory under DevRoot is unknown to git, so it is reported under worktrees and
    // removed by a real fix.
    ASSERT_TRUE(core::MakeDirs(Path("home/code/wt-empty")).has_value());
    // Points the user PATH file at a list that holds the code folder and home/.local/bin, so the
    // PATH check passes and the final fix finds nothing.
    env()["TRELVIK_USER_PATH_FILE"] = Write("home/user-path", code_ + ":" + Path("home/.local/bin") + "\n");
  }

  std::string code_;
  std::string bench_;
  std::string record_;
};

// The order matters: check reports, the dry run must report the same and leave the directory, the
// real fix repairs both, and a second fix must find nothing left.
TEST_F(UpkeepTest, FixRepairsWhatCheckReportsAndADryRunChangesNothing) {
  auto got = Run({"check", "--bench-file", bench_});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.starts_with("trelvik check — studio\n")) << got.out;
  EXPECT_TRUE(got.out.ends_with("to fix: records, worktrees — reply fix\n")) << got.out;

  got = Run({"fix", "--bench-file", bench_, "--dry-run"});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.starts_with("trelvik check — studio\n")) << got.out;
  EXPECT_TRUE(got.out.ends_with("to fix: records, worktrees — reply fix\nThat was a dry run: nothing was changed.\n"))
      << got.out;
  EXPECT_TRUE(core::Exists(Path("home/code/wt-empty")));

  got = Run({"fix", "--bench-file", bench_});
  EXPECT_EQ(got.out,
            "gone says running, but its runner and tool are gone\n"
            "  marked it stopped; reply retry to carry it on\n"
            "worktree left behind: " + Path("home/code/wt-empty") + " (empty, and not a worktree git knows)\n"
            "  removed it\n");
  EXPECT_EQ(got.status, 0);
  // The fix rewrites the record in place rather than deleting it.
  EXPECT_NE(core::ReadFile(record_).value_or("").find("State: stopped"), std::string::npos);

  got = Run({"fix", "--bench-file", bench_});
  EXPECT_EQ(got.out, "Nothing to fix: tools, PATH, Terminal profile, sign-ins, records and worktrees are all in order.\n");
  EXPECT_EQ(got.status, 0);
}

// An unknown flag must be refused even when it follows a valid one.
TEST_F(UpkeepTest, UninstallRefusesAWordItDoesNotKnowBeforeTouchingAnything) {
  const auto got = Run({"uninstall", "--integrations", "--everything"});
  EXPECT_EQ(got.out, "trelvik uninstall takes --integrations, --quiet and --what-if, not \"--everything\"\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 2);
  // A leftover home/test-record would show that uninstall wrote something before refusing.
  EXPECT_FALSE(core::Exists(Path("home/test-record")));
}

}  // namespace
}  // namespace trelvik::setup
