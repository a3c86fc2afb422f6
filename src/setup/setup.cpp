/*
 * This layer connects the command line's launcher record to machine setup. Each entry point first
 * converts the launcher::Env with Copy, then calls the machine operation of the same name. It also
 * supplies the menu-bar callbacks that machine code takes as parameters: trayFacts for check
 * reports, applyTray for setup, and removeTray for uninstall. Fix and Background take their time
 * from the given context, while Update reads the system clock directly.
 */
#include "setup/setup.hpp"

#include "core/self.hpp"
#include "machine/banner.hpp"
#include "machine/check.hpp"
#include "machine/fix.hpp"
#include "machine/uninstall.hpp"
#include "machine/update.hpp"
#include "traystart/prefs.hpp"
#include "traystart/traystart.hpp"
#include "ui/console.hpp"

namespace trelvik::setup {

// Fields are copied one by one. A field added to both Env types but not listed here keeps its
// default in machine::Env. Bench is a shared pointer, so both records share one configuration.
machine::Env Copy(const launcher::Env& e) {
  machine::Env m;
  m.BenchPath = e.BenchPath;
  m.Bench = e.Bench;
  m.DevRoot = e.DevRoot;
  m.Interactive = e.Interactive;
  m.DryRun = e.DryRun;
  m.Relayed = e.Relayed;
  m.Read = e.Read;
  m.Briefs = e.Briefs;
  m.Declared = e.Declared;
  m.Known = e.Known;
  m.DefaultTool = e.DefaultTool;
  m.Args = e.Args;
  m.Projects = e.Projects;
  return m;
}

namespace {

// What the check report says of the menu bar; none when this machine has
// no way to start it at sign-in.
std::optional<machine::TrayFacts> trayFacts(const std::string& coding) {
  const std::unique_ptr<traystart::Startup> startup = traystart::Platform(core::SelfForChildren());
  // An empty startup from the platform means there is no way to start at sign-in, so the report
  // gets no menu-bar facts.
  if (!startup) return std::nullopt;
  // A failure to learn whether the menu bar runs is reported as not running.
  const Result<bool> running = traystart::Running(coding);
  return machine::TrayFacts{.Current = startup->Current(),
                            .Where = startup->Where(),
                            .Running = running.value_or(false),
                            .Choice = traystart::Choice(coding)};
}

// This moves the removal's lists into machine's own type, so machine code never sees traystart.
machine::TrayRemoval removeTray(const std::string& self, const std::string& coding, bool whatIf) {
  traystart::Removal r = traystart::Remove(self, coding, whatIf);
  return {std::move(r.removed), std::move(r.problems)};
}

// The menu bar's part of the setup run: the person's start-at-sign-in choice.
machine::TrayApplied applyTray(const std::string& self, const std::string& benchPath, const std::string& coding) {
  traystart::Outcome o = traystart::Apply(self, benchPath, coding);
  return {std::move(o.done), std::move(o.notes), std::move(o.error)};
}

}  // namespace

int Setup(const launcher::Env& e, const std::vector<std::string>& words, const machine::TrayLook& tray) {
  machine::Env m = Copy(e);
  m.ApplyTray = applyTray;
  // Look is local to this call, so the check lambda that captures it by reference is valid only
  // while machine::Setup runs. An empty tray falls back to the live trayFacts.
  const machine::TrayLook look = tray ? tray : machine::TrayLook(trayFacts);
  return machine::Setup(m, words, [&look](const machine::Env& env) { return machine::Check(env, look); });
}

int Check(const launcher::Env& e) { return machine::Check(Copy(e), trayFacts); }

int Fix(const context::Context& ctx, const launcher::Env& e, bool dryRun) {
  return machine::fixFlow(machine::CheckInputOf(Copy(e), trayFacts), dryRun, ctx);
}

int Uninstall(const launcher::Env& e, const std::vector<std::string>& words) {
  const machine::ParsedUninstall parsed = machine::ParseUninstallFlags(words);
  // An unknown word stops the command here with status 2, before any removal starts.
  if (parsed.refused) {
    ui::Println(parsed.refused->message);
    return 2;
  }
  return machine::Uninstall(e.DevRoot, parsed.flags, removeTray);
}

std::vector<std::string> Banner(const launcher::Env& e) { return machine::Banner(Copy(e)); }

int Update(const launcher::Env& e, bool dryRun) {
  // The time comes from the system clock, not a caller's context, so tests cannot set it through
  // this entry.
  return machine::Update(Copy(e), dryRun, context::SystemClock().Now());
}

void Background(const context::Context& ctx, const launcher::Env& e) { machine::Background(Copy(e), ctx.clock.Now()); }

std::vector<std::string> Requirements(const launcher::Env& e) { return machine::Requirements(Copy(e)); }

}  // namespace trelvik::setup
