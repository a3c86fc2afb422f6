#pragma once
// For tests: a machine whose facts the test chooses. A fact left empty is
// read on the real machine.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capacity/machine.hpp"

namespace trelvik::capacity {

class FakeMachine : public Machine {
 public:
  std::function<bool(const Entry&)> alive;                 // whether an entry lives
  std::function<std::vector<int>()> ancestors;             // this process's ancestors
  std::function<uint64_t()> memory_total;                  // the memory in bytes
  std::function<Sample(const std::string&)> sample;        // a sample for the coding folder

  bool Alive(const Entry& entry) const override { return alive ? alive(entry) : RealMachine().Alive(entry); }
  std::vector<int> Ancestors() const override { return ancestors ? ancestors() : RealMachine().Ancestors(); }
  uint64_t MemoryTotal() const override { return memory_total ? memory_total() : RealMachine().MemoryTotal(); }
  Sample TakeSample(const std::string& coding_folder) const override {
    return sample ? sample(coding_folder) : RealMachine().TakeSample(coding_folder);
  }
};

}  // namespace trelvik::capacity
