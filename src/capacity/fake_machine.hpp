#pragma once
// For tests: a machine whose facts the test chooses. A fact left empty is
// read on the real machine.

#include <functional>
#include <vector>

#include "capacity/machine.hpp"

namespace trelvik::capacity {

class FakeMachine : public Machine {
 public:
  std::function<bool(const Entry&)> alive;         // whether an entry lives
  std::function<std::vector<int>()> ancestors;     // this process's ancestors

  bool Alive(const Entry& entry) const override { return alive ? alive(entry) : RealMachine().Alive(entry); }
  std::vector<int> Ancestors() const override { return ancestors ? ancestors() : RealMachine().Ancestors(); }
};

}  // namespace trelvik::capacity
