// Linux reports a file system's type as a magic number; the few network
// kinds are named as the Mac names the same kinds, so one list serves both.

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdio>

#include "maintain/fs.hpp"

namespace trelvik::maintain::detail {
namespace {

std::string TypeName(unsigned long magic) {
  switch (magic) {
    case 0x6969:  // NFS
      return "nfs";
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      return "smbfs";
    default: {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%lx", magic);
      return hex;
    }
  }
}

}  // namespace

std::optional<FileSystem> fileSystemOf(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  // f_bsize is the preferred transfer size here; f_frsize the block size
  // that f_bavail counts.
  const auto block = static_cast<int64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  return FileSystem{TypeName(static_cast<unsigned long>(fs.f_type)), static_cast<int64_t>(fs.f_bavail) * block};
}

core::Time modTime(const struct stat& st) {
  return core::Time{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

}  // namespace trelvik::maintain::detail
