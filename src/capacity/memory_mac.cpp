// The machine's memory on macOS: the total from sysctl hw.memsize, the
// available part (free, inactive and speculative pages) from vm_stat.

#include <re2/re2.h>

#include <charconv>

#include "capacity/machine.hpp"
#include "core/text.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::capacity::detail {

namespace {

uint64_t parseCount(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits; anything else, including an empty text, gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

uint64_t availableBytes(const std::string& vmStat) {
  static const re2::RE2 kPageSize(R"(page size of (\d+) bytes)");
  static const re2::RE2 kFree(R"(Pages free:\s+(\d+))");
  static const re2::RE2 kInactive(R"(Pages inactive:\s+(\d+))");
  static const re2::RE2 kSpeculative(R"(Pages speculative:\s+(\d+))");
  // 4096 is used when vm_stat prints no page-size line.
  uint64_t pageSize = 4096;
  std::string captured;
  if (re2::RE2::PartialMatch(vmStat, kPageSize, &captured)) pageSize = parseCount(captured);
  uint64_t avail = 0;
  // Adds count × page size for each of the three page kinds; a kind missing from the output adds
  // nothing.
  for (const re2::RE2* label : {&kFree, &kInactive, &kSpeculative}) {
    if (re2::RE2::PartialMatch(vmStat, *label, &captured)) avail += parseCount(captured) * pageSize;
  }
  return avail;
}

}  // namespace

MemoryFigures memory() {
  const auto total = nativecall::Run("", {}, "/usr/sbin/sysctl", {"-n", "hw.memsize"});
  // When sysctl fails, both figures stay 0.
  if (total.Code != 0) return {};
  MemoryFigures m;
  // The trailing newline is trimmed first, because parseCount rejects any character that is not a
  // digit.
  m.Total = parseCount(core::TrimSpace(total.Stdout));
  const auto vm = nativecall::Run("", {}, "/usr/bin/vm_stat", {});
  // When vm_stat fails, the total is kept and Avail stays 0.
  if (vm.Code == 0) m.Avail = availableBytes(vm.Stdout);
  return m;
}

}  // namespace trelvik::capacity::detail
