#pragma once
// The projects view of one launch: which selected project definitions read
// correctly, their states, which selected ones are unreadable, the selection
// in force and notes for the person. Building it also narrows the bench
// configuration to the selected projects' sessions folders and repositories,
// so the rest of the launch sees exactly those.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "core/error.hpp"
#include "nativecall/nativecall.hpp"
#include "projects/definitions.hpp"
#include "projects/selection.hpp"

namespace trelvik::benchfile {
struct Config;
}

namespace trelvik::projects {

struct Context {
  // The bench is bound, the identity was verified and a personal selection
  // (from the profile or the bench's cache) is in force.
  bool Modern = false;
  // Not bound and BENCH.md lists no projects: nothing to show until setup.
  bool Unbound = false;
  // The selected definitions that read correctly, in selected-ID order.
  std::vector<Project> Projects;
  // Project Name -> Status word, for every entry of Projects.
  std::map<std::string, std::string> Status;
  // IDs of selected projects whose definition is unreadable or carries
  // another ID, in ID order.
  std::vector<std::string> Unavailable;
  // The selection in force (Modern only).
  std::optional<projects::Selection> Selection;
  // Lines for the person, in the order they arose.
  std::vector<std::string> Notes;

  // The selection's preferences this program honours ("Tool", "Menu",
  // "Notify" with their known values); empty without a selection.
  std::map<std::string, std::string> Preferences() const;
};

// Builds the context of a launch. `knownIdentity` and `identityCall` are what
// IdentityCall returned. In the Modern state `cfg`'s project folders and
// repositories are replaced by those of the selected definitions; it must not
// be read by other threads meanwhile. A verified identity is cached as
// checked at the clock's time.
Result<Context> Initialize(benchfile::Config& cfg, const std::string& knownIdentity,
                           const std::optional<nativecall::Call>& identityCall, const context::Clock& clock);

// The lighter view for background work, without an identity check.
struct GateView {
  std::shared_ptr<benchfile::Config> Config;  // the base (possibly null) when BENCH.md cannot be read
  std::vector<std::string> Folders;           // sessions folders
};

// BENCH.md's own projects and repositories plus those of the selected
// definitions. `base`, when given, fills the coding folder, planning folder
// and name that the file leaves empty. Never fails.
GateView GateBench(const std::string& benchPath, const std::shared_ptr<benchfile::Config>& base);

}  // namespace trelvik::projects
