/*
 * Gathers what the selected work needs and renders it as text. PlanOf collects clones, project
 * declarations and briefs from the Env and passes them to require::Resolve, together with the
 * catalogue names and the always-needed git and gh. PinLines and Requirements combine that plan
 * with the versions in the coding folder's tool versions record; Requirements also checks which
 * tools are on PATH. BusyTools reads session state records to find which tools running or queued
 * sessions use.
 */
#include "machine/needs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"
#include "machine/records.hpp"
#include "machine/tools.hpp"
#include "machine/versions.hpp"
#include "projects/definitions.hpp"
#include "projects/selection.hpp"
#include "state/state.hpp"

namespace trelvik::machine {
namespace {

// The installed version of each tool from the tool versions record.
std::map<std::string, std::string> installedVersions(const std::string& codingFolder) {
  // The map is empty without a coding folder or a readable record; callers then treat every
  // version as unknown.
  std::map<std::string, std::string> out;
  if (codingFolder.empty()) return out;
  const VersionsRecord rec = ReadVersions(codingFolder);
  if (!rec.read) return out;
  for (const VersionRow& row : rec.rows) out[row.Tool] = row.Installed;
  return out;
}

// An empty result means the installed version is not known.
std::string installedOf(const std::map<std::string, std::string>& versions, const std::string& tool) {
  auto it = versions.find(tool);
  return it == versions.end() ? std::string() : it->second;
}

bool inConflict(const require::Plan& plan, const std::string& tool) {
  return std::any_of(plan.Conflicts.begin(), plan.Conflicts.end(),
                     [&](const require::Conflict& c) { return c.Tool == tool; });
}

}  // namespace

require::Plan PlanOf(const Env& e) {
  const std::vector<std::string> installable = CatalogueNames();
  const std::vector<std::string> always = {"git", "gh"};
  // Without a bench there are no clones, declarations or briefs, so Resolve sees only git, gh and
  // the default tool.
  if (!e.Bench) return require::Resolve(installable, always, e.DefaultTool, {}, {}, {});

  // This is a copy, because project definitions read below are appended to it.
  std::vector<require::Decl> declared = e.Declared;
  std::set<std::string> selected;
  // Names are lowercased so the selection matches without case: Projects {"WEB"} selects a repo
  // row whose project is "Web".
  for (const std::string& p : e.Projects) selected.insert(core::Lower(p));
  const benchfile::Config& bench = *e.Bench;
  // Definitions are read only when the caller did not fill the lists itself. Unreadable
  // definitions are skipped, and each readable one also joins the selection.
  if (!e.Known && IsDir(bench.PlanningFolder)) {
    for (const std::string& def : projects::SelectedDefinitions(bench)) {
      Result<projects::Project> p = projects::Read(bench.PlanningFolder, def);
      if (!p) continue;
      selected.insert(core::Lower(p->Name));
      if (!p->RequiredTools.empty()) declared.push_back({p->Name, p->RequiredTools});
    }
  }
  std::vector<require::Repo> repos;
  for (const auto& row : bench.Repos) {
    // Rows that are missing, unresolved, or not a git clone give no repo. The test's "gone" row is
    // dropped here.
    if (!row || row->AbsPath.empty() || !benchfile::IsClone(row->AbsPath)) continue;
    // An empty selection keeps every clone, and a row with no project is always kept.
    if (!selected.empty() && !row->Project.empty() && !selected.contains(core::Lower(row->Project))) continue;
    repos.push_back({row->Repo, row->AbsPath});
  }
  return require::Resolve(installable, always, e.DefaultTool, repos, declared, e.Briefs);
}

std::set<std::string> RequiredSet(const require::Plan& plan) { return {plan.Tools.begin(), plan.Tools.end()}; }

// Conflicts are listed first. Each tool then gets at most one line, for its first unmet need.
// Tools in a conflict are skipped so they are not named twice, and tools with no recorded version
// are skipped because nothing can be compared.
std::vector<std::string> PinLines(const require::Plan& plan, const std::string& codingFolder) {
  const std::map<std::string, std::string> versions = installedVersions(codingFolder);
  std::vector<std::string> lines;
  for (const require::Conflict& c : plan.Conflicts) {
    std::vector<std::string> wants;
    for (const require::Need& n : c.Needs) wants.push_back(n.Source + " wants " + n.Constraint);
    lines.push_back(c.Tool + " pins disagree: " + core::JoinWords(wants, "; ") + " — reply health");
  }
  for (const std::string& tool : plan.Tools) {
    if (inConflict(plan, tool)) continue;
    const std::string installed = installedOf(versions, tool);
    if (installed.empty()) continue;
    const std::vector<require::Need> unmet = plan.Unmet(tool, installed);
    if (unmet.empty()) continue;
    lines.push_back(fmt::format("{} {} does not meet {} ({}) — reply health", tool, installed, unmet[0].Source,
                                unmet[0].Constraint));
  }
  return lines;
}

// The state column reads MISSING when the tool is not on PATH, else its recorded version, else
// "installed". Each unmet need gets an extra indented line, even for a missing tool whose record
// still holds a version.
std::vector<std::string> Requirements(const Env& e) {
  const require::Plan plan = PlanOf(e);
  const std::map<std::string, Found> found = LocateAll();
  const std::map<std::string, std::string> versions = installedVersions(DevRootOf(e));
  std::vector<std::string> lines = {"Tools your selected work needs"};
  for (const std::string& tool : plan.Tools) {
    auto f = found.find(tool);
    // A map entry with an empty Path counts as not found.
    const bool located = f != found.end() && !f->second.Path.empty();
    const std::string installed = installedOf(versions, tool);
    const std::string state = !located ? "MISSING - reply setup" : installed.empty() ? "installed" : installed;
    lines.push_back(fmt::format("  {:<10} {:<22} {}", tool, state, plan.Why(tool)));
    for (const require::Need& n : plan.Unmet(tool, installed))
      lines.push_back(fmt::format("  {:<10} {:<22} {} wants {}; the installed one is left as it is", "", "", n.Source,
                                  n.Constraint));
  }
  // Unlike PinLines, a tool in a conflict keeps its own row and its unmet lines, and the conflict
  // is listed again below.
  for (const require::Conflict& c : plan.Conflicts) {
    lines.push_back("  " + c.Tool + ": these pins cannot all be met by one installed version; setup changes nothing for it:");
    for (const require::Need& n : c.Needs) lines.push_back("    " + n.Source + " wants " + n.Constraint);
  }
  for (const require::Need& n : plan.Local)
    lines.push_back(fmt::format("  {:<10} {:<22} {}", n.Tool, "project-pinned " + n.Constraint, n.Source));
  // Tools outside the catalogue are each looked up on PATH; their constraint, when there is one,
  // follows the source.
  for (const require::Need& n : plan.Unlisted)
    lines.push_back(fmt::format("  {:<10} {:<22} {}{} - not one setup installs; its project's instructions say how",
                                n.Tool, Locate(n.Tool).Path.empty() ? "not found" : "on PATH", n.Source,
                                n.Constraint.empty() ? "" : " " + n.Constraint));
  // Catalogue tools the plan does not need are listed in catalogue order, marked when they are
  // already found on PATH.
  const std::set<std::string> required = RequiredSet(plan);
  std::vector<std::string> available;
  for (const Spec& s : Catalogue()) {
    const std::string name(s.Name);
    if (required.contains(name)) continue;
    auto f = found.find(name);
    available.push_back(f != found.end() && !f->second.Path.empty() ? name + " (installed)" : name);
  }
  if (!available.empty())
    lines.push_back("  Available, not needed by your selected work: " + core::JoinWords(available, ", "));
  return lines;
}

// A session counts when one of its processes is alive, or when it is queued for this bench, with
// the bench name compared without case. A record without a Tool counts as claude. Every counted
// session also uses git and gh, and codex also uses node. emplace keeps the first session found
// for each tool.
std::map<std::string, std::string> BusyTools(const Env& e) {
  std::map<std::string, std::string> busy;
  if (!e.Bench) return busy;
  const std::string bench = benchfile::NameOf(e.Bench.get());
  for (const std::string& folder : sessionFolders(e.BenchPath, e.Bench.get())) {
    for (const auto& [session, record] : state::ReadFolder(folder)) {
      const bool alive = state::AnyProcessAlive(&record, bench).has_value();
      const bool queued = record.State() == "queued" && core::EqualFold(record.Get("Bench"), bench);
      if (!alive && !queued) continue;
      std::string tool = core::Lower(record.Get("Tool"));
      if (tool.empty()) tool = "claude";
      for (const std::string& t : {tool, std::string("git"), std::string("gh")}) busy.emplace(t, session);
      if (tool == "codex") busy.emplace("node", session);
    }
  }
  return busy;
}

}  // namespace trelvik::machine
