#include "effects/repo.hpp"

#include "effects/effects.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::effects {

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

Status GhClone(const std::string& repo, const std::string& target) {
  if (TestMode()) {
    Record("clone", repo + "\t" + target);
    if (Fails("clone")) return Fail("clone failed (test)");
    return {};
  }
  // gh hands a repository it cannot read as owner/name to git clone as the
  // address, in front of any separator: one that begins with "-" would be an option.
  if (repo.starts_with('-')) return Fail(repo + " is not an owner/name of a GitHub repository");
  const nativecall::Result r =
      nativecall::Run("", {}, "gh", {"repo", "clone", repo, target, "--", "--quiet"});
  if (r.Code == 0) return {};
  if (!r.Err.empty()) return Fail(r.Err);
  return Fail("gh repo clone exited with code " + std::to_string(r.Code));
}

Status RemoveWorktree(const std::string& repo, const std::string& worktree) {
  if (TestMode()) {
    Record("worktree-remove", repo + "\t" + worktree);
    if (Fails("worktree-remove")) return Fail("worktree remove failed (test)");
    return {};
  }
  const nativecall::Result r = nativecall::Git(repo, {"worktree", "remove", "--", worktree});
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
