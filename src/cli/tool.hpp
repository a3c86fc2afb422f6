#pragma once
// The tool subcommands (setup, check, fix, update, uninstall, channel,
// rollback, report): each prepares the console and the record its operation
// receives, logs the command, sets the panic guard and calls the operation
// its row of the table of entry points holds.

#include <span>
#include <string>

#include "launcher/entries.hpp"

namespace trelvik::cli::detail {

// Runs the tool operation of `row` with the words after its word; a row
// whose operation is not in this build answers that it is not available.
int toolCommand(const context::Context& ctx, const launcher::Entry& row, std::span<const std::string> words);

}  // namespace trelvik::cli::detail
