#include "maintain/fs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::maintain::detail {
namespace {

using namespace std::chrono_literals;

class FsTest : public testing::TempDirTest {
 protected:
  std::string MkDir(std::string_view rel) {
    const std::string p = Path(rel);
    EXPECT_TRUE(core::MakeDirs(p).has_value()) << p;
    return p;
  }
  // A symbolic link at `rel` with the target text `target`.
  std::string Link(const std::string& target, std::string_view rel) {
    const std::string p = Path(rel);
    EXPECT_TRUE(core::MakeDirs(core::Dir(p)).has_value());
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    return p;
  }
  // Whether an entry exists at `rel`, links not followed.
  bool Has(std::string_view rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  // The folder a link into it is compared with: the temporary folder may
  // itself sit behind a link (as /tmp does on macOS).
  std::string Root(std::string_view rel) const { return comparable(Path(rel)); }
};

budget Unbounded() { return budget{.Entries = kUnboundedEntries}; }

void SetMtime(const std::string& path, std::chrono::seconds since_epoch) {
  const timespec times[2] = {{since_epoch.count(), 0}, {since_epoch.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs `check` in a child process without privileges (as nobody when the
// tests run as root, since permissions do not stop root) and returns its
// exit status: 0 when every check held, else the number of the failed one.
// The child works in `dir`, which it enters before it gives up root: the
// folders above (a temporary folder of mode 0700, say) need not let nobody
// through.
int RunUnprivileged(const std::string& dir, const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(101);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

TEST(FsWithin, StrictlyInside) {
  struct Case {
    std::string path, root;
    bool want;
  } cases[] = {
      // The volumes here count letter case, so another spelling is another
      // folder (a volume that folds case is covered by benchfile's test).
      {"/Users/x/Dev/wt-a", "/users/x/dev", false},
      {"/users/x/dev/wt-a", "/users/x/dev", true},
      {"/users/x/devx/wt-a", "/users/x/dev", false},
      {"/a/b", "/a/b", false},
      {"/a/bc", "/a/b", false},
      {"/a/b/c/d", "/a/b", true},
      {"/a", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST_F(FsTest, SafeChildRefusesWhatMayNotBeJudged) {
  const std::string dev = MkDir("dev");
  MkDir("dev/wt-a");
  Write("dev/wt-file", "x");
  MkDir("elsewhere/wt-b");
  Link(Path("elsewhere"), "dev/through");  // a parent folder that is a link
  Link(Path("dev/wt-a"), "dev/wt-link");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {Path("dev/wt-a"), ""},
      {Path("dev/wt-file"), ""},
      {Path("dev/missing"), "it could not be read"},
      {Path("dev/wt-link"), "it is a link or junction, and maintenance never follows one"},
      {dev, "it resolves outside " + dev},
      {dev + "/", "it resolves outside " + dev},
      {Path("dev/through/wt-b"), "it resolves outside " + dev},
      {Path("elsewhere/wt-b"), "it resolves outside " + dev},
  };
  for (const auto& c : cases) EXPECT_EQ(safeChild(c.path, dev), c.want) << c.path;
}

TEST_F(FsTest, WalkCountsFilesAndListsLinksLeadingOut) {
  const std::string tree = MkDir("tree");
  Write("tree/a.txt", "12345");
  Write("tree/sub/b.txt", "123");
  Write("tree/sub/deeper/c.txt", "1234567");
  MkDir("tree/empty");
  Write("outside/secret.txt", "s");
  Link("../a.txt", "tree/sub/to-a");                    // relative, inside
  Link(Path("tree/sub/deeper"), "tree/abs-inside");    // absolute, inside
  Link("missing-but-inside", "tree/dangling");          // names a place inside, even if absent
  Link(Path("outside"), "tree/sub/to-outside");        // absolute, outside
  Link("../../outside/secret.txt", "tree/sub/escape");  // relative, climbs out
  Link(tree, "tree/to-root");                           // the root is not inside itself
  Link("/etc", "tree/z-etc");

  budget b = Unbounded();
  const tally t = walk(tree, b);
  EXPECT_EQ(t.Files, 3);
  EXPECT_EQ(t.Bytes, 15);
  EXPECT_FALSE(t.Partial);
  // Depth first, each folder's entries in name order.
  EXPECT_EQ(t.Outside, (std::vector<std::string>{Path("tree/sub/escape"), Path("tree/sub/to-outside"),
                                                 Path("tree/to-root"), Path("tree/z-etc")}));
  // Every entry read lowers the budget, links and folders included.
  EXPECT_EQ(kUnboundedEntries - b.Entries, 13);
}

TEST_F(FsTest, LinkInsideReadsTheLinkItself) {
  const std::string root = Root("tree");
  Write("tree/f", "x");
  Link("f", "tree/rel");
  Link("../elsewhere", "tree/up");
  EXPECT_TRUE(linkInside(Path("tree/rel"), root));
  EXPECT_FALSE(linkInside(Path("tree/up"), root));
  EXPECT_FALSE(linkInside(Path("tree/f"), root));        // not a link: no target to read
  EXPECT_FALSE(linkInside(Path("tree/missing"), root));  // nothing there
}

TEST_F(FsTest, WalkStopsWhenItsBudgetIsSpent) {
  Write("full/a", "1");
  Write("full/b", "22");
  MkDir("empty");

  budget none{.Entries = 0};
  tally t = walk(Path("full"), none);
  EXPECT_TRUE(t.Partial);
  EXPECT_EQ(t.Files, 0);
  EXPECT_EQ(t.Newest, core::Time{});

  t = walk(Path("empty"), none);
  EXPECT_FALSE(t.Partial);

  budget late{.Entries = 100, .Deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now() - 1s)};
  t = walk(Path("full"), late);
  EXPECT_TRUE(t.Partial);
  EXPECT_EQ(t.Files, 0);

  // Walks handed the same budget share it.
  Write("more/c", "333");
  Write("more/d", "4444");
  budget shared{.Entries = 3};
  t = walk(Path("full"), shared);
  EXPECT_FALSE(t.Partial);
  EXPECT_EQ(t.Bytes, 3);
  t = walk(Path("more"), shared);
  EXPECT_TRUE(t.Partial);
  EXPECT_EQ(t.Files, 1);
  EXPECT_EQ(t.Bytes, 3);
}

TEST_F(FsTest, NewestIsTheLatestEntryBelowTheRoot) {
  Write("tree/old.txt", "x");
  Write("tree/sub/older.txt", "y");
  Link("old.txt", "tree/link");
  SetMtime(Path("tree/old.txt"), 1000s);
  SetMtime(Path("tree/sub/older.txt"), 500s);
  SetMtime(Path("tree/link"), 1500s);
  SetMtime(Path("tree/sub"), 2000s);  // a folder newer than every file
  SetMtime(Path("tree"), 9000s);      // the root itself does not count
  budget b = Unbounded();
  EXPECT_EQ(walk(Path("tree"), b).Newest, core::Time{2000s});
}

TEST_F(FsTest, WalkOfWhatCannotBeReadCountsNothing) {
  Write("file", "not a folder");
  for (const std::string& root : {Path("missing"), Path("file")}) {
    budget b = Unbounded();
    const tally t = walk(root, b);
    EXPECT_EQ(t.Files, 0) << root;
    EXPECT_EQ(t.Bytes, 0) << root;
    EXPECT_FALSE(t.Partial) << root;
    EXPECT_EQ(b.Entries, kUnboundedEntries) << root;
  }
}

TEST_F(FsTest, RemoveTreeRemovesFilesFoldersAndInsideLinks) {
  struct Case {
    const char* name;
    std::function<void()> make;  // builds Path("victim")
  } cases[] = {
      {"missing path", [] {}},
      {"plain file", [&] { Write("victim", "scratch output"); }},
      {"empty folder", [&] { MkDir("victim"); }},
      {"nested folders",
       [&] {
         Write("victim/a/b/c/d.txt", "d");
         Write("victim/a/e.txt", "e");
         MkDir("victim/x/y");
       }},
      {"links inside",
       [&] {
         Write("victim/data/file.txt", "kept until removed");
         Link("../data/file.txt", "victim/links/rel");
         Link(Path("victim/data"), "victim/links/abs");
         Link("not-there", "victim/links/dangling");
       }},
  };
  for (const auto& c : cases) {
    c.make();
    const auto removed = removeTree(Path("victim"));
    EXPECT_TRUE(removed.has_value()) << c.name << ": " << removed.error().message;
    EXPECT_FALSE(Has("victim")) << c.name;
  }
}

TEST_F(FsTest, RemoveTreeRefusesLinksLeadingOutAndDeletesNothing) {
  Write("outside/precious.txt", "p");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> still_there;
  } cases[] = {
      {"the path is a link", [&] { Link(Path("outside"), "victim"); }, {"victim", "outside/precious.txt"}},
      {"the path is a link to a file", [&] { Link(Path("outside/precious.txt"), "victim"); },
       {"victim", "outside/precious.txt"}},
      {"a link to /etc inside",
       [&] {
         Write("victim/a.txt", "a");
         Link("/etc", "victim/sub/etc");
       },
       {"victim/a.txt", "victim/sub/etc"}},
      {"a relative link climbing out",
       [&] {
         Write("victim/a.txt", "a");
         Link("../../outside/precious.txt", "victim/deep/p");
       },
       {"victim/a.txt", "victim/deep/p", "outside/precious.txt"}},
      {"a link to the root itself",
       [&] {
         Write("victim/a.txt", "a");
         Link(Path("victim"), "victim/self");
       },
       {"victim/a.txt", "victim/self"}},
  };
  for (const auto& c : cases) {
    c.make();
    const auto removed = removeTree(Path("victim"));
    ASSERT_FALSE(removed.has_value()) << c.name;
    EXPECT_TRUE(isOutsideLink(removed.error())) << c.name << ": " << removed.error().message;
    EXPECT_EQ(removed.error().message, "a link inside points outside it");
    for (const auto& rel : c.still_there) EXPECT_TRUE(Has(rel)) << c.name << ": " << rel;
    // Clear for the next case without following anything.
    if (core::IsSymlink(Path("victim"))) {
      ::unlink(Path("victim").c_str());
    } else {
      for (const auto& rel : c.still_there) {
        if (rel.starts_with("victim/") && core::IsSymlink(Path(rel))) ::unlink(Path(rel).c_str());
      }
      ASSERT_TRUE(removeTree(Path("victim")).has_value()) << c.name;
    }
  }
}

// A folder inside the tree is swapped for a link to an outside folder after
// the walk found no link leading out: the removal deletes the link as a name
// and never enters it.
TEST_F(FsTest, RemoveTreeDoesNotFollowAFolderSwappedForALink) {
  Write("outside/precious.txt", "p");
  Write("victim/keep.txt", "k");
  Write("victim/a/sub/inner.txt", "i");
  const auto removed = removeTree(Path("victim"), [&] {
    ASSERT_EQ(::rename(Path("victim/a/sub").c_str(), Path("moved-sub").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("victim/a/sub").c_str()), 0);
  });
  EXPECT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(Has("victim"));
  EXPECT_EQ(Read("outside/precious.txt"), "p");
  EXPECT_EQ(Read("moved-sub/inner.txt"), "i");
}

// The narrowest window: a folder is swapped for a link after the walk or the
// removal examined the entry and before it opens it. The open refuses to
// follow the link, so nothing outside is counted, entered or deleted.
class FsSwapTest : public FsTest {
 protected:
  // Swaps the folder at `rel` for a link to the outside folder the `nth`
  // time it is about to be opened.
  OpenHook SwapOnOpen(const std::string& rel, int nth) {
    return [this, rel, nth, seen = 0](const std::string& path) mutable {
      if (path != Path(rel) || ++seen != nth) return;
      ASSERT_EQ(::rename(Path(rel).c_str(), Path("moved").c_str()), 0);
      ASSERT_EQ(::symlink(Path("outside").c_str(), Path(rel).c_str()), 0);
    };
  }
};

TEST_F(FsSwapTest, WalkNeverEntersAFolderSwappedForALinkBeforeItIsOpened) {
  Write("outside/a.bin", std::string(1000, 'x'));
  Write("outside/b.bin", std::string(1000, 'x'));
  Write("tree/sub/inner.txt", "i");
  Write("tree/top.txt", "t");
  budget b = Unbounded();
  const tally t = walk(Path("tree"), b, SwapOnOpen("tree/sub", 1));
  EXPECT_EQ(t.Files, 1);
  EXPECT_EQ(t.Bytes, 1);
}

TEST_F(FsSwapTest, RemovalNeverEntersAFolderSwappedForALinkBeforeItIsOpened) {
  Write("outside/precious.txt", "p");
  Write("victim/a/sub/inner.txt", "i");
  Write("victim/keep.txt", "k");
  // The removal's own walk opens the folder first; the swap comes at the
  // removal's open.
  const auto removed = removeTree(Path("victim"), [] {}, SwapOnOpen("victim/a/sub", 2));
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(Read("outside/precious.txt"), "p");
  EXPECT_EQ(Read("moved/inner.txt"), "i");
}

// The tree's own folder is swapped for a link: the link is not followed and
// the outside folder keeps its files; the removal reports a failure.
TEST_F(FsTest, RemoveTreeDoesNotFollowTheRootSwappedForALink) {
  Write("outside/precious.txt", "p");
  Write("victim/keep.txt", "k");
  const auto removed = removeTree(Path("victim"), [&] {
    ASSERT_EQ(::rename(Path("victim").c_str(), Path("moved").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("victim").c_str()), 0);
  });
  EXPECT_FALSE(removed.has_value());
  EXPECT_TRUE(core::IsSymlink(Path("victim")));
  EXPECT_EQ(Read("outside/precious.txt"), "p");
}

// A plain file swapped for a link to an outside file: the link goes, the
// outside file stays.
TEST_F(FsTest, RemoveTreeOfAFileSwappedForALinkRemovesOnlyTheLink) {
  Write("outside/precious.txt", "p");
  Write("victim", "scratch");
  const auto removed = removeTree(Path("victim"), [&] {
    ASSERT_EQ(::unlink(Path("victim").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside/precious.txt").c_str(), Path("victim").c_str()), 0);
  });
  EXPECT_TRUE(removed.has_value());
  EXPECT_FALSE(Has("victim"));
  EXPECT_EQ(Read("outside/precious.txt"), "p");
}

TEST_F(FsTest, PermissionsStopRemovalAndHideFoldersFromTheWalk) {
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);  // the unprivileged child works in here
  const int failed = RunUnprivileged(dir(), [] {
    const std::string tree = "tree";
    const std::string locked = tree + "/locked";
    const std::string hidden = tree + "/hidden";
    if (!core::MakeDirs(locked) || !core::MakeDirs(hidden)) return 1;
    if (!core::ReplaceFile(locked + "/f.txt", "12") || !core::ReplaceFile(hidden + "/g.txt", "123") ||
        !core::ReplaceFile(tree + "/h.txt", "1234")) {
      return 2;
    }
    if (::chmod(locked.c_str(), 0500) != 0 || ::chmod(hidden.c_str(), 0) != 0) return 3;
    int result = 0;
    budget b = Unbounded();
    const tally t = walk(tree, b);
    if (t.Files != 2 || t.Bytes != 6 || t.Partial) result = 4;  // hidden/g.txt cannot be seen
    // Entries go in listing order, so the failure may come at either folder;
    // either way the removal stops there, reports it, and rolls nothing back.
    const auto removed = removeTree(tree);
    if (removed.has_value() || removed.error().code != EACCES) result = result ? result : 5;
    if (!core::Exists(locked + "/f.txt") && !core::Exists(tree)) result = result ? result : 6;
    if (::chmod(hidden.c_str(), 0700) != 0 || ::chmod(locked.c_str(), 0700) != 0) result = result ? result : 7;
    if (!removeTree(tree)) result = result ? result : 8;
    return result;
  });
  EXPECT_EQ(failed, 0);
}

TEST_F(FsTest, FileSystemQueries) {
  EXPECT_TRUE(network(Path("missing")));
  EXPECT_FALSE(network(dir()));
  EXPECT_FALSE(freeBytes(Path("missing")).has_value());
  const auto free = FreeBytes(dir());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
}

TEST(FsNetworkType, ExactNames) {
  for (const char* name : {"nfs", "smbfs", "afpfs", "webdav", "macfuse", "osxfuse"}) EXPECT_TRUE(networkType(name));
  for (const char* name : {"apfs", "hfs", "NFS", "nfs4", "msdos", ""}) EXPECT_FALSE(networkType(name)) << name;
}

TEST(FsPriority, LowerPrioritySetsNiceTen) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LowerPriority();
    LowerPriority();  // absolute, so calling twice still gives 10
    errno = 0;
    ::_exit(::getpriority(PRIO_PROCESS, 0) == 10 && errno == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace trelvik::maintain::detail
