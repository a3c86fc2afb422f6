#include "projects/definitions.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::projects {

namespace {

constexpr std::string_view kSharedPrefix = "/Shared/Dev/";
// A UTF-8 byte-order mark that was read as Latin-1 and saved again as UTF-8.
constexpr std::string_view kMangledBom = "\xC3\xAF\xC2\xBB\xC2\xBF";

constexpr std::string_view kOutsidePlanning = "Project paths must stay under the configured planning folder.";
constexpr std::string_view kThroughLink = "Project paths may not traverse a symlink or junction.";
constexpr std::string_view kInvalidIdOrStatus = "Invalid project ID or status.";
constexpr std::string_view kInvalidRepoRow = "Invalid project repository row.";
constexpr std::string_view kRepoMembership = "Project needs unique repository membership.";
constexpr std::string_view kNoMatch = "No readable matching Dev Project. Check its definition and Egnyte access.";

const re2::RE2& KeyLinePattern() {
  static const re2::RE2 re("^([A-Za-z][A-Za-z ]+):[ \\t]*([^\\r\\n]+)");
  return re;
}

const re2::RE2& ParentSegmentPattern() {
  static const re2::RE2 re(R"((^|[\\/])\.\.([\\/]|$))");
  return re;
}

const re2::RE2& RepoNamePattern() {
  static const re2::RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  return re;
}

// A repository's web address on GitHub: owner and name, at most one trailing slash.
const re2::RE2& RepoUrlPattern() {
  static const re2::RE2 re("^https://github\\.com/([A-Za-z0-9][A-Za-z0-9_.-]*)/([A-Za-z0-9][A-Za-z0-9_.-]*)/?$");
  return re;
}

const re2::RE2& RuleCellPattern() {
  static const re2::RE2 re("^[-:]+$");
  return re;
}

// Paths (lower-cased comparable form) already found not to be symbolic links.
// Shared by the whole process and never cleared: a launch walks the chains of
// many definitions, mirrors and sessions folders, and each link test then
// happens once.
class PassedPaths {
 public:
  bool Contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return paths_.contains(key);
  }
  void AddAll(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    paths_.insert(keys.begin(), keys.end());
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
};

PassedPaths& Passed() {
  static PassedPaths* passed = new PassedPaths();  // never destroyed: used from any thread until exit
  return *passed;
}

// What a look at one entry, without following links, found.
enum class Entry { Plain, Link, Unseen };

Entry Examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::Unseen;
  return S_ISLNK(st.st_mode) ? Entry::Link : Entry::Plain;
}

// Walks from `path` up to (not including) the planning folder and refuses a
// symbolic link on the way. Only entries that exist and are not links are
// remembered: an entry that is missing now may be created as a link later,
// and a long-lived process must still see that.
Status CheckNoLinks(const std::string& planningFolder, const std::string& path) {
  const std::string root(core::TrimRight(benchfile::ComparablePath(planningFolder), "\\/"));
  std::vector<std::string> seen;
  std::string current = benchfile::ComparablePath(path);
  while (!current.empty() && !core::EqualFold(current, root)) {
    const std::string key = core::Lower(current);
    if (Passed().Contains(key)) break;
    switch (Examine(current)) {
      case Entry::Link:
        return Fail(std::string(kThroughLink));
      case Entry::Plain:
        seen.push_back(key);
        break;
      case Entry::Unseen:
        break;
    }
    const std::string parent = core::Dir(current);
    if (parent == current) break;
    current = parent;
  }
  Passed().AddAll(seen);
  return {};
}

// A ";"-separated list: entries trimmed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view piece : core::Split(value, ';')) {
    piece = core::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::string KeyValue(const std::map<std::string, std::string>& keys, const std::string& key) {
  const auto it = keys.find(key);
  return it == keys.end() ? std::string() : it->second;
}

// The repository described by a table row of four cells, or a refusal.
Result<Repo> RepoFromRow(const std::string& planningFolder, const std::vector<std::string>& cells) {
  const std::string& name = cells[0];
  std::string owner, repoName;
  if (!re2::RE2::FullMatch(name, RepoNamePattern()) || name.ends_with('.') ||
      !re2::RE2::FullMatch(cells[1], RepoUrlPattern(), &owner, &repoName)) {
    return Fail(std::string(kInvalidRepoRow));
  }
  TRY(ResolvePath(planningFolder, cells[2]));
  return Repo{.Repo = name, .Slug = owner + "/" + repoName, .Mirror = cells[2], .ReadFirst = cells[3]};
}

