#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "benchfile/platform.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile::detail {

std::optional<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, "Library/Application Support");
}

std::optional<std::string> ProgramPath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return core::Absolute(buf.data());
}

}  // namespace trelvik::benchfile::detail
