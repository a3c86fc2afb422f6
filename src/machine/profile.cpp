/*
 * Creates or checks a bench's personal profile folder, then binds the bench file to it.
 * bindProfile reads the bench, then either validates an existing profile's graph or writes a new
 * one through writeProfile. writeProfile selects the project definitions that share a repo with
 * the bench. bindProfile then records the binding in the bench file and reads the personal profile
 * against its cache path. Any failure is returned in Binding's status, together with the lines
 * gathered so far.
 */
#include "machine/profile.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "benchfile/edit.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "projects/definitions.hpp"
#include "projects/selection.hpp"

namespace trelvik::machine {
// Example: plural(1, "project") gives "1 project" and plural(0, "project") gives "0 projects".
std::string plural(long count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string accountOf(std::string_view identity) {
  // Only a leading "github:" is removed; any other identity is kept whole in the folder name.
  if (identity.starts_with("github:")) identity.remove_prefix(7);
  return std::string(identity);
}

std::string proposedProfile(const std::string& planning, const std::string& identity) {
  return core::Join(planning, "Trelvik", "Profiles", "github-" + accountOf(identity));
}

Result<int> writeProfile(const std::string& folder, const std::string& identity, const std::string& planning,
                         const benchfile::Config* bench) {
  // A profile that is there, or a folder that cannot be listed, never gets
  // a second first revision.
  if (TRY(projects::HoldsProfile(folder))) return Fail(std::string(kProfileNotEmpty) + folder);
  std::set<std::string> have;
  if (bench != nullptr) {
    for (const auto& r : bench->Repos) {
      // Repo names are compared ASCII-case-insensitively: bench repos are lowered into the set
      // here, and each definition's repos are lowered before lookup.
      if (r) have.insert(core::AsciiLower(r->Repo));
    }
  }
  std::vector<projects::Selected> selected;
  if (auto defs = projects::Discover(planning)) {
    for (const auto& p : *defs) {
      const bool ours = std::any_of(p.Repos.begin(), p.Repos.end(),
                                    [&](const projects::Repo& r) { return have.contains(core::AsciiLower(r.Repo)); });
      if (ours) selected.push_back({p.ID, p.Definition});
    }
  }
  // The writer refuses the whole selection over one entry its readers would
  // refuse; this names the entry.
  for (const auto& p : selected) {
    // Each definition is checked alone, so the error can name the one the writer would refuse.
    if (!projects::ValidProjects({p}))
      return Fail("the project definition " + p.Definition + " cannot be named in a profile");
  }
  TRY(projects::WriteSelection(folder, identity, "", selected, {}, projects::HtmlChars::kAsIs));
  return static_cast<int>(selected.size());
}

Binding bindProfile(const std::string& benchPath, const std::string& coding, const std::string& planning,
                    const std::string& identity, const std::string& folder) {
  Binding b;
  std::shared_ptr<benchfile::Config> bench;
  // An unreadable bench leaves bench null, and writeProfile then selects no projects.
  if (auto read = benchfile::Read(benchPath)) bench = *read;
  auto holds = projects::HoldsProfile(folder);
  if (!holds) {
    b.status = std::unexpected(holds.error());
    return b;
  }
  // An existing profile is not rewritten; its graph only has to read without error.
  if (*holds) {
    if (auto graph = projects::ReadGraph(folder, identity); !graph) {
      b.status = std::unexpected(graph.error());
      return b;
    }
  } else {
    auto count = writeProfile(folder, identity, planning, bench.get());
    if (!count) {
      b.status = std::unexpected(count.error());
      return b;
    }
    b.lines.push_back("wrote your personal profile " + folder + ", selecting " + plural(*count, "project") +
                      " whose repos this bench already has");
  }
  if (auto bound = benchfile::SetBinding(benchPath, identity, folder); !bound) {
    b.status = std::unexpected(bound.error());
    return b;
  }
  (void)projects::ReadPersonal(folder, identity, projects::CachePath(coding, identity, folder));
  b.lines.push_back("bound this bench to the personal profile " + folder);
  return b;
}

}  // namespace trelvik::machine
