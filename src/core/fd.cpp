#include "core/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/paths.hpp"

namespace trelvik::core {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(Error::Errno("close"));
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Errno(path));
  return UniqueFd(fd);
}

namespace {

// OpenRegular, with the file's status as the open found it.
Result<UniqueFd> openRegular(const std::string& path, struct stat& st) {
  UniqueFd fd = TRY(Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno(path));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + " is not a regular file", EINVAL));
  // O_NONBLOCK changes nothing for the reads of a regular file.
  return fd;
}

// One read into `buf`, tried again when a signal cuts it short; 0 at the end.
Result<size_t> readSome(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno("read"));
  }
}

}  // namespace

Result<UniqueFd> OpenRegular(const std::string& path) {
  struct stat st {};
  return openRegular(path, st);
}

Result<std::string> ReadTail(const std::string& path, size_t bytes) {
  struct stat st {};
  UniqueFd fd = TRY(openRegular(path, st));
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > bytes && ::lseek(fd.get(), static_cast<off_t>(size - bytes), SEEK_SET) < 0)
    return Fail(Error::Errno(path));
  // The buffer holds what the open saw left, never more than `bytes`: the
  // size of the file before the tail costs nothing.
  std::string out(std::min(size, bytes), '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A file that grew since the open is read on: first into a buffer
      // grown up to `bytes`, then round it, the newest bytes over the oldest.
      if (out.size() == bytes) break;
      out.resize(std::min(bytes, std::max(2 * out.size(), size_t{4096})));
    }
    const size_t n = TRY(readSome(fd.get(), out.data() + used, out.size() - used) | Wrap(path));
    if (n == 0) {
      out.resize(used);
      return out;
    }
    used += n;
  }
  size_t oldest = 0;
  for (;;) {
    const size_t n = TRY(readSome(fd.get(), out.data() + oldest, out.size() - oldest) | Wrap(path));
    if (n == 0) break;
    oldest = (oldest + n) % out.size();
  }
  std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(oldest), out.end());
  return out;
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return Fail(Error::Errno("pipe"));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe"));
#endif
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd) {
  // Most reads are of small files: they go into a buffer on the stack until
  // a read sees the end, without asking the file for its size first, and
  // are copied out once. A file that fills the buffer is sized from what is
  // left of it past the reading's place, so that one more read takes it all.
  char small[4096];
  size_t got = 0;
  while (got < sizeof small) {
    const size_t n = TRY(readSome(fd, small + got, sizeof small - got));
    if (n == 0) return std::string(small, got);
    got += n;
  }
  size_t want = 2 * sizeof small;
  struct stat st;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at) {
    want = std::max(want, got + static_cast<size_t>(st.st_size - at) + 1);
  }
  std::string out(small, got);
  size_t used = got;
  while (true) {
    if (used == out.size()) out.resize(std::max(want, out.size() * 2));
    const size_t n = TRY(readSome(fd, out.data() + used, out.size() - used));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

Result<TempFile> TempFile::Create(const std::string& prefix, const std::string& suffix) {
  std::string name = prefix + "XXXXXX" + suffix;
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create temporary file " + prefix));
  return TempFile(std::move(name), UniqueFd(fd));
}

TempFile::~TempFile() {
  fd_.Reset();
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Removes a folder tree without following links, descriptor-relative.
void RemoveTreeAt(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      RemoveTreeAt(fd, e->d_name);
    } else {
      ::unlinkat(fd, e->d_name, 0);
    }
  }
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

Result<TempDir> TempDir::Create(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return CreateIn((tmp && *tmp) ? tmp : "/tmp", prefix);
}

Result<TempDir> TempDir::CreateIn(const std::string& parent, const std::string& prefix) {
  std::string name = Join(parent, prefix + "XXXXXX");
  if (!::mkdtemp(name.data())) return Fail(Error::Errno("create temporary folder in " + parent));
  return TempDir(std::move(name));
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTreeAt(AT_FDCWD, path_.c_str());
}

}  // namespace trelvik::core
