#pragma once
// Starting launch items: for each item a short announcement, the files its
// runner reads (the first message, a retry note, the starting state record)
// and one runner process, the program's own `run` subcommand, in a new
// terminal tab or detached in the background. Attended items are handed to
// the person and items that wait for other sessions start as waiters.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "effects/terminal.hpp"
#include "plan/plan.hpp"

namespace trelvik::plan {

// What one start achieved, for the launcher's summary line.
struct Counts {
  int Started = 0;   // runners started in a tab or in the background
  int Queued = 0;    // waiters started
  int Attended = 0;  // items handed over to the person

  bool operator==(const Counts&) const = default;
};

// Called for an item whose run begins: once its runner or waiter was
// started in a tab or in the background, or right before an attended run
// starts in this window. Never for an item that is refused or fails to
// start, and never in a dry run.
using Starting = std::function<void(const Item&)>;

// Starts every item in the order given, with `host` opening tabs (none: all
// in the background). One item's failure never stops the next. In a dry run
// it prints what would happen and writes and starts nothing.
Counts Start(const Env& env, const std::vector<ItemPtr>& items, const std::optional<effects::Host>& host,
             const Starting& starting = {});

// Writes `text` as the first message of `session`, a new file in the
// private log folder, and returns its path.
Result<std::string> PromptFile(const std::string& session, const std::string& text);

// The runner's switch list for `item`, beginning with "run". With a prompt
// path and a retry note, writes the note beside the first-message file;
// fails when that note cannot be written.
Result<std::vector<std::string>> RunnerArgs(const Env& env, const Item& item, const std::string& prompt_path);

namespace detail {

// Prints the header of one unattended item.
void header(const Env& env, const Item& item, const std::optional<effects::Host>& host);

// Writes the starting record of `item` with `state_word`, unless this is a
// dry run or the row starts for the first time (no record, no retry).
void writeStarting(const Env& env, const Item& item, const std::string& state_word);

// Hands an attended item to the person.
void startAttended(const Env& env, const Item& item, const std::optional<effects::Host>& host,
                   const Starting& starting = {});

// Starts a waiting item as a waiter; true when a waiter was started.
bool startQueued(const Env& env, const Item& item, const std::optional<effects::Host>& host,
                 const Starting& starting = {});

// A log-folder path for `session`: the session name, `infix`, the local
// time as yyyymmdd-hhmmss and `suffix`.
Result<std::string> logPath(const std::string& session, const std::string& infix, const std::string& suffix);

}  // namespace detail
}  // namespace trelvik::plan
