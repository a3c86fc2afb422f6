/*
 * Linux answers: the config and cache folders come from the XDG variables or HOME, and no volume
 * ignores letter case.
 */
#include <cstdlib>

#include "benchfile/platform.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile::detail {

std::optional<std::string> UserConfigDir() {
  // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    // A relative value is invalid by the base-directory rules and is not used.
    if (!core::IsAbs(xdg)) return std::nullopt;
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, ".config");
}

std::optional<std::string> UserCacheDir() {
  // A relative XDG_CACHE_HOME falls back to HOME/.cache, whereas a relative XDG_CONFIG_HOME gives
  // none.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && core::IsAbs(xdg)) return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, ".cache");
}

// Always false on Linux, whatever the path.
bool CaseInsensitiveVolume(const std::string&) { return false; }

}  // namespace trelvik::benchfile::detail
