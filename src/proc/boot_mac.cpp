// Boot time on macOS: the sysctl "kern.boottime", whose first 8 bytes hold
// the boot in whole seconds since 1970, little-endian (the microseconds that
// follow are not needed).

#include <sys/sysctl.h>
#include <sys/types.h>

#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

std::optional<std::int64_t> ReadKernelBootSeconds() {
  unsigned char value[64] = {};
  size_t size = sizeof value;
  if (::sysctlbyname("kern.boottime", value, &size, nullptr, 0) != 0 || size < 8) return std::nullopt;
  std::uint64_t seconds = 0;
  for (int i = 7; i >= 0; --i) seconds = (seconds << 8) | value[i];
  return static_cast<std::int64_t>(seconds);
}

}  // namespace trelvik::proc::detail
