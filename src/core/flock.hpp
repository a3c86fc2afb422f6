#pragma once
// Advisory whole-file locks with flock(2). A lock belongs to its open file
// description, so two openings in one process exclude each other as two
// processes do, and the kernel drops the lock when the holder dies.

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace trelvik::core {

// flock(2) of the open descriptor `fd` with `operation` (LOCK_SH, LOCK_EX or
// LOCK_UN, LOCK_NB added to try once), tried again when a signal cuts the
// wait short. False, with errno telling why, when it did not take.
bool Flock(int fd, int operation);

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  // Opens (creating with mode 0644 and the parent folders with 0755) and
  // locks, waiting as long as it takes.
  static Result<FileLock> Acquire(const std::string& path, Mode mode = Mode::kExclusive);
  // Opens and tries once; fails with EWOULDBLOCK when another holds it.
  static Result<FileLock> TryAcquire(const std::string& path, Mode mode = Mode::kExclusive);
  // Tries until `timeout` passes, checking every `poll`.
  static Result<FileLock> AcquireFor(const std::string& path, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(50),
                                     Mode mode = Mode::kExclusive);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void Release() { fd_.Reset(); }

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace trelvik::core
