#pragma once
// Owners of descriptors and temporary files. Every descriptor the program
// opens is close-on-exec; these owners close or remove what they hold.

#include <string>
#include <utility>

#include "core/error.hpp"

namespace trelvik::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  // Closes now and reports the close's own failure (a write may surface there).
  Status Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added.
Result<UniqueFd> Open(const std::string& path, int flags, int mode = 0644);

// Opens `path` for reading only when it is a regular file. The open itself
// never waits (a FIFO with no writer, a device), and anything but a regular
// file is refused with EINVAL, so that reading a file another program names
// cannot hang the reader.
Result<UniqueFd> OpenRegular(const std::string& path);

// The last `bytes` bytes of the regular file at `path` (the whole of a
// shorter one), opened as OpenRegular opens it. It holds at most `bytes`
// bytes at any time, however long the file; one that grows while it is read
// gives the last `bytes` bytes of what was read.
Result<std::string> ReadTail(const std::string& path, size_t bytes);

// A close-on-exec pipe: [0] reads, [1] writes.
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// Writes all of `data`, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);
// Reads from the descriptor's place until end of file; a regular file's
// buffer is sized from what is left of it past that place.
Result<std::string> ReadAll(int fd);

// A file created with a unique name from a template prefix; removed when the
// owner goes away unless Keep() was called.
class TempFile {
 public:
  // Creates `prefix` + six random characters + `suffix`, exclusively, mode
  // 0600.
  static Result<TempFile> Create(const std::string& prefix, const std::string& suffix = "");
  TempFile(TempFile&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::move(o.fd_)), keep_(std::exchange(o.keep_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  UniqueFd& descriptor() { return fd_; }
  void Keep() { keep_ = true; }

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool keep_ = false;
};

// A folder made with mkdtemp and removed with everything in it when the
// owner goes away. For tests and scratch work.
class TempDir {
 public:
  // In the system's temporary folder ($TMPDIR, else /tmp).
  static Result<TempDir> Create(const std::string& prefix = "trelvik-");
  // In `parent`: scratch space on the file system of what it becomes.
  static Result<TempDir> CreateIn(const std::string& parent, const std::string& prefix);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace trelvik::core
