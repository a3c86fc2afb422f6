#include "effects/repo.hpp"

#include <gtest/gtest.h>

#include "effects/git_fixture.hpp"

namespace trelvik::effects {
namespace {

class RepoTest : public GitFixture {};

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(RepoTest, FixtureRecordsAndSucceeds) {
  env_.Set("TRELVIK_TEST", "1");
  EXPECT_EQ(GitPull("/c", "main"), (PullResult{true, ""}));
  EXPECT_TRUE(GhClone("o/r", "/dev/r").has_value());
  EXPECT_TRUE(RemoveWorktree("/dev/r", "/dev/r-wt").has_value());
  EXPECT_TRUE(Restart());
  EXPECT_EQ(Read("rec/pull.log"), "/c\tmain\n");
  EXPECT_EQ(Read("rec/clone.log"), "o/r\t/dev/r\n");
  EXPECT_EQ(Read("rec/worktree-remove.log"), "/dev/r\t/dev/r-wt\n");
  EXPECT_EQ(Read("rec/restart.log"), "restart in 5 s\n");
}

TEST_F(RepoTest, FixtureForcedFailures) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FAIL", "pull,clone worktree-remove restart");
  EXPECT_EQ(GitPull("/c", "main"), (PullResult{false, "pull failed (test)"}));
  const auto clone = GhClone("o/r", "/dev/r");
  ASSERT_FALSE(clone.has_value());
  EXPECT_EQ(clone.error().message, "clone failed (test)");
  const auto removed = RemoveWorktree("/dev/r", "/dev/r-wt");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "worktree remove failed (test)");
  EXPECT_FALSE(Restart());
  EXPECT_EQ(Read("rec/restart.log"), "restart in 5 s\n");
}

TEST_F(RepoTest, RestartNeverActsOutsideFixtureMode) {
  EXPECT_FALSE(Restart());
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
  Commit("third");
  const PullResult diverged = GitPull(clone, "main");
  EXPECT_FALSE(diverged.OK);
  EXPECT_FALSE(diverged.Detail.empty());
  EXPECT_EQ(Rev(clone, "HEAD"), local);
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(RepoTest, CloneWithoutGh) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  env_.Set("PATH", Path("empty"));
  const auto cloned = GhClone("o/r", Path("r"));
  ASSERT_FALSE(cloned.has_value());
  EXPECT_EQ(cloned.error().message, "gh repo clone exited with code 127");
}

TEST_F(RepoTest, CloneRunsGh) {
  Stub("bin/gh", "echo \"$*\" > " + Path("gh-args") + "; [ \"$3\" = o/good ] && exit 0; "
                 "echo 'GraphQL: Could not resolve to a Repository' >&2; exit 1");
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  EXPECT_TRUE(GhClone("o/good", Path("r")).has_value());
  EXPECT_EQ(Read("gh-args"), "repo clone o/good " + Path("r") + " -- --quiet\n");
  const auto bad = GhClone("o/bad", Path("r"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "GraphQL: Could not resolve to a Repository");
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
  EXPECT_NE(refused.error().message.find("--force"), std::string::npos) << refused.error().message;
  EXPECT_EQ(Read("wt-dirty/first.txt"), "changed\n");
}

TEST_F(RepoTest, RemoveWorktreeWithoutGitHasNoText) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  env_.Set("PATH", Path("empty"));
  const auto removed = RemoveWorktree(Path("c"), Path("wt"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "");
}

}  // namespace
}  // namespace trelvik::effects
