// The session's worktree, the brief import, branch probes, worktree keys and
// the clean-up of finished worktrees, against real git repositories made in
// the test's folder (a bare origin and clones of it).

#include "runner/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "effects/git_fixture.hpp"
#include "nativecall/nativecall.hpp"
#include "testing/captured_out.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

class WorktreeTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    ui::InitColor(true);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    MakeOrigin();
    clone_ = Clone("dev/app");
  }
  void TearDown() override {
    // RemoveFinished moves the process into the coding folder.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }

  // A session file in the planning folder.
  std::string SessionFile(const std::string& session, const std::string& text) {
    return Write("plan/" + session + ".md", text);
  }

  // Pushes a branch with one commit of its own to origin from the author's
  // clone; returns the commit.
  std::string PushBranch(const std::string& branch) {
    Git({"-C", Path("author"), "checkout", "--quiet", "-b", branch});
    Git({"-C", Path("author"), "commit", "--quiet", "--allow-empty", "-m", "on " + branch});
    Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), branch});
    const std::string rev = Rev(Path("author"), "HEAD");
    Git({"-C", Path("author"), "checkout", "--quiet", "main"});
    return rev;
  }

  // A local branch of the clone with one commit of its own; returns the commit.
  std::string LocalCommitOn(const std::string& branch) {
    Git({"-C", clone_, "checkout", "--quiet", "-b", branch});
    Git({"-C", clone_, "commit", "--quiet", "--allow-empty", "-m", "local " + branch});
    const std::string rev = Rev(clone_, "HEAD");
    Git({"-C", clone_, "checkout", "--quiet", "main"});
    return rev;
  }

  // A worktree of the clone whose HEAD is detached at main.
  std::string Detached(const std::string& rel) {
    Git({"-C", clone_, "worktree", "add", "--quiet", "--detach", Path(rel), "main"});
    return Path(rel);
  }

  bool Gone(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0;
  }

  std::string cwd_;
  std::string clone_;
};

// ---- Branch probes -----------------------------------------------------------

TEST_F(WorktreeTest, BranchProbes) {
  LocalCommitOn("mine");
  PushBranch("theirs");
  EXPECT_TRUE(LocalBranch(clone_, "mine"));
  EXPECT_TRUE(LocalBranch(clone_, "main"));
  EXPECT_FALSE(LocalBranch(clone_, "theirs"));
  EXPECT_FALSE(LocalBranch(Path("plan"), "main"));

  // The clone has not fetched the pushed branch yet.
  EXPECT_FALSE(RemoteBranch(clone_, "theirs", false));
  EXPECT_TRUE(RemoteBranch(clone_, "theirs", true));
  EXPECT_TRUE(RemoteBranch(clone_, "theirs", false));
  EXPECT_FALSE(RemoteBranch(clone_, "mine", true));
  EXPECT_FALSE(RemoteBranch(Path("plan"), "main", true));
}

// ---- Making the worktree -------------------------------------------------------

TEST_F(WorktreeTest, BranchComesFromLocalThenOriginThenBaseThenOriginMain) {
  const std::string old_main = Rev(clone_, "main");
  Commit("second");  // origin's main moves on after the clone was made
  const std::string new_main = Rev(Path("author"), "HEAD");

  struct Case {
    std::string session;
    std::string base;
    std::string want;  // the commit the session branch starts from
  };
  std::vector<Case> cases;
  // A local branch wins over origin's branch of the same name.
  PushBranch("250301_ab_local");
  cases.push_back({"250301_ab_local", "main", LocalCommitOn("250301_ab_local")});
  // Origin's branch wins over the base.
  cases.push_back({"250301_ab_remote", old_main, PushBranch("250301_ab_remote")});
  // The base wins over origin's main and is passed on unchanged.
  cases.push_back({"250301_ab_base", old_main, old_main});
  // Nothing else: origin's main, fetched first.
  cases.push_back({"250301_ab_main", "", new_main});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const std::string wt = Path("dev/wt-" + c.session);
    const std::string brief = SessionFile(c.session, "# " + c.session + "\n\n## Brief\nRepo: app\n");
    EXPECT_EQ(WorktreeAt(clone_, wt, c.session, brief, c.base), (WorktreeResult{"", true}));
    EXPECT_EQ(Git({"-C", wt, "symbolic-ref", "--short", "HEAD"}), c.session);
    // The brief is one commit on top of the starting point.
    EXPECT_EQ(Rev(wt, "HEAD~1"), c.want);
    EXPECT_EQ(Git({"-C", wt, "log", "-1", "--format=%s"}), "docs: import brief " + c.session);
    EXPECT_EQ(Git({"-C", wt, "show", "--format=", "--name-only", "HEAD"}),
              "docs/briefs/" + c.session + ".md");
    EXPECT_EQ(Git({"-C", wt, "cat-file", "-p", "HEAD:docs/briefs/" + c.session + ".md"}),
              "# " + c.session + "\n\n## Brief\nRepo: app");
  }
}

