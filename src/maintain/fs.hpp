#pragma once
// The file-system primitives of maintenance. Maintenance looks into and
// deletes folders it did not create, so every look and every deletion goes
// through these functions, which never follow a link: a walk that measures a
// tree under a budget, the inside test, the refusal check for candidates,
// and a removal that refuses a tree holding a link that leads out of it.
// Also the file-system queries that maintenance and capacity share.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::maintain {

// Free bytes of the file system that holds `path` (blocks available to an
// unprivileged user times the fundamental block size); none when the file
// system cannot be queried.
std::optional<int64_t> FreeBytes(const std::string& path);

// Sets this process's nice value to 10 (absolute, not an increment) so
// background work yields to the person's; a failure is ignored.
void LowerPriority();

namespace detail {

// How much one or more walks may still read. The walks handed the same
// budget lower `Entries` in place.
struct budget {
  int64_t Entries = 0;      // directory entries that may still be read
  core::Time Deadline{};    // when the budget runs out; Time{} for never

  bool spent() const;
};

// What one walk found.
struct tally {
  int64_t Bytes = 0;                 // sizes of the counted files
  int64_t Files = 0;                 // entries that are neither links nor folders
  bool Partial = false;              // the budget ran out before the walk ended
  std::vector<std::string> Outside;  // links whose target is not inside the root, in the order met
  core::Time Newest{};               // latest modification of any entry read (root excepted)
};

// The budget of a removal's walk: in effect unbounded.
constexpr int64_t kUnboundedEntries = int64_t{1} << 30;

// The text of errOutsideLink.
inline constexpr std::string_view kOutsideLinkText = "a link inside points outside it";
// The error removeTree returns when it refuses; recognise it with isOutsideLink.
Error errOutsideLink();
bool isOutsideLink(const Error& error);

// Whether a file mode marks a link: a symbolic link (this platform reports
// junctions and other reparse points as no other kind).
bool linkOf(mode_t mode);

// The path with its links resolved and made absolute without trailing
// separators: the form paths are compared in.
std::string comparable(const std::string& path);

// Whether `path` lies strictly inside `root`, both in comparable form (the
// one inside test of benchfile: letter case ignored only on a volume that
// ignores it).
bool within(const std::string& path, const std::string& root);

// Whether the link at `link` points inside `root` (root in comparable form).
// A target that cannot be read or is empty points outside.
bool linkInside(const std::string& link, const std::string& root);

// Called by a walk and a removal with the path of a folder entry they have
// examined, right before they open it. The program hands none; tests hand
// one that swaps the folder for a link at that moment.
using OpenHook = std::function<void(const std::string& path)>;

// Measures the tree under `root` without following any link. Never fails:
// what cannot be read is left out.
tally walk(const std::string& root, budget& b, const OpenHook& before_open = {});

// Empty when `path` may be judged further, else why it is refused: it cannot
// be read, is a link, lies on a network file system, or does not resolve
// strictly inside `root`.
std::string safeChild(const std::string& path, const std::string& root);

// Deletes the file or tree at `path` (success when it does not exist).
// Refuses, deleting nothing, when `path` is a link or the tree holds a link
// that leads out of it. Folders are opened one by one without following
// links and entries are removed relative to their folder, so a folder
// swapped for a link during the removal is removed as a name, never entered.
// `before_open` is called before each folder is opened.
Status removeTree(const std::string& path, const OpenHook& before_open = {});
// The same, calling `after_walk` between the check for outside links and the
// deletion (tests change the tree there).
Status removeTree(const std::string& path, const std::function<void()>& after_walk,
                  const OpenHook& before_open = {});

// Whether `path` lies on a network file system; true when that cannot be told.
bool network(const std::string& path);

// Free bytes of the file system holding `path`, or none when unknown.
std::optional<int64_t> freeBytes(const std::string& path);

// The network file-system type names, compared exactly.
bool networkType(std::string_view type_name);

// What the platform reports of the file system holding a path.
struct FileSystem {
  std::string type;  // the type name ("apfs", "nfs", "smbfs", ...)
  int64_t free = 0;  // bytes available to an unprivileged user
};
std::optional<FileSystem> fileSystemOf(const std::string& path);

// The modification time of a file's own information.
core::Time modTime(const struct stat& st);

}  // namespace detail
}  // namespace trelvik::maintain
