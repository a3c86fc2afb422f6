#pragma once
// The person's own choice of projects, shared by all their benches. It lives
// in their profile folder (synced between machines) as a chain of revision
// files: every change adds a file naming the revision it replaces, and the
// current selection is the one revision no other names. A bench keeps a copy
// of the last good selection in `.bench/profiles` and falls back to it while
// the profile folder cannot be read.

#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "projects/definitions.hpp"

namespace trelvik::benchfile {
struct Config;
}

namespace trelvik::projects {

// One selected project.
struct Selected {
  std::string ID;          // "^[a-z0-9][a-z0-9-]{0,63}$"
  std::string Definition;  // "<folder>/PROJECT-INSTRUCTIONS.md", no colon anywhere

  bool operator==(const Selected&) const = default;
};

// One revision of the selection.
struct Selection {
  std::string Identity;               // "github:" and the owner's account id
  std::string Revision;               // 32 lower-case hex digits, also the file's name
  std::vector<std::string> Parents;   // empty for the first revision, else the head it replaced
  std::vector<Selected> Projects;     // sorted by ID when written
  std::map<std::string, std::string> Preferences;

  bool operator==(const Selection&) const = default;
};

// The marker left in a profile folder that moved elsewhere.
inline constexpr std::string_view kMovedFile = "MOVED.md";

// How a revision's JSON writes <, > and &: as \u003c, \u003e and \u0026, or
// as they are. Readers take either.
enum class HtmlChars { kEscaped, kAsIs };

// A revision file's text: the heading lines, then the revision as JSON in a
// json code block.
std::string RevisionFileText(const Selection& s, HtmlChars html = HtmlChars::kEscaped);

// Whether every entry is one a reader accepts: a readable profile never
// holds another, since one bad entry makes the whole profile unreadable.
bool ValidProjects(const std::vector<Selected>& projects);

// The head revision of the profile folder, after checking that every
// revision belongs to `identity`, the chain is complete and there is exactly
// one head.
Result<Selection> ReadGraph(const std::string& profileFolder, const std::string& identity);

// The bench's cache file of the selection for one identity and profile folder.
std::string CachePath(const std::string& codingFolder, const std::string& identity,
                      const std::string& profileFolder);

// A selection as read for a launch, with a note for the person when it came
// from the bench's cache.
struct Personal {
  projects::Selection Selection;
  std::string Note;  // empty, or the stale-cache note
};

// The head revision, kept in the cache on success; the cached copy when the
// profile cannot be read for a reason other than a conflict, a mismatch or
// invalid content.
Result<Personal> ReadPersonal(const std::string& profileFolder, const std::string& identity,
                              const std::string& cachePath);

// The definition paths of the selected projects (from the profile, else the
// cache); empty for an unbound bench or when neither can be read.
std::vector<std::string> SelectedDefinitions(const benchfile::Config& cfg);

// Whether `name` is what a revision write leaves in the profile folder when
// it is cut short (a kill, a power cut) before the revision takes its name:
// a revision name, ".md.tmp." and six letters or digits. Readers skip it,
// and it never makes a folder count as holding a profile.
bool RevisionLeftover(std::string_view name);

// Whether the profile folder holds anything but such leftovers: false for a
// folder that is not there; an error when it cannot be listed.
Result<bool> HoldsProfile(const std::string& profileFolder);

// Adds a revision over `baseRevision` (empty for a new profile) holding
// `projects` and the head's preferences with `preferenceChanges` applied (an
// empty value removes its key; an empty map changes nothing). Writes nothing
// when neither projects nor preferences change. A new profile is written
// only into a folder that is not there or holds nothing but leftovers of
// cut-short revision writes, which it removes first; one that cannot be
// listed is an error. The revision file is created, never replaced. Returns
// the head after.
Result<Selection> WriteSelection(const std::string& profileFolder, const std::string& identity,
                                 const std::string& baseRevision, const std::vector<Selected>& projects,
                                 const std::map<std::string, std::string>& preferenceChanges = {},
                                 HtmlChars html = HtmlChars::kEscaped);

// Selects (`select` true) or drops the project the person named in the
// planning folder and returns it.
Result<Project> SetActive(const std::string& planningFolder, const std::string& profileFolder,
                          const std::string& identity, const std::string& typed, bool select);

namespace detail {
// A copy of `projects` sorted by ID (byte order); equal IDs keep their order.
std::vector<Selected> SortedById(std::vector<Selected> projects);
}  // namespace detail

}  // namespace trelvik::projects
