#pragma once
// The platform facts the search for BENCH.md and the path comparisons need.

#include <optional>
#include <string>

namespace trelvik::benchfile::detail {

// The user's configuration folder (macOS: ~/Library/Application Support;
// elsewhere $XDG_CONFIG_HOME or ~/.config), read from the environment now;
// none when the home folder is unset.
std::optional<std::string> UserConfigDir();

// The user's cache folder (macOS: ~/Library/Caches; elsewhere
// $XDG_CACHE_HOME or ~/.cache), read from the environment now; none when
// the home folder is unset.
std::optional<std::string> UserCacheDir();

// Whether the volume holding `path` (or, when it does not exist, its
// deepest existing ancestor) ignores letter case in names. macOS asks the
// volume; the volumes of Linux count case.
bool CaseInsensitiveVolume(const std::string& path);

}  // namespace trelvik::benchfile::detail
