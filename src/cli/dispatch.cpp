#include "cli/dispatch.hpp"

#include <algorithm>
#include <vector>

#include "cli/entries.hpp"
#include "cli/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/tool.hpp"
#include "report/report.hpp"
#include "cli/wire.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "version.hpp"

namespace trelvik::cli {
namespace detail {

choice choose(const launcher::Table& entries, std::span<const std::string> args) {
  const launcher::Entry* launcher = entries.Find("launch", launcher::kCommandLine);
  if (args.empty()) return {launcher, args};
  const std::string word = core::Lower(args.front());
  // "--version" is the one leading switch that is not the launcher's.
  if (word == "--version") return {entries.Find("version", launcher::kCommandLine), args.subspan(1)};
  if (word.starts_with('-')) return {launcher, args};
  if (const launcher::Entry* cmd = entries.Find(word, launcher::kCommandLine)) return {cmd, args.subspan(1)};
  return {launcher, args};
}

int runChoice(const context::Context& ctx, const choice& chosen) {
  // A person who types --help or -h is asking, not ordering: the subcommand
  // says so before it acts. Every other switch it does not read it ignores.
  if (!chosen.cmd->Usage.empty()) {
    if (const std::string asked = parse(chosen.given).help; !asked.empty()) {
      ctx.out << chosen.cmd->Word << " does not know " << asked << '\n' << chosen.cmd->Usage << '\n';
      return kExitUsage;
    }
  }
  if (std::holds_alternative<launcher::Tool>(chosen.cmd->Run)) return toolCommand(ctx, *chosen.cmd, chosen.given);
  const launcher::Command* command = std::get_if<launcher::Command>(&chosen.cmd->Run);
  if (command == nullptr || !*command) return launcher::NotAvailable(chosen.cmd->Word, launcher::kCommandLine);
  return (*command)(ctx, chosen.given);
}

int run(std::span<const std::string> args) {
  // The real clock and standard streams; what a command needs beyond them
  // its handler builds.
  context::Context ctx;
  wire(ctx);
  // An unexpected error anywhere files a problem report; its values are
  // built only then, from the context of this run.
  ctx.on_panic = [&ctx](std::string_view place, const Error& failure, std::string_view trace) {
    report::Automatic(report::Defaults(ctx), place, failure, trace);
  };
  return runChoice(ctx, choose(Entries(), args));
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