// The repository rows of a definition's text, in file order.
Result<std::vector<Repo>> ReadRepos(const std::string& planningFolder, std::string_view text) {
  std::vector<Repo> repos;
  std::set<std::string> names;
  for (std::string_view line : core::Lines(text)) {
    if (!line.starts_with('|')) continue;
    const std::vector<std::string> cells = benchfile::TableCells(line);
    if (cells.size() != 4 || cells[0] == "Repo" || re2::RE2::FullMatch(cells[0], RuleCellPattern())) continue;
    Repo repo = TRY(RepoFromRow(planningFolder, cells));
    if (!names.insert(repo.Repo).second) return Fail(std::string(kRepoMembership));
    repos.push_back(std::move(repo));
  }
  if (repos.empty()) return Fail(std::string(kRepoMembership));
  return repos;
}

}  // namespace

Result<DefinitionFields> Fields(const std::string& path) {
  DefinitionFields out;
  out.Text = TRY(core::ReadFile(path));
  if (out.Text.starts_with(kMangledBom)) out.Text.erase(0, kMangledBom.size());

  // Any line of the file may be a key line, not only the header; splitting
  // at line feeds keeps the key from running across lines.
  std::string key, value;
  for (std::string_view line : core::Split(out.Text, '\n')) {
    if (re2::RE2::PartialMatch(line, KeyLinePattern(), &key, &value)) {
      out.Keys[key] = std::string(core::TrimSpace(value));
    }
  }
  return out;
}

Result<std::string> ResolvePath(const std::string& planningFolder, const std::string& written) {
  std::string_view rel = written;
  if (rel.starts_with(kSharedPrefix)) rel.remove_prefix(kSharedPrefix.size());
  if (rel.starts_with('/') || rel.starts_with("\\\\") || re2::RE2::PartialMatch(rel, ParentSegmentPattern())) {
    return Fail(std::string(kOutsidePlanning));
  }
  std::string resolved = core::Join(planningFolder, rel);
  TRY(CheckNoLinks(planningFolder, resolved));
  return resolved;
}

Result<Project> Read(const std::string& planningFolder, const std::string& definition) {
  const std::string path = TRY(ResolvePath(planningFolder, definition));
  const DefinitionFields fields = TRY(Fields(path));

  for (const char* required : {"ID", "Name", "Owner", "Status", "Sessions", "Documentation"}) {
    if (KeyValue(fields.Keys, required).empty()) {
      return Fail("Project definition requires " + std::string(required) + ".");
    }
  }

  Project p;
  p.ID = KeyValue(fields.Keys, "ID");
  p.Status = KeyValue(fields.Keys, "Status");
  if (!IsProjectId(p.ID) ||
      (p.Status != "Active" && p.Status != "Paused" && p.Status != "Closed")) {
    return Fail(std::string(kInvalidIdOrStatus));
  }
  p.Name = KeyValue(fields.Keys, "Name");
  p.Owner = KeyValue(fields.Keys, "Owner");
  p.Documentation = KeyValue(fields.Keys, "Documentation");
  p.Definition = definition;

  p.Repos = TRY(ReadRepos(planningFolder, fields.Text));

  for (std::string& folder : SplitList(KeyValue(fields.Keys, "Sessions"))) {
    TRY(ResolvePath(planningFolder, folder));
    p.Sessions.push_back(std::move(folder));
  }
  p.Aliases = SplitList(KeyValue(fields.Keys, "Aliases"));
  p.RequiredTools = SplitList(KeyValue(fields.Keys, "Required tools"));
  return p;
}

Result<std::vector<Project>> Discover(const std::string& planningFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(planningFolder, ec);
  if (ec) return Fail(Error::FromErrno("open " + planningFolder, ec.value()));

  // Folders only, as listed: a link to a folder is not a project folder.
  std::vector<std::string> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory) {
      folders.push_back(it->path().filename().string());
    }
  }
  if (ec) return Fail(Error::FromErrno("read " + planningFolder, ec.value()));
  std::sort(folders.begin(), folders.end());

  std::vector<Project> found;
  for (const std::string& folder : folders) {
    if (auto p = Read(planningFolder, folder + "/" + std::string(kDefinitionFile))) found.push_back(std::move(*p));
  }
  return found;
}

Result<Project> Resolve(const std::vector<Project>& projects, const std::string& typed) {
  const Project* match = nullptr;
  for (const Project& p : projects) {
    const bool named = core::EqualFold(p.ID, typed) || core::EqualFold(p.Name, typed) ||
                       std::any_of(p.Aliases.begin(), p.Aliases.end(),
                                   [&](const std::string& alias) { return core::EqualFold(alias, typed); });
    if (!named) continue;
    if (match) return Fail("Ambiguous Dev Project '" + typed + "'; use its unique stable ID.");
    match = &p;
  }
  if (!match) return Fail(std::string(kNoMatch));
  return *match;
}

bool IsProjectId(std::string_view id) {
  static const re2::RE2 re("^[a-z0-9][a-z0-9-]{0,63}$");
  return re2::RE2::FullMatch(id, re);
}

}  // namespace trelvik::projects
