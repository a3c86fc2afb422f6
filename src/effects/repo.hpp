#pragma once
// Effects that change repositories or the machine for machine setup, the
// launcher and the runner: a fast-forward pull, a clone through gh, removing
// a worktree, and asking for a restart. Each is one prompt-free outside
// command (or none), or a record line in test-fixture mode.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::effects {

// The outcome of a pull.
struct PullResult {
  bool OK = false;
  std::string Detail;  // git's last error line, in success and failure alike

  bool operator==(const PullResult&) const = default;
};

// Pulls `branch` from origin into the clone, fast-forward only and quietly;
// a pull that cannot fast-forward fails and nothing is merged. Test-fixture
// mode records "<clone>\t<branch>" under "pull".
PullResult GitPull(const std::string& clone, const std::string& branch);

// Clones `repo` (owner/name as gh takes it) into `target`, a folder inside
// the coding folder, so that nothing at `target` ever passes for a clone
// that is not one. gh clones into a fresh temporary folder beside the target
// (".<name>.cloning-XXXXXX"), which is renamed into place only when gh
// exited 0 and left a clone; whatever a failed clone left, one killed at its
// time-out included (its whole process group is ended), is removed with the
// temporary folder, and so is what an earlier clone of the same target that
// was cut off left. `git_args` are handed through to git clone after "--".
//
// Everyone who clones the same target takes turns on a file mutex in the
// bench's lock folder and looks again once it holds it: a target cloned
// meanwhile is a success, a target that holds anything else is refused. The
// target's parent folders are made when missing. `timeout` bounds gh's run
// (tests shorten it).
Status CloneIntoPlace(const std::string& coding_folder, const std::string& repo, const std::string& target,
                      const std::vector<std::string>& git_args = {},
                      std::chrono::milliseconds timeout = nativecall::kDefaultTimeout);

// Why CloneIntoPlace refuses a target that holds something but no clone.
inline constexpr std::string_view kCloneTargetNotEmpty =
    "the folder is there and is not a clone; preserve and inspect local work before cloning";

// CloneIntoPlace with git clone's "--quiet". Test-fixture mode records
// "<repo>\t<target>" under "clone" instead.
Status GhClone(const std::string& coding_folder, const std::string& repo, const std::string& target);

// Removes the worktree `worktree` of the clone `repo` (without force, so git
// refuses a worktree with changes). The error text is git's last error line.
// Test-fixture mode records "<repo>\t<worktree>" under "worktree-remove".
Status RemoveWorktree(const std::string& repo, const std::string& worktree);

// Asks for a restart of the machine; true when one was set off. This system
// never restarts a Mac itself, so outside test-fixture mode the answer is
// false. Test-fixture mode records "restart in 5 s" under "restart".
bool Restart();

}  // namespace trelvik::effects
