#include "maintain/workat.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::maintain {
namespace detail {

bool rebuildable(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "node_modules", ".wrangler",     "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
      ".turbo",       ".parcel-cache", ".eslintcache", ".DS_Store",    "Thumbs.db",   "desktop.ini",
  };
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

std::string plural(long long count, std::string_view word) {
  std::string text = std::to_string(count) + " " + std::string(word);
  if (count != 1) text += "s";
  return text;
}

}  // namespace detail

namespace {

// The path of one "git status --porcelain" line: from its fourth character
// on, trimmed, without the double quotes git puts around unusual names.
std::string statusPath(std::string_view line) {
  return std::string(core::Trim(core::TrimSpace(line.substr(3)), "\""));
}

// The last element of a path shown with a trailing "/" for a folder.
std::string_view lastElement(std::string_view path) {
  path = core::TrimRight(path, "/");
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first status line that names work at risk, as a reason; empty when
// every line is rebuildable ignored output.
std::string statusReason(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.size() < 4) continue;
    const std::string path = statusPath(line);
    if (line.starts_with("!!")) {
      if (detail::rebuildable(lastElement(path))) continue;
      return "it holds ignored output that is not known to be rebuildable (" + path + ")";
    }
    return "it has uncommitted or untracked work (" + path + ")";
  }
  return "";
}

// The first tracked file whose index entry tells git not to look at it: a
// lower-case tag of "git ls-files -v" marks it assume-unchanged, "S"
// skip-worktree. Its edits never show in status, so it counts as a change;
// empty when there is none.
std::string hiddenFile(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.size() < 3 || line[1] != ' ') continue;
    const char tag = line[0];
    if (tag == 'S' || (tag >= 'a' && tag <= 'z')) return std::string(core::Trim(line.substr(2), "\""));
  }
  return "";
}

// A decimal count; anything that is not one counts as 0.
long long countOf(std::string_view text) {
  long long n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

std::string WorkAt(const std::string& path) {
  // The listing is pinned on the command line, whatever the person's git
  // configuration says (status.showUntrackedFiles, a submodule's ignore
  // setting, rename detection): a setting that hides untracked files or a
  // changed submodule would let a worktree with work in it read as clean.
  // Ignored output is listed as the patterns match it, so an ignored folder
  // such as node_modules/ stays one line while every untracked file is
  // listed by itself. git asks each submodule for its status with the
  // submodule's own configuration, so the untracked-files setting goes in
  // as configuration as well, which reaches those inner runs. git looks at
  // every file itself, and files the index tells it to skip count as changed.
  const nativecall::Result status = nativecall::Git(
      path, nativecall::SeeingEveryFile({"-c", "status.showUntrackedFiles=all", "status", "--porcelain",
                                         "--ignored=matching", "--untracked-files=all", "--ignore-submodules=none",
                                         "--no-renames"}));
  if (status.Code != 0) return "git could not report its status";
  if (std::string reason = statusReason(status.Lines); !reason.empty()) return reason;
  const nativecall::Result flagged = nativecall::Git(path, nativecall::SeeingEveryFile({"ls-files", "-v"}));
  if (flagged.Code != 0) return "git could not report its status";
  if (std::string hidden = hiddenFile(flagged.Lines); !hidden.empty())
    return "it has changes git status does not show (" + hidden + ")";

  const nativecall::Result unbranched =
      nativecall::Git(path, {"rev-list", "--count", "HEAD", "--not", "--branches", "--remotes"});
  if (unbranched.Code != 0) return "git could not tell whether its commits are on a branch";
  const long long count = countOf(core::TrimSpace(core::JoinWords(unbranched.Lines, "")));
  if (count <= 0) return "";
  return detail::plural(count, "commit") + " on it" + (count == 1 ? " is" : " are") +
         " on no branch, local or remote";
}

}  // namespace trelvik::maintain
