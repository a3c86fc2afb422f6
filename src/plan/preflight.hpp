#pragma once
// The checks a launch item passes before it is started: the coding tool's
// sign-in, GitHub's sign-in as last recorded, free disk space for a
// worktree, the row's platform fit, whether the session's planning folder
// is reachable, and whether git can read the clone's remote. A failed check
// holds back that item alone, never the whole start.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nativecall/nativecall.hpp"
#include "plan/plan.hpp"

namespace trelvik::plan {

// The least free space a worktree is started with.
inline constexpr std::int64_t kFreeFloor = 1073741824;
// How long git may take to read one clone's remote.
inline constexpr std::chrono::seconds kReachLimit{20};

struct Checked {
  std::vector<ItemPtr> Ready;           // items that passed every check, input order
  std::vector<plan::Blocked> Blocked;   // items with at least one line, input order
};

// Runs every check on every item.
Checked Preflight(const Env& env, const std::vector<ItemPtr>& items);

// The countdown line of the item's first effort soft refusal, or empty.
std::string SoftMessage(const Item& item);

// Asks git, in parallel, whether each distinct existing clone's remote can
// be read; the result maps a clone path to its failure line.
std::map<std::string, std::string> Reach(const std::vector<ItemPtr>& items);

// The failure line for one clone named `name` (owner/name, may be empty),
// or empty when git succeeded.
std::string ReachLine(std::string_view name, std::chrono::seconds limit, const nativecall::Result& result);

namespace detail {

// Reach with another limit per clone.
std::map<std::string, std::string> reach(const std::vector<ItemPtr>& items, std::chrono::milliseconds limit);

}  // namespace detail
}  // namespace trelvik::plan
