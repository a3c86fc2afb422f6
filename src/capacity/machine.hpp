#pragma once
// The machine facts capacity reads: whether an entry's process still lives
// and this process's ancestors. Every operation that reads them is handed
// the machine it reads them on: the program hands the real one
// (RealMachine), built where the command builds its own context, and tests
// hand a fake (capacity/fake_machine.hpp).

#include <vector>

#include "capacity/entry.hpp"

namespace trelvik::capacity {

class Machine {
 public:
  virtual ~Machine() = default;

  // Whether the entry's holder is still the same live process, or, when it
  // is gone, whether its recorded child is (Entry::Live on the real one).
  virtual bool Alive(const Entry& entry) const = 0;

  // The ancestors of this process, parent first.
  virtual std::vector<int> Ancestors() const = 0;
};

// This machine, read from the process table when a fact is asked for;
// building it reads nothing.
const Machine& RealMachine();

}  // namespace trelvik::capacity