TEST_F(WorktreeTest, FailedFetchOfMainMakesNoWorktree) {
  ASSERT_EQ(::rename(Path("origin.git").c_str(), Path("moved.git").c_str()), 0);
  const nativecall::Result fetch = nativecall::Git(clone_, {"fetch", "origin", "main"});
  ASSERT_NE(fetch.Code, 0);
  // git's own first line, not the advice it prints after it.
  const std::string first = "fatal: '" + Path("origin.git") + "' does not appear to be a git repository";
  ASSERT_NE(fetch.Stderr.find(first), std::string::npos) << fetch.Stderr;
  ASSERT_NE(fetch.Err, first);

  const std::string wt = Path("dev/wt-250301_ab_x");
  EXPECT_EQ(WorktreeAt(clone_, wt, "250301_ab_x", "", ""),
            (WorktreeResult{"could not fetch origin/main: " + first, false}));
  EXPECT_TRUE(Gone(wt));
}

TEST_F(WorktreeTest, FailedWorktreeCommandNamesThePathAndGitsError) {
  const std::string wt = Path("dev/wt-250301_ab_x");
  const WorktreeResult r = WorktreeAt(clone_, wt, "250301_ab_x", "", "no-such-ref");
  EXPECT_FALSE(r.OK);
  const std::string prefix = "could not create the worktree " + wt + ": ";
  ASSERT_TRUE(r.Message.starts_with(prefix)) << r.Message;
  EXPECT_NE(r.Message.find("no-such-ref"), std::string::npos) << r.Message;
  EXPECT_TRUE(Gone(wt));
}

