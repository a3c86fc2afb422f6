#pragma once
// The entry of every trelvik process: the dispatcher that runs the start-up
// wiring and then chooses a subcommand by the first argument.

#include <span>
#include <string>
#include <string_view>

#include "launcher/entries.hpp"

namespace trelvik::cli {

// Runs the dispatcher over argv[1..] and returns the process's exit status.
int Main(int argc, char** argv);

namespace detail {

// What the dispatcher runs for a command line, and the words it hands over.
struct choice {
  const launcher::Entry* cmd;
  std::span<const std::string> given;
};

// Chooses the subcommand among the command-line rows of `entries`: the
// first argument lower-cased names it unless it begins with "-"
// ("--version" aside); anything else is the launcher, given all arguments.
choice choose(const launcher::Table& entries, std::span<const std::string> args);

// Runs the chosen row with the context and its words, or says that it is not
// available in this build (status 1).
int runChoice(const context::Context& ctx, const choice& chosen);

// The dispatcher: wiring, then the chosen subcommand in the real context.
// Returns the exit status.
int run(std::span<const std::string> args);

// "trelvik VERSION (REVISION)", the revision cut to 12 characters and left
// out with its parentheses when empty.
std::string versionLine(std::string_view version, std::string_view revision);
// The version line of this build.
std::string versionLine();

}  // namespace detail
}  // namespace trelvik::cli
