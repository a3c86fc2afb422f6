#pragma once
// The few fields of /proc/<pid>/stat that process identity needs. Included
// only by the Linux platform files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "proc/proc.hpp"

namespace trelvik::proc::detail {

struct ProcStat {
  int pid = 0;
  int parent = 0;
  std::uint64_t cpu_ticks = 0;    // user plus system time, in clock ticks
  std::uint64_t start_ticks = 0;  // start, in clock ticks since boot
};

// Parses the text of /proc/<pid>/stat; nullopt when it does not read.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Reads /proc/<pid>/stat. nullopt when the file cannot be read (no such
// process); a text that does not parse gives a record with `parsed` false.
struct ProcStatRead {
  bool parsed = false;
  ProcStat stat;
};
std::optional<ProcStatRead> ReadProcStat(int pid);

// Clock ticks per second of the times in /proc/<pid>/stat.
std::int64_t TicksPerSecond();

// The whole-second start of a process that started `start_ticks` after a
// boot at `boot_seconds`.
Time StartFromTicks(std::int64_t boot_seconds, std::uint64_t start_ticks);

}  // namespace trelvik::proc::detail
