#pragma once
// Process identity: whether a process that a record names is still the same
// live process, and the process table with descendants, ancestors and CPU use.
//
// Records name a process by two texts, its pid and its start stamp
// ("2006-01-02T15:04:05.0000000Z", UTC, whole seconds). A pid alone is never
// trusted, because the operating system reuses pids: a recorded process is
// alive only when its pid exists and its start lies within 2 s of the
// recorded one. Liveness questions read the start straight from the kernel
// and never start a process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::proc {

// An instant; `Time{}` stands for "no time".
using Time = core::Time;

// One process of a snapshot.
struct Info {
  int Pid = 0;
  int Parent = 0;
  double CPU = 0;  // CPU time used so far, in seconds
  Time Start{};    // start time where the snapshot provides it, else Time{}
};

// The calling process: its pid and its start stamp.
struct Identity {
  int pid = 0;
  std::string start;
};

// Liveness of a recorded process. `known` is false only when the pid text is
// not a positive decimal number (there was nothing to check).
struct Liveness {
  bool alive = false;
  bool known = false;
};

// The calling process's pid and start stamp; when its start cannot be read,
// the current time is stamped instead.
Identity Self();

// The start of `pid` in UTC, in whole seconds. nullopt when no such process
// exists; Time{} when it exists but its start cannot be read. A process of
// another user (signal 0 refused with EPERM) exists.
std::optional<Time> StartTime(int pid);

// The machine's boot time less 60 seconds (the Unix epoch less 60 s when the
// kernel does not say).
Time BootTime();

// Whether the process recorded as (`pid`, `start`) is still alive. A start
// before BootTime belongs to an earlier boot and is dead without asking the
// kernel about the pid; an empty or unreadable start trusts the pid alone.
Liveness Alive(std::string_view pid, std::string_view start);

// Whether the recorded process (`pid`, `start`) is surely that process
// still: the pid exists, its start reads from the kernel and lies within 2 s
// of the recorded one. Stricter than Alive: an empty or unreadable start on
// either side never counts as the same process, so a reused pid is never
// taken for the one that was recorded.
bool Same(std::string_view pid, std::string_view start);
bool Same(int pid, Time start);

// Every process of the machine.
Result<std::vector<Info>> Snapshot();

// The arguments `pid` was started with, its program first; nullopt when the
// process is gone or the kernel does not tell.
std::optional<std::vector<std::string>> CommandLine(int pid);

// Pids below `pid` in breadth-first order (children before grandchildren);
// empty when the snapshot fails.
std::vector<int> Descendants(int pid);

// Pids above `pid`, its parent first; empty when the snapshot fails or the
// pid is not in it.
std::vector<int> Ancestors(int pid);

// CPU seconds of every descendant of `pid`, plus the pid's own when
// `include_self`; -1 when `pid` is not positive or the snapshot fails.
double TreeCPU(int pid, bool include_self);

// Sends SIGTERM to `pid`. Callers stopping a tree signal Descendants from the
// last entry to the first, then the process itself.
Status Kill(int pid);

// Formats `t` as a process stamp: "2006-01-02T15:04:05.0000000Z" in UTC.
std::string FormatStamp(Time t);

namespace detail {

// Reads a recorded start: RFC 3339 with or without a fraction, the same
// without a zone (read as UTC), or a decimal number of seconds since 1970
// (whole part). nullopt when nothing reads.
std::optional<Time> parseAny(std::string_view text);

// Reads a `ps` CPU time column: [days-][[hours:]minutes:]seconds[.fraction].
double cpuSeconds(std::string_view text);

// Parses `ps -axo pid=,ppid=,time=` output.
std::vector<Info> parseSnapshot(std::string_view text);

// Processes below `root` in `snapshot`, breadth first, following only
// children that did not start before their parent.
std::vector<Info> tree(const std::vector<Info>& snapshot, int root);

// Whether `child` may be a child of a process started at `parent_start`.
bool childOf(const Info& child, Time parent_start);

// Ancestors over a given snapshot.
std::vector<int> ancestors(const std::vector<Info>& snapshot, int pid);

// CPU of a tree over a given snapshot.
double treeCPU(const std::vector<Info>& snapshot, int pid, bool include_self);

}  // namespace detail

}  // namespace trelvik::proc
