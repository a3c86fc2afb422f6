#pragma once
// The baselines the benchmarks compare against: the plain read(2) of every
// file in a folder, with no parsing, and the plain removal of every file.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace trelvik::bench {

inline size_t PlainReadFolder(const std::string& folder) {
  size_t bytes = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = ::openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return bytes;
}

inline size_t PlainRemoveFolder(const std::string& folder) {
  size_t removed = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    removed += ::unlinkat(dirfd(d), e->d_name, 0) == 0;
  }
  ::closedir(d);
  return removed;
}

}  // namespace trelvik::bench
