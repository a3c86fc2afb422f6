#include "capacity/machine.hpp"

#include <unistd.h>

#include "proc/proc.hpp"

namespace trelvik::capacity {

namespace {

class SystemMachine final : public Machine {
 public:
  bool Alive(const Entry& entry) const override { return entry.Live(); }
  std::vector<int> Ancestors() const override { return proc::Ancestors(::getpid()); }
};

}  // namespace

const Machine& RealMachine() {
  static const SystemMachine machine;
  return machine;
}

}  // namespace trelvik::capacity
