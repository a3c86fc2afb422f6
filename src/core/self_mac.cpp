#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "core/paths.hpp"
#include "core/self.hpp"

namespace trelvik::core {

// The first call, with no buffer, only reports the size needed; the second fills the buffer.
// Absolute then makes the result absolute and cleaned.
std::optional<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return Absolute(buf.data());
}

}  // namespace trelvik::core
