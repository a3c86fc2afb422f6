#pragma once
// The machine facts capacity reads: whether an entry's process still lives,
// this process's ancestors, the machine's memory and a sample of its health.
// Every operation that reads them is handed the machine it reads them on:
// the program hands the real one (RealMachine), built where the command
// builds its own context, and tests hand a fake
// (capacity/fake_machine.hpp).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capacity/entry.hpp"
#include "capacity/health.hpp"

namespace trelvik::capacity {

// The machine's memory figures in bytes; 0 = not measured.
struct MemoryFigures {
  uint64_t Total = 0;
  uint64_t Avail = 0;  // available: MemAvailable on Linux; free, inactive and speculative pages on macOS
};

class Machine {
 public:
  virtual ~Machine() = default;

  // Whether the entry's holder is still the same live process, or, when it
  // is gone, whether its recorded child is (Entry::Live on the real one).
  virtual bool Alive(const Entry& entry) const = 0;

  // The ancestors of this process, parent first.
  virtual std::vector<int> Ancestors() const = 0;

  // The machine's memory in bytes (0 when it could not be read). On the real
  // machine it is read once, by the first caller; in test-fixture mode
  // TRELVIK_TEST_MEM_GB, when set, gives it instead (effects::TestMemory).
  virtual uint64_t MemoryTotal() const = 0;

  // One sample of the machine for the coding folder. A sample with a zero At
  // gets the caller's time.
  virtual Sample TakeSample(const std::string& coding_folder) const = 0;
};

// This machine, read from the kernel when a fact is asked for; building it
// reads nothing.
const Machine& RealMachine();

namespace detail {

// Reads the machine's memory: sysctl hw.memsize and vm_stat on macOS,
// /proc/meminfo (MemTotal, MemAvailable) elsewhere. Both 0 when the total
// cannot be read; Avail 0 when only that fails.
MemoryFigures memory();

// The real machine, its memory read through `read` (RealMachine's reads
// memory()). Its sample holds the memory figures and the free space of the
// coding folder (none for an empty folder), CPUBusy -1.
class SystemMachine final : public Machine {
 public:
  explicit SystemMachine(std::function<MemoryFigures()> read = memory) : read_(std::move(read)) {}

  bool Alive(const Entry& entry) const override;
  std::vector<int> Ancestors() const override;
  uint64_t MemoryTotal() const override;
  Sample TakeSample(const std::string& coding_folder) const override;

 private:
  std::function<MemoryFigures()> read_;
  mutable std::once_flag total_read_;
  mutable uint64_t total_ = 0;
};

}  // namespace detail
}  // namespace trelvik::capacity
