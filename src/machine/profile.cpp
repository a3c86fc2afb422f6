#include "machine/profile.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "benchfile/edit.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/key.hpp"
#include "projects/definitions.hpp"
#include "projects/selection.hpp"

namespace trelvik::machine {
namespace {

// Whether the folder holds anything. A folder that is not there is empty;
// one that cannot be listed for any other reason is an error, so that a
// profile that is there but unreadable never gets a second first revision.
Result<bool> holdsEntries(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Fail(Error::FromErrno("could not list " + folder, ec.value()));
  }
  return it != std::filesystem::directory_iterator();
}

}  // namespace

std::string plural(long count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

Result<std::string> newRevision() { return core::Hex(TRY(portal::RandomBytes(16))); }

std::string profileText(const std::string& identity, const std::string& revision,
                        const std::vector<projects::Selected>& selected) {
  projects::Selection first;
  first.Identity = identity;
  first.Revision = revision;
  first.Projects = projects::detail::SortedById(selected);
  return projects::RevisionFileText(first, projects::HtmlChars::kAsIs);
}

std::string proposedProfile(const std::string& planning, const std::string& identity) {
  std::string id = identity;
  if (id.starts_with("github:")) id.erase(0, 7);
  return core::Join(planning, "Trelvik", "Profiles", "github-" + id);
}

Result<int> writeProfile(const std::string& folder, const std::string& identity, const std::string& planning,
                         const benchfile::Config* bench) {
  if (TRY(holdsEntries(folder))) {
    return Fail("existing profile folder is not empty, so it was not overwritten: " + folder);
  }
  std::set<std::string> have;
  if (bench != nullptr) {
    for (const auto& r : bench->Repos) {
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
  // A profile with one entry its readers refuse is refused as a whole, by
  // every bench: such a selection is never written.
  for (const auto& p : selected) {
    if (!projects::ValidProjects({p}))
      return Fail("the project definition " + p.Definition + " cannot be named in a profile");
  }
  const std::string revision = TRY(newRevision());
  const std::string text = profileText(identity, revision, selected);
  TRY(core::MakeDirs(folder, 0755));
  core::ReplaceOptions once;
  once.mode = 0644;
  once.exclusive = true;
  TRY(core::ReplaceFile(core::Join(folder, revision + ".md"), text, once));
  return static_cast<int>(selected.size());
}

Binding bindProfile(const std::string& benchPath, const std::string& coding, const std::string& planning,
                    const std::string& identity, const std::string& folder) {
  Binding b;
  std::shared_ptr<benchfile::Config> bench;
  if (auto read = benchfile::Read(benchPath)) bench = *read;
  auto holds = holdsEntries(folder);
  if (!holds) {
    b.status = std::unexpected(holds.error());
    return b;
  }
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
