#pragma once
// Project definitions: the PROJECT-INSTRUCTIONS.md files that people keep in
// the planning folder, one per project folder. This reads and checks them,
// lists the readable ones, finds the one a person names, and maps every path
// written in a definition or a selection onto this bench's planning folder,
// refusing paths that leave it or pass through a symbolic link.

#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelvik::projects {

// The file name of a project definition inside its project folder.
inline constexpr std::string_view kDefinitionFile = "PROJECT-INSTRUCTIONS.md";

// One row of a definition's repositories table.
struct Repo {
  std::string Repo;       // the repository's name, also its folder in the coding folder
  std::string Slug;       // "owner/name" from the repository's GitHub address
  std::string Mirror;     // a path in the planning folder, as written
  std::string ReadFirst;  // free text, as written

  bool operator==(const projects::Repo&) const = default;
};

// One definition as read.
struct Project {
  std::string ID;      // "^[a-z0-9][a-z0-9-]{0,63}$"
  std::string Name;    // display name
  std::string Owner;   // free text
  std::string Status;  // "Active", "Paused" or "Closed"
  // The definition path exactly as passed to Read ("<folder>/PROJECT-INSTRUCTIONS.md"
  // for a discovered definition).
  std::string Definition;
  std::string Documentation;
  std::vector<std::string> Aliases;
  std::vector<std::string> Sessions;  // sessions folders, as written
  std::vector<std::string> RequiredTools;
  std::vector<projects::Repo> Repos;  // file order; never empty

  bool operator==(const Project&) const = default;
};

// The key lines of a definition file and its text.
struct DefinitionFields {
  std::map<std::string, std::string> Keys;  // key as written -> trimmed value (later line wins)
  std::string Text;                         // the file's text with a mangled byte-order mark removed
};

// Reads the definition file at `path`; a read error is returned unchanged.
Result<DefinitionFields> Fields(const std::string& path);

// The path on this bench of a path written in a definition or selection:
// relative to the planning folder, or absolute below "/Shared/Dev/". Refused
// when it would leave the planning folder or passes through a symbolic link
// between it and the planning folder.
Result<std::string> ResolvePath(const std::string& planningFolder, const std::string& written);

// Reads and checks one definition; `definition` is written as in a selection
// or relative to the planning folder. The first failure is returned.
Result<Project> Read(const std::string& planningFolder, const std::string& definition);

// Every readable definition of the planning folder's subfolders, in folder
// name order; unreadable or invalid ones are left out. Fails only when the
// planning folder cannot be listed.
Result<std::vector<Project>> Discover(const std::string& planningFolder);

// Whether `id` can be a project's ID: lowercase letters, digits and dashes,
// at most 64, not starting with a dash.
bool IsProjectId(std::string_view id);

// The one project whose ID, Name or one of whose Aliases equals `typed`
// without regard to case.
Result<Project> Resolve(const std::vector<Project>& projects, const std::string& typed);

}  // namespace trelvik::projects
