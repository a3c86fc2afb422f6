/*
 * Wraps an open folder descriptor. Open takes it once, and then listing, reading, removing and
 * NewestFile's stat calls all name entries relative to it through the *at calls, so names resolve
 * inside the folder that was opened even after it is renamed. Failures while listing give an empty
 * list, not an error.
 */
#include "core/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"

#include <cstdint>

namespace trelvik::core {

Result<Folder> Folder::Open(const std::string& path) {
  UniqueFd fd = TRY(core::Open(path, O_RDONLY | O_DIRECTORY));
  return Folder(path, std::move(fd));
}

std::vector<Folder::Entry> Folder::Entries() const {
  std::vector<Entry> out;
  // fdopendir takes the descriptor it is given; list through a duplicate.
  const int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  // From here fdopendir owns dup, and closedir closes it. The duplicate shares fd_'s position in
  // the folder, which is rewound before reading so that an earlier listing does not leave this one
  // empty.
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN. fstatat without AT_SYMLINK_NOFOLLOW follows a link, so
    // a link to a folder counts as a folder and a dangling link does not.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      is_dir = ::fstatat(fd_.get(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  return out;
}

bool HoldsEntries(const std::string& path) {
  auto folder = Folder::Open(path);
  return folder && !folder->Entries().empty();
}

Result<std::string> Folder::ReadFile(const std::string& name) const {
  int raw;
  do {
    raw = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::Errno(Join(path_, name)));
  UniqueFd fd(raw);
  auto data = ReadAll(fd.get());
  if (!data) return Fail(Error::FromErrno(Join(path_, name), data.error().code));
  return data;
}

Status Folder::Remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return Fail(Error::Errno("remove " + Join(path_, name)));
  return {};
}

std::string NewestFile(const std::string& folder, const std::function<bool(std::string_view name)>& wanted) {
  auto dir = Folder::Open(folder);
  if (!dir) return "";
  std::string best;
  std::int64_t best_at = 0;
  for (const Folder::Entry& e : dir->Entries()) {
    if (e.is_dir || !wanted(e.name)) continue;
    struct stat st;
    if (::fstatat(dir->fd(), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
#ifdef __APPLE__
    const struct timespec mtime = st.st_mtimespec;
#else
    const struct timespec mtime = st.st_mtim;
#endif
    // Nanoseconds since the epoch, so two files written within one second still order: 300 s and 0
    // ns gives 300000000000.
    const std::int64_t at = static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
    // Ties go to the smaller name: d.jsonl and b.jsonl, both at 300 s, leave b.jsonl.
    if (best.empty() || at > best_at || (at == best_at && e.name < best)) {
      best = e.name;
      best_at = at;
    }
  }
  return best.empty() ? best : Join(folder, best);
}

}  // namespace trelvik::core
