// Work at risk in a worktree, against real git worktrees of a local clone.

#include "maintain/workat.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "effects/git_fixture.hpp"

namespace trelvik::maintain {
namespace {

class WorkAtTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOrigin();
    clone_ = Clone("app");
    // The exclude file sits in the clone's common git folder, so these patterns hold in every
    // worktree added from clone_. The folders node_modules/ and .ruff_cache/ and the file
    // .DS_Store are in the rebuildable list, but build/ is not, which gives one ignored pattern
    // that must still block removal.
    Write("app/.git/info/exclude", "build/\nnode_modules/\n.DS_Store\n.ruff_cache/\n");
  }

  // A worktree detached at main.
  std::string Detached(const std::string& rel) {
    // With --detach, HEAD holds main's commit but no branch, so any commit a case makes in the
    // worktree is held by no branch and shows up in WorkAt's rev-list count.
    Git({"-C", clone_, "worktree", "add", "--quiet", "--detach", Path(rel), "main"});
    return Path(rel);
  }

  std::string clone_;
};

// Each case gets its own fresh worktree, wt-0, wt-1 and so on, so files or commits from one case
// cannot leak into the next one's result.
TEST_F(WorkAtTest, Reasons) {
  struct Case {
    std::string name;
    std::function<void(const std::string& wt, const std::string& rel)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"clean", [](auto&, auto&) {}, ""},
      {"rebuildable output only",
       [&](auto&, const std::string& rel) {
         // All three are ignored by the exclude file. With --ignored=matching, node_modules/ comes
         // back as a single line, and lastElement strips the slash to "node_modules" before
         // rebuildable checks it.
         Write(rel + "/node_modules/x/index.js", "x");
         Write(rel + "/.DS_Store", "x");
         Write(rel + "/.ruff_cache/x", "x");
       },
       ""},
      {"untracked file", [&](auto&, const std::string& rel) { Write(rel + "/new.txt", "x"); },
       "it has uncommitted or untracked work (new.txt)"},
      {"changed file", [&](auto&, const std::string& rel) { Write(rel + "/first.txt", "two\n"); },
       "it has uncommitted or untracked work (first.txt)"},
      {"quoted name", [&](auto&, const std::string& rel) { Write(rel + "/a \"b\".txt", "x"); },
       R"(it has uncommitted or untracked work (a \"b\".txt))"},
      {"ignored output",
       [&](auto&, const std::string& rel) { Write(rel + "/build/out.bin", "x"); },
       "it holds ignored output that is not known to be rebuildable (build/)"},
      {"one commit on no branch",
       [&](const std::string& wt, auto&) {
         // One empty commit on the detached HEAD makes rev-list HEAD --not --branches --remotes
         // print 1, which picks the singular "1 commit" and "is".
         Git({"-C", wt, "commit", "--quiet", "--allow-empty", "-m", "a"});
       },
       "1 commit on it is on no branch, local or remote"},
      {"three commits on no branch",
       [&](const std::string& wt, auto&) {
         for (const char* m : {"a", "b", "c"}) Git({"-C", wt, "commit", "--quiet", "--allow-empty", "-m", m});
       },
       "3 commits on it are on no branch, local or remote"},
      {"commit that a branch holds",
       [&](const std::string& wt, auto&) {
         // The branch "kept" now holds the commit, so rev-list counts 0 and WorkAt returns empty.
         Git({"-C", wt, "commit", "--quiet", "--allow-empty", "-m", "a"});
         Git({"-C", wt, "branch", "kept"});
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "wt-" + std::to_string(n++);
    const std::string wt = Detached(rel);
    c.make(wt, rel);
    EXPECT_EQ(WorkAt(wt), c.want);
  }
  // A folder that is no repository makes the first git status fail, before anything else is
  // checked.
  EXPECT_EQ(WorkAt(Path("not-a-repo")), "git could not report its status");
}

TEST_F(WorkAtTest, UntrackedFilesCountWhateverThePersonsConfigSays) {
  // This global setting would drop new.txt from a plain status; WorkAt's -c option and
  // --untracked-files=all override it.
  Git({"config", "--global", "status.showUntrackedFiles", "no"});
  const std::string wt = Detached("wt");
  Write("wt/new.txt", "x");
  EXPECT_EQ(WorkAt(wt), "it has uncommitted or untracked work (new.txt)");
}

// Settings in the clone's and the person's own git configuration that hide
// untracked files or a changed submodule must not make a worktree with work
// in it read as clean: git worktree remove would then delete that work.
TEST_F(WorkAtTest, HostileGitConfigHidesNoWork) {
  // A library repository, added to main as the submodule "sub".
  Git({"init", "--quiet", "--initial-branch=main", Path("lib")});
  Git({"-C", Path("lib"), "commit", "--quiet", "--allow-empty", "-m", "lib"});
  // The -c option is needed because git refuses the local file transport for submodules unless it
  // is allowed.
  Git({"-C", Path("author"), "-c", "protocol.file.allow=always", "submodule", "--quiet", "add", Path("lib"), "sub"});
  Git({"-C", Path("author"), "commit", "--quiet", "-m", "sub"});
  // The submodule commit travels from author through origin.git into clone_, so every worktree
  // detached at main contains sub.
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
  Git({"-C", clone_, "pull", "--quiet", "--ff-only"});

  // The same four settings go in twice, once per person and once per clone, because a setting from
  // either place could hide work.
  for (const std::string& where : {std::string("--global"), std::string("--local")}) {
    const std::vector<std::string> config = where == "--global"
                                                ? std::vector<std::string>{"config", "--global"}
                                                : std::vector<std::string>{"-C", clone_, "config", "--local"};
    auto set = [&](const std::string& key, const std::string& value) {
      std::vector<std::string> args = config;
      args.push_back(key);
      args.push_back(value);
      Git(args);
    };
    set("status.showUntrackedFiles", "no");
    set("diff.ignoreSubmodules", "all");
    set("submodule.sub.ignore", "all");
    set("status.submoduleSummary", "false");
  }

  struct Case {
    std::string name;
    std::function<void(const std::string& wt, const std::string& rel)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"untracked file in a new folder",
       [&](auto&, const std::string& rel) { Write(rel + "/notes/todo.txt", "x"); },
       "it has uncommitted or untracked work (notes/todo.txt)"},
      {"untracked file at the top", [&](auto&, const std::string& rel) { Write(rel + "/todo.txt", "x"); },
       "it has uncommitted or untracked work (todo.txt)"},
      {"submodule with a commit of its own",
       [&](const std::string& wt, auto&) {
         // update --init checks sub out in this worktree. The commit in sub then moves its HEAD
         // off the recorded commit, and status shows sub only because WorkAt passes
         // --ignore-submodules=none.
         Git({"-C", wt, "-c", "protocol.file.allow=always", "submodule", "--quiet", "update", "--init"});
         Git({"-C", wt + "/sub", "commit", "--quiet", "--allow-empty", "-m", "work"});
       },
       "it has uncommitted or untracked work (sub)"},
      {"submodule with an untracked file",
       [&](const std::string& wt, const std::string& rel) {
         Git({"-C", wt, "-c", "protocol.file.allow=always", "submodule", "--quiet", "update", "--init"});
         // git runs a separate status inside sub, which would follow status.showUntrackedFiles=no;
         // the -c option reaches that inner run, so sub reads as changed.
         Write(rel + "/sub/draft.txt", "x");
       },
       "it has uncommitted or untracked work (sub)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "wt-hostile-" + std::to_string(n++);
    const std::string wt = Detached(rel);
    c.make(wt, rel);
    EXPECT_EQ(WorkAt(wt), c.want);
  }
}

// Edits git status cannot see still count: files the index tells git to skip,
// and a file-system monitor hook (in the worktree's or the repository's
// configuration) that answers that nothing changed, which also hides new
// files behind the untracked cache.
TEST_F(WorkAtTest, EditsHiddenFromStatusCount) {
  // The stub answers with a token and no paths, which tells git that nothing has changed since
  // that token.
  const std::string hook = Stub("hook/quiet-monitor", "printf 'token\\0'");
  // This setting lets git config --worktree write a file that only this worktree reads.
  Git({"-C", clone_, "config", "extensions.worktreeConfig", "true"});
  const std::string hidden = "it has changes git status does not show (first.txt)";
  struct Case {
    std::string name;
    std::function<void(const std::string& wt, const std::string& rel)> make;
    std::string want;
  };
  // The monitor is asked once before the edit, as an earlier status would,
  // so that the index holds its token.
  auto monitored = [&](const std::string& wt, const std::vector<std::string>& config) {
    std::vector<std::string> args = config;
    args.insert(args.end(), {"core.fsmonitor", hook});
    Git(args);
    // With the untracked cache on and the monitor reporting no change, git reuses its cached
    // folder listing, so a new file stays unseen.
    Git({"-C", wt, "config", "--worktree", "core.untrackedCache", "true"});
    Git({"-C", wt, "status", "--porcelain"});
  };
  const std::vector<Case> cases = {
      {"assume-unchanged",
       [&](const std::string& wt, const std::string& rel) {
         Write(rel + "/first.txt", "two\n");
         Git({"-C", wt, "update-index", "--assume-unchanged", "first.txt"});
       },
       hidden},
      {"skip-worktree",
       [&](const std::string& wt, const std::string& rel) {
         Write(rel + "/first.txt", "two\n");
         Git({"-C", wt, "update-index", "--skip-worktree", "first.txt"});
       },
       hidden},
      {"skip-worktree, unedited", [&](const std::string& wt, auto&) {
         // The file is unedited, but it still counts: hiddenFile looks only at the index tag of
         // ls-files -v, not at the file's content.
         Git({"-C", wt, "update-index", "--skip-worktree", "first.txt"});
       },
       hidden},
      {"monitor in the worktree's configuration, edited file",
       [&](const std::string& wt, const std::string& rel) {
         // The plain status further down misses this edit, but WorkAt still reports it as ordinary
         // work, because the git it runs looks at every file itself.
         monitored(wt, {"-C", wt, "config", "--worktree"});
         Write(rel + "/first.txt", "two\n");
       },
       "it has uncommitted or untracked work (first.txt)"},
      {"monitor in the worktree's configuration, new file",
       [&](const std::string& wt, const std::string& rel) {
         monitored(wt, {"-C", wt, "config", "--worktree"});
         Write(rel + "/notes.txt", "x");
       },
       "it has uncommitted or untracked work (notes.txt)"},
      // Last: the repository's configuration reaches every worktree of it.
      {"monitor in the repository's configuration",
       [&](const std::string& wt, const std::string& rel) {
         // The hook is set in clone_'s local configuration rather than in the worktree's own file.
         monitored(wt, {"-C", clone_, "config", "--local"});
         Write(rel + "/first.txt", "two\n");
       },
       "it has uncommitted or untracked work (first.txt)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "wt-hidden-" + std::to_string(n++);
    const std::string wt = Detached(rel);
    c.make(wt, rel);
    // A plain git status must show nothing here; if it did show the edit, the case would not prove
    // that WorkAt finds what status hides.
    EXPECT_EQ(Git({"-C", wt, "status", "--porcelain"}), "") << "git status shows the edit: nothing is hidden";
    EXPECT_EQ(WorkAt(wt), c.want);
  }
}

// plural adds "s" to every count except 1, zero included.
TEST(WorkAtWords, PluralAndRebuildableNames) {
  EXPECT_EQ(detail::plural(0, "commit"), "0 commits");
  EXPECT_EQ(detail::plural(1, "commit"), "1 commit");
  EXPECT_EQ(detail::plural(12, "file"), "12 files");
  for (const char* name : {"node_modules", ".wrangler", "__pycache__", ".pytest_cache", ".mypy_cache",
                           ".ruff_cache", ".turbo", ".parcel-cache", ".eslintcache", ".DS_Store",
                           "Thumbs.db", "desktop.ini"}) {
    EXPECT_TRUE(detail::rebuildable(name)) << name;
  }
  // Matching is exact and case-sensitive, so a name that differs only in letter case is not
  // rebuildable, and neither is the empty name.
  for (const char* name : {"Node_Modules", "thumbs.db", "build", "dist", ""}) {
    EXPECT_FALSE(detail::rebuildable(name)) << name;
  }
}

}  // namespace
}  // namespace trelvik::maintain
