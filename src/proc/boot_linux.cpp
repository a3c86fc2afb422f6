// Boot time on Linux: the "btime" line of /proc/stat.

#include <charconv>
#include <string_view>

#include "core/files.hpp"
#include "core/text.hpp"
#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

std::optional<std::int64_t> ReadKernelBootSeconds() {
  auto stat = core::ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  for (const auto& line : core::Lines(*stat)) {
    const auto fields = core::Fields(line);
    // Only a line of exactly two fields starting with "btime" counts, and the first such line
    // decides.
    if (fields.size() != 2 || fields[0] != "btime") continue;
    std::int64_t seconds = 0;
    const std::string_view digits = fields[1];
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Trailing text or a value beyond int64 gives nullopt instead of a partial number.
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return seconds;
  }
  // A /proc/stat without a btime line leaves the boot time unknown.
  return std::nullopt;
}

}  // namespace trelvik::proc::detail
