#pragma once
// The bench as described by its BENCH.md: key lines, the model-name table,
// the project folders and the repositories.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::benchfile {

// The folder of each project in the planning folder that holds its briefs.
inline constexpr std::string_view kSessionsFolder = "Code-Sessions";

// One row of the Repos table.
struct Repo {
  std::string Project;  // first cell
  std::string Repo;     // second cell: the repository's name
  std::string Path;     // third cell, as written (absolute or relative to the coding folder)
  std::string AbsPath;  // filled by Config::ResolveRepoPaths
  std::string Slug;     // "owner/name" on GitHub; empty as read, filled by the projects view
};

// One project of the Projects table with its sessions folders in file order.
struct ProjectFolder {
  std::string Name;
  std::vector<std::string> Folders;
};

struct Config {
  std::string Path;  // the BENCH.md that was read (empty after Parse alone)
  std::string Name;
  std::string DevRoot;         // the coding folder: clones and worktrees
  std::string PlanningFolder;  // shared between the person's benches
  std::string Pwsh;
  std::string RuntimePwsh;
  std::string Owner;   // GitHub owner (legacy fallback)
  std::string Notify;  // lower-cased
  std::string Portal;  // empty: none
  std::string Mode;    // lower-cased
  std::string PatchWindow;
  std::string UserIdentity;  // "github:" and a numeric id
  std::string UserProfile;
  // Lower-cased model id -> the text menus show for it.
  std::map<std::string, std::string> Models;
  std::vector<ProjectFolder> Projects;
  // Rows are shared: ResolveRepoPaths and the projects view fill them in place.
  std::vector<std::shared_ptr<benchfile::Repo>> Repos;

  // "terse", "guided" or "standard".
  std::string ModeOf() const;
  // Sets each row's AbsPath from its Path and DevRoot; touches no file.
  void ResolveRepoPaths();
  // The first row whose Repo equals `name` under Unicode case folding, or null.
  std::shared_ptr<benchfile::Repo> FindRepo(std::string_view name) const;
};

// Reads and parses the file at `path`; a read failure is returned unchanged.
Result<std::shared_ptr<Config>> Read(const std::string& path);
// The name of a bench whose BENCH.md gives none, the one setup writes into a
// new BENCH.md: the host name cut before its first "." (unless that is its
// first character); "this-bench" when none can be had.
std::string DefaultName();
// The same rule on a given host name.
std::string DefaultNameOf(std::string_view host);
// The bench's Name, else DefaultName(); `bench` may be null.
std::string NameOf(const Config* bench);
// Gives a bench without a Name DefaultName(), as every reader of BENCH.md
// that shows or sends the name does; a given Name stays.
void FillName(Config& bench);
// Parses BENCH.md bytes; never fails.
std::shared_ptr<Config> Parse(std::string_view data);
// The cells of one Markdown table row (outer pipes, blanks and backticks trimmed).
std::vector<std::string> TableCells(std::string_view line);

}  // namespace trelvik::benchfile
