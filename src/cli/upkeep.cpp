#include "cli/upkeep.hpp"

#include "context/context.hpp"
#include "core/self.hpp"
#include "machine/banner.hpp"
#include "machine/check.hpp"
#include "machine/fix.hpp"
#include "machine/uninstall.hpp"
#include "setup/setup.hpp"
#include "traystart/prefs.hpp"
#include "traystart/traystart.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {

// Returns nothing when traystart::Platform makes no start-up handler for the program path from
// core::SelfForChildren; a Running check that fails counts as not running rather than failing the
// report.
std::optional<machine::TrayFacts> trayFacts(const std::string& coding) {
  const std::unique_ptr<traystart::Startup> startup = traystart::Platform(core::SelfForChildren());
  if (!startup) return std::nullopt;
  const Result<bool> running = traystart::Running(coding);
  return machine::TrayFacts{.Current = startup->Current(),
                            .Where = startup->Where(),
                            .Running = running.value_or(false),
                            .Choice = traystart::Choice(coding)};
}

namespace {

// Passes `whatIf` through and moves traystart's removed entries and problems into the machine
// package's own type, so Uninstall can take this function without knowing traystart.
machine::TrayRemoval removeTray(const std::string& self, const std::string& coding, bool whatIf) {
  traystart::Removal r = traystart::Remove(self, coding, whatIf);
  return {std::move(r.removed), std::move(r.problems)};
}

// Tray gets the trayFacts function itself, not its result; Coding is the launcher's DevRoot, and
// Work is setup's copy of the same Env.
machine::CheckInput input(const launcher::Env& e) {
  return {.BenchPath = e.BenchPath, .Bench = e.Bench.get(), .Coding = e.DevRoot, .Tray = trayFacts,
          .Work = setup::Copy(e)};
}

}  // namespace

int checkTool(const launcher::ToolCall& call) { return machine::checkReport(input(call.Record)); }

int fixTool(const launcher::ToolCall& call) {
  return machine::fixFlow(input(call.Record), call.Record.DryRun, call.Context);
}

int uninstallTool(const launcher::ToolCall& call) {
  const machine::ParsedUninstall parsed = machine::ParseUninstallFlags(call.Words);
  // A refused parse prints its message and returns 2 before Uninstall is called, so nothing on
  // disk is touched.
  if (parsed.refused) {
    ui::Println(parsed.refused->message);
    return 2;
  }
  return machine::Uninstall(call.Record.DevRoot, parsed.flags, removeTray);
}

std::vector<std::string> setupBanner(const launcher::Env& e) { return machine::Banner(setup::Copy(e)); }

}  // namespace trelvik::cli::detail
