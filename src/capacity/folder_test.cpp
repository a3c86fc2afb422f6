/*
 * Checks the capacity folder layout and its cross-process lock. The first lock must create the
 * folder and lock file with fixed modes. A failing change must still release the lock, and a busy
 * lock must skip the change. A waiter must get the lock soon after a holder exits or is killed.
 * Holders run in separate processes, so the lock is contended across processes as in real use.
 */
#include "capacity/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "testing/procs.hpp"
#include "core/files.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;

class CapacityLockTest : public trelvik::testing::TempDirTest {};

// Takes the capacity lock and keeps it for the rest of the (child) process.
bool HoldLock(const std::string& dev) {
  // Static so the Unlock outlives this call and the lock stays held until the process ends.
  static std::optional<Result<writerlock::Unlock>> keep;
  keep.emplace(detail::lockFor(dev, 0ms));
  return keep->has_value();
}

TEST_F(CapacityLockTest, LayoutLivesInBenchCapacity) {
  EXPECT_EQ(Dir("/dev/x"), "/dev/x/.bench/capacity");
  EXPECT_EQ(detail::slotsDir("/dev/x"), "/dev/x/.bench/capacity/slots");
  EXPECT_EQ(detail::heavyDir("/dev/x"), "/dev/x/.bench/capacity/heavy");
  EXPECT_EQ(detail::lockPath("/dev/x"), "/dev/x/.bench/capacity/capacity.lock");
}

TEST_F(CapacityLockTest, FirstLockCreatesTheFolderAndLockFile) {
  ASSERT_FALSE(core::Exists(Dir(dir())));
  bool ran = false;
  auto done = detail::withLock(dir(), [&]() -> trelvik::Status {
    ran = true;
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(ran);
  struct stat st {};
  ASSERT_EQ(::stat(detail::lockPath(dir()).c_str(), &st), 0);
  // The lock file gets mode 0644 and the capacity folder 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Dir(dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(CapacityLockTest, ChangeErrorComesBackAndLockIsFreedAfterIt) {
  auto failed = detail::withLock(dir(), []() -> trelvik::Status { return Fail("write failed"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "write failed");
  // Released on that return: another opening gets it at once.
  EXPECT_TRUE(detail::lockFor(dir(), 0ms).has_value());
}

TEST_F(CapacityLockTest, BusyLockSkipsTheChange) {
  const std::string dev = dir();
  // The holder is a separate process, so a 100 ms wait here ends in the busy error.
  Child holder([&] { return HoldLock(dev); });
  ASSERT_TRUE(holder.ok());
  bool ran = false;
  auto busy = detail::withLockWait(dev, 100ms, [&]() -> trelvik::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "the bench lock stayed busy");
  EXPECT_FALSE(ran);
}

TEST_F(CapacityLockTest, WaiterGetsTheLockSoonAfterItsRelease) {
  const std::string dev = dir();
  auto ready = core::Pipe();
  ASSERT_TRUE(ready.has_value());
  // The child takes the lock without waiting, tells the parent through the pipe, holds the lock
  // for 300 ms and exits.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ready->first.Reset();
    auto held = detail::lockFor(dev, 0ms);
    if (!held) ::_exit(1);
    (void)::write(ready->second.get(), "x", 1);
    std::this_thread::sleep_for(300ms);
    ::_exit(0);  // the lock goes with the process
  }
  ready->second.Reset();
  char byte;
  // Blocking on the pipe byte makes sure the child holds the lock before the timed wait starts.
  ASSERT_EQ(::read(ready->first.get(), &byte, 1), 1);
  const auto asked = Clock::now();
  auto got = detail::lockFor(dev, 60s);
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(testing::Reap(pid, 5s), 0);
  // It waited for the holder's 300 ms, then a few polls of 25 ms (more on a
  // busy machine), not the whole of its wait.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(CapacityLockTest, HolderKilledWhileHoldingFreesTheLockAtOnce) {
  const std::string dev = dir();
  Child holder([&] { return HoldLock(dev); });
  ASSERT_TRUE(holder.ok());
  EXPECT_FALSE(detail::lockFor(dev, 0ms).has_value());
  // SIGKILL gives the holder no chance to unlock, yet the lock frees with the process, so a
  // crashed holder does not keep others out.
  holder.End(SIGKILL);
  EXPECT_TRUE(detail::lockFor(dev, 0ms).has_value());
}

}  // namespace
}  // namespace trelvik::capacity
