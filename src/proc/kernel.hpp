#pragma once
// What the kernel says about processes, one small platform file per fact:
// boot_{mac,linux}.cpp, start_time_{mac,linux}.cpp, snapshot_{mac,linux}.cpp.
// Only the process-identity code calls these.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "proc/proc.hpp"

namespace trelvik::proc::detail {

// The machine's boot time in whole seconds since 1970; nullopt when the
// kernel does not say. Read from the kernel once per process (a boot time
// changes only with a reboot, which ends the process).
std::optional<std::int64_t> KernelBootSeconds();
// The platform's reading behind KernelBootSeconds.
std::optional<std::int64_t> ReadKernelBootSeconds();

// The start of `pid` in whole seconds, read from the kernel's own record of
// the process without starting any program. nullopt when the kernel has no
// record of it; Time{} when the record is there but its start does not read.
std::optional<Time> KernelStartTime(int pid);

// Every process of the machine, in the order the platform lists them.
Result<std::vector<Info>> KernelSnapshot();

// The arguments `pid` was started with, its program first; nullopt when the
// kernel does not tell (cmdline_{mac,linux}.cpp).
std::optional<std::vector<std::string>> KernelCommandLine(int pid);

}  // namespace trelvik::proc::detail
