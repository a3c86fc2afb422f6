// The steps of the setup run that this build does not carry yet. Each says
// that it was skipped and records nothing, so a run still reports what the
// others did.

#include "machine/run.hpp"

namespace trelvik::machine {

void NotYet(const Run& r, std::string_view title) { r.step(title, "skipped: not in this build yet"); }

void CloneStep(Run& r, const benchfile::Config*, const std::string&) { NotYet(r, "Clones"); }

}  // namespace trelvik::machine
