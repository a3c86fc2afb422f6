#pragma once
// The entry of every trelvik process: the dispatcher that runs the start-up
// wiring and then chooses a subcommand by the first argument.

#include <span>
#include <string>
#include <string_view>

namespace trelvik::cli {

// Runs the dispatcher over argv[1..] and returns the process's exit status.
int Main(int argc, char** argv);

namespace detail {

// Runs one subcommand with the words it is given and returns its status.
using handler = int (*)(std::span<const std::string> words);

// One entry of the subcommand table. An empty handler means the subcommand
// is not part of this build: the dispatcher says so and returns 1.
struct subcommand {
  std::string_view word;
  handler run;
};

// The subcommand table, "launch" first (it also serves every command line
// that names no subcommand).
std::span<const subcommand> subcommands();

// What the dispatcher runs for a command line, and the words it hands over.
struct choice {
  const subcommand* cmd;
  std::span<const std::string> given;
};

// Chooses the subcommand: the first argument lower-cased names it unless it
// begins with "-" ("--version" aside); anything else is the launcher, given
// all arguments.
choice choose(std::span<const std::string> args);

// The dispatcher: wiring, then the chosen subcommand. Returns the exit status.
int run(std::span<const std::string> args);

// "trelvik VERSION (REVISION)", the revision cut to 12 characters and left
// out with its parentheses when empty.
std::string versionLine(std::string_view version, std::string_view revision);
// The version line of this build.
std::string versionLine();

}  // namespace detail
}  // namespace trelvik::cli
