#pragma once
// Effects that change repositories or the machine for machine setup and the
// launcher: a fast-forward pull, a clone through gh, removing a worktree, and
// asking for a restart. Each is one prompt-free outside command (or none),
// or a record line in test-fixture mode.

#include <string>

#include "core/error.hpp"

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

// Clones `repo` (owner/name as gh takes it) into `target` with gh. Test-fixture
// mode records "<repo>\t<target>" under "clone".
Status GhClone(const std::string& repo, const std::string& target);

// Removes the worktree `worktree` of the clone `repo` (without force, so git
// refuses a worktree with changes). The error text is git's last error line.
// Test-fixture mode records "<repo>\t<worktree>" under "worktree-remove".
Status RemoveWorktree(const std::string& repo, const std::string& worktree);

// Asks for a restart of the machine; true when one was set off. This system
// never restarts a Mac itself, so outside test-fixture mode the answer is
// false. Test-fixture mode records "restart in 5 s" under "restart".
bool Restart();

}  // namespace trelvik::effects
