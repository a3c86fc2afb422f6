#include "runner/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/repo.hpp"
#include "maintain/fs.hpp"
#include "maintain/workat.hpp"
#include "nativecall/nativecall.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::runner {
namespace {

using nativecall::Git;

constexpr std::string_view kNoGh =
    "gh is not installed, so nothing can be cloned — reply setup to install it";

// How long a runner waits for its turn at a shared clone: far longer than
// the git work of a few starts ahead of it takes.
constexpr std::chrono::minutes kCloneTurnWait{10};

// The turn at a clone's shared files. Runners of one clone started together
// race for its config lock (git worktree add -b sets the new branch's
// upstream) and its ref locks (fetches), and git gives up at once on a lock
// that is taken; so a runner makes every write to a shared clone (fetches,
// worktree add and remove) holding this lock. It lives in the clone's own git
// folder, so every runner finds it by whatever path it knows the clone.
Result<writerlock::Unlock> cloneTurn(const std::string& clone) {
  const std::string common = benchfile::GitCommonDir(clone);
  if (common.empty()) return Fail(clone + " is not a git clone");
  auto turn = writerlock::Mutex(core::Join(common, "trelvik-writes.lock"), kCloneTurnWait);
  if (!turn && writerlock::IsBusy(turn.error())) return Fail("other runners kept " + clone + " busy too long");
  return turn;
}

// Status of changed and untracked files. Untracked files are listed whatever
// the person's status.showUntrackedFiles says, so new work never reads as clean.
nativecall::Result porcelainStatus(const std::string& worktree) {
  return Git(worktree, nativecall::SeeingEveryFile({"status", "--porcelain", "--untracked-files=normal"}));
}

// ---- Cloning -------------------------------------------------------------

// Whether `target` is the coding folder or lies inside it.
bool inCodingFolder(const std::string& target, const std::string& coding_folder) {
  if (coding_folder.empty()) return false;
  return benchfile::PathInside(target, coding_folder) ||
         WorktreeKey(target) == WorktreeKey(coding_folder);
}

// ---- Worktree keys ---------------------------------------------------------

// The deepest symbolic link on `p` and the rest of `p` below it; none when no
// element of `p` is a link.
std::optional<std::pair<std::string, std::string>> deepestLink(const std::string& p) {
  std::string c = p;
  std::string rest;
  while (!core::IsSymlink(c)) {
    const std::string parent = core::Dir(c);
    if (parent == c) return std::nullopt;
    rest = rest.empty() ? core::Base(c) : core::Base(c) + "/" + rest;
    c = parent;
  }
  return std::make_pair(c, rest);
}

std::optional<std::string> readLink(const std::string& link) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

// ---- Branch probes ---------------------------------------------------------

bool LocalBranch(const std::string& clone, const std::string& branch) {
  if (!benchfile::IsClone(clone)) return false;
  return Git(clone, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}).Code == 0;
}

bool RemoteBranch(const std::string& clone, const std::string& branch, bool fetch) {
  if (!benchfile::IsClone(clone)) return false;
  // A branch origin lacks makes the fetch fail; the probe below then says no.
  if (fetch) (void)Git(clone, {"fetch", "--quiet", "--", "origin", branch});
  return Git(clone, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + branch}).Code == 0;
}

// ---- The session's worktree ------------------------------------------------

WorktreeResult WorktreeAt(const std::string& clone, const std::string& worktree,
                          const std::string& branch, const std::string& session_file,
                          const std::string& base) {
  // A folder already there is the worktree of an earlier run of the session:
  // reuse it as it stands.
  if (!core::IsDir(worktree)) {
    auto turn = cloneTurn(clone);
    if (!turn) return {"could not create the worktree " + worktree + ": " + turn.error().message, false};
    // Options come first and "--" ends them, so a base or path that begins
    // with a dash is taken as a name, never as an option.
    nativecall::Result add;
    if (LocalBranch(clone, branch)) {
      add = Git(clone, {"worktree", "add", "--", worktree, branch});
    } else if (RemoteBranch(clone, branch, true)) {
      add = Git(clone, {"worktree", "add", "-b", branch, "--", worktree, "origin/" + branch});
    } else if (!base.empty()) {
      add = Git(clone, {"worktree", "add", "-b", branch, "--", worktree, base});
    } else {
      const nativecall::Result fetch = Git(clone, {"fetch", "origin", "main"});
      if (fetch.Code != 0) {
        return {"could not fetch origin/main: " + nativecall::GitWhy(fetch), false};
      }
      add = Git(clone, {"worktree", "add", "-b", branch, "--", worktree, "origin/main"});
    }
    if (add.Code != 0) {
      return {"could not create the worktree " + worktree + ": " + nativecall::GitWhy(add), false};
    }
  }
  if (!session_file.empty()) BriefImport(worktree, branch, session_file);
  return {"", true};
}

std::string BriefPath(const std::string& session) { return "docs/briefs/" + session + ".md"; }

