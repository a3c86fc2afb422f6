#pragma once
// The waiting order of one start: which launch items must wait, and for
// whom, before anything is started. Rows wait for their unmet After:
// prerequisites, and rows of one repository whose Owns headers meet (or
// are not given) start one after another. Prerequisite cycles are reported
// and the rows of the cycle's repositories are taken out of the start.
//
// Nothing is started or reordered here: only each item's WaitFor,
// ImplicitAfter and ImplicitAfterState are filled.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plan/plan.hpp"

namespace trelvik::plan {

struct Ordered {
  std::vector<std::string> Notes;   // same-repository notes, printed under "Same repo:"
  std::vector<std::string> Cycles;  // one line per prerequisite cycle found
  std::vector<ItemPtr> Blocked;     // items taken out because of a cycle, in input order
};

// Fills the waits of the items that are not attended and not blocked.
// Attended items are neither read nor changed. Cannot fail.
Ordered Order(const std::vector<ItemPtr>& items);

namespace detail {

// A candidate's prerequisites that are being started in this launch.
using Prerequisites = std::function<std::vector<std::string>(const Item&)>;

// One prerequisite cycle among `stuck` (candidates that cannot be placed),
// as a walk that ends with its first member again.
std::vector<ItemPtr> findCycle(const std::vector<ItemPtr>& stuck,
                               const std::map<std::string, ItemPtr>& byName,
                               const Prerequisites& prerequisites);

}  // namespace detail
}  // namespace trelvik::plan
