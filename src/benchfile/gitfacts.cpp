/*
 * Answers questions about a checkout by reading git's own files, without running git. GitDir finds
 * the checkout's own git folder, which is either a ".git" folder or the folder a ".git" file
 * points at. GitCommonDir follows that folder's "commondir" to the shared folder. The config,
 * packed-refs and remote refs are read from the shared folder, while HEAD is read from the
 * checkout's own folder. Every failed read or non-matching line ends in an empty string or set,
 * never an error.
 */
#include "benchfile/gitfacts.hpp"

#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::benchfile {

namespace {

namespace fs = std::filesystem;

// The loose origin refs live in this folder, below the shared git folder; AddLooseBranches walks
// it.
constexpr std::string_view kOriginRefs = "refs/remotes/origin/";

// Any failed read becomes nullopt, so callers treat a missing file and an unreadable one alike.
std::optional<std::string> ReadText(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A path read from a git file: absolute as written, else relative to `base`.
std::string Resolve(std::string_view base, std::string_view target) {
  if (core::IsAbs(target)) return std::string(target);
  // A relative target is joined to the base. For example, base ".../nested/wt2" and
  // "../../main/.git/worktrees/wt" give ".../main/.git/worktrees/wt", as the tests expect.
  return core::Join(base, target);
}

// Branch names from packed-refs lines "<object id> refs/remotes/origin/<name>".
void AddPackedBranches(const std::string& common, std::set<std::string>& out) {
  const auto packed = ReadText(core::Join(common, "packed-refs"));
  if (!packed) return;
  static constexpr std::string_view kMarker = " refs/remotes/origin/";
  for (std::string_view line : core::Lines(*packed)) {
    // Skips blank lines, comment lines and peeled lines ("^<id>"), since a peeled line carries
    // only an object id for the ref above it.
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const size_t at = line.find(kMarker);
    // Lines without the origin marker, such as refs/tags/v1 or refs/remotes/upstream/other, are
    // dropped. So is a marker at position 0, which means no object id came before it.
    if (at == std::string_view::npos || at == 0) continue;
    // Everything after the marker is the name, slashes included, so "feature/x" stays whole.
    const std::string_view name = line.substr(at + kMarker.size());
    // The set merges a name that is both packed and loose into one entry.
    if (!name.empty()) out.emplace(name);
  }
}

// Branch names from the loose ref files below refs/remotes/origin/; a
// nested file feature/x is the branch feature/x.
void AddLooseBranches(const std::string& common, std::set<std::string>& out) {
  const fs::path root = core::Join(common, kOriginRefs);
  std::error_code ec;
  // The error_code form does not throw: a missing origin folder sets ec and the loop never runs.
  // Folders that cannot be read for lack of permission are skipped.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk, keeping the names found so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A folder leads deeper; anything else (a file, a link) names a branch.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    // An entry whose type cannot be read is skipped rather than guessed.
    if (type_ec) continue;
    // The name is taken relative to the origin folder with '/' separators, so the file
    // ".../origin/feature/x" gives "feature/x". The HEAD file gives "HEAD", which OriginBranches
    // removes.
    out.insert(it->path().lexically_relative(root).generic_string());
  }
}

}  // namespace

bool IsClone(std::string_view path) {
  // Only the presence of ".git" is checked, so a ".git" file without a gitdir line still counts.
  return !path.empty() && core::Exists(core::Join(path, ".git"));
}

std::string GitDir(std::string_view path) {
  if (path.empty()) return "";
  const std::string dot_git = core::Join(path, ".git");
  if (!core::Exists(dot_git)) return "";
  // A ".git" folder is the git folder itself; only a ".git" file is read further.
  if (core::IsDir(dot_git)) return dot_git;
  const auto content = ReadText(dot_git);
  if (!content) return "";
  // "(?m)" lets the gitdir line follow other lines, and the lazy group with a trailing \s* drops
  // trailing blanks and "\r". For example, "gitdir:   ../x  \r" gives "../x".
  static const re2::RE2 kGitDirLine(R"((?m)^gitdir:\s*(.+?)\s*$)");
  std::string target;
  // A ".git" file with no gitdir line has no git folder.
  if (!re2::RE2::PartialMatch(*content, kGitDirLine, &target)) return "";
  // A relative target is resolved against the checkout folder, which is the folder that holds the
  // ".git" file.
  return Resolve(path, target);
}

std::string GitCommonDir(std::string_view path) {
  const std::string git_dir = GitDir(path);
  if (git_dir.empty()) return "";
  const auto common = ReadText(core::Join(git_dir, "commondir"));
  // Without a commondir file, the git folder is its own shared folder, as in a main clone.
  if (!common) return git_dir;
  // An empty commondir joins to the git folder itself.
  return Resolve(git_dir, core::TrimSpace(*common));
}

std::string SlugFromURL(std::string_view url) {
  std::string_view u = core::TrimSpace(url);
  // ".git" is removed before the trailing '/', so ".../widgets.git/" keeps ".git" and gives
  // "widgets.git".
  if (u.ends_with(".git")) u.remove_suffix(4);
  if (u.ends_with('/')) u.remove_suffix(1);
  static const re2::RE2 kOwnerName(R"((?:[/:])([^/:]+)/([^/]+)$)");
  std::string owner, name;
  if (!re2::RE2::PartialMatch(u, kOwnerName, &owner, &name)) return "";
  return owner + "/" + name;
}

std::string SlugForPath(std::string_view path) {
  const std::string common = GitCommonDir(path);
  if (common.empty()) return "";
  const auto config = ReadText(core::Join(common, "config"));
  if (!config) return "";
  // Anchored and case-sensitive, so "[Remote "origin"]" is not taken as the origin section.
  static const re2::RE2 kOriginSection(R"re(^\[remote\s+"origin"\])re");
  static const re2::RE2 kUrlLine(R"(^url\s*=\s*(.+?)\s*$)");
  bool in_origin = false;
  std::string url;
  for (std::string_view raw : core::Lines(*config)) {
    const std::string_view line = core::TrimSpace(raw);
    if (line.starts_with('[')) {
      // Every section header resets the flag, so a url under a later section is never taken for
      // origin.
      in_origin = re2::RE2::PartialMatch(line, kOriginSection);
      continue;
    }
    // Only the first url of the origin section counts; later url lines are ignored.
    if (in_origin && re2::RE2::PartialMatch(line, kUrlLine, &url)) break;
  }
  return url.empty() ? "" : SlugFromURL(url);
}

std::set<std::string> OriginBranches(std::string_view path) {
  std::set<std::string> branches;
  const std::string common = GitCommonDir(path);
  if (common.empty()) return branches;
  AddPackedBranches(common, branches);
  AddLooseBranches(common, branches);
  // "HEAD" comes from the loose refs/remotes/origin/HEAD file, which names a branch rather than
  // being one.
  branches.erase("HEAD");
  return branches;
}

std::string HeadBranch(std::string_view path) {
  // Each worktree has its own HEAD in its own git folder.
  const std::string git_dir = GitDir(path);
  if (git_dir.empty()) return "";
  const auto head = ReadText(core::Join(git_dir, "HEAD"));
  if (!head) return "";
  // Only refs/heads/ counts: a detached object id, or a ref to a remote branch, gives no branch.
  static const re2::RE2 kHeadRef(R"(^ref:\s*refs/heads/(\S+))");
  std::string branch;
  // The text is trimmed first so that ^ meets "ref:" even after leading blanks.
  if (!re2::RE2::PartialMatch(core::TrimSpace(*head), kHeadRef, &branch)) return "";
  return branch;
}

}  // namespace trelvik::benchfile
