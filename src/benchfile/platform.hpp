#pragma once
// The platform fact the search for BENCH.md needs.

#include <optional>
#include <string>

namespace trelvik::benchfile::detail {

// The user's configuration folder (macOS: ~/Library/Application Support;
// elsewhere $XDG_CONFIG_HOME or ~/.config), read from the environment now;
// none when the home folder is unset.
std::optional<std::string> UserConfigDir();

}  // namespace trelvik::benchfile::detail
