// The machine's memory on Linux, from /proc/meminfo.

#include <charconv>

#include "capacity/machine.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace trelvik::capacity::detail {

namespace {

// The value of a "Label:   123 kB" line in bytes; 0 when it is missing.
uint64_t meminfoBytes(std::string_view text, std::string_view label) {
  for (std::string_view line : core::Lines(text)) {
    // A line matches only when the label is followed directly by a colon, so "MemAvailable" does
    // not match a line for a longer label.
    if (line.size() <= label.size() || line.substr(0, label.size()) != label ||
        line[label.size()] != ':') {
      continue;
    }
    const auto fields = core::Fields(line.substr(label.size() + 1));
    // A matching line with no value gives 0 rather than searching further lines.
    if (fields.empty()) return 0;
    uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), value);
    // Trailing characters after the digits, or digits that do not fit in 64 bits, give 0.
    if (ec != std::errc() || end != fields[0].data() + fields[0].size()) return 0;
    const bool kib = fields.size() > 1 && core::AsciiLower(fields[1]) == "kb";
    // For example, "MemTotal: 16384 kB" gives 16384 × 1024 = 16777216 bytes.
    return kib ? value * 1024 : value;
  }
  return 0;
}

}  // namespace

MemoryFigures memory() {
  auto text = core::ReadFile("/proc/meminfo");
  if (!text) return {};
  MemoryFigures m;
  m.Total = meminfoBytes(*text, "MemTotal");
  // Without a total, both figures are reported as 0, even when MemAvailable could be read.
  if (m.Total == 0) return {};
  m.Avail = meminfoBytes(*text, "MemAvailable");
  return m;
}

}  // namespace trelvik::capacity::detail
