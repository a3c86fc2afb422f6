#pragma once
// The runner's git work on clones and worktrees. Every session runs in a
// worktree of its own, "wt-" and the session name in the coding folder,
// checked out on a branch that bears the session's name. These are plain
// functions without state: the run sequence calls them in order (clone when
// the repository is missing, make or reuse the worktree, commit the brief
// into it) and, at the end, removes a worktree that holds nothing to lose.
//
// Every git call runs through the prompt-free command runner with "-C" and a
// folder first and its fixed time-out; a failing or timed-out git counts as
// "no" for the questions below.

#include <set>
#include <string>

#include "core/error.hpp"

namespace trelvik::runner {

// Whether the clone has the local branch `branch` (false when the folder is
// not a clone).
bool LocalBranch(const std::string& clone, const std::string& branch);

// Whether origin has `branch`, as the clone's remote-tracking branch. With
// `fetch` it fetches that branch from origin first (a failed fetch is not an
// error: a branch origin lacks is simply not found).
bool RemoteBranch(const std::string& clone, const std::string& branch, bool fetch);

// The outcome of WorktreeAt: ok, or the reason the worktree could not be
// made ("could not fetch origin/main: ..." or "could not create the
// worktree ...").
struct WorktreeResult {
  std::string Message;  // empty on success
  bool OK = false;

  bool operator==(const WorktreeResult&) const = default;
};

// Makes the session's worktree at `worktree` on `branch`, or reuses a folder
// already there unchanged, then commits the session file into it when
// `session_file` is not empty. The branch is taken, in this order, from a
// local branch, origin's branch, `base` (when not empty), or origin's main.
WorktreeResult WorktreeAt(const std::string& clone, const std::string& worktree,
                          const std::string& branch, const std::string& session_file,
                          const std::string& base);

// The path of the imported brief inside a worktree: "docs/briefs/<session>.md".
std::string BriefPath(const std::string& session);

// Commits the session file, unchanged, into the worktree as
// docs/briefs/<session>.md unless HEAD holds that file already. Never fails
// the start: problems end it silently, and a failed commit prints one warning
// line ("brief    : not imported on ...").
void BriefImport(const std::string& worktree, const std::string& session,
                 const std::string& session_file);

// Clones the GitHub repository `repo` ("owner/name") into `target`, which
// must lie inside the coding folder and be missing or empty. Succeeds also
// when another runner cloned it meanwhile.
//
// The clone itself is effects::CloneIntoPlace: runners (and setup) that need
// the same missing clone take turns and check again once they hold the turn;
// the clone is made in a temporary folder beside the target and renamed into
// place only when it succeeded, so a failed or interrupted clone never
// leaves a folder at the target that passes for a clone.
Status Clone(const std::string& coding_folder, const std::string& repo, const std::string& target);

// Whether the worktree has uncommitted or untracked changes (false when it is
// not a clone or git cannot tell).
bool Dirty(const std::string& worktree);

// The text by which two paths are known to name the same worktree: every
// symbolic link on the path resolved, absolute, without trailing slashes,
// lower-cased. Empty for an empty path.
std::string WorktreeKey(const std::string& path);

// The keys of every worktree the clone's git lists (empty when the folder is
// not a clone).
std::set<std::string> Registered(const std::string& clone);

// Whether the folder is a linked worktree (its ".git" is a file) whose HEAD
// is on no branch and which has nothing uncommitted or untracked.
bool DetachedClean(const std::string& worktree);

// Removes a finished worktree when nothing in it can be lost: a registered
// worktree only when it is detached, clean and holds no work at risk; an
// unregistered folder only when it is empty. Returns "detached", "empty", or
// "" when nothing was removed. Makes the coding folder the process's working
// folder first, so the folder removed is never the process's own.
std::string RemoveFinished(const std::string& coding_folder, const std::string& clone,
                           const std::string& worktree);

}  // namespace trelvik::runner
