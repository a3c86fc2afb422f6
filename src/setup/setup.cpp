#include "setup/setup.hpp"

#include "machine/update.hpp"

namespace trelvik::setup {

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

int Setup(const launcher::Env& e, const std::vector<std::string>& words, const machine::TrayLook& tray) {
  return machine::Setup(Copy(e), words, [&tray](const machine::Env& m) { return machine::Check(m, tray); });
}

int Update(const launcher::Env& e, bool dryRun) {
  return machine::Update(Copy(e), dryRun, context::SystemClock().Now());
}

void Background(const context::Context& ctx, const launcher::Env& e) { machine::Background(Copy(e), ctx.clock.Now()); }

std::vector<std::string> Requirements(const launcher::Env& e) { return machine::Requirements(Copy(e)); }

}  // namespace trelvik::setup