// Runners of one clone started together take turns at its shared files: each
// gets its worktree, none fails on a lock git found taken.
TEST_F(WorktreeTest, SessionsOfOneCloneStartedTogetherAllGetTheirWorktrees) {
  constexpr int kRounds = 4;
  constexpr int kSessions = 6;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<WorktreeResult> results(kSessions);
    std::vector<std::thread> runners;
    for (int i = 0; i < kSessions; ++i) {
      runners.emplace_back([&, i] {
        const std::string session = "2503" + std::to_string(round) + std::to_string(i) + "_ab_x";
        results[i] = WorktreeAt(clone_, Path("dev/wt-" + session), session, "", "");
      });
    }
    for (std::thread& t : runners) t.join();
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_EQ(results[i], (WorktreeResult{"", true})) << "round " << round << ", session " << i;
      const std::string session = "2503" + std::to_string(round) + std::to_string(i) + "_ab_x";
      EXPECT_EQ(Git({"-C", Path("dev/wt-" + session), "symbolic-ref", "--short", "HEAD"}), session);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

TEST_F(WorktreeTest, BaseThatLooksLikeAnOptionIsTakenAsAName) {
  const std::string wt = Path("dev/wt-250301_ab_x");
  const WorktreeResult r = WorktreeAt(clone_, wt, "250301_ab_x", "", "--lock");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(Gone(wt));
}

TEST_F(WorktreeTest, ExistingFolderIsReusedWithoutGit) {
  // A git on PATH that notes every call before running the real one.
  Stub("bin/git", "echo \"$*\" >> '" + Path("git-calls.log") + "'\nexec /usr/bin/git \"$@\"");
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");

  const std::string wt = Path("dev/wt-250301_ab_x");
  ASSERT_TRUE(core::MakeDirs(wt).has_value());
  EXPECT_EQ(WorktreeAt(clone_, wt, "250301_ab_x", "", ""), (WorktreeResult{"", true}));
  EXPECT_EQ(Read("git-calls.log"), "<missing>");
  EXPECT_TRUE(core::Folder::Open(wt)->Entries().empty());

  // With a session file only the import runs, and in a folder outside any
  // working tree it stops at its first git question.
  const std::string brief = SessionFile("250301_ab_x", "# x\n");
  EXPECT_EQ(WorktreeAt(clone_, wt, "250301_ab_x", brief, ""), (WorktreeResult{"", true}));
  EXPECT_EQ(Read("git-calls.log"), "-C " + wt + " rev-parse --show-prefix\n");
  EXPECT_TRUE(core::Folder::Open(wt)->Entries().empty());
  EXPECT_FALSE(LocalBranch(clone_, "250301_ab_x"));
}

// ---- The brief import ------------------------------------------------------------

TEST_F(WorktreeTest, BriefAlreadyInHeadGetsNoNewCommit) {
  const std::string wt = Path("dev/wt-250301_ab_x");
  const std::string brief = SessionFile("250301_ab_x", "# first\n");
  ASSERT_TRUE(WorktreeAt(clone_, wt, "250301_ab_x", brief, "").OK);
  const std::string head = Rev(wt, "HEAD");

  SessionFile("250301_ab_x", "# changed since\n");
  EXPECT_TRUE(WorktreeAt(clone_, wt, "250301_ab_x", brief, "").OK);
  EXPECT_EQ(Rev(wt, "HEAD"), head);
  EXPECT_EQ(Git({"-C", wt, "cat-file", "-p", "HEAD:docs/briefs/250301_ab_x.md"}), "# first");
}

TEST_F(WorktreeTest, SubfolderOfAnotherWorkingTreeGetsNoBrief) {
  const std::string sub = Path("dev/app/sub");
  ASSERT_TRUE(core::MakeDirs(sub).has_value());
  const std::string head = Rev(clone_, "HEAD");
  BriefImport(sub, "250301_ab_x", SessionFile("250301_ab_x", "# x\n"));
  EXPECT_EQ(Rev(clone_, "HEAD"), head);
  EXPECT_TRUE(Gone(Path("dev/app/sub/docs")));
  EXPECT_TRUE(Gone(Path("dev/app/docs")));
}

TEST_F(WorktreeTest, ImportCommitsOnlyTheBrief) {
  const std::string wt = Detached("dev/wt-250301_ab_x");
  Git({"-C", wt, "checkout", "--quiet", "-b", "250301_ab_x"});
  Write("dev/wt-250301_ab_x/staged.txt", "work in progress\n");
  Git({"-C", wt, "add", "staged.txt"});

  BriefImport(wt, "250301_ab_x", SessionFile("250301_ab_x", "# x\n"));
  EXPECT_EQ(Git({"-C", wt, "show", "--format=", "--name-only", "HEAD"}), "docs/briefs/250301_ab_x.md");
  EXPECT_EQ(Git({"-C", wt, "status", "--porcelain"}), "A  staged.txt");
}

TEST_F(WorktreeTest, FailedCommitWarnsAndKeepsTheFile) {
  const std::string wt = Path("dev/wt-250301_ab_x");
  ASSERT_TRUE(WorktreeAt(clone_, wt, "250301_ab_x", "", "").OK);
  const std::string head = Rev(wt, "HEAD");
  Stub("hooks/pre-commit", "echo 'first line' >&2\necho 'the hook refused it' >&2\nexit 1");
  Git({"-C", clone_, "config", "core.hooksPath", Path("hooks")});

  testing::CapturedOut out;
  BriefImport(wt, "250301_ab_x", SessionFile("250301_ab_x", "# x\n"));
  EXPECT_EQ(out.str(), "brief    : not imported on 250301_ab_x - the hook refused it\n");
  EXPECT_EQ(Rev(wt, "HEAD"), head);
  EXPECT_EQ(Read("dev/wt-250301_ab_x/docs/briefs/250301_ab_x.md"), "# x\n");
}

TEST_F(WorktreeTest, UnreadableSessionFileImportsNothing) {
  const std::string wt = Path("dev/wt-250301_ab_x");
  EXPECT_TRUE(WorktreeAt(clone_, wt, "250301_ab_x", Path("plan/missing.md"), "").OK);
  EXPECT_EQ(Rev(wt, "HEAD"), Rev(clone_, "main"));
  EXPECT_TRUE(Gone(Path("dev/wt-250301_ab_x/docs")));
}

// ---- Changes, keys and registration ------------------------------------------------

TEST_F(WorktreeTest, DirtySeesUntrackedFilesWhateverThePersonsConfigSays) {
  Git({"config", "--global", "status.showUntrackedFiles", "no"});
  const std::string wt = Detached("dev/wt-a");
  EXPECT_FALSE(Dirty(wt));
  Write("dev/wt-a/new.txt", "x\n");
  EXPECT_TRUE(Dirty(wt));
  EXPECT_FALSE(DetachedClean(wt));
  Write("dev/app/first.txt", "changed\n");
  EXPECT_TRUE(Dirty(clone_));
  EXPECT_FALSE(Dirty(Path("plan")));
}

TEST_F(WorktreeTest, WorktreeKeys) {
  const std::string wt = Detached("dev/wt-a");
  ASSERT_EQ(::symlink(Path("dev").c_str(), Path("link-to-dev").c_str()), 0);
  ASSERT_EQ(::symlink("dev/wt-a", Path("relative-link").c_str()), 0);

  const std::string key = WorktreeKey(wt);
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key, core::Lower(key));
  EXPECT_EQ(WorktreeKey(Path("link-to-dev/wt-a")), key);
  EXPECT_EQ(WorktreeKey(Path("relative-link")), key);
  EXPECT_EQ(WorktreeKey(wt + "/"), key);
  // Letter case does not count.
  EXPECT_EQ(WorktreeKey(Path("dev/WT-A")), key);
  EXPECT_EQ(WorktreeKey(""), "");

  // A cycle of links ends the walk instead of looping.
  ASSERT_EQ(::symlink(Path("loop-b").c_str(), Path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink(Path("loop-a").c_str(), Path("loop-b").c_str()), 0);
  EXPECT_FALSE(WorktreeKey(Path("loop-a/x")).empty());

  const std::set<std::string> registered = Registered(clone_);
  EXPECT_EQ(registered, (std::set<std::string>{WorktreeKey(clone_), key}));
  EXPECT_TRUE(Registered(Path("plan")).empty());
}

TEST_F(WorktreeTest, DetachedClean) {
  EXPECT_TRUE(DetachedClean(Detached("dev/wt-a")));
  // On a branch.
  Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "b", Path("dev/wt-b"), "main"});
  EXPECT_FALSE(DetachedClean(Path("dev/wt-b")));
  // A full clone, even detached, is never a finished worktree.
  Git({"-C", clone_, "checkout", "--quiet", "--detach"});
  EXPECT_FALSE(DetachedClean(clone_));
  EXPECT_FALSE(DetachedClean(Path("plan")));
}

