#pragma once
// Small facts about a clone or linked worktree, read straight from git's
// files: no git process, no git lock. Every question answers with an empty
// result when a file is missing or unreadable.

#include <set>
#include <string>
#include <string_view>

namespace trelvik::benchfile {

// Whether `path` is not empty and holds ".git" (a folder for a clone, a
// file for a linked worktree; symbolic links followed).
bool IsClone(std::string_view path);

// The git folder of a checkout: ".git" itself, or the folder a ".git" file
// names. Empty when there is none.
std::string GitDir(std::string_view path);

// The shared git folder: where the git folder's "commondir" leads, else the
// git folder itself. Empty when there is no git folder.
std::string GitCommonDir(std::string_view path);

// "owner/name" of a remote address (web, ssh or scp-style); empty when the
// address does not end in owner and name.
std::string SlugFromURL(std::string_view url);

// "owner/name" of the checkout's origin remote, or empty.
std::string SlugForPath(std::string_view path);

// The branch names known on origin (packed and loose refs), without HEAD.
std::set<std::string> OriginBranches(std::string_view path);

// The branch the checkout's HEAD names; empty for a detached HEAD.
std::string HeadBranch(std::string_view path);

}  // namespace trelvik::benchfile
