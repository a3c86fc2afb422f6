#include <cstdlib>

#include "benchfile/platform.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile::detail {

std::optional<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, "Library/Application Support");
}

}  // namespace trelvik::benchfile::detail
