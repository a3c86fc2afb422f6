#include "cli/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "capacity/commands.hpp"
#include "cli/background.hpp"
#include "cli/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/launch.hpp"
#include "cli/run.hpp"
#include "cli/wire.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "runner/hook.hpp"
#include "version.hpp"

namespace trelvik::cli {
namespace detail {
namespace {

// Claude Code's hook entry: the event JSON comes on standard input.
int hook(std::span<const std::string> words) {
  const flags f = parse(words);
  return runner::HookCommand({f.val("context"), f.val("event")});
}

int printVersion(std::span<const std::string>) {
  std::printf("%s\n", versionLine().c_str());
  return kExitOK;
}

// Every subcommand of the program. An entry whose handler is still empty
// answers that it is not available in this build; wiring a subcommand in is
// replacing its nullptr with the function that runs it.
//
// The handlers receive the words after the subcommand word as typed; those
// that use the common switch grammar parse them themselves (heavy, wait,
// capacity, tray, development, setup and uninstall read them as written).
constexpr subcommand kSubcommands[] = {
    {"launch", launch},          // the interactive launcher, also the fallback
    {"run", runRunner},          // one session's runner
    {"hook", hook},              // Claude Code's hook entry
    {"resume", nullptr},         // restarts runners a reboot cut off
    {"tray", nullptr},           // the menu-bar app's child and its controls
    {"portal", nullptr},         // the portal agent
    {"default-bench", nullptr},  // the bench the portal treats as default
    {"development", nullptr},    // the remote-work link
    {"background", background},  // the detached background job
    {"heavy", capacity::HeavyCommand},        // a command under the heavy-check lease
    {"wait", capacity::WaitCommand},          // a command run with the session slot given back
    {"capacity", capacity::CapacityCommand},  // the capacity report
    {"setup", nullptr},          // the eight tool commands
    {"check", nullptr},
    {"fix", nullptr},
    {"update", nullptr},
    {"uninstall", nullptr},
    {"channel", nullptr},
    {"rollback", nullptr},
    {"report", nullptr},
    {"version", printVersion},
};

const subcommand* find(std::string_view word) {
  auto it = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                         [&](const subcommand& c) { return c.word == word; });
  return it == std::end(kSubcommands) ? nullptr : &*it;
}

int notAvailable(const subcommand& cmd) {
  std::fprintf(stderr, "trelvik: %.*s is not available in this build.\n",
               static_cast<int>(cmd.word.size()), cmd.word.data());
  return kExitFailure;
}

}  // namespace

std::span<const subcommand> subcommands() { return kSubcommands; }

choice choose(std::span<const std::string> args) {
  static const subcommand* const launcher = find("launch");
  if (args.empty()) return {launcher, args};
  const std::string word = core::Lower(args.front());
  // "--version" is the one leading switch that is not the launcher's.
  if (word == "--version") return {find("version"), args.subspan(1)};
  if (word.starts_with('-')) return {launcher, args};
  if (const subcommand* cmd = find(word)) return {cmd, args.subspan(1)};
  return {launcher, args};
}

int run(std::span<const std::string> args) {
  wire();
  const choice chosen = choose(args);
  if (chosen.cmd->run == nullptr) return notAvailable(*chosen.cmd);
  return chosen.cmd->run(chosen.given);
}

std::string versionLine(std::string_view version, std::string_view revision) {
  std::string line = "trelvik ";
  line += version;
  if (!revision.empty()) {
    line += " (";
    line += revision.substr(0, 12);
    line += ")";
  }
  return line;
}

std::string versionLine() { return versionLine(kVersion, kRevision); }

}  // namespace detail

int Main(int argc, char** argv) {
  // Child processes are handed the path this program was started with.
  if (argc > 0) core::RememberStart(argv[0]);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return detail::run(args);
}

}  // namespace trelvik::cli
