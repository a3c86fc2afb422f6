// The waiting order: prerequisite placement, cycle removal, the
// same-repository chains and each item's WaitFor list.

#include "plan/order.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "brief/brief.hpp"

namespace trelvik::plan {
namespace {

using Items = std::vector<ItemPtr>;

// Appends `name` unless the list already holds it.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The names of the row's unmet After: prerequisites, list order, each once.
std::vector<std::string> unmetNames(const Item& item) {
  std::vector<std::string> names;
  if (!item.S) return names;
  for (const board::Unmet& unmet : item.S->Unmet) addOnce(names, unmet.Name);
  return names;
}

std::map<std::string, ItemPtr> indexByName(const Items& items) {
  std::map<std::string, ItemPtr> byName;
  for (const ItemPtr& item : items) byName.emplace(item->S->Name, item);
  return byName;
}

// The lower row number first, then the smaller name (byte order).
bool placedBefore(const ItemPtr& a, const ItemPtr& b) {
  if (a->S->Number != b->S->Number) return a->S->Number < b->S->Number;
  return a->S->Name < b->S->Name;
}

// Places the candidates one at a time, always the lowest-numbered one whose
// in-launch prerequisites are all placed. Candidates stuck behind a cycle
// stay out of the result.
Items place(const Items& candidates, const detail::Prerequisites& prerequisites) {
  Items order;
  std::set<std::string> placed;
  std::set<const Item*> done;
  for (;;) {
    Items ready;
    for (const ItemPtr& item : candidates) {
      if (done.contains(item.get())) continue;
      const auto needs = prerequisites(*item);
      if (std::all_of(needs.begin(), needs.end(), [&](const std::string& n) { return placed.contains(n); }))
        ready.push_back(item);
    }
    if (ready.empty()) return order;
    const ItemPtr next = *std::min_element(ready.begin(), ready.end(), placedBefore);
    done.insert(next.get());
    placed.insert(next->S->Name);
    order.push_back(next);
  }
}

std::string cycleLine(const Items& cycle) {
  std::string names;
  for (const ItemPtr& item : cycle) {
    if (!names.empty()) names += " waits for ";
    names += item->S->Name;
  }
  return "Cycle: " + names + " \u2014 fix After: in one of them.";
}

// Moves every candidate in a repository of the cycle to `blocked`.
void blockCycleRepos(const Items& cycle, Items& candidates, Items& blocked) {
  std::set<std::string> repos;
  for (const ItemPtr& item : cycle) repos.insert(item->Repo);
  Items kept;
  for (ItemPtr& item : candidates) {
    if (repos.contains(item->Repo)) {
      blocked.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  candidates = std::move(kept);
}

std::string joinNumbers(const Items& members) {
  std::string out;
  for (const ItemPtr& item : members) {
    if (!out.empty()) out += ", ";
    out += std::to_string(item->S->Number);
  }
  return out;
}

// Whether every member claims paths and no two members' paths meet.
bool ownsApart(const Items& members) {
  std::vector<std::vector<std::string>> owned;
  for (const ItemPtr& item : members) {
    owned.push_back(brief::OwnsPaths(item->S->Owns));
    if (owned.back().empty()) return false;
  }
  for (size_t i = 0; i < owned.size(); ++i)
    for (size_t j = i + 1; j < owned.size(); ++j)
      if (brief::OwnsOverlap(owned[i], owned[j])) return false;
  return true;
}

// Rows of one repository start together when their Owns keep them apart;
// otherwise each waits for the one before it in the start order.
std::vector<std::string> sameRepository(const Items& order) {
  std::vector<std::string> repos;
  std::map<std::string, Items> groups;
  for (const ItemPtr& item : order) {
    item->ImplicitAfter.clear();
    item->ImplicitAfterState.clear();
    if (!groups.contains(item->Repo)) repos.push_back(item->Repo);
    groups[item->Repo].push_back(item);
  }

  std::vector<std::string> notes;
  for (const std::string& repo : repos) {
    const Items& members = groups[repo];
    if (members.size() < 2) continue;
    if (ownsApart(members)) {
      notes.push_back(joinNumbers(members) + " start together in " + repo + " - their Owns do not meet");
      continue;
    }
    for (size_t i = 1; i < members.size(); ++i) {
      const Item& previous = *members[i - 1];
      Item& member = *members[i];
      member.ImplicitAfter = previous.S->Name;
      member.ImplicitAfterState = previous.StatePath;
      notes.push_back(std::to_string(member.S->Number) + " will start after " +
                      std::to_string(previous.S->Number) + " " + previous.S->Name +
                      " (same repo, overlapping or unspecified Owns)");
    }
  }
  return notes;
}

}  // namespace

Ordered Order(const std::vector<ItemPtr>& items) {
  Ordered result;
  Items candidates;
  for (const ItemPtr& item : items)
    if (item && item->S && !item->Attended) candidates.push_back(item);

  Items order;
  for (;;) {
    const auto byName = indexByName(candidates);
    // Only prerequisites that are candidates of this start order anything.
    const detail::Prerequisites inLaunch = [&byName](const Item& item) {
      std::vector<std::string> names;
      for (const std::string& name : unmetNames(item))
        if (byName.contains(name)) names.push_back(name);
      return names;
    };
    order = place(candidates, inLaunch);
    if (order.size() == candidates.size()) break;

    std::set<const Item*> placed;
    for (const ItemPtr& item : order) placed.insert(item.get());
    Items stuck;
    for (const ItemPtr& item : candidates)
      if (!placed.contains(item.get())) stuck.push_back(item);
    const Items cycle = detail::findCycle(stuck, byName, inLaunch);
    result.Cycles.push_back(cycleLine(cycle));
    blockCycleRepos(cycle, candidates, result.Blocked);
  }

  result.Notes = sameRepository(order);
  for (const ItemPtr& item : order) {
    item->WaitFor = unmetNames(*item);
    if (!item->ImplicitAfter.empty()) addOnce(item->WaitFor, item->ImplicitAfter);
  }
  return result;
}

namespace detail {

std::vector<ItemPtr> findCycle(const std::vector<ItemPtr>& stuck, const std::map<std::string, ItemPtr>& byName,
                               const Prerequisites& prerequisites) {
  if (stuck.empty()) return {};
  std::set<std::string> stuckNames;
  for (const ItemPtr& item : stuck) stuckNames.insert(item->S->Name);

  ItemPtr current = stuck.front();
  for (const ItemPtr& item : stuck)
    if (item->S->Number < current->S->Number) current = item;

  Items walk;
  std::map<std::string, size_t> visited;
  for (;;) {
    const std::string& name = current->S->Name;
    if (auto seen = visited.find(name); seen != visited.end()) {
      Items cycle(walk.begin() + static_cast<std::ptrdiff_t>(seen->second), walk.end());
      cycle.push_back(current);
      return cycle;
    }
    visited.emplace(name, walk.size());
    walk.push_back(current);

    std::vector<std::string> next;
    for (const std::string& need : prerequisites(*current))
      if (stuckNames.contains(need)) next.push_back(need);
    if (next.empty()) return walk;  // not reached with consistent input
    std::sort(next.begin(), next.end());
    auto found = byName.find(next.front());
    if (found == byName.end()) return walk;
    current = found->second;
  }
}

}  // namespace detail
}  // namespace trelvik::plan
