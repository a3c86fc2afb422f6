#include "maintain/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include "benchfile/find.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::maintain {
namespace detail {
namespace {

constexpr ErrorKind kOutsideLink{"a link inside points outside it"};

// Flags for opening a folder below one already open: a link in its place
// makes the open fail instead of being followed.
constexpr int kSubfolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

core::UniqueFd OpenSubfolder(int dir_fd, const std::string& name) {
  return core::UniqueFd(::openat(dir_fd, name.c_str(), kSubfolderFlags));
}

// One entry of a folder listing: its name and the type the listing tells
// (DT_UNKNOWN where the file system tells none).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the open folder `dir_fd` (without "." and ".."), in listing
// order. The descriptor stays open; its listing position is reset first, so
// a folder may be listed again through the same descriptor.
Result<std::vector<Listed>> ListEntries(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(Error::Errno("list folder"));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return Fail(Error::FromErrno("list folder", err));
  }
  ::rewinddir(dir);
  std::vector<Listed> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Error::FromErrno("list folder", err));
  return entries;
}

std::optional<std::string> ReadLinkAt(int dir_fd, const std::string& name) {
  std::array<char, PATH_MAX> buf;
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Whether a link in `link_folder` with the target text `target` points
// inside `root` (comparable form).
bool TargetInside(const std::string& target, const std::string& link_folder, const std::string& root) {
  if (target.empty()) return false;
  std::string place = target;
  if (!core::IsAbs(target) && !target.starts_with("\\\\")) place = core::Join(link_folder, target);
  return within(comparable(place), root);
}

// Depth-first measurement of the folder open as `dir_fd`, which is at
// `dir_path`. Each entry's information is read once: a folder's from the
// descriptor it is opened with, any other entry's relative to its open
// folder; the listing's type decides which, and where it tells none the
// entry is looked at first.
class Walker {
 public:
  Walker(std::string root, budget& b, const OpenHook& before_open)
      : root_(std::move(root)), budget_(b), before_open_(before_open) {}

  void Visit(int dir_fd, const std::string& dir_path) {
    auto entries = ListEntries(dir_fd);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    for (const Listed& entry : *entries) {
      if (budget_.spent()) {
        tally_.Partial = true;
        return;
      }
      --budget_.Entries;
      Entry(dir_fd, dir_path, entry);
    }
  }

  tally Take() { return std::move(tally_); }

 private:
  void Entry(int dir_fd, const std::string& dir_path, const Listed& entry) {
    const std::string& name = entry.name;
    if (entry.type == DT_DIR) {
      if (Enter(dir_fd, dir_path, name, nullptr)) return;
      // Not opened (no permission, or no longer a folder): what is there
      // now is looked at as any entry, but never opened again.
    }
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (linkOf(st.st_mode)) {
      Newer(st);
      const auto target = ReadLinkAt(dir_fd, name);
      if (!target || !TargetInside(*target, dir_path, root_)) tally_.Outside.push_back(core::Join(dir_path, name));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (entry.type == DT_DIR || !Enter(dir_fd, dir_path, name, &st)) Newer(st);
      return;
    }
    Newer(st);
    ++tally_.Files;
    tally_.Bytes += st.st_size;
  }

  // Opens the folder `name` without following a link and walks it; false
  // when it could not be opened. `known` is its information when it was
  // already read; otherwise it is read from the opened folder.
  bool Enter(int dir_fd, const std::string& dir_path, const std::string& name, const struct stat* known) {
    const std::string path = core::Join(dir_path, name);
    // Opened without following, so a folder swapped for a link since the
    // listing (or the look) is not entered.
    if (before_open_) before_open_(path);
    const core::UniqueFd child = OpenSubfolder(dir_fd, name);
    if (!child) return false;
    struct stat st;
    if (known != nullptr) {
      Newer(*known);
    } else if (::fstat(child.get(), &st) == 0) {
      Newer(st);
    }
    Visit(child.get(), path);
    return true;
  }

  void Newer(const struct stat& st) { tally_.Newest = std::max(tally_.Newest, modTime(st)); }

  const std::string root_;
  budget& budget_;
  const OpenHook& before_open_;
  tally tally_;
};

tally WalkOpen(int dir_fd, const std::string& root, budget& b, const OpenHook& before_open) {
  Walker walker(comparable(root), b, before_open);
  walker.Visit(dir_fd, root);
  return walker.Take();
}

Error RemoveError(const std::string& path, int err) { return Error::FromErrno("remove " + path, err); }

// Empties the folder open as `dir_fd` (at `dir_path`), depth first, every
// name relative to its own folder. Stops at the first failure.
Status RemoveContents(int dir_fd, const std::string& dir_path, const OpenHook& before_open) {
  auto entries = ListEntries(dir_fd);
  if (!entries) return Fail(Error::FromErrno("read " + dir_path, entries.error().code));
  for (const Listed& entry : *entries) {
    const std::string& name = entry.name;
    const std::string path = core::Join(dir_path, name);
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Errno("read " + path));
    if (S_ISDIR(st.st_mode) && !linkOf(st.st_mode)) {
      if (before_open) before_open(path);
      const core::UniqueFd child = OpenSubfolder(dir_fd, name);
      if (!child) return Fail(RemoveError(path, errno));
      TRY(RemoveContents(child.get(), path, before_open));
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(RemoveError(path, errno));
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      // Files and links alike go as a single name; a link's target stays.
      return Fail(RemoveError(path, errno));
    }
  }
  return {};
}

}  // namespace

