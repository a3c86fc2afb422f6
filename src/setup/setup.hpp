#pragma once
// The command line's way into machine setup: each function copies the
// launcher's record into setup's own environment and calls the setup
// operation of the same name, so that setup never depends on the launcher;
// the menu bar's part, which only this layer owns, is handed in here.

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
// The check report and the fix flow, with the menu bar's facts, which only
// the command line owns.
int Check(const launcher::Env& e);
int Fix(const context::Context& ctx, const launcher::Env& e, bool dryRun);
// uninstall with the words after it: a word it does not know is refused on
// standard output with status 2, before anything is touched.
int Uninstall(const launcher::Env& e, const std::vector<std::string>& words);
// Setup's warning lines for the menu.
std::vector<std::string> Banner(const launcher::Env& e);
// Setup's share of the background job.
void Background(const context::Context& ctx, const launcher::Env& e);
// The health view's table of the tools the selected work needs.
std::vector<std::string> Requirements(const launcher::Env& e);

}  // namespace trelvik::setup
