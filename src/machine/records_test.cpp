/*
 * Tests records.cpp on temporary folders. RecordText writes state records in "Key: value" form.
 * Further tests gather sessions folders past links and duplicates, and scan worktrees made from a
 * real origin and clone by GitFixture.
 */
#include "machine/records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "effects/git_fixture.hpp"
#include "machine/paths.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

using trelvik::testing::kNoSuchPid;

// One record's text; callers use kNoSuchPid as a runner pid the tests expect to find dead, and
// pass a worktree path only for the worktree scan.
std::string RecordText(const std::string& session, const std::string& st, const std::string& bench,
                       const std::string& pid, const std::string& worktree = "") {
  return "Session: " + session + "\nState: " + st + "\nBench: " + bench + "\nEnded: 2026-01-02T00:00:00Z\n" +
         "Attempt: 3\nReason: was running\nRunnerPid: " + pid + "\nRunnerStart: 2026-01-01T00:00:00Z\n" +
         "Worktree: " + worktree + "\n";
}

class RecordsTest : public testing::TempDirTest {};

TEST_F(RecordsTest, OnlyRunningRecordsOfThisBenchWithDeadProcessesAreGone) {
  struct Case {
    std::string what;
    std::string state;
    std::string bench;
    std::string pid;
    bool gone;
  };
  // Only the first two cases, a running or stalled record of "studio" with a numeric dead pid, are
  // expected to be gone.
  const std::vector<Case> cases = {
      {"running with a capital letter", "Running", "studio", kNoSuchPid, true},
      {"stalled", "stalled", "STUDIO", kNoSuchPid, true},
      {"queued", "queued", "studio", kNoSuchPid, false},
      {"attended", "attended", "studio", kNoSuchPid, false},
      {"another bench", "running", "other", kNoSuchPid, false},
      {"no runner pid", "running", "studio", "", false},
      {"runner pid not a number", "running", "studio", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so goneRecords sees that one record alone.
    Write("s/" + c.what + "/a.state.md", RecordText("a", c.state, c.bench, c.pid));
    const auto gone = goneRecords({Path("s/" + c.what)}, "studio");
    EXPECT_EQ(gone.size(), c.gone ? 1u : 0u);
  }
}

TEST_F(RecordsTest, MarkStoppedKeepsEveryOtherField) {
  Write("s/a.state.md", RecordText("a", "running", "studio", kNoSuchPid));
  const auto gone = goneRecords({Path("s")}, "studio");
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_TRUE(markStopped(gone[0], context::Context{}));
  const auto after = state::ReadFolder(Path("s"));
  ASSERT_EQ(after.size(), 1u);
  const auto& r = after.begin()->second;
  EXPECT_EQ(r.Get("State"), "stopped");
  EXPECT_EQ(r.Get("Reason"), "its runner and tool had gone; marked by fix");
  EXPECT_EQ(r.Get("Ended"), "2026-01-02T00:00:00Z");
  EXPECT_EQ(r.Get("Attempt"), "3");
  // The new Updated stamp has the same 20-character length as the Ended value the record keeps.
  EXPECT_EQ(r.Get("Updated").size(), 20u);
  // The record returned by goneRecords is left unchanged.
  EXPECT_EQ(gone[0].Get("State"), "running");

  state::Record lost = gone[0];
  // Pointing the record into a folder that does not exist makes the write, and so markStopped,
  // fail.
  lost.Path = Path("gone-folder/a.state.md");
  EXPECT_FALSE(markStopped(lost, context::Context{}));
}

TEST_F(RecordsTest, SessionFoldersComeOnceAndOnlyRealFolders) {
  ASSERT_TRUE(core::MakeDirs(Path("plan/B/Code-Sessions")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("plan/A/Code-Sessions")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("plan/NoSessions")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("elsewhere/Code-Sessions")).has_value());
  // The linked folder reaches a real sessions folder, but links are not followed.
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("plan/Linked").c_str()), 0);
  benchfile::Config bench;
  bench.PlanningFolder = Path("plan");
  // B was made before A, yet A comes first; NoSessions has no sessions folder and Linked is a
  // link, so neither appears. An empty bench path skips the bench's own project folders.
  EXPECT_EQ(sessionFolders("", &bench),
            (std::vector<std::string>{Path("plan/A/Code-Sessions"), Path("plan/B/Code-Sessions")}));
  // With no bench there is nothing to gather.
  EXPECT_TRUE(sessionFolders("", nullptr).empty());
}

