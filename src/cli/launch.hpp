#pragma once
// The `launch` command, also what runs when no subcommand is named: the
// launcher's switches and words turned into launcher::Options, and the
// older PowerShell launcher for the `legacy` switch.

#include <expected>
#include <span>
#include <string>

#include "cli/flags.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::cli::detail {

// Runs the launcher in `ctx` with the given words and returns its exit
// status.
int launch(const context::Context& ctx, std::span<const std::string> words);

// The launcher's settings from parsed words; on a refusal the message to
// print (the launch then ends with status 1).
std::expected<launcher::Options, std::string> launchOptions(const flags& f);

// Whether the words ask for the PowerShell launcher.
bool wantsLegacy(const flags& f, std::span<const std::string> words);

// Runs the bench's PowerShell launcher script with the words, less the
// legacy switch itself.
int legacy(std::span<const std::string> words);

}  // namespace trelvik::cli::detail
