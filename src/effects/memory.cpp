/*
 * Reads the MEM_GB switch in test-fixture mode and turns its text into a byte count, so tests can
 * set the memory figure from the environment.
 */
#include "effects/memory.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {

namespace {

constexpr uint64_t kBytesPerGiB = 1073741824;

// A count of GiB as bytes: a positive floating-point count, 0 for anything
// else.
uint64_t gibBytes(std::string_view text) {
  text = core::TrimSpace(text);
  // from_chars rejects a leading plus, so one is dropped here; "+2" reads as 2.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double gb = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gb);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (!std::isfinite(gb) || gb <= 0) return 0;
  const double bytes = gb * static_cast<double>(kBytesPerGiB);
  // This literal is 2 to the power 64; converting a double at or above it to uint64_t is not
  // defined.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;  // beyond any machine
  return static_cast<uint64_t>(bytes);
}

}  // namespace

std::optional<uint64_t> TestMemory() {
  if (!TestMode()) return std::nullopt;
  const std::optional<std::string> gb = Switch("MEM_GB");
  if (!gb) return std::nullopt;
  return gibBytes(*gb);
}

}  // namespace trelvik::effects
