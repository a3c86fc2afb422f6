/*
 * Locates BENCH.md, reads and writes the per-user pointer file that names the coding folder, and
 * compares paths. Find builds an ordered list of candidates and returns the first that exists and
 * is not a folder, made absolute. Path comparisons first bring both paths to comparable form,
 * absolute and without trailing separators. PathInside additionally resolves symbolic links
 * through Resolve, and ignores letter case only when the volume holding the folder does.
 */
#include "benchfile/find.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "benchfile/layout.hpp"
#include "benchfile/platform.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"

namespace trelvik::benchfile {
namespace {

// This fixed head is written above the CodingFolder line. ReadPointer skips it because it matches
// only that line.
constexpr std::string_view kPointerHead = "# Where trelvik finds this person's bench. Written by setup.\n\n";

// getcwd with a null buffer allocates the string, so it is copied and then freed. The result is
// nullopt when the working folder cannot be read.
std::optional<std::string> WorkingFolder() {
  char* c = ::getcwd(nullptr, 0);
  if (c == nullptr) return std::nullopt;
  std::string cwd(c);
  std::free(c);
  return cwd;
}

// The path made absolute against the working folder and cleaned; the path
// unchanged when the working folder is unknown.
std::string AbsoluteOrSame(std::string_view p) {
  // An absolute path is only cleaned; a relative one is joined to the working folder. If the
  // working folder is unknown, the relative path is returned as it is.
  if (core::IsAbs(p)) return core::Clean(p);
  const auto cwd = WorkingFolder();
  if (!cwd) return std::string(p);
  return core::Join(*cwd, p);
}

// stat follows links, so a link to a file counts, while a dangling link or any folder does not.
bool IsFileCandidate(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// realpath resolves every link and fails, giving nullopt, when any part of the path is missing.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

namespace detail {

// Walks upward over at most four folders: the program's own folder and three ancestors. The first
// one named exactly "Trel-Vik", with case counted, yields BENCH.md in its parent. For
// /x/Trel-Vik/a/b/c/prog the fourth folder checked is Trel-Vik, giving /x/BENCH.md. One level
// deeper gives "". The walk also stops at the root.
std::string BesideProgram(const std::string& programPath) {
  std::string dir = core::Dir(programPath);
  for (int level = 0; level < 4; ++level) {
    if (core::Base(dir) == "Trel-Vik") return core::Join(core::Dir(dir), "BENCH.md");
    const std::string parent = core::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

// Appending "/" keeps a sibling such as /dev/planx, and the folder itself, outside /dev/plan. With
// dir "" (the root in comparable form), any absolute p matches.
bool insideText(std::string_view p, std::string_view dir, bool fold) {
  if (fold) return core::Lower(p).starts_with(core::Lower(dir) + "/");
  return p.starts_with(std::string(dir) + "/");
}

}  // namespace detail

// An empty TRELVIK_POINTER is treated as unset.
std::string PointerFile() {
  if (std::string p = core::Getenv("TRELVIK_POINTER"); !p.empty()) return p;
  const auto config = detail::UserConfigDir();
  if (!config) return "";
  return core::Join(*config, "Trelvik", "trelvik.md");
}

std::string ReadPointer() {
  const std::string path = PointerFile();
  if (path.empty()) return "";
  const auto data = core::ReadFile(path);
  if (!data) return "";
  // The line must start exactly with "CodingFolder:" in this case. The lazy group and the trailing
  // \s* drop trailing spaces and a \r, and the first matching line wins.
  static const re2::RE2 line_re(R"(^CodingFolder:\s*(.+?)\s*$)");
  for (std::string_view line : core::Lines(*data)) {
    std::string folder;
    if (re2::RE2::FullMatch(line, line_re, &folder)) return std::string(core::TrimSpace(folder));
  }
  return "";
}

Result<std::string> WritePointer(const std::string& codingFolder) {
  const std::string path = PointerFile();
  if (path.empty()) return Fail("no user config folder");
  // The folder is made with mode 0755, and the file with mode 0644 replaces any earlier pointer.
  TRY(core::MakeDirs(core::Dir(path), 0755));
  std::string content(kPointerHead);
  content += "CodingFolder: " + codingFolder + "\n";
  core::ReplaceOptions opts;
  opts.mode = 0644;
  TRY(core::ReplaceFile(path, content, opts));
  return path;
}

Result<std::string> Find(const std::string& explicitPath) {
  // An explicit path is the only place tried. A folder or a missing path fails with its own
  // message, and no other candidate is tried.
  if (!explicitPath.empty()) {
    if (!IsFileCandidate(explicitPath)) return Fail("no BENCH.md at " + explicitPath);
    return AbsoluteOrSame(explicitPath);
  }

  // Candidates are only collected here, in priority order. A TRELVIK_BENCH naming a missing file
  // therefore falls through to the pointer's folder.
  std::vector<std::string> candidates;
  if (std::string env = core::Getenv("TRELVIK_BENCH"); !env.empty()) candidates.push_back(env);
  if (std::string coding = ReadPointer(); !coding.empty()) candidates.push_back(core::Join(coding, "BENCH.md"));
  if (const auto program = core::ExecutablePath()) {
    if (std::string beside = detail::BesideProgram(*program); !beside.empty()) candidates.push_back(beside);
  }
  // Each folder from the working folder up to the root adds a candidate, nearest first, so the
  // deepest BENCH.md above the working folder wins.
  if (const auto cwd = WorkingFolder()) {
    std::string dir = core::Clean(*cwd);
    while (true) {
      candidates.push_back(core::Join(dir, "BENCH.md"));
      const std::string parent = core::Dir(dir);
      if (parent == dir) break;
      dir = parent;
    }
  }

  for (const std::string& candidate : candidates) {
    if (IsFileCandidate(candidate)) return AbsoluteOrSame(candidate);
  }
  return Fail("no BENCH.md found");
}

// Links are kept here, and the root "/" trims to "".
std::string ComparablePath(std::string_view p) {
  if (p.empty()) return "";
  const std::string abs = AbsoluteOrSame(p);
  return std::string(core::TrimRight(abs, "/\\"));
}

bool SamePath(std::string_view a, std::string_view b) {
  return core::EqualFold(ComparablePath(a), ComparablePath(b));
}

// Exact equality decides at once. A match only up to letter case counts only when the volume
// holding x ignores case; "/" is asked in place of an empty x.
bool SamePlace(std::string_view a, std::string_view b) {
  const std::string x = ComparablePath(a);
  const std::string y = ComparablePath(b);
  if (x == y) return true;
  return core::EqualFold(x, y) && detail::CaseInsensitiveVolume(x.empty() ? "/" : x);
}

// Climbs from the cleaned path until realpath succeeds on an ancestor, collecting the missing
// names in tail and joining them back in order. For example, link/missing/deeper resolves link and
// then appends missing/deeper. If even the root fails, p is returned unchanged.
std::string Resolve(std::string_view p) {
  std::string path = core::Clean(p);
  std::string tail;
  while (true) {
    if (const auto real = RealPath(path)) return tail.empty() ? *real : core::Join(*real, tail);
    const std::string parent = core::Dir(path);
    if (parent == path) return std::string(p);
    const std::string last = core::Base(path);
    tail = tail.empty() ? last : core::Join(last, tail);
    path = parent;
  }
}

// An empty path is never inside anything. Both sides are resolved before comparing, so a path
// through a link and the same path through the link's target compare alike.
bool PathInside(std::string_view p, std::string_view dir) {
  if (p.empty() || dir.empty()) return false;
  return InsideResolved(ComparablePath(Resolve(p)), ComparablePath(Resolve(dir)));
}

bool InsideResolved(std::string_view p, std::string_view dir) {
  // Folding case on a volume that counts it would let /dev/Repo stand for
  // /dev/repo, another folder, and callers delete after this test.
  return detail::insideText(p, dir, detail::CaseInsensitiveVolume(dir.empty() ? "/" : std::string(dir)));
}

std::string UserCacheDir() { return detail::UserCacheDir().value_or(""); }

// Layout decides where the private folder lives and creates it. Any failure, such as when the
// coding folder is a plain file, yields "".
std::string StateDir(const std::string& codingFolder) {
  if (codingFolder.empty()) return "";
  const Layout layout(codingFolder);
  if (!layout.MakePrivate()) return "";
  return layout.Private();
}

}  // namespace trelvik::benchfile
