/*
 * The real machine behind capacity: RealMachine hands out one function-local SystemMachine. It
 * defers liveness to Entry::Live, asks proc for this pid's ancestors, and reads memory through its
 * injected reader, keeping the total after the first read.
 */
#include "capacity/machine.hpp"

#include <unistd.h>

#include <chrono>

#include "effects/memory.hpp"
#include "maintain/fs.hpp"
#include "proc/proc.hpp"

namespace trelvik::capacity {

const Machine& RealMachine() {
  // A function-local static is built on the first call, and the language guarantees that happens
  // only once even across threads.
  static const detail::SystemMachine machine;
  return machine;
}

namespace detail {

bool SystemMachine::Alive(const Entry& entry) const { return entry.Live(); }

std::vector<int> SystemMachine::Ancestors() const { return proc::Ancestors(::getpid()); }

uint64_t SystemMachine::MemoryTotal() const {
  // The test figure is checked on every call, ahead of the cached total, so it is never cached.
  if (const std::optional<uint64_t> test = effects::TestMemory()) return *test;
  // One reading, however many threads ask first.
  std::call_once(total_read_, [this] { total_ = read_().Total; });
  return total_;
}

Sample SystemMachine::TakeSample(const std::string& coding_folder) const {
  const auto began = std::chrono::steady_clock::now();
  Sample s;
  s.At = Time(std::chrono::system_clock::now());
  // CPU load is not measured here; -1 marks it as absent.
  s.CPUBusy = -1;
  const MemoryFigures figures = read_();
  s.MemTotal = figures.Total;
  s.MemAvail = figures.Avail;
  // For an empty folder DiskFree keeps its default, and a failed FreeBytes leaves it unset as
  // well.
  if (!coding_folder.empty()) {
    if (const auto free = maintain::FreeBytes(coding_folder)) s.DiskFree = *free;
  }
  // Cost records how long taking this sample took, on the steady clock.
  s.Cost = std::chrono::steady_clock::now() - began;
  return s;
}

}  // namespace detail
}  // namespace trelvik::capacity
