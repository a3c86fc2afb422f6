// A process's start on Linux: its start in clock ticks since boot (from
// /proc/<pid>/stat) added to the boot time, cut to whole seconds.

#include "proc/kernel.hpp"
#include "proc/stat_linux.hpp"

namespace trelvik::proc::detail {

std::optional<Time> KernelStartTime(int pid) {
  const auto read = ReadProcStat(pid);
  if (!read) return std::nullopt;
  const auto boot = KernelBootSeconds();
  if (!read->parsed || !boot) return Time{};
  return StartFromTicks(*boot, read->stat.start_ticks);
}

}  // namespace trelvik::proc::detail
