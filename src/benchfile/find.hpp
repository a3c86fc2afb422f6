#pragma once
// Finding BENCH.md, the per-user pointer file that names the coding folder,
// the bench's private folder, and the path comparisons every package uses.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::benchfile {

// The pointer file's path ($TRELVIK_POINTER, else Trelvik/trelvik.md in the
// user's configuration folder), or "" when there is none.
std::string PointerFile();
// The coding folder the pointer file names, or "".
std::string ReadPointer();
// Writes the pointer file naming `codingFolder`; returns its path.
Result<std::string> WritePointer(const std::string& codingFolder);

// The absolute path of BENCH.md: `explicitPath` when given, else the first of
// $TRELVIK_BENCH, the pointer's coding folder, beside the program, and the
// working folder and its ancestors.
Result<std::string> Find(const std::string& explicitPath = "");

// Absolute, without trailing "/" or "\" (the root becomes ""); links kept.
std::string ComparablePath(std::string_view p);
// Whether both paths name the same place, ignoring letter case and trailing slashes.
bool SamePath(std::string_view a, std::string_view b);
// Whether both paths name the same place, links kept, trailing slashes
// ignored: names compared exactly, ignoring letter case only when the volume
// holding them ignores it (as PathInside compares).
bool SamePlace(std::string_view a, std::string_view b);
// The path with the symbolic links of its deepest existing ancestor resolved
// and the rest appended again.
std::string Resolve(std::string_view p);
// Whether `p` lies strictly inside the folder `dir`, links resolved. Names
// are compared exactly, ignoring letter case only when the volume holding
// `dir` ignores it.
bool PathInside(std::string_view p, std::string_view dir);
// The same for two paths already resolved and in comparable form.
bool InsideResolved(std::string_view p, std::string_view dir);
// The user's cache folder (macOS: ~/Library/Caches; elsewhere
// $XDG_CACHE_HOME or ~/.cache); "" when the home folder is unknown.
std::string UserCacheDir();
// The bench's private folder `.bench` of the coding folder, created when
// missing; "" when the coding folder is empty or the folder cannot be made.
std::string StateDir(const std::string& codingFolder);

namespace detail {
// The BENCH.md beside the program at `programPath`: in the parent of the
// nearest folder named "Trel-Vik" among the program's folder and its three
// nearest ancestors; "" when there is none.
std::string BesideProgram(const std::string& programPath);
// The text test behind InsideResolved: `p` begins with `dir` and a "/",
// letter case ignored when `fold` is set.
bool insideText(std::string_view p, std::string_view dir, bool fold);
}  // namespace detail

}  // namespace trelvik::benchfile
