// A process's start on macOS: the kernel's process record (sysctl
// KERN_PROC_PID), cut to whole seconds as `ps` shows it.

#include <sys/sysctl.h>
#include <sys/types.h>

#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

std::optional<Time> KernelStartTime(int pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc record = {};
  size_t size = sizeof record;
  if (::sysctl(mib, 4, &record, &size, nullptr, 0) != 0) return std::nullopt;
  // The kernel answers an unknown pid with an empty record.
  if (size < sizeof record) return std::nullopt;
  const struct timeval& start = record.kp_proc.p_starttime;
  if (start.tv_sec <= 0) return Time{};
  return Time(std::chrono::seconds(start.tv_sec));
}

}  // namespace trelvik::proc::detail
