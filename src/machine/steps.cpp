// The setup run's integration steps: PATH, the shims, the pointer blocks,
// the launcher app, resume at sign-in, the menu bar and the skill file. Each
// changes only what is missing or different, so a second run records
// nothing; none stops the run.

#include "benchfile/bench.hpp"
#include "context/context.hpp"
#include "machine/appbundle.hpp"
#include "machine/resume.hpp"
#include "machine/run.hpp"
#include "machine/shims.hpp"
#include "machine/skill.hpp"
#include "machine/terminalpath.hpp"
#include "machine/tools.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// What a step of the launcher's or the menu bar's reported, into the run.
void takeReport(Run& r, StepReport&& report) {
  // Each list of the report is appended in order and its failure count added, so several reports
  // accumulate rather than replace one another.
  r.outside.insert(r.outside.end(), report.outside.begin(), report.outside.end());
  r.notes.insert(r.notes.end(), report.notes.begin(), report.notes.end());
  r.unfinished.insert(r.unfinished.end(), report.unfinished.begin(), report.unfinished.end());
  r.failed += report.failed;
}

}  // namespace

void PathStep(Run& r) {
  // An empty result from pathMissing means there is nothing to add, and the step neither writes
  // nor prints.
  if (pathMissing(r.codingFolder).empty()) return;
  const PathChange change = addPath(r.codingFolder);
  r.outside.insert(r.outside.end(), change.notes.begin(), change.notes.end());
  if (!change.status) {
    // Only a failure prints the step's heading, so a successful change shows up only through its
    // notes.
    r.step("PATH", "so launch, bench and the tools setup installs work from any prompt");
    ++r.failed;
    ui::Println("  " + ui::Warn("could not change PATH: " + change.status.error().message));
    r.unfinished.push_back("PATH");
    return;
  }
  // The next-step note is added only when the change produced notes.
  if (!change.notes.empty()) r.notes.push_back(pathNextStep(pathMode()));
}

void ShimStep(Run& r) {
  for (const std::string& name : shimNames()) {
    const std::string state = shimState(r.codingFolder, name);
    if (state == "present") continue;
    const ShimWrite w = writeShim(r.codingFolder, name);
    // A failed shim is counted and named, and the loop still goes on to the other shims.
    if (!w.status) {
      ++r.failed;
      r.unfinished.push_back(name + " shim");
      ui::Println(ui::Warn("could not write " + w.path + ": " + w.status.error().message));
      continue;
    }
    // A stale shim is replaced and noted as such; a missing one is noted by its path alone.
    r.written.push_back(state == "stale" ? w.path + "   (replaced an older shim; " + name +
                                               " -Legacy still runs the PowerShell launcher)"
                                         : w.path);
  }
}

void PointerStep(Run& r) {
  for (const std::string& name : pointerFiles()) {
    const PointerWrite w = writePointer(r.codingFolder, name);
    if (!w.status) {
      ++r.failed;
      r.unfinished.push_back(name);
    } else if (!w.note.empty()) {
      r.written.push_back(w.note);
    }
  }
}

void LauncherStep(Run& r) { takeReport(r, launcherStep(r.codingFolder, context::SystemClock().Now())); }

void ResumeStep(Run& r) {
  // Nothing is registered again when the task is already registered.
  if (resumeState() == "registered") return;
  Result<std::string> note = registerResume();
  if (!note) {
    ++r.failed;
    r.unfinished.push_back("resume task");
    ui::Println(ui::Warn("could not register the resume task: " + note.error().message));
    return;
  }
  r.outside.push_back(std::move(*note));
}

void TrayStep(Run& r, const std::string& benchPath) {
  takeReport(r, trayStep(r.opts.noTray, benchPath, r.codingFolder, r.env.ApplyTray));
}

void SkillStep(Run& r) {
  std::map<std::string, std::string> located;
  // Tools that LocateAll reports without a path are left out, so only a real location can make
  // skillTools count a tool.
  for (const auto& [name, found] : LocateAll())
    if (!found.Path.empty()) located[name] = found.Path;
  for (const skillTarget& t : skillTools(located)) {
    Result<std::string> note = installSkill(t);
    if (!note) {
      ++r.failed;
      r.unfinished.push_back("skill for " + t.Tool);
    } else if (!note->empty()) {
      r.outside.push_back(std::move(*note));
    }
  }
}

}  // namespace trelvik::machine