// A sessions folder named by BENCH.md's Projects table (with a trailing
// separator, and once more in full) that is also a project's Code-Sessions
// folder is scanned once, so its gone records count once.
TEST_F(RecordsTest, ASessionsFolderReachedTwiceIsScannedOnce) {
  const std::string sessions = Path("plan/A/Code-Sessions");
  Write("plan/A/Code-Sessions/a.state.md", RecordText("a", "running", "studio", kNoSuchPid));
  // The same folder is named three ways: relative with a trailing separator, absolute, and as the
  // planning folder's A/Code-Sessions.
  const std::string benchPath =
      Write("dev/BENCH.md", "# Bench\n\nName: studio\nPlanningFolder: " + Path("plan") +
                                "\n\n## Projects\n\n| Project | Sessions folder |\n|---|---|\n"
                                "| A | A/Code-Sessions/ |\n| A | " +
                                sessions + " |\n");
  auto bench = benchfile::Read(benchPath);
  ASSERT_TRUE(bench.has_value());
  const std::vector<std::string> folders = sessionFolders(benchPath, bench->get());
  ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(folders);
  // The kept spelling may end in a separator, so it is compared without one.
  EXPECT_EQ(WithoutTrailingSeparators(folders[0]), sessions);
  // The single running record is counted once although its folder was reached three times.
  EXPECT_EQ(goneRecords(folders, "studio").size(), 1u);
}

class LeftWorktreesTest : public effects::GitFixture {};

TEST_F(LeftWorktreesTest, OnlyDetachedCleanOrEmptyUnusedFoldersAreLeft) {
  MakeOrigin();
  const std::string code = Path("code");
  const std::string repo = Clone("code/repo");
  auto worktree = [&](const std::string& name, bool detached) {
    if (detached) {
      Git({"-C", repo, "worktree", "add", "--quiet", "--detach", core::Join(code, name)});
    } else {
      Git({"-C", repo, "worktree", "add", "--quiet", "-b", name, core::Join(code, name)});
    }
  };
  // Each worktree below stands for one rule: clean and detached, untracked file, hidden edit, used
  // by a stopped record, used by a finished record, on a branch, full clone, empty folder,
  // wrong-case prefix, and a plain folder holding a file.
  worktree("wt-detached", true);
  worktree("wt-untracked", true);
  Write("code/wt-untracked/new.txt", "x\n");
  // An edit git status does not show is still work.
  worktree("wt-hidden", true);
  Write("code/wt-hidden/first.txt", "edited\n");
  Git({"-C", Path("code/wt-hidden"), "update-index", "--assume-unchanged", "first.txt"});
  worktree("wt-stopped", true);
  worktree("wt-finished", true);
  worktree("wt-branch", false);
  Clone("code/wt-fullclone");
  ASSERT_TRUE(core::MakeDirs(Path("code/wt-empty")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("code/WT-upper")).has_value());
  Write("code/wt-notempty/file", "x\n");
  // A stopped record still protects wt-stopped; the finished record does not protect wt-finished.
  Write("s/a.state.md", RecordText("a", "stopped", "studio", "", Path("code/wt-stopped")));
  Write("s/b.state.md", RecordText("b", "finished", "studio", "", Path("code/wt-finished")));

  const auto left = leftWorktrees(code, {Path("s")});
  std::vector<std::string> got;
  // Each result as "name|repo|why", with repo empty for a plain folder.
  for (const auto& l : left) got.push_back(core::Base(l.Path) + "|" + (l.Repo.empty() ? "" : core::Base(l.Repo)) + "|" + l.Why);
  EXPECT_EQ(got, (std::vector<std::string>{"wt-detached|repo|detached, with nothing uncommitted",
                                           "wt-empty||empty, and not a worktree git knows",
                                           "wt-finished|repo|detached, with nothing uncommitted"}));
  // An empty coding folder yields nothing, whatever records exist.
  EXPECT_TRUE(leftWorktrees("", {Path("s")}).empty());
}

}  // namespace
}  // namespace trelvik::machine