// ---- Removing finished worktrees ------------------------------------------------------

TEST_F(WorktreeTest, RemoveFinishedKeepsAnythingThatCanBeLost) {
  // Ignored in every worktree of the clone.
  Write("dev/app/.git/info/exclude", "build/\nnode_modules/\n");
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the worktree path
    std::string want;
  };
  const std::vector<Case> cases = {
      {"on a branch",
       [&] {
         Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "on-branch", Path("dev/wt-1"), "main"});
         return Path("dev/wt-1");
       },
       ""},
      {"detached with an untracked file",
       [&] {
         const std::string wt = Detached("dev/wt-2");
         Write("dev/wt-2/new.txt", "x\n");
         return wt;
       },
       ""},
      {"detached, clean, a commit on no branch",
       [&] {
         const std::string wt = Detached("dev/wt-3");
         Git({"-C", wt, "commit", "--quiet", "--allow-empty", "-m", "lost"});
         return wt;
       },
       ""},
      {"detached, clean, ignored output not known to be rebuildable",
       [&] {
         const std::string wt = Detached("dev/wt-4");
         Write("dev/wt-4/build/out.bin", "x");
         return wt;
       },
       ""},
      {"unregistered folder with content",
       [&] {
         Write("dev/wt-6/notes.txt", "mine\n");
         return Path("dev/wt-6");
       },
       ""},
      {"missing", [&] { return Path("dev/wt-7"); }, ""},
      {"detached, clean, only rebuildable output",
       [&] {
         const std::string wt = Detached("dev/wt-8");
         Write("dev/wt-8/node_modules/x/index.js", "x\n");
         return wt;
       },
       "detached"},
      {"unregistered empty folder",
       [&] {
         EXPECT_TRUE(core::MakeDirs(Path("dev/wt-9")).has_value());
         return Path("dev/wt-9");
       },
       "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wt = c.make();
    EXPECT_EQ(RemoveFinished(Path("dev"), clone_, wt), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(Gone(wt), c.name == "missing");
    } else {
      EXPECT_TRUE(Gone(wt));
      EXPECT_FALSE(Registered(clone_).contains(WorktreeKey(wt)));
    }
  }
  // The process now works in the coding folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(WorktreeKey(cwd), WorktreeKey(Path("dev")));
}

}  // namespace
}  // namespace trelvik::runner
