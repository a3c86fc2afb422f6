/*
 * Advisory whole-file locks taken with flock on a lock file, which is created along with its
 * folders when missing. Acquire blocks until the lock is free, and TryAcquire fails at once with
 * EWOULDBLOCK when the lock is held. AcquireFor retries a non-blocking try until a deadline,
 * sleeping poll between tries. The returned FileLock owns the open descriptor.
 */
#include "core/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace trelvik::core {
namespace {

Result<UniqueFd> OpenLockFile(const std::string& path) {
  if (auto made = MakeDirs(Dir(path)); !made) return Fail(made.error());
  return Open(path, O_RDWR | O_CREAT, 0644);
}

int Op(FileLock::Mode mode) { return mode == FileLock::Mode::kShared ? LOCK_SH : LOCK_EX; }

}  // namespace

// Retries calls cut short by a signal; on false, errno holds the failure for the caller.
bool Flock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  if (!Flock(fd.get(), Op(mode))) return Fail(Error::Errno("lock " + path));
  return FileLock(path, std::move(fd));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  if (!Flock(fd.get(), Op(mode) | LOCK_NB)) return Fail(Error::Errno("lock " + path));
  return FileLock(path, std::move(fd));
}

Result<FileLock> FileLock::AcquireFor(const std::string& path, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds poll, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Flock(fd.get(), Op(mode) | LOCK_NB)) {
    if (errno != EWOULDBLOCK) return Fail(Error::Errno("lock " + path));
    // The deadline is checked after a failed try, so a zero timeout makes exactly one try and
    // never sleeps.
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(Error::FromErrno("lock " + path, EWOULDBLOCK));
    std::this_thread::sleep_for(poll);
  }
  return FileLock(path, std::move(fd));
}

}  // namespace trelvik::core
