#pragma once
// The bench's upkeep commands as the command line and the launcher reach
// them: check, fix and uninstall, with the menu bar's part that only this
// layer owns, and machine setup's banner lines.

#include <optional>
#include <string>
#include <vector>

#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"
#include "machine/check.hpp"

namespace trelvik::cli::detail {

// What the check report says of the menu bar; none when this machine has
// no way to start it at sign-in.
std::optional<machine::TrayFacts> trayFacts(const std::string& coding);

int checkTool(const launcher::ToolCall& call);
int fixTool(const launcher::ToolCall& call);
// A switch uninstall does not know is refused on standard output with
// status 2, before anything is touched.
int uninstallTool(const launcher::ToolCall& call);
// Setup's warning lines for the menu.
std::vector<std::string> setupBanner(const launcher::Env& e);

}  // namespace trelvik::cli::detail
