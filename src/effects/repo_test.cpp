/*
 * Tests the repository effects in two modes. In test-fixture mode, each call only appends to
 * rec/<name>.log and obeys TRELVIK_TEST_FAIL. The other tests run real git, or stub gh scripts on
 * PATH. The clone tests check the dev coding folder afterwards, to see that a failed or cut-off
 * clone leaves neither a target nor a temporary ".cloning-" folder behind. The time-out case uses
 * a 1 s bound and a background child, so it can show that the whole process group is ended, not
 * just gh.
 */
#include "effects/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/folder.hpp"
#include "effects/git_fixture.hpp"
#include "testing/status.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

class RepoTest : public GitFixture {
 protected:
  // The entries of the coding folder "dev", sorted.
  std::vector<std::string> DevEntries() {
    std::vector<std::string> names;
    if (auto dev = core::Folder::Open(Path("dev"))) {
      for (const auto& e : dev->Entries()) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(RepoTest, FixtureRecordsAndSucceeds) {
  env_.Set("TRELVIK_TEST", "1");
  EXPECT_EQ(GitPull("/c", "main"), (PullResult{true, ""}));
  EXPECT_TRUE(GhClone("/dev", "o/r", "/dev/r").has_value());
  EXPECT_TRUE(RemoveWorktree("/dev/r", "/dev/r-wt").has_value());
  EXPECT_TRUE(Restart());
  EXPECT_EQ(Read("rec/pull.log"), "/c\tmain\n");
  EXPECT_EQ(Read("rec/clone.log"), "o/r\t/dev/r\n");
  EXPECT_EQ(Read("rec/worktree-remove.log"), "/dev/r\t/dev/r-wt\n");
  EXPECT_EQ(Read("rec/restart.log"), "restart in 5 s\n");
}

TEST_F(RepoTest, FixtureForcedFailures) {
  // The failure list mixes comma and space separators, and both forms are honoured.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FAIL", "pull,clone worktree-remove restart");
  EXPECT_EQ(GitPull("/c", "main"), (PullResult{false, "pull failed (test)"}));
  const auto clone = GhClone("/dev", "o/r", "/dev/r");
  ASSERT_FALSE(clone.has_value());
  EXPECT_EQ(clone.error().message, "clone failed (test)");
  const auto removed = RemoveWorktree("/dev/r", "/dev/r-wt");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "worktree remove failed (test)");
  EXPECT_FALSE(Restart());
  // A forced failure of the restart is still recorded.
  EXPECT_EQ(Read("rec/restart.log"), "restart in 5 s\n");
}

TEST_F(RepoTest, RestartNeverActsOutsideFixtureMode) {
  EXPECT_FALSE(Restart());
  // Outside fixture mode Restart records nothing, so no rec folder appears.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

// ---- Real git and gh --------------------------------------------------------

TEST_F(RepoTest, PullFastForwardsOnly) {
  MakeOrigin();
  const std::string clone = Clone("c");
  Commit("second");
  EXPECT_EQ(GitPull(clone, "main"), (PullResult{true, ""}));
  EXPECT_EQ(Rev(clone, "HEAD"), Rev(Path("author"), "HEAD"));

  // A local commit and a new one on origin: no fast-forward, nothing merged.
  Write("c/local.txt", "mine\n");
  Git({"-C", clone, "add", "local.txt"});
  Git({"-C", clone, "commit", "--quiet", "-m", "local"});
  const std::string local = Rev(clone, "HEAD");
  // The clone now holds a commit that origin lacks, and origin has gained "third", so the
  // histories diverge and no fast-forward is possible.
  Commit("third");
  const PullResult diverged = GitPull(clone, "main");
  EXPECT_FALSE(diverged.OK);
  // Detail carries git's refusal text even though nothing was merged.
  EXPECT_FALSE(diverged.Detail.empty());
  EXPECT_EQ(Rev(clone, "HEAD"), local);
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(RepoTest, CloneWithoutGh) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  // With PATH naming an empty folder, gh cannot be found, and the run exits with code 127.
  env_.Set("PATH", Path("empty"));
  const auto cloned = GhClone(Path("dev"), "o/r", Path("dev/r"));
  ASSERT_FALSE(cloned.has_value());
  EXPECT_EQ(cloned.error().message, "gh repo clone exited with code 127");
  // .bench is the only entry left, so neither the target nor a temporary folder survived the
  // failed run.
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench"}));
}

TEST_F(RepoTest, CloneRunsGh) {
  // $3 is the repository and $4 the staged path. Only o/good gets a .git made there, so only it
  // counts as a clone.
  Stub("bin/gh", "echo \"$*\" > " + Path("gh-args") + "; [ \"$3\" = o/good ] && mkdir -p \"$4/.git\" && exit 0; "
                 "echo 'GraphQL: Could not resolve to a Repository' >&2; exit 1");
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  EXPECT_TRUE(GhClone(Path("dev"), "o/good", Path("dev/r")).has_value());
  // gh cloned into a temporary folder beside the target, renamed into place.
  const std::string args = Read("gh-args");
  // The staged path lies in a ".r.cloning-" folder beside the target and ends in the target's own
  // name, followed by "--" and the git arguments.
  EXPECT_TRUE(args.starts_with("repo clone o/good " + Path("dev/.r.cloning-"))) << args;
  EXPECT_TRUE(args.ends_with("/r -- --quiet\n")) << args;
  EXPECT_TRUE(core::IsDir(Path("dev/r/.git")));
  const auto bad = GhClone(Path("dev"), "o/bad", Path("dev/s"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "GraphQL: Could not resolve to a Repository");
  // The failed clone of s left nothing behind, and r from the successful clone is still there.
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench", "r"}));
}

TEST_F(RepoTest, ACutOffCloneLeavesNothingBehind) {
  // Each gh makes the clone's git folder and a file first, as a real clone
  // does before it has all it needs.
  const std::string started = "mkdir -p \"$4/.git\" && echo partial > \"$4/first.txt\"\n";
  struct Case {
    std::string name, gh, want;
  } cases[] = {
      {"fails halfway", started + "echo 'fatal: early EOF' >&2; exit 128", "fatal: early EOF"},
      // gh and a process it started hang: the time-out ends them both, and
      // the one it started, due to write its mark half a second after the
      // time-out, never gets to.
      {"hangs past its time-out",
       started + "(sleep 1.5; echo late > '" + Path("late") + "') &\necho 'Cloning into app...' >&2\nsleep 30",
       "gh repo clone did not finish within 1 s"},
  };
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub("bin/gh", c.gh);
    const auto started_at = std::chrono::steady_clock::now();
    // The 1 s time-out bounds gh's run; the clone turn waits 30 s longer than that.
    const Status cloned = CloneIntoPlace(Path("dev"), "o/app", Path("dev/app"), {"--quiet"}, 1s);
    EXPECT_EQ(testing::FailureText(cloned), c.want);
    // Returning well within 10 s shows that the "sleep 30" stub was ended at its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 10s);
    EXPECT_FALSE(core::Exists(Path("dev/app")));
    EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench"}));
  }
  // The clone returned at the time-out at the earliest, so the mark was due
  // within half a second of it.
  std::this_thread::sleep_for(1s);
  // The background child would have written late by now, so its absence shows it was ended with
  // gh.
  EXPECT_FALSE(core::Exists(Path("late")));
}

TEST_F(RepoTest, RemoveWorktreeRefusesChanges) {
  MakeOrigin();
  const std::string clone = Clone("c");
  const std::string clean = Path("wt-clean");
  const std::string dirty = Path("wt-dirty");
  Git({"-C", clone, "worktree", "add", "--quiet", "-b", "clean", clean});
  Git({"-C", clone, "worktree", "add", "--quiet", "-b", "dirty", dirty});
  Write("wt-dirty/first.txt", "changed\n");

  EXPECT_TRUE(RemoveWorktree(clone, clean).has_value());
  EXPECT_FALSE(core::Exists(clean));

  const auto refused = RemoveWorktree(clone, dirty);
  ASSERT_FALSE(refused.has_value());
  // git's refusal of a worktree with changes points to --force, and the changed file is left as it
  // was.
  EXPECT_NE(refused.error().message.find("--force"), std::string::npos) << refused.error().message;
  EXPECT_EQ(Read("wt-dirty/first.txt"), "changed\n");
}

TEST_F(RepoTest, RemoveWorktreeWithoutGitHasNoText) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  env_.Set("PATH", Path("empty"));
  const auto removed = RemoveWorktree(Path("c"), Path("wt"));
  ASSERT_FALSE(removed.has_value());
  // With git missing there is no error output, and the failure message is the empty error text.
  EXPECT_EQ(removed.error().message, "");
}

}  // namespace
}  // namespace trelvik::effects
