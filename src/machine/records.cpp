/*
 * Finds stale session state for cleanup. sessionFolders gathers the bench's sessions folders, once
 * each. goneRecords picks records that still claim running or stalled although their processes
 * have gone, and markStopped rewrites such a record as stopped. leftWorktrees lists "wt-" folders
 * in the coding folder that no unfinished record points at and that hold no work. Paths are
 * compared through ComparableDir, so two spellings of one folder count as the same folder.
 */
#include "machine/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "maintain/workat.hpp"
#include "machine/paths.hpp"
#include "projects/context.hpp"
#include "state/keys.hpp"

namespace trelvik::machine {
namespace {

// The entry names of a folder that are folders themselves (links are not),
// in name order; none when it cannot be listed.
std::optional<std::vector<std::string>> subfolders(const std::string& folder) {
  // A folder that cannot be opened gives nullopt rather than an empty list, so callers can tell
  // the two apart.
  const auto dir = core::Folder::Open(folder);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (const core::Folder::Entry& e : dir->Entries()) {
    struct stat st{};
    // lstat does not follow links, so a link to a folder is skipped; entries lstat cannot read are
    // dropped too.
    if (::lstat(core::Join(folder, e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e.name);
  }
  // Sorting by name makes the order independent of how the folder lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the folder can be listed and holds nothing.
bool emptyFolder(const std::string& folder) {
  const auto dir = core::Folder::Open(folder);
  // A folder that cannot be listed counts as not empty, so it is never offered as left over.
  return dir && dir->Entries().empty();
}

}  // namespace

std::vector<std::string> sessionFolders(const std::string& benchPath, const benchfile::Config* bench) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Skips empty paths, paths already seen under their comparable form and paths that are not
  // folders; only kept folders enter `seen`.
  auto take = [&](const std::string& folder) {
    if (folder.empty()) return;
    const std::string key = ComparableDir(folder);
    if (seen.contains(key) || !IsDir(folder)) return;
    seen.insert(key);
    out.push_back(folder);
  };
  if (!benchPath.empty() && bench != nullptr) {
    // The bench's gated view gets its own shared copy of the config; its folders come first in the
    // result.
    const auto view = projects::GateBench(benchPath, std::make_shared<benchfile::Config>(*bench));
    for (const auto& f : view.Folders) take(f);
  }
  if (bench != nullptr && !bench->PlanningFolder.empty()) {
    if (auto names = subfolders(bench->PlanningFolder)) {
      // Then each direct subfolder's sessions folder; subfolders without one are dropped by take's
      // folder check.
      for (const auto& name : *names) take(core::Join(bench->PlanningFolder, name, benchfile::kSessionsFolder));
    }
  }
  return out;
}

std::vector<state::Record> goneRecords(const std::vector<std::string>& folders, const std::string& bench) {
  std::vector<state::Record> out;
  for (const auto& folder : folders) {
    for (auto& [name, record] : state::ReadFolder(folder)) {
      const std::string s = record.State();
      // The tests show a capitalised state and a bench name in other case still count, while
      // another bench's record or one without a numeric runner pid never does.
      if ((s == "running" || s == "stalled") && state::ProcessesGone(&record, bench)) out.push_back(record);
    }
  }
  return out;
}

bool markStopped(const state::Record& record, const context::Context& ctx) {
  // Works on a clone, so the caller's record keeps its old state.
  state::Record copy = record.Clone();
  copy.Set(state::key::kState, "stopped");
  copy.Set(state::key::kReason, "its runner and tool had gone; marked by fix");
  copy.Set(state::key::kUpdated, state::Stamp(ctx.clock));
  // False when the write fails, for instance when the record's folder no longer exists.
  return state::Write(copy.Path, copy, ctx.on_record);
}

std::vector<leftWorktree> leftWorktrees(const std::string& codingFolder, const std::vector<std::string>& folders) {
  std::vector<leftWorktree> out;
  if (codingFolder.empty()) return out;
  std::set<std::string> inUse;
  for (const auto& folder : folders) {
    for (const auto& [name, record] : state::ReadFolder(folder)) {
      // Any record that is not finished protects its worktree, a stopped one included.
      const std::string& wt = record.Get(state::key::kWorktree);
      if (record.State() != "finished" && !wt.empty()) inUse.insert(ComparableDir(wt));
    }
  }
  auto names = subfolders(codingFolder);
  if (!names) return out;
  for (const auto& name : *names) {
    // The prefix check is case-sensitive, so "WT-upper" is never considered.
    if (!name.starts_with("wt-")) continue;
    const std::string path = core::Join(codingFolder, name);
    if (inUse.contains(ComparableDir(path))) continue;
    // A folder that is not a clone is offered only when it is empty; a plain folder holding files
    // is kept.
    if (!benchfile::IsClone(path)) {
      if (emptyFolder(path)) out.push_back({path, "", "empty, and not a worktree git knows"});
      continue;
    }
    struct stat st{};
    // A linked worktree has a .git file; a full clone, whose .git is a folder, is skipped.
    if (::lstat(core::Join(path, ".git").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A worktree with a branch checked out is kept; only detached ones qualify.
    if (!benchfile::HeadBranch(path).empty()) continue;
    const std::string common = benchfile::GitCommonDir(path);
    // Both git directories must resolve and exist, so only worktrees git still knows are offered.
    if (common.empty() || !IsDir(benchfile::GitDir(path))) continue;
    // Any work WorkAt reports keeps the folder, untracked files and edits hidden from git status
    // among it.
    if (!maintain::WorkAt(path).empty()) continue;
    // The owning clone is the folder holding the common git directory.
    out.push_back({path, core::Dir(common), "detached, with nothing uncommitted"});
  }
  return out;
}

}  // namespace trelvik::machine
