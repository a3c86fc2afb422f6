#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "benchfile/platform.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile::detail {

std::optional<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    // A relative value is invalid by the base-directory rules and is not used.
    if (!core::IsAbs(xdg)) return std::nullopt;
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, ".config");
}

std::optional<std::string> ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace trelvik::benchfile::detail
