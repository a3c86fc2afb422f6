#pragma once
// The `retry` reply: carrying on sessions that stopped before finishing,
// with the refusals that keep a live, finished or foreign run from being
// started twice, the carry-on plan (which conversation, tool, model and
// effort), the continuation note for the coding tool, and the recovery
// ledger that is set aside when the new run begins.

#include <string>

#include "board/board.hpp"
#include "launcher/launcher.hpp"
#include "launcher/start.hpp"

namespace trelvik::launcher {

// The note added to a carried-on run's first message: why and when the last
// run stopped, and that its branch, worktree, checkpoint file and pull
// request are this session's own work in progress. `when` and `pr` may be
// empty.
std::string ContinuationNote(const std::string& name, const std::string& why, const std::string& when,
                             const std::string& worktree, const std::string& pr);

namespace detail {

// The `retry` reply with the words after "retry", trimmed.
Answer retry(L& l, const std::string& words);

// Why `row` cannot be retried, as a fragment that follows the row number
// and session name; empty when it can.
std::string retryRefusal(const L& l, const board::Session& row);

// The carry-on plan of an accepted row; prints its plan line (and the
// other-bench line when the run last ran elsewhere).
Retry retryOf(const L& l, const board::Session& row);

// Sets the session's recovery ledger (".bench/recovery/<name>/active.json"
// under `coding`) aside as "retried-<UTC time>.json" (the clock's time) in
// the same folder and says where it went. A missing ledger or a failed
// rename says nothing.
void archiveLedger(const std::string& coding, const std::string& name, const context::Clock& clock);

}  // namespace detail
}  // namespace trelvik::launcher
