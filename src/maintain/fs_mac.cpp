// macOS reports a file system's type by name ("apfs", "smbfs", ...).

#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>

#include <cstring>

#include "maintain/fs.hpp"

namespace trelvik::maintain::detail {

std::optional<FileSystem> fileSystemOf(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  // The name field is not always terminated: read it up to its first zero.
  const std::string type(fs.f_fstypename, ::strnlen(fs.f_fstypename, sizeof fs.f_fstypename));
  // f_bsize is the fundamental block size that f_bavail counts.
  return FileSystem{type, static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize)};
}

core::Time modTime(const struct stat& st) {
  return core::Time{std::chrono::seconds(st.st_mtimespec.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtimespec.tv_nsec)};
}

}  // namespace trelvik::maintain::detail
