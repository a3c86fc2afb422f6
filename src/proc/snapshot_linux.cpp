// The process table on Linux, read from /proc: one stat file per process,
// listed in ascending pid order as `ps` lists them. Unlike the macOS table,
// this one carries start times, so descendant walks can skip reused pids.

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "proc/kernel.hpp"
#include "proc/stat_linux.hpp"

namespace trelvik::proc::detail {
namespace {

Result<std::vector<int>> ListPids() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return Fail(Error::Errno("read /proc"));
  std::vector<int> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    int pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

Result<std::vector<Info>> KernelSnapshot() {
  const std::vector<int> pids = TRY(ListPids());
  const auto boot = KernelBootSeconds();
  const double ticks = static_cast<double>(TicksPerSecond());
  std::vector<Info> list;
  for (const int pid : pids) {
    const auto read = ReadProcStat(pid);
    if (!read) continue;  // ended while the table was read
    Info info;
    info.Pid = pid;
    if (read->parsed) {
      info.Parent = read->stat.parent;
      info.CPU = static_cast<double>(read->stat.cpu_ticks) / ticks;
      if (boot) info.Start = StartFromTicks(*boot, read->stat.start_ticks);
    }
    list.push_back(info);
  }
  return list;
}

}  // namespace trelvik::proc::detail
