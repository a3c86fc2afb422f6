/*
 * Tests of files.hpp and FileLock, each in a fresh temporary folder. The ReplaceFile tests check
 * that only the target is left behind and that a failed write keeps the old content. They also
 * check that exclusive refuses an existing target, that writes go through links, and that
 * concurrent writers never show a reader a torn file. The lock tests check exclusion within one
 * process, time-outs and a zero wait.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/flock.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

class FilesTest : public testing::TempDirTest {
 protected:
  // Names in the test's folder other than . and .., to show that no temporary file was left.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
};

TEST_F(FilesTest, ReplaceWritesWholeFileAndLeavesNoTemporary) {
  const std::string p = Path("f.md");
  ASSERT_TRUE(ReplaceFile(p, "one").has_value());
  ASSERT_TRUE(ReplaceFile(p, "two", {.temp_suffix = ".tmp-trelvik"}).has_value());
  EXPECT_EQ(Read("f.md"), "two");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f.md"});
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FilesTest, FailedWriteLeavesTargetUntouchedAndNoTemporary) {
  const std::string p = Write("f.md", "old");
  // A child whose file-size limit makes the write of the temporary fail.
  const pid_t pid = ::fork();
  // The child ignores SIGXFSZ, so going past the 8-byte file-size limit fails the write with an
  // error instead of killing it; it exits 0 only when ReplaceFile failed.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 8, .rlim_max = 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(ReplaceFile(p, std::string(100, 'n')).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should have failed";
  EXPECT_EQ(Read("f.md"), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f.md"});
}

TEST_F(FilesTest, ExclusiveCreatesWholeButNeverReplaces) {
  const std::string p = Path("f.md");
  ASSERT_TRUE(ReplaceFile(p, "first", {.exclusive = true}).has_value());
  EXPECT_EQ(Read("f.md"), "first");
  const Status again = ReplaceFile(p, "second", {.exclusive = true});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(Read("f.md"), "first");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f.md"});
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // One link only: the temporary name that was linked in is gone again.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(FilesTest, ReplaceThroughLinkKeepsLinkAndTargetMode) {
  const std::string target = Write("real.md", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // The relative link target makes ReplaceFile resolve it against the link's folder.
  ASSERT_EQ(::symlink("real.md", Path("link.md").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(Path("link.md"), "new", {.through_link = true}).has_value());
  EXPECT_TRUE(IsSymlink(Path("link.md")));
  EXPECT_EQ(Read("real.md"), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, ConcurrentWritersNeverTearTheFile) {
  const std::string p = Path("rec.md");
  ASSERT_TRUE(ReplaceFile(p, std::string(4096, 'a')).has_value());
  std::vector<pid_t> kids;
  // Five children each replace the file 200 times with 4096 copies of their own letter while the
  // parent reads it 500 times; every read must be full size and of one letter.
  for (char c : std::string("bcdef")) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 200; ++i)
        if (!ReplaceFile(p, std::string(4096, c))) ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < 500; ++i) {
    auto data = ReadFile(p);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->size(), 4096u);
    ASSERT_EQ(data->find_first_not_of((*data)[0]), std::string::npos);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Only rec.md remains: no child left a temporary behind.
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(FilesTest, ReadLimitedRefusesLargerFiles) {
  Write("big", std::string(11, 'x'));
  // A file of exactly the limit is accepted.
  EXPECT_TRUE(ReadFileLimited(Path("big"), 11).has_value());
  auto r = ReadFileLimited(Path("big"), 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_TRUE(ReadFile(Path("missing")).error().NotFound());
}

TEST_F(FilesTest, TwoOpeningsInOneProcessExcludeEachOther) {
  const std::string p = Path("locks/a.lock");
  auto first = FileLock::TryAcquire(p);
  ASSERT_TRUE(first.has_value());
  // flock locks belong to the open file description, so a second open in the same process
  // conflicts with the first.
  auto second = FileLock::TryAcquire(p);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  first->Release();
  EXPECT_TRUE(FileLock::TryAcquire(p).has_value());
}

TEST_F(FilesTest, LockWaitGivesUpAfterTimeout) {
  const std::string p = Path("a.lock");
  auto held = FileLock::Acquire(p);
  ASSERT_TRUE(held.has_value());
  // Polls every 10 ms for 60 ms against a held lock, then fails.
  auto r = FileLock::AcquireFor(p, std::chrono::milliseconds(60), std::chrono::milliseconds(10));
  EXPECT_FALSE(r.has_value());
}

TEST_F(FilesTest, LockWaitOfZeroIsASingleTry) {
  const std::string p = Path("a.lock");
  auto held = FileLock::Acquire(p);
  ASSERT_TRUE(held.has_value());
  // With a poll of an hour, a pause before giving up would last the hour:
  // the single try answers at once however busy the machine, and a pause
  // shows as the child killed at the limit.
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = FileLock::AcquireFor(p, std::chrono::milliseconds(0), std::chrono::hours(1));
    ::_exit(!r.has_value() && r.error().code == EWOULDBLOCK ? 0 : 1);
  }
  // Exit 0 from the child means the zero wait failed at once with EWOULDBLOCK.
  EXPECT_EQ(trelvik::testing::Reap(child, std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace trelvik::core
