/*
 * Builds the per-user project context from the bench configuration. Initialize chooses among an
 * unbound, a legacy and a personal setup, checks the signed-in identity against the bound one,
 * reads the personal selection, and then narrows the configuration to the selected project
 * definitions. Selected definitions are read in parallel; those that fail to read are listed as
 * unavailable, and the projects and repositories are rebuilt from the rest. Preferences keeps only
 * known keys and values, and GateBench reads a bench file on its own, filling gaps from a base
 * configuration and gathering session folders.
 */
#include "projects/context.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "benchfile/bench.hpp"
#include "core/paths.hpp"
#include "projects/identity.hpp"
#include "tool/tool.hpp"

namespace trelvik::projects {

namespace {

constexpr std::string_view kLegacyNote =
    "Legacy bench selection: using configured projects. Reply setup to bind a personal profile and sync "
    "your selection.";
constexpr std::string_view kBindingMismatch =
    "Personal identity binding does not match the signed-in account. Reply setup to bind this bench for "
    "this user; previous cache is not reused.";

// Reads every selected definition at once: they lie on synced storage where
// each read may be slow, so the wait is the slowest read rather than the
// sum. A slot stays empty when its definition does not read or carries
// another ID.
std::vector<std::optional<Project>> ReadSelected(const std::string& planningFolder,
                                                 const std::vector<Selected>& selected) {
  // One slot per selection, sized before any thread starts, so each thread writes only its own
  // element and nothing reallocates.
  std::vector<std::optional<Project>> slots(selected.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) {
      // Capturing by reference is sound because the jthreads join at the end of the enclosing
      // block, before slots and selected go away.
      auto read = [&, i] {
        Result<Project> p = Read(planningFolder, selected[i].Definition);
        // A definition whose ID differs from the selection's is left empty, the same as one that
        // did not read.
        if (p && p->ID == selected[i].ID) slots[i] = std::move(*p);
      };
      try {
        tasks.emplace_back(read);
      } catch (const std::system_error&) {
        read();  // no thread to be had: read this one here
      }
    }
  }  // every task has finished here
  return slots;
}

// The local path for a selected repository: the BENCH.md row of exactly that
// name keeps its path; otherwise the clone lives in the coding folder under
// the repository's name.
std::string LocalPath(const std::vector<std::shared_ptr<benchfile::Repo>>& benchRows, const std::string& name) {
  for (const auto& row : benchRows) {
    // The first row with exactly that name wins; with no such row, the bare name is returned as
    // the path.
    if (row->Repo == name) return row->Path;
  }
  return name;
}

// Narrows the configuration to the available selected definitions: their
// sessions folders and their repositories, each repository going to the
// project whose name sorts first.
void Narrow(benchfile::Config& cfg, const std::vector<Project>& available) {
  // The old rows are kept only to look up paths, since both lists are rebuilt from the selected
  // definitions.
  const std::vector<std::shared_ptr<benchfile::Repo>> benchRows = std::move(cfg.Repos);
  // A moved-from vector is valid but not guaranteed empty, so it is cleared explicitly.
  cfg.Repos.clear();
  cfg.Projects.clear();

  std::vector<const Project*> byName;
  for (const Project& p : available) byName.push_back(&p);
  // Name order with ID as tie-break makes the first claim on a shared repository deterministic.
  std::stable_sort(byName.begin(), byName.end(), [](const Project* a, const Project* b) {
    return a->Name != b->Name ? a->Name < b->Name : a->ID < b->ID;
  });

  for (const Project* p : byName) {
    benchfile::ProjectFolder folder{.Name = p->Name, .Folders = {}};
    for (const std::string& written : p->Sessions) {
      // Session folders that ResolvePath refuses are dropped.
      if (auto resolved = ResolvePath(cfg.PlanningFolder, written)) folder.Folders.push_back(std::move(*resolved));
    }
    cfg.Projects.push_back(std::move(folder));

    std::vector<Repo> repos = p->Repos;
    std::stable_sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) { return a.Repo < b.Repo; });
    for (const Repo& r : repos) {
      // A repository already claimed by an earlier-sorted project stays with that project.
      if (cfg.FindRepo(r.Repo)) continue;
      cfg.Repos.push_back(std::make_shared<benchfile::Repo>(benchfile::Repo{
          .Project = p->Name, .Repo = r.Repo, .Path = LocalPath(benchRows, r.Repo), .AbsPath = "", .Slug = r.Slug}));
    }
  }
  cfg.ResolveRepoPaths();
}

// Puts the selection in force: reads its definitions and narrows the
// configuration to them.
void apply(Context& ctx, benchfile::Config& cfg) {
  // Sorted by ID so the order of Unavailable and Projects does not depend on the stored order.
  const std::vector<Selected> selected = detail::SortedById(ctx.Selection->Projects);
  std::vector<std::optional<Project>> slots = ReadSelected(cfg.PlanningFolder, selected);
  for (size_t i = 0; i < selected.size(); ++i) {
    if (!slots[i]) {
      ctx.Unavailable.push_back(selected[i].ID);
      continue;
    }
    ctx.Status[slots[i]->Name] = slots[i]->Status;
    ctx.Projects.push_back(std::move(*slots[i]));
  }
  Narrow(cfg, ctx.Projects);
}

}  // namespace

