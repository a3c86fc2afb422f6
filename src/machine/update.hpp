#pragma once
// The `update` command: updates the installed tools through their own
// install methods under the update holds, lists what it would do in a dry
// run, and hands `update rollback <tool>` to the rollback.

#include <string>

#include "core/timefmt.hpp"
#include "machine/machine.hpp"
#include "machine/tools.hpp"
#include "machine/versions.hpp"

namespace trelvik::machine {

// The dry-run line of one tool, without the tool's name.
std::string UpdateLine(const VersionRow& row, const Found& f, Os os = kOs);

// `update` with the environment's Args as its words; the record, the
// history and the staged list are written with the time `now`. 1 when a
// named tool is unknown or an update failed.
int Update(const Env& e, bool dryRun, core::Time now);

}  // namespace trelvik::machine
