// Reading /proc/<pid>/stat. The command name (field 2) sits in parentheses
// and may itself hold blanks and parentheses, so the fields are counted from
// the last ")" on.

#include "proc/stat_linux.hpp"

#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

namespace trelvik::proc::detail {
namespace {

// Positions after the command name: field 3 (state) is index 0.
constexpr size_t kParent = 4 - 3;
constexpr size_t kUserTime = 14 - 3;
constexpr size_t kSystemTime = 15 - 3;
constexpr size_t kStartTime = 22 - 3;

template <class T>
bool ReadNumber(std::string_view text, T& out) {
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  if (!ReadNumber(core::TrimSpace(text.substr(0, open)), stat.pid)) return std::nullopt;
  const std::vector<std::string_view> fields = core::Fields(text.substr(close + 1));
  if (fields.size() <= kStartTime) return std::nullopt;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  if (!ReadNumber(fields[kParent], stat.parent) || !ReadNumber(fields[kUserTime], user) ||
      !ReadNumber(fields[kSystemTime], system) || !ReadNumber(fields[kStartTime], stat.start_ticks))
    return std::nullopt;
  stat.cpu_ticks = user + system;
  return stat;
}

std::optional<ProcStatRead> ReadProcStat(int pid) {
  auto text = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  ProcStatRead read;
  if (auto stat = ParseProcStat(*text)) {
    read.parsed = true;
    read.stat = *stat;
  }
  return read;
}

std::int64_t TicksPerSecond() {
  static const std::int64_t ticks = [] {
    const long n = ::sysconf(_SC_CLK_TCK);
    return n > 0 ? static_cast<std::int64_t>(n) : std::int64_t{100};
  }();
  return ticks;
}

Time StartFromTicks(std::int64_t boot_seconds, std::uint64_t start_ticks) {
  // Whole seconds, as every recorded stamp carries: the fraction is cut.
  const auto after_boot = static_cast<std::int64_t>(start_ticks / static_cast<std::uint64_t>(TicksPerSecond()));
  return Time(std::chrono::seconds(boot_seconds + after_boot));
}

}  // namespace trelvik::proc::detail