bool budget::spent() const {
  if (Entries <= 0) return true;
  if (Deadline == core::Time{}) return false;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) > Deadline;
}

Error errOutsideLink() { return Error(kOutsideLink, std::string(kOutsideLinkText)); }

bool isOutsideLink(const Error& error) { return error.Is(kOutsideLink); }

bool linkOf(mode_t mode) { return S_ISLNK(mode); }

std::string comparable(const std::string& path) { return benchfile::ComparablePath(benchfile::Resolve(path)); }

bool within(const std::string& path, const std::string& root) { return benchfile::InsideResolved(path, root); }

bool linkInside(const std::string& link, const std::string& root) {
  const auto target = ReadLinkAt(AT_FDCWD, link);
  return target && TargetInside(*target, core::Dir(link), root);
}

tally walk(const std::string& root, budget& b, const OpenHook& before_open) {
  // The root is taken as the caller names it; only what lies below it is
  // opened without following links.
  const auto fd = core::Open(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  return WalkOpen(fd->get(), root, b, before_open);
}

std::string safeChild(const std::string& path, const std::string& root) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "it could not be read";
  if (linkOf(st.st_mode)) return "it is a link or junction, and maintenance never follows one";
  if (network(path)) return "it is on a network drive, and maintenance only removes local folders";
  if (!within(comparable(path), comparable(root))) return "it resolves outside " + root;
  return "";
}

Status removeTree(const std::string& path, const OpenHook& before_open) { return removeTree(path, [] {}, before_open); }

Status removeTree(const std::string& path, const std::function<void()>& after_walk, const OpenHook& before_open) {
  const std::string clean = core::Clean(path);
  const std::string name = core::Base(clean);
  if (name == "/" || name == "." || name == "..") return Fail("remove " + path + ": not a removable name");

  // Everything below is looked at and removed relative to the parent folder
  // held open here, so each check and the removal it allows meet the same entry.
  auto parent = core::Open(core::Dir(clean), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    if (parent.error().code == ENOENT) return {};
    return Fail(RemoveError(path, parent.error().code));
  }
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(RemoveError(path, errno));
  }
  if (linkOf(st.st_mode)) return Fail(errOutsideLink());

  if (!S_ISDIR(st.st_mode)) {
    // A plain file (say, scratch output written as one file) goes as one name.
    after_walk();
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return Fail(RemoveError(path, errno));
    return {};
  }

  const core::UniqueFd dir = OpenSubfolder(parent->get(), name);
  if (!dir) return Fail(RemoveError(path, errno));
  budget unbounded{.Entries = kUnboundedEntries};
  if (!WalkOpen(dir.get(), path, unbounded, before_open).Outside.empty()) return Fail(errOutsideLink());
  after_walk();
  // The tree may have changed since the walk; the removal still enters only
  // real folders and removes links as names.
  TRY(RemoveContents(dir.get(), path, before_open));
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) return Fail(RemoveError(path, errno));
  return {};
}

bool networkType(std::string_view type_name) {
  static constexpr std::array<std::string_view, 6> kNetworkTypes = {"nfs",    "smbfs",   "afpfs",
                                                                    "webdav", "macfuse", "osxfuse"};
  return std::find(kNetworkTypes.begin(), kNetworkTypes.end(), type_name) != kNetworkTypes.end();
}

bool network(const std::string& path) {
  const auto fs = fileSystemOf(path);
  return !fs || networkType(fs->type);
}

std::optional<int64_t> freeBytes(const std::string& path) {
  const auto fs = fileSystemOf(path);
  if (!fs) return std::nullopt;
  return fs->free;
}

}  // namespace detail

std::optional<int64_t> FreeBytes(const std::string& path) { return detail::freeBytes(path); }

void LowerPriority() { (void)::setpriority(PRIO_PROCESS, 0, 10); }

}  // namespace trelvik::maintain