Result<Context> Initialize(benchfile::Config& cfg, const std::string& knownIdentity,
                           const std::optional<nativecall::Call>& identityCall, const context::Clock& clock) {
  Context ctx;
  // With neither identity nor profile bound, a configuration with no projects is unbound, and one
  // with projects is legacy and is kept as written.
  if (cfg.UserIdentity.empty() && cfg.UserProfile.empty()) {
    if (cfg.Projects.empty()) {
      ctx.Unbound = true;
    } else {
      ctx.Notes.emplace_back(kLegacyNote);
    }
    return ctx;
  }
  // Having only one of the two bound counts as a mismatch.
  if (cfg.UserIdentity.empty() || cfg.UserProfile.empty()) return Fail(std::string(kBindingMismatch));

  std::string identity = knownIdentity;
  if (identity.empty()) {
    // The identity is asked for only when the caller has none, and it is remembered with the
    // prefix cut off.
    identity = TRY(VerifiedIdentity(identityCall));
    RememberIdentity(cfg.DevRoot, identity.substr(kIdentityPrefix.size()), clock);
  }
  if (identity != cfg.UserIdentity) return Fail(std::string(kBindingMismatch));

  Personal personal =
      TRY(ReadPersonal(cfg.UserProfile, cfg.UserIdentity, CachePath(cfg.DevRoot, cfg.UserIdentity, cfg.UserProfile)));
  if (!personal.Note.empty()) ctx.Notes.push_back(std::move(personal.Note));

  ctx.Modern = true;
  ctx.Selection = std::move(personal.Selection);
  apply(ctx, cfg);
  return ctx;
}

std::map<std::string, std::string> Context::Preferences() const {
  // Only these keys, with one of their listed values, pass; a Menu of "wide" would be dropped.
  static const std::map<std::string, std::set<std::string>> kHonoured = {
      {"Tool", {std::string(tool::Word(tool::Tool::kCodex)), std::string(tool::Word(tool::Tool::kClaude))}},
      {"Menu", {"compact", "expanded"}},
      {"Notify", {"toast", "none"}},
  };
  std::map<std::string, std::string> out;
  // Unbound and legacy contexts have no selection, so they yield no preferences.
  if (!Selection) return out;
  for (const auto& [key, value] : Selection->Preferences) {
    const auto it = kHonoured.find(key);
    if (it != kHonoured.end() && it->second.contains(value)) out[key] = value;
  }
  return out;
}

GateView GateBench(const std::string& benchPath, const std::shared_ptr<benchfile::Config>& base) {
  auto read = benchfile::Read(benchPath);
  // An unreadable bench file yields the base configuration with no folders.
  if (!read) return {.Config = base, .Folders = {}};
  std::shared_ptr<benchfile::Config> cfg = std::move(*read);
  // Only empty fields are filled from the base; values from the bench file win.
  if (base) {
    if (cfg->DevRoot.empty()) cfg->DevRoot = base->DevRoot;
    if (cfg->PlanningFolder.empty()) cfg->PlanningFolder = base->PlanningFolder;
    if (cfg->Name.empty()) cfg->Name = base->Name;
  }
  cfg->ResolveRepoPaths();

  std::vector<std::string> folders;
  // Deduplicates folders while keeping first-seen order.
  auto add = [&folders](std::string folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (const benchfile::ProjectFolder& project : cfg->Projects) {
    for (const std::string& folder : project.Folders) {
      add(core::IsAbs(folder) ? folder : core::Join(cfg->PlanningFolder, folder));
    }
  }
  // Without a planning folder the selected definitions cannot be located, so only the configured
  // folders are returned.
  if (cfg->PlanningFolder.empty()) return {.Config = cfg, .Folders = folders};

  for (const std::string& definition : SelectedDefinitions(*cfg)) {
    Result<Project> p = Read(cfg->PlanningFolder, definition);
    if (!p) continue;
    for (const std::string& written : p->Sessions) {
      if (auto resolved = ResolvePath(cfg->PlanningFolder, written)) add(std::move(*resolved));
    }
    for (const Repo& r : p->Repos) {
      if (auto row = cfg->FindRepo(r.Repo)) {
        // An existing row keeps its own path and project and only has a missing slug filled in.
        if (row->Slug.empty()) row->Slug = r.Slug;
        continue;
      }
      // A new row sits under the dev root at the repository's name.
      cfg->Repos.push_back(std::make_shared<benchfile::Repo>(benchfile::Repo{
          .Project = p->Name, .Repo = r.Repo, .Path = r.Repo, .AbsPath = core::Join(cfg->DevRoot, r.Repo),
          .Slug = r.Slug}));
    }
  }
  return {.Config = cfg, .Folders = folders};
}

}  // namespace trelvik::projects
