#include "effects/repo.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "nativecall/nativecall.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::effects {
namespace {

// The file mutex of one clone target, in the bench's lock folder. Its name
// comes from the target's resolved, lower-cased path; two targets that
// happen to share a name only take turns, which is harmless.
std::string cloneTurnPath(const std::string& coding_folder, const std::string& target) {
  std::string name;
  for (char c : core::Lower(benchfile::ComparablePath(benchfile::Resolve(target)))) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    name += plain ? c : '_';
  }
  constexpr size_t kMaxName = 180;
  if (name.size() > kMaxName) name.erase(0, name.size() - kMaxName);
  return benchfile::Layout(coding_folder).Lock("clone-" + name);
}

// The name prefix of the temporary folders a clone of `target` is made in.
std::string cloneTempPrefix(const std::string& target) { return "." + core::Base(target) + ".cloning-"; }

// Removes a temporary clone folder. It was made by mkdtemp (mode 0700, so
// only this user could change what is in it), and the removal never follows
// a link inside it.
void removeCloneTemp(const std::string& temp) {
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
}

// Removes the temporary clone folders of `target` that a clone cut off
// before its end left behind.
void removeCloneTemps(const std::string& target) {
  const std::string parent = core::Dir(target);
  auto folder = core::Folder::Open(parent);
  if (!folder) return;
  const std::string prefix = cloneTempPrefix(target);
  for (const auto& entry : folder->Entries()) {
    if (entry.name.starts_with(prefix)) removeCloneTemp(core::Join(parent, entry.name));
  }
}

// The failure text of a clone command: its error text, else its last output
// line, else its exit code.
std::string cloneFailureText(const nativecall::Result& r) {
  if (!r.Err.empty()) return r.Err;
  if (!r.Lines.empty()) return std::string(core::TrimSpace(r.Lines.back()));
  return "gh repo clone exited with code " + std::to_string(r.Code);
}

// The failure text of a clone ended at its time-out.
std::string cloneTimeoutText(std::chrono::milliseconds timeout) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "gh repo clone did not finish within " + std::to_string(whole) + " s";
}

}  // namespace

PullResult GitPull(const std::string& clone, const std::string& branch) {
  if (TestMode()) {
    Record("pull", clone + "\t" + branch);
    if (Fails("pull")) return {false, "pull failed (test)"};
    return {true, ""};
  }
  // "--" ends pull's own options, and the full ref name keeps the branch from
  // reading as one of the options pull hands on to fetch.
  const nativecall::Result r = nativecall::Run(
      "", {"GIT_TERMINAL_PROMPT=0"}, "git",
      {"-C", clone, "-c", "credential.interactive=false", "pull", "--ff-only", "--quiet", "--", "origin",
       "refs/heads/" + branch});
  return {r.Code == 0, r.Err};
}

Status GhClone(const std::string& coding_folder, const std::string& repo, const std::string& target) {
  if (TestMode()) {
    Record("clone", repo + "\t" + target);
    if (Fails("clone")) return Fail("clone failed (test)");
    return {};
  }
  return CloneIntoPlace(coding_folder, repo, target, {"--quiet"});
}

Status CloneIntoPlace(const std::string& coding_folder, const std::string& repo, const std::string& target,
                      const std::vector<std::string>& git_args, std::chrono::milliseconds timeout) {
  // gh hands a repository it cannot read as owner/name to git clone as the
  // address, in front of any separator: one that begins with "-" would be an option.
  if (repo.starts_with('-')) return Fail(repo + " is not an owner/name of a GitHub repository");
  const std::string dest = core::Absolute(target);
  (void)core::MakeDirs(core::Dir(dest));

  // One process at a time clones a given target; the next one finds the
  // clone made when it gets its turn. The wait is a little longer than one
  // clone may take.
  auto turn = writerlock::Mutex(cloneTurnPath(coding_folder, dest), timeout + std::chrono::seconds(30));
  if (!turn) {
    if (writerlock::IsBusy(turn.error())) return Fail("another runner is still cloning into " + target);
    return Fail(std::move(turn).error().Wrapped("could not lock the clone of " + target));
  }
  if (benchfile::IsClone(dest)) return {};
  if (core::HoldsEntries(dest)) return Fail(std::string(kCloneTargetNotEmpty));

  // Holding the turn, nobody else clones into a temporary folder of this
  // target: any there was left by a clone that was cut off.
  removeCloneTemps(dest);
  std::string temp = core::Join(core::Dir(dest), cloneTempPrefix(dest) + "XXXXXX");
  if (!::mkdtemp(temp.data())) return Fail(Error::Errno("could not make a folder to clone into beside " + target));
  // gh makes the clone's own folder inside the temporary one, so it gets the
  // target's name and the usual folder mode.
  const std::string staged = core::Join(temp, core::Base(dest));
  nativecall::Args args = {"repo", "clone", repo, staged};
  if (!git_args.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), git_args.begin(), git_args.end());
  }
  std::vector<std::string> env = core::CurrentEnviron();
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  const nativecall::Result r = nativecall::RunBounded(timeout, env, "gh", args);
  Status placed;
  if (r.TimedOut) {
    placed = Fail(cloneTimeoutText(timeout));
  } else if (r.Code != 0 || !benchfile::IsClone(staged)) {
    placed = Fail(cloneFailureText(r));
  } else if (::rename(staged.c_str(), dest.c_str()) != 0) {
    placed = Fail(Error::Errno("could not move the new clone into " + target));
  }
  removeCloneTemp(temp);
  return placed;
}

Status RemoveWorktree(const std::string& repo, const std::string& worktree) {
  if (TestMode()) {
    Record("worktree-remove", repo + "\t" + worktree);
    if (Fails("worktree-remove")) return Fail("worktree remove failed (test)");
    return {};
  }
  const nativecall::Result r = nativecall::Git(repo, nativecall::SeeingEveryFile({"worktree", "remove", "--", worktree}));
  if (r.Code == 0) return {};
  return Fail(r.Err);
}

bool Restart() {
  if (TestMode()) {
    Record("restart", "restart in 5 s");
    return !Fails("restart");
  }
  return false;
}

}  // namespace trelvik::effects
