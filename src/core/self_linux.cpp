#include <unistd.h>

#include <climits>

#include "core/self.hpp"

namespace trelvik::core {

// readlink adds no terminator, so the string is built from the returned length. A failure or an
// empty result gives none.
std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace trelvik::core
