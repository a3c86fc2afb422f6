/*
 * Tests the git-file readers against git folders written by hand in a temp folder, and once
 * against folders made by a real git. MakeCloneAndWorktree builds a main clone with packed and
 * loose origin refs, plus a linked worktree. The checks then show that both checkouts share the
 * shared folder, slug and branches, while each keeps its own git folder and HEAD. Further tests
 * cover relative and broken ".git" files, missing checkouts, the origin section of config, and the
 * URL table.
 */
#include "benchfile/gitfacts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/tempdir.hpp"

namespace trelvik::benchfile {
namespace {

using Branches = std::set<std::string>;

// Write and Path come from TempDirTest; every relative name lands below its temp folder.
class GitFactsTest : public testing::TempDirTest {
 protected:
  // A main clone at "main" with origin set, and a linked worktree at "wt"
  // whose .git file names main/.git/worktrees/wt absolutely.
  void MakeCloneAndWorktree() {
    Write("main/.git/HEAD", "ref: refs/heads/main\n");
    Write("main/.git/config",
          "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n"
          "\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
    // Only origin/main and origin/release should survive here. The comment, peeled line, tag and
    // other remote are all skipped.
    Write("main/.git/packed-refs",
          "# pack-refs with: peeled fully-peeled sorted\n"
          "1111111111111111111111111111111111111111 refs/remotes/origin/main\n"
          "2222222222222222222222222222222222222222 refs/remotes/origin/release\n"
          "^3333333333333333333333333333333333333333\n"
          "4444444444444444444444444444444444444444 refs/tags/v1\n"
          "5555555555555555555555555555555555555555 refs/remotes/upstream/other\n");
    // Loose refs: HEAD must be dropped, main duplicates a packed ref, and feature/x is nested one
    // folder deep.
    Write("main/.git/refs/remotes/origin/HEAD", "ref: refs/remotes/origin/main\n");
    Write("main/.git/refs/remotes/origin/main", "1111111111111111111111111111111111111111\n");
    Write("main/.git/refs/remotes/origin/feature/x", "6666666666666666666666666666666666666666\n");
    Write("main/.git/worktrees/wt/HEAD", "ref: refs/heads/topic\n");
    // Relative to the worktree's git folder, "../.." leads to main/.git.
    Write("main/.git/worktrees/wt/commondir", "../..\n");
    // The gitdir is absolute here; the relative form is tested in RelativeGitDirAndCommonDir.
    Write("wt/.git", "gitdir: " + Path("main/.git/worktrees/wt") + "\n");
  }
};

TEST_F(GitFactsTest, CloneAndLinkedWorktree) {
  MakeCloneAndWorktree();
  const std::string main_git = Path("main/.git");
  // The two checkouts differ only in git folder and HEAD. Everything read from the shared folder
  // must match.
  struct Case {
    const char* checkout;
    std::string git_dir;
    const char* head;
  } cases[] = {
      {"main", main_git, "main"},
      {"wt", Path("main/.git/worktrees/wt"), "topic"},
  };
  for (const auto& c : cases) {
    const std::string p = Path(c.checkout);
    EXPECT_TRUE(IsClone(p)) << c.checkout;
    EXPECT_EQ(GitDir(p), c.git_dir) << c.checkout;
    EXPECT_EQ(GitCommonDir(p), main_git) << c.checkout;
    EXPECT_EQ(HeadBranch(p), c.head) << c.checkout;
    EXPECT_EQ(SlugForPath(p), "acme/widgets") << c.checkout;
    // release comes only from packed-refs, feature/x only from loose files, and main from both but
    // once.
    EXPECT_EQ(OriginBranches(p), (Branches{"feature/x", "main", "release"})) << c.checkout;
  }
}

TEST_F(GitFactsTest, RelativeGitDirAndCommonDir) {
  MakeCloneAndWorktree();
  // A junk first line, CRLF endings and padding around the path exercise the multiline match and
  // trimming. The relative path resolves against nested/wt2.
  Write("nested/wt2/.git", "junk line\r\ngitdir:   ../../main/.git/worktrees/wt  \r\n");
  EXPECT_EQ(GitDir(Path("nested/wt2")), Path("main/.git/worktrees/wt"));
  EXPECT_EQ(GitCommonDir(Path("nested/wt2")), Path("main/.git"));
  // An absolute commondir is taken as written; an empty one is the git folder.
  Write("main/.git/worktrees/wt/commondir", Path("elsewhere") + "\n");
  EXPECT_EQ(GitCommonDir(Path("wt")), Path("elsewhere"));
  // A blank commondir trims to empty, and joining empty leaves the worktree's git folder.
  Write("main/.git/worktrees/wt/commondir", " \n");
  EXPECT_EQ(GitCommonDir(Path("wt")), Path("main/.git/worktrees/wt"));
}

TEST_F(GitFactsTest, NothingFromMissingOrBrokenCheckouts) {
  Write("plain/readme.md", "x");
  // A ".git" file without a gitdir line.
  Write("broken/.git", "this is not a gitdir line\n");
  // A detached HEAD holds an object id, not a ref.
  Write("detached/.git/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  // HEAD naming a remote ref is not a local branch.
  Write("ahead/.git/HEAD", "ref: refs/remotes/origin/main\n");
  // The empty path, a folder without ".git", a broken ".git" file and a missing folder must all
  // give empty answers from every reader.
  for (const std::string& p : {std::string(), Path("plain"), Path("broken"), Path("absent")}) {
    EXPECT_EQ(GitDir(p), "") << p;
    EXPECT_EQ(GitCommonDir(p), "") << p;
    EXPECT_EQ(SlugForPath(p), "") << p;
    EXPECT_EQ(OriginBranches(p), Branches{}) << p;
    EXPECT_EQ(HeadBranch(p), "") << p;
  }
  EXPECT_FALSE(IsClone(""));
  EXPECT_FALSE(IsClone(Path("plain")));
  EXPECT_TRUE(IsClone(Path("broken")));  // a .git file is enough
  EXPECT_EQ(HeadBranch(Path("detached")), "");
  EXPECT_EQ(HeadBranch(Path("ahead")), "");
  // A clone without config, packed-refs or remote refs knows no slug or branches.
  EXPECT_EQ(SlugForPath(Path("detached")), "");
  EXPECT_EQ(OriginBranches(Path("detached")), Branches{});
}

// Cases in order: the first url wins; a url after another remote and a fetch line, with no blanks
// around "="; no origin at all; a capitalised section name; CRLF with a tab and a trailing blank;
// a url under a later section.
TEST_F(GitFactsTest, OriginUrlFromConfig) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      {"[remote \"origin\"]\n  url = https://github.com/a/one.git\n  url = https://github.com/b/two.git\n", "a/one"},
      {"[remote \"upstream\"]\n url = https://github.com/up/stream\n[remote \"origin\"]\nfetch = x\n"
       "url=git@github.com:me/mine\n",
       "me/mine"},
      {"[remote \"upstream\"]\n url = https://github.com/up/stream\n", ""},
      {"[Remote \"origin\"]\n url = https://github.com/a/one\n", ""},
      {"[remote \"origin\"]\r\n\turl = ssh://git@github.com/c/three.git \r\n", "c/three"},
      {"[remote \"origin\"]\n[branch \"main\"]\n url = https://github.com/not/this\n", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same config. repo/.git is a folder, so it is both the git folder
    // and the shared folder.
    Write("repo/.git/config", c.config);
    EXPECT_EQ(SlugForPath(Path("repo")), c.want) << c.config;
  }
}

// Note the ".git/" case: the slash is stripped after the ".git" check, so ".git" stays in the
// name.
TEST(SlugFromURLTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://github.com/acme/widgets.git", "acme/widgets"},
      {"https://github.com/acme/widgets/", "acme/widgets"},
      {"  https://github.com/acme/widgets\n", "acme/widgets"},
      {"git@github.com:acme/widgets.git", "acme/widgets"},
      {"ssh://git@github.com/acme/widgets.git", "acme/widgets"},
      {"https://github.com/acme/widgets.git/", "acme/widgets.git"},
      {"acme/widgets", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugFromURL(c.url), c.want) << c.url;
}

// Runs a git command line in `dir`, with git kept away from the person's
// own configuration.
int RunGit(const std::string& dir, const std::string& command) {
  // Runs through the shell in `dir` with HOME pointed there, system config off and global config
  // at /dev/null. The person's git settings therefore cannot change the results; all output is
  // discarded.
  const std::string line = "cd '" + dir + "' && HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 " +
                           "GIT_CONFIG_GLOBAL=/dev/null " + command + " >/dev/null 2>&1";
  // std::system's status, which is 0 when the shell command succeeds.
  return std::system(line.c_str());
}

TEST_F(GitFactsTest, RealGitWorktree) {
  // git records real paths, so expect paths below the resolved temp folder.
  const std::string root = std::filesystem::canonical(dir()).string();
  auto at = [&](std::string_view rel) { return core::Join(root, rel); };
  // Identity and default branch are passed on the command line, so the commit works and the first
  // branch is main whatever git's defaults are.
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";
  ASSERT_EQ(RunGit(root, git + " init -q clone"), 0);
  // Order matters: origin/packed exists before pack-refs moves every ref into packed-refs, and
  // team/loose is created afterwards so it stays a loose file. Then one worktree on a new branch
  // and one detached.
  for (const char* step : {" commit -q --allow-empty -m first",
                                 " remote add origin https://github.com/acme/real.git",
                                 " update-ref refs/remotes/origin/main HEAD",
                                 " update-ref refs/remotes/origin/packed HEAD",
                                 " pack-refs --all",
                                 " update-ref refs/remotes/origin/team/loose HEAD",
                                 " worktree add -q -b side ../side",
                                 " worktree add -q --detach ../loose"})
    ASSERT_EQ(RunGit(at("clone"), git + step), 0) << step;

  EXPECT_EQ(HeadBranch(at("clone")), "main");
  EXPECT_EQ(HeadBranch(at("side")), "side");
  EXPECT_EQ(HeadBranch(at("loose")), "");
  EXPECT_EQ(GitDir(at("side")), at("clone/.git/worktrees/side"));
  for (const char* checkout : {"clone", "side", "loose"}) {
    const std::string p = at(checkout);
    EXPECT_TRUE(IsClone(p)) << checkout;
    EXPECT_EQ(GitCommonDir(p), at("clone/.git")) << checkout;
    EXPECT_EQ(SlugForPath(p), "acme/real") << checkout;
    // The set combines packed and loose refs. No origin/HEAD was created here.
    EXPECT_EQ(OriginBranches(p), (Branches{"main", "packed", "team/loose"})) << checkout;
  }
}

}  // namespace
}  // namespace trelvik::benchfile
