#pragma once
// The bench's picture of its projects for the portal: the selected
// projects, each project's direction document and the briefs that wait in
// its sessions folder. An unchanged picture is not sent again for 6 hours;
// a direction text travels only when it changed or the portal lacks it.

#include <string>

#include "portal/flush.hpp"
#include "portal/link.hpp"
#include "projects/definitions.hpp"

namespace trelvik::portal {

// Sends the projects when forced, changed, or last sent 6 hours ago.
// Returns whether they were sent.
LinkResult<bool> SyncProjects(const Link& link, const View& view, bool force);

// The project's direction file: the newest "*Direction*.md" in the folder
// "Knowledge" beside its definition; "" when none.
std::string DirectionFile(const std::string& planning_folder, const projects::Project& p);

}  // namespace trelvik::portal
