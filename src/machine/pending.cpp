// The steps of the setup run that this build does not carry yet. Each says
// that it was skipped and records nothing, so a run still reports what the
// others did.

#include "machine/run.hpp"

namespace trelvik::machine {

void NotYet(const Run& r, std::string_view title) { r.step(title, "skipped: not in this build yet"); }

void PathStep(Run& r) { NotYet(r, "PATH for new terminals"); }
void BindStep(Run& r, const benchfile::Config*, const std::string&, const std::string&) {
  NotYet(r, "Personal profile");
}
void ShimStep(Run& r) { NotYet(r, "Shims"); }
void PointerStep(Run& r) { NotYet(r, "CLAUDE.md and AGENTS.md"); }
void LauncherStep(Run& r) { NotYet(r, "Launcher app"); }
void ResumeStep(Run& r) { NotYet(r, "Resume at sign-in"); }
void TrayStep(Run& r, const std::string&) { NotYet(r, "Menu bar"); }
void SkillStep(Run& r) { NotYet(r, "Skill file"); }
void CloneStep(Run& r, const benchfile::Config*, const std::string&) { NotYet(r, "Clones"); }

}  // namespace trelvik::machine
