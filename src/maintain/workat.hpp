#pragma once
// Work at risk in a worktree: the one rule that tells whether removing a
// worktree could lose anything. Maintenance, the runner's clean-up of a
// finished session and machine setup's search for leftovers all remove or
// report a worktree only when WorkAt finds nothing.

#include <string>
#include <string_view>

namespace trelvik::maintain {

// Empty when nothing in the worktree at `path` is at risk; else the reason:
// uncommitted or untracked work, ignored output not known to be rebuildable,
// tracked files the index tells git to skip (assume-unchanged or
// skip-worktree, whose edits status never shows), commits that no local or
// remote branch holds, or git unable to tell. A file-system monitor hook of
// the worktree is not asked: git looks at every file itself.
std::string WorkAt(const std::string& path);

namespace detail {

// Whether an ignored file or folder of this last path element is rebuildable
// output (dependency folders, tool caches, desktop clutter); letter case
// counts.
bool rebuildable(std::string_view name);

// "1 commit", "0 commits", "3 commits".
std::string plural(long long count, std::string_view word);

}  // namespace detail
}  // namespace trelvik::maintain