void BriefImport(const std::string& worktree, const std::string& session,
                 const std::string& session_file) {
  const auto brief = core::ReadFile(session_file);
  if (!brief) return;

  // Only the top of a working tree gets the brief: in a subfolder of another
  // checkout the path would land in the wrong place.
  const nativecall::Result prefix = Git(worktree, {"rev-parse", "--show-prefix"});
  if (prefix.Code != 0 || !core::TrimSpace(core::JoinWords(prefix.Lines, "")).empty()) return;

  const std::string rel = BriefPath(session);
  // HEAD holds the brief already (whatever its content): nothing to import.
  if (Git(worktree, {"cat-file", "-e", "HEAD:" + rel}).Code == 0) return;

  const std::string file = core::Join(worktree, rel);
  if (!core::MakeDirs(core::Dir(file))) return;
  if (!core::ReplaceFile(file, *brief)) return;

  (void)Git(worktree, {"add", "--", rel});
  // Limited to the one path, so nothing else staged in the worktree is committed.
  const nativecall::Result commit =
      Git(worktree, {"commit", "-q", "-m", "docs: import brief " + session, "--", rel});
  if (commit.Code == 0) return;
  std::string detail = commit.Err;
  if (detail.empty() && !commit.Lines.empty()) detail = commit.Lines.front();
  ui::Println(ui::Warn("brief    : not imported on " + session + " - " + detail));
}

// ---- Cloning -----------------------------------------------------------------

Status Clone(const std::string& coding_folder, const std::string& repo, const std::string& target) {
  if (!inCodingFolder(target, coding_folder)) return Fail(target + " is outside the coding folder " + coding_folder);
  // Whether the target already holds something is asked under the clone's
  // lock, where a clone another runner just finished counts as done.
  if (!nativecall::Have("gh")) return Fail(std::string(kNoGh));
  return effects::CloneIntoPlace(coding_folder, repo, target);
}

// ---- Changes and clean-up ------------------------------------------------------

bool Dirty(const std::string& worktree) {
  if (!benchfile::IsClone(worktree)) return false;
  const nativecall::Result status = porcelainStatus(worktree);
  return status.Code == 0 && !status.Lines.empty();
}

std::string WorktreeKey(const std::string& path) {
  std::string p = benchfile::ComparablePath(path);
  if (p.empty()) return "";
  // Follow the links one at a time, deepest first; a cycle or a very long
  // chain ends the walk at the path reached.
  std::vector<std::string> seen;
  for (int round = 0; round < 40; ++round) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) break;
    seen.push_back(p);
    const auto link = deepestLink(p);
    if (!link) break;
    const auto target = readLink(link->first);
    if (!target) break;
    const std::string next = benchfile::Resolve(
        core::IsAbs(*target) ? *target : core::Join(core::Dir(link->first), *target));
    p = link->second.empty() ? next : core::Join(next, link->second);
  }
  return core::Lower(benchfile::ComparablePath(benchfile::Resolve(p)));
}

std::set<std::string> Registered(const std::string& clone) {
  std::set<std::string> keys;
  if (!benchfile::IsClone(clone)) return keys;
  constexpr std::string_view kPrefix = "worktree ";
  for (const std::string& line : Git(clone, {"worktree", "list", "--porcelain"}).Lines) {
    if (line.starts_with(kPrefix)) keys.insert(WorktreeKey(line.substr(kPrefix.size())));
  }
  return keys;
}

bool DetachedClean(const std::string& worktree) {
  // A full clone (".git" is a folder) is never a finished worktree.
  struct stat st {};
  if (::stat(core::Join(worktree, ".git").c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (Git(worktree, {"symbolic-ref", "-q", "HEAD"}).Code == 0) return false;
  const nativecall::Result status = porcelainStatus(worktree);
  return status.Code == 0 && status.Lines.empty();
}

std::string RemoveFinished(const std::string& coding_folder, const std::string& clone,
                           const std::string& worktree) {
  if (!coding_folder.empty()) (void)::chdir(coding_folder.c_str());
  if (!core::IsDir(worktree)) return "";

  if (Registered(clone).contains(WorktreeKey(worktree))) {
    // A worktree on a branch keeps its work on that branch; it is never removed here.
    if (!DetachedClean(worktree)) return "";
    if (!maintain::WorkAt(worktree).empty()) return "";
    {
      const auto turn = cloneTurn(clone);
      if (!turn) return "";
      if (Git(clone, nativecall::SeeingEveryFile({"worktree", "remove", "--", worktree})).Code != 0) return "";
    }
    // Whatever git left (ignored, rebuildable output) goes too, without
    // following any link out of the folder.
    (void)maintain::detail::removeTree(worktree);
    return "detached";
  }
  // A folder git does not know: only an empty one is removed.
  if (core::HoldsEntries(worktree)) return "";
  return ::rmdir(worktree.c_str()) == 0 ? "empty" : "";
}

}  // namespace trelvik::runner
