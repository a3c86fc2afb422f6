/*
 * Finds the repositories in the bench's Repos table that have no clone yet and clones them with gh
 * into the coding folder, adding each to BENCH.md. uncloned filters the table, cloneAll clones a
 * given list and collects what was written and what failed, and CloneStep joins them into the
 * setup run. Unless clone-all was chosen, CloneStep asks, or only leaves a note when it cannot
 * ask; it then checks gh's sign-in before cloning and adds the outcome to the Run.
 */
#include "machine/clones.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "benchfile/edit.hpp"
#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/repo.hpp"
#include "machine/paths.hpp"
#include "machine/profile.hpp"
#include "machine/run.hpp"
#include "machine/signin.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// A name must start with a letter or digit and go on with letters, digits, underscore, dot or
// dash, so .hidden and x/y are refused; a trailing dot is refused on its own.
const RE2& repoNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  return re;
}

}  // namespace

std::vector<pendingRepo> uncloned(const std::string& benchPath, const benchfile::Config* bench) {
  std::vector<pendingRepo> out;
  if (benchPath.empty() || bench == nullptr) return out;
  // Works on a copy of the bench gated by projects::GateBench; when the gate gives back no config,
  // nothing is pending.
  const auto view = projects::GateBench(benchPath, std::make_shared<benchfile::Config>(*bench));
  if (!view.Config) return out;
  const auto& cfg = *view.Config;
  for (const auto& row : cfg.Repos) {
    if (!row) continue;
    // A row's absolute path wins; otherwise its path is joined to DevRoot, so api under DevRoot
    // code becomes code/api.
    const std::string folder = !row->AbsPath.empty() ? row->AbsPath : core::Join(cfg.DevRoot, row->Path);
    if (benchfile::IsClone(folder)) continue;
    if (!RE2::FullMatch(row->Repo, repoNamePattern()) || row->Repo.ends_with('.')) continue;
    std::string slug = row->Slug;
    // Without a slug of its own a row takes owner/repo, so owner kelmora and repo api give
    // kelmora/api; an empty or UNKNOWN owner gives none and the row is skipped.
    if (slug.empty() && !cfg.Owner.empty() && cfg.Owner != "UNKNOWN") slug = cfg.Owner + "/" + row->Repo;
    if (slug.empty()) continue;
    out.push_back({row->Project, row->Repo, slug, folder});
  }
  return out;
}

Cloned cloneAll(const std::string& benchPath, const std::string& coding, const std::vector<pendingRepo>& pending) {
  Cloned c;
  for (const auto& p : pending) {
    // The target must lie inside the coding folder or be a direct child of it; a row pointing
    // elsewhere is reported and not cloned.
    if (!benchfile::PathInside(p.Path, coding) && !benchfile::SamePath(core::Dir(p.Path), coding)) {
      c.failures.push_back(p.Repo + ": " + p.Path + " is outside the coding folder");
      continue;
    }
    // An existing folder that is not a clone is left untouched and reported, never cloned into.
    if (IsDir(p.Path)) {
      c.failures.push_back(p.Repo + ": " + p.Path + " is there but is not a clone - look at what is in it first");
      continue;
    }
    ui::Println("  cloning " + p.Slug + " into " + p.Path);
    const Status cloned = effects::GhClone(coding, p.Slug, p.Path);
    if (!cloned) {
      c.failures.push_back(p.Repo + ": " + cloned.error().message);
      continue;
    }
    c.written.push_back(p.Path + "   (from " + p.Slug + ")");
    const std::string note = benchfile::AddRepoRow(benchPath, p.Project, p.Repo, p.Path, coding);
    // AddRepoRow's note is kept unless it says not updated, as it does when the table already has
    // the row.
    if (!note.empty() && note.find("not updated") == std::string::npos) c.written.push_back(note);
  }
  return c;
}

void CloneStep(Run& r, const benchfile::Config* bench, const std::string& benchPath) {
  const std::vector<pendingRepo> pending = uncloned(benchPath, bench);
  if (pending.empty()) return;
  // The count fills in the note, the heading and the prompt below.
  const long count = static_cast<long>(pending.size());
  if (!r.opts.cloneAll) {
    if (!r.interactive) {
      r.notes.push_back(plural(count, "repo") + " not cloned yet; each is cloned when a session needs it.");
      return;
    }
    r.step("Repos", plural(count, "repo") + " your projects use " + (count == 1 ? "is" : "are") +
                        " not cloned yet; each is cloned when a session needs it");
    // Only a yes answer goes on; Enter, any other reply or no reply at all leaves every repo for
    // its sessions.
    const auto [answer, answered] = r.read(fmt::format("Clone all {} now? y to clone, Enter to skip", count));
    if (!answered || !IsYes(answer)) return;
  }
  // gh itself is asked; the bench's cached record answers only where gh
  // cannot be found.
  if (!SignInProblem("gh", r.codingFolder, true).empty()) {
    r.unfinished.push_back("clone the repos (gh is not signed in)");
    return;
  }
  // Cloning runs only after the sign-in check passes, and each failure raises r.failed by one.
  const Cloned cloned = cloneAll(benchPath, r.codingFolder, pending);
  r.written.insert(r.written.end(), cloned.written.begin(), cloned.written.end());
  for (const std::string& failure : cloned.failures) {
    ++r.failed;
    ui::Println(ui::Warn("  not cloned: " + failure));
  }
}

}  // namespace trelvik::machine
