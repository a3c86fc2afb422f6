/*
 * Handles slash-separated paths as plain text; only Absolute and Home ask the system anything.
 * Clean is the normalizer that Join, Dir, Absolute and Within pass their results through.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace trelvik::core {

// Splits on '/' and skips empty and "." parts. A ".." removes the last kept part unless that part
// is itself ".."; with nothing to remove, it is kept only in a relative path. For "a/../..", a is
// pushed, the first .. pops it, and the second finds nothing and is kept, giving "..". In "/../a"
// the .. is dropped at the root, giving "/a".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Joining before cleaning lets a ".." in b climb into a, so Join("a/b", "../c") gives "a/c".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Keeping the slash in the cut lets "/b" clean to "/" rather than to ".".
std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

// Scans backwards and stops at the first slash, so a dot in a folder name is never taken. A name
// that starts with a dot and has no other dot returns the whole name.
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// getcwd with a null buffer allocates the text, which is freed here. If getcwd fails, cwd stays
// empty and Join returns just the cleaned relative path.
std::string Absolute(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  return Join(cwd, path);
}

// Both sides are cleaned first, so "/a/b/../c" is compared as "/a/c". The character after the root
// prefix must be a slash, so "/a/bc" is not within "/a/b".
bool Within(std::string_view root, std::string_view path) {
  const std::string r = Clean(root);
  const std::string p = Clean(path);
  if (p == r) return true;
  if (r == "/") return IsAbs(p);
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// An unset or empty HOME falls back to the password entry of the real user id. The result is empty
// when neither source gives a folder.
std::string Home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace trelvik::core
