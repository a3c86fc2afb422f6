// What a cloned repository pins in its own files. A scan looks at the
// repository's folder and its direct subfolders only, reads at most four
// small files per folder and never follows a symbolic link to a file.

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "require/detail.hpp"

namespace trelvik::require::detail {
namespace {

constexpr off_t kMaxFileBytes = 1048576;

// Folder names never scanned as subfolders (nor any name starting with ".").
constexpr std::array<std::string_view, 6> kSkippedFolders = {".git", "node_modules", "vendor",
                                                             "dist", "build",        ".wrangler"};

// Node version files, in the order tried.
constexpr std::array<std::string_view, 2> kNodeVersionFiles = {".node-version", ".nvmrc"};

// Lockfiles and the package manager each stands for.
struct Lockfile {
  std::string_view file;
  std::string_view tool;
};
constexpr std::array<Lockfile, 3> kLockfiles = {{
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "yarn"},
    {"bun.lockb", "bun"},
}};

bool skippedFolder(std::string_view name) {
  return name.starts_with('.') || std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

bool regularAndSmall(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes; }

// The direct subfolders of `path` worth scanning, in name order; nothing
// when the folder cannot be listed.
std::vector<std::string> subfolders(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return {};
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (skippedFolder(name)) continue;
    struct stat st {};
    // Links to folders are passed over like any other non-folder.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// --- go.mod ----------------------------------------------------------------------

void goNeeds(const std::string& folder, std::string_view label, std::vector<Need>& out) {
  static const re2::RE2 kGoDirective(R"((?m)^go\s+(\d+\.\d+(?:\.\d+)?)\s*$)");
  static const re2::RE2 kToolchainDirective(R"((?m)^toolchain\s+go(\d+\.\d+(?:\.\d+)?)\S*\s*$)");
  const auto text = readSmall(core::Join(folder, "go.mod"));
  if (!text) return;
  const std::string where = std::string(label) + "/go.mod";
  std::string goVersion;
  if (!re2::RE2::PartialMatch(*text, kGoDirective, &goVersion)) {
    out.push_back({"go", "", where, false});
    return;
  }
  std::string source = where + " (go " + goVersion;
  if (std::string toolchain; re2::RE2::PartialMatch(*text, kToolchainDirective, &toolchain)) {
    source += "; toolchain go" + toolchain + ", which go fetches itself";
  }
  source += ")";
  out.push_back({"go", ">=" + goVersion, source, false});
}

// --- .node-version and .nvmrc ----------------------------------------------------

// Adds the node pin of the first version file with a non-blank first line;
// tells whether one did.
bool nodeVersionNeed(const std::string& folder, std::string_view label, std::vector<Need>& out) {
  for (const auto file : kNodeVersionFiles) {
    const auto text = readSmall(core::Join(folder, file));
    if (!text) continue;
    std::string_view line = *text;
    line = core::TrimSpace(line.substr(0, line.find('\n')));
    if (line.empty()) continue;
    if (line.starts_with('v')) line.remove_prefix(1);
    out.push_back({"node", std::string(line), std::string(label) + "/" + std::string(file), false});
    return true;
  }
  return false;
}

// --- package.json ----------------------------------------------------------------

// The four members a scan reads. A member of another shape than these makes
// the whole file unreadable, as a decoder into fixed fields would.
struct PackageJson {
  std::map<std::string, std::string> engines;
  std::string packageManager;
  std::map<std::string, std::string> dependencies;
  std::map<std::string, std::string> devDependencies;
};

std::optional<PackageJson> decodePackage(const std::string& text) {
  const auto doc = core::json::Document::Parse(text);
  if (!doc) return std::nullopt;
  const core::json::Value root = doc->Root();
  PackageJson pkg;
  if (root.IsNull()) return pkg;
  if (!root.IsObject()) return std::nullopt;
  if (!root.Read("engines", pkg.engines) || !root.Read("packageManager", pkg.packageManager) ||
      !root.Read("dependencies", pkg.dependencies) || !root.Read("devDependencies", pkg.devDependencies)) {
    return std::nullopt;
  }
  return pkg;
}

std::string valueOf(const std::map<std::string, std::string>& members, const std::string& key) {
  const auto it = members.find(key);
  return it == members.end() ? std::string() : it->second;
}

void packageNeeds(const std::string& folder, std::string_view label, bool haveNodeVersion,
                  std::vector<Need>& out) {
  const auto text = readSmall(core::Join(folder, "package.json"));
  if (!text) return;
  const std::string where = std::string(label) + "/package.json";
  const auto pkg = decodePackage(*text);
  if (!pkg) {
    out.push_back({"node", "", where + " (unreadable JSON)", false});
    return;
  }

  if (!haveNodeVersion) {
    const std::string node = valueOf(pkg->engines, "node");
    out.push_back({"node", node, where + engineNote(node), false});
  }

  // "pnpm@9.1.0+sha512.abc" names pnpm at 9.1.0; npm itself needs nothing.
  const std::string_view manager = pkg->packageManager;
  const size_t at = manager.find('@');
  const std::string_view name = manager.substr(0, at);
  if (!name.empty()) {
    if (name != "npm") {
      std::string_view pin = at == std::string_view::npos ? std::string_view() : manager.substr(at + 1);
      pin = pin.substr(0, pin.find('+'));
      out.push_back({std::string(name), std::string(pin), where + " (packageManager)", false});
    }
  } else {
    for (const auto& lock : kLockfiles) {
      if (isFile(core::Join(folder, lock.file))) {
        out.push_back({std::string(lock.tool), "", std::string(label) + "/" + std::string(lock.file), false});
      }
    }
  }

  for (const auto* deps : {&pkg->devDependencies, &pkg->dependencies}) {
    const auto it = deps->find("wrangler");
    if (it == deps->end()) continue;
    out.push_back({"wrangler", it->second, where + " (npx runs the repo's own copy)", true});
    break;
  }
}

}  // namespace

Result<std::string> readSmall(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno(path));
  if (!regularAndSmall(st)) return Fail(path + " is not a regular file of at most 1 MiB");
  // The look above does not follow links; opening without following them
  // and looking again keeps a file swapped in meanwhile (a link, a pipe)
  // from being read.
  auto fd = TRY(core::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno(path));
  if (!regularAndSmall(st)) return Fail(path + " is not a regular file of at most 1 MiB");
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(data.size()) > kMaxFileBytes) return Fail(path + " grew beyond 1 MiB");
  }
  return core::CrLfToLf(std::move(data));
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string engineNote(std::string_view node) {
  return node.empty() ? std::string() : " (engines.node " + std::string(node) + ")";
}

std::vector<Need> folderNeeds(const std::string& folder, std::string_view label) {
  std::vector<Need> out;
  goNeeds(folder, label, out);
  const bool haveNodeVersion = nodeVersionNeed(folder, label, out);
  packageNeeds(folder, label, haveNodeVersion, out);
  return out;
}

std::vector<Need> repoNeeds(std::string_view name, const std::string& path) {
  if (path.empty()) return {};
  std::vector<Need> out = folderNeeds(path, name);
  for (const auto& sub : subfolders(path)) {
    auto found = folderNeeds(core::Join(path, sub), std::string(name) + "/" + sub);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

}  // namespace trelvik::require::detail
