#pragma once
// The command line's way into machine setup: each function copies the
// launcher's record into setup's own environment and calls the setup
// operation of the same name, so that setup never depends on the launcher.

#include <string>
#include <vector>

#include "context/context.hpp"
#include "launcher/launcher.hpp"
#include "machine/check.hpp"
#include "machine/machine.hpp"

namespace trelvik::setup {

// The launcher's record as setup's environment, field by field.
machine::Env Copy(const launcher::Env& e);

// The `setup` subcommand and reply with the words after `setup`; a dry run
// shows the check report with the menu bar's facts from `tray`.
int Setup(const launcher::Env& e, const std::vector<std::string>& words, const machine::TrayLook& tray = {});
// The `update` subcommand and reply: the environment's Args hold its words.
int Update(const launcher::Env& e, bool dryRun);
// Setup's share of the background job.
void Background(const context::Context& ctx, const launcher::Env& e);
// The health view's table of the tools the selected work needs.
std::vector<std::string> Requirements(const launcher::Env& e);

}  // namespace trelvik::setup
