#pragma once
// The launcher's side of bench maintenance: the seen-finished file that full
// menus fill and the background job empties, the bench described to a
// maintenance pass, the background job's maintenance step, and the
// `tidy`/`cleanup`, `health` and `settings` replies.

#include <map>
#include <string>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"
#include "maintain/maintain.hpp"

namespace trelvik::launcher {

// The bench as a maintenance pass sees it; `b` may be null (no board loaded),
// and then the pass has no session records. The `Keep` hook, when set,
// names what is kept for the coding folder.
maintain::Bench MaintenanceBench(const benchfile::Config& bench, const board::Board* b, const Callbacks& hooks);

// The background job's maintenance step: loads the bench and its board, runs
// a pass, then removes the session files, state records and merged local
// branches of finished rows a menu has shown once their Result is on main.
// Never reports a failure; failing passes are logged. Times are read from
// the context's clock; `hooks` as for MaintenanceBench. Answers `e`, completed
// with the selected work of the board when it loads (every session's brief),
// for setup's background work after this step.
Env Maintain(const context::Context& ctx, const Env& e, const Callbacks& hooks);

namespace detail {

// The seen file ".bench/seen-finished.md": session name to the moment a menu
// first showed it finished. A missing or unreadable file reads as empty.
std::map<std::string, core::Time> readSeen(const std::string& coding_folder);
void writeSeen(const std::string& coding_folder, const std::map<std::string, core::Time>& seen);

// One maintenance pass for the launcher, logging its lines to the launcher
// log; the informational entries are measured again once a day (by the
// clock); `hooks` as for MaintenanceBench.
Result<maintain::Report> pass(const benchfile::Config& bench, const board::Board* b, bool explicit_pass,
                              bool dry_run, const context::Clock& clock, const Callbacks& hooks);

// The explicit cleanup the tidy reply runs first; prints its report.
void cleanupNow(L& l);
// The two steps of the tidy reply: the bench cleanup with the stale trust
// entries, then the briefs whose Result is on main.
void tidyBench(L& l);
int tidy(L& l);

// The reply operations.
Answer tidyOperation(L& l, const Reply& reply);
Answer healthReply(L& l, const Reply& reply);
Answer settingsReply(L& l, const Reply& reply);  // group 0: the words after "settings"

// Whether the planning folder is a synced folder whose server keeps a trash
// of deleted files.
bool syncedWithTrash(const std::string& planning_folder);

}  // namespace detail
}  // namespace trelvik::launcher
