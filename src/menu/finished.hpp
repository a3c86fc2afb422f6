#pragma once
// Work that left the board: the "Recently finished:" block (merged pull
// requests and stopped runs since the person last looked) and the
// since-last-visit lines of the banner.

#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/timefmt.hpp"

namespace trelvik::menu {

// One recently finished entry: a merged pull request or a stopped run.
struct Finished {
  std::string Name;  // the session name (a merged pull request's head branch)
  core::Time When;   // when it merged or stopped
  std::string Kind;  // "finished" or "stopped"
  std::string Slug;  // owner/name of its repository when known; "" for stopped runs
  std::string URL;   // the pull request's address; "" for stopped runs
  std::string Log;   // a stopped run's transcript path from stopped.log; "" otherwise

  bool operator==(const Finished&) const = default;
};

// The finished entries, one per name, in the order the names were first met:
// the board's merged rows, and with `since` also branches merged and runs
// stopped (stopped.log in the coding folder's .bench) after it.
std::vector<Finished> RecentlyFinished(const board::Board& b, std::optional<core::Time> since);

// Prints the "Recently finished:" block: the 12 newest entries oldest first,
// and how many finished rows `tidy` can clear.
void WriteRecentlyFinished(const std::vector<Finished>& entries, int clearable);

// Zero, one or two lines on what merged, failed and started since `since`.
std::vector<std::string> MorningLines(const board::Board& b, std::optional<core::Time> since);

}  // namespace trelvik::menu
