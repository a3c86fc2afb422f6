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

Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  while (::flock(fd.get(), Op(mode)) != 0) {
    if (errno != EINTR) return Fail(Error::Errno("lock " + path));
  }
  return FileLock(path, std::move(fd));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  while (::flock(fd.get(), Op(mode) | LOCK_NB) != 0) {
    if (errno != EINTR) return Fail(Error::Errno("lock " + path));
  }
  return FileLock(path, std::move(fd));
}

Result<FileLock> FileLock::AcquireFor(const std::string& path, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds poll, Mode mode) {
  UniqueFd fd = TRY(OpenLockFile(path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd.get(), Op(mode) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Error::Errno("lock " + path));
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(Error::FromErrno("lock " + path, EWOULDBLOCK));
    std::this_thread::sleep_for(poll);
  }
  return FileLock(path, std::move(fd));
}

}  // namespace trelvik::core
