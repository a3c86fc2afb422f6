#include "projects/selection.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "benchfile/bench.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "projects/definitions.hpp"

namespace trelvik::projects {

namespace {

constexpr std::string_view kMoved =
    "Invalid profile binding: profile migrated. Read MOVED.md and bind this bench to the verified "
    "destination; the old location is read-only.";
constexpr std::string_view kInvalidRevision = "Invalid personal profile revision.";
constexpr std::string_view kIdentityMismatch = "Personal profile identity or revision mismatch.";
constexpr std::string_view kInvalidSelected = "Invalid selected project.";
constexpr std::string_view kMissing =
    "Personal profile is missing. Set up this bench and bind a verified identity/profile.";
constexpr std::string_view kIncomplete = "Personal profile sync incomplete: parent revision unavailable.";
constexpr std::string_view kConcurrent =
    "Personal profile conflict: concurrent revisions. Review both selections and resolve explicitly; "
    "no preference was overwritten.";
constexpr std::string_view kNoCache = "Personal profile unavailable; no user cache. Set up this bench. ";
constexpr std::string_view kCacheMismatch = "Personal cache identity mismatch.";
constexpr std::string_view kStaleNote =
    "Personal profile unavailable: using cached/stale personal selection. Preference writes are disabled.";
constexpr std::string_view kWillNotOverwrite = "Existing profile will not be overwritten.";
constexpr std::string_view kHeadMoved = "Personal profile conflict: selection changed; re-read before updating.";

// A profile whose content cannot be trusted (a conflict, a mismatch, invalid
// content): no cached copy may stand in for it. Failures of the system
// (folder or file unreadable) and a profile that is missing or not yet fully
// synced are not of this kind: the cache is there for exactly those.
constexpr ErrorKind kUntrusted{"the personal profile cannot be trusted"};

Error untrusted(std::string_view text) { return Error(kUntrusted, std::string(text)); }

constexpr std::string_view kRevisionHeader =
    "# Personal Dev Project selection\n"
    "\n"
    "Preferences only; platform permissions still apply.\n"
    "\n"
    "```json\n";
constexpr std::string_view kRevisionFooter = "\n```\n";

const re2::RE2& RevisionPattern() {
  static const re2::RE2 re("^[a-f0-9]{32}$");
  return re;
}

const re2::RE2& DefinitionPattern() {
  static const re2::RE2 re(R"(^[^:]+/PROJECT-INSTRUCTIONS\.md$)");
  return re;
}

// The first JSON code block of a revision file.
const re2::RE2& JsonBlockPattern() {
  static const re2::RE2 re("(?s)```json\\s*(.*?)\\s*```");
  return re;
}

// ---- JSON text ----

// A JSON string as the revision files write it: invalid UTF-8 repaired to
// U+FFFD as it is, not escaped; <, > and & as `html` says.
void AppendQuoted(std::string& out, std::string_view raw, HtmlChars html) {
  core::json::AppendQuoted(out, core::ToValidUtf8(raw), html == HtmlChars::kEscaped);
}

// A list written one element per line at `indent`, or [] when empty.
template <class T, class Write>
void AppendList(std::string& out, const std::vector<T>& items, const std::string& indent, Write write) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent + "  ";
    write(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += indent + "]";
}

// The revision as JSON, indented by two blanks per level, members in their
// fixed order, without a final line feed. "Preferences" is left out when
// empty; the lists are always written, [] when empty.
std::string Encode(const Selection& s, HtmlChars html = HtmlChars::kEscaped) {
  const auto Quoted = [html](std::string_view text) {
    std::string q;
    AppendQuoted(q, text, html);
    return q;
  };
  std::string out = "{\n";
  out += "  \"Identity\": " + Quoted(s.Identity) + ",\n";
  out += "  \"Revision\": " + Quoted(s.Revision) + ",\n";
  out += "  \"Parents\": ";
  AppendList(out, s.Parents, "  ", [&](const std::string& p) { AppendQuoted(out, p, html); });
  out += ",\n  \"Projects\": ";
  AppendList(out, s.Projects, "  ", [&](const Selected& p) {
    out += "{\n      \"ID\": " + Quoted(p.ID) + ",\n      \"Definition\": " + Quoted(p.Definition) + "\n    }";
  });
  if (!s.Preferences.empty()) {
    out += ",\n  \"Preferences\": {\n";
    size_t i = 0;
    for (const auto& [key, value] : s.Preferences) {  // std::map: sorted by key
      out += "    " + Quoted(key) + ": " + Quoted(value);
      out += ++i < s.Preferences.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

std::string StringOr(const core::json::Value& object, std::string_view key) {
  const auto member = object.Find(key);
  return member ? member->Text().value_or("") : std::string();
}

// The lenient reading of a revision: whatever has the expected type is taken,
// everything else is ignored. Only a text that is no JSON object fails. A
// revision whose members all have their expected types reads the same as
// under a strict reading, so this serves for revision files and the cache.
std::optional<Selection> fromLoose(std::string_view text) {
  const auto doc = core::json::Document::Parse(core::ToValidUtf8(text));
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  const core::json::Value root = doc->Root();
  Selection s;
  s.Identity = StringOr(root, "Identity");
  s.Revision = StringOr(root, "Revision");
  if (const auto parents = root.Find("Parents")) {
    for (const core::json::Value& parent : parents->Items()) {
      if (auto text = parent.Text()) s.Parents.push_back(std::move(*text));
    }
  }
  if (const auto projects = root.Find("Projects")) {
    for (const core::json::Value& project : projects->Items()) {
      if (project.IsObject()) s.Projects.push_back({StringOr(project, "ID"), StringOr(project, "Definition")});
    }
  }
  if (const auto preferences = root.Find("Preferences")) {
    for (const auto& [key, value] : preferences->Members()) {
      if (auto text = value.Text()) s.Preferences[key] = std::move(*text);
    }
  }
  return s;
}

// ---- Checks ----

// Whether the head already holds `sorted` (a list sorted by ID): the same IDs
// exactly, and the same definitions without regard to case.
bool sameProjects(const std::vector<Selected>& head, const std::vector<Selected>& sorted) {
  if (head.size() != sorted.size()) return false;
  const std::vector<Selected> mine = detail::SortedById(head);
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].ID != sorted[i].ID || !core::EqualFold(mine[i].Definition, sorted[i].Definition)) return false;
  }
  return true;
}

// ---- Profile folder ----

struct Listed {
  std::string name;
  bool folder = false;  // the entry itself, links not followed
};

// The profile folder's entries in name order; a failure keeps its errno.
Result<std::vector<Listed>> List(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Error::FromErrno("open " + folder, ec.value()));
  std::vector<Listed> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    const bool folder_entry = it->symlink_status(type_ec).type() == fs::file_type::directory;
    out.push_back({it->path().filename().string(), folder_entry});
  }
  if (ec) return Fail(Error::FromErrno("read " + folder, ec.value()));
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// One revision file, checked on its own.
Result<Selection> ReadRevision(const std::string& path, const std::string& fileName,
                               const std::string& identity) {
  const std::string text = TRY(core::ReadFile(path));
  std::string block;
  if (!re2::RE2::PartialMatch(text, JsonBlockPattern(), &block)) return Fail(untrusted(kInvalidRevision));
  std::optional<Selection> s = fromLoose(core::TrimSpace(block));
  if (!s) return Fail(untrusted(kInvalidRevision));

  const std::string name = fileName.substr(0, fileName.size() - core::Ext(fileName).size());
  if (s->Identity != identity || s->Revision != name || !re2::RE2::FullMatch(s->Revision, RevisionPattern())) {
    return Fail(untrusted(kIdentityMismatch));
  }
  if (!ValidProjects(s->Projects)) return Fail(untrusted(kInvalidSelected));
  return std::move(*s);
}

const re2::RE2& LeftoverPattern() {
  static const re2::RE2 re("^[a-f0-9]{32}\\.md\\.tmp\\.[A-Za-z0-9]{6}$");
  return re;
}

Result<std::string> RandomRevision() {
  return core::Hex(TRY(core::RandomBytes(16) | Wrap("random revision id")));
}

std::optional<Selection> ReadCache(const std::string& cachePath) {
  const auto text = core::ReadFile(cachePath);
  if (!text) return std::nullopt;
  return fromLoose(*text);
}

// Keeps the bench's copy of the head current; a copy that already matches
// is left alone, and failures only cost the fallback.
void StoreCache(const std::string& cachePath, const Selection& head) {
  const std::string bytes = Encode(head);
  if (const auto old = core::ReadFile(cachePath); old && *old == bytes) return;
  if (!core::MakeDirs(core::Dir(cachePath), 0755)) return;
  (void)core::ReplaceFile(cachePath, bytes);
}

}  // namespace

std::string RevisionFileText(const Selection& s, HtmlChars html) {
  return std::string(kRevisionHeader) + Encode(s, html) + std::string(kRevisionFooter);
}

bool ValidProjects(const std::vector<Selected>& projects) {
  return std::all_of(projects.begin(), projects.end(), [](const Selected& p) {
    return IsProjectId(p.ID) && re2::RE2::FullMatch(p.Definition, DefinitionPattern());
  });
}

namespace detail {
std::vector<Selected> SortedById(std::vector<Selected> projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const Selected& a, const Selected& b) { return a.ID < b.ID; });
  return projects;
}
}  // namespace detail

Result<Selection> ReadGraph(const std::string& profileFolder, const std::string& identity) {
  if (core::Exists(core::Join(profileFolder, kMovedFile))) return Fail(untrusted(kMoved));

  std::map<std::string, Selection> kept;
  for (const Listed& entry : TRY(List(profileFolder))) {
    if (entry.folder || !core::AsciiLower(entry.name).ends_with(".md")) continue;
    Selection s = TRY(ReadRevision(core::Join(profileFolder, entry.name), entry.name, identity));
    const std::string revision = s.Revision;
    kept[revision] = std::move(s);
  }
  if (kept.empty()) return Fail(std::string(kMissing));

  std::set<std::string> named;
  for (const auto& [revision, s] : kept) named.insert(s.Parents.begin(), s.Parents.end());
  for (const std::string& parent : named) {
    if (!kept.contains(parent)) return Fail(std::string(kIncomplete));
  }

  const Selection* head = nullptr;
  for (const auto& [revision, s] : kept) {
    if (named.contains(revision)) continue;
    if (head) return Fail(untrusted(kConcurrent));
    head = &s;
  }
  if (!head) return Fail(untrusted(kConcurrent));  // the parents form a loop
  return *head;
}

std::string CachePath(const std::string& codingFolder, const std::string& identity,
                      const std::string& profileFolder) {
  return benchfile::Layout(codingFolder).Profile(core::Sha256Hex(identity + "\n" + profileFolder));
}

Result<Personal> ReadPersonal(const std::string& profileFolder, const std::string& identity,
                              const std::string& cachePath) {
  Result<Selection> head = ReadGraph(profileFolder, identity);
  if (head) {
    StoreCache(cachePath, *head);
    return Personal{.Selection = std::move(*head), .Note = ""};
  }
  if (head.error().Is(kUntrusted)) return Fail(std::move(head).error());

  std::optional<Selection> cached = ReadCache(cachePath);
  if (!cached) return Fail(std::string(kNoCache) + head.error().message);
  if (cached->Identity != identity) return Fail(std::string(kCacheMismatch));
  return Personal{.Selection = std::move(*cached), .Note = std::string(kStaleNote)};
}

std::vector<std::string> SelectedDefinitions(const benchfile::Config& cfg) {
  if (cfg.UserIdentity.empty() || cfg.UserProfile.empty()) return {};
  std::optional<Selection> selection;
  if (auto head = ReadGraph(cfg.UserProfile, cfg.UserIdentity)) {
    selection = std::move(*head);
  } else {
    selection = ReadCache(CachePath(cfg.DevRoot, cfg.UserIdentity, cfg.UserProfile));
  }
  std::vector<std::string> out;
  if (!selection) return out;
  for (const Selected& p : selection->Projects) {
    if (!p.Definition.empty()) out.push_back(p.Definition);
  }
  return out;
}

bool RevisionLeftover(std::string_view name) { return re2::RE2::FullMatch(name, LeftoverPattern()); }

Result<bool> HoldsProfile(const std::string& profileFolder) {
  auto entries = List(profileFolder);
  if (!entries) {
    if (entries.error().NotFound()) return false;
    return Fail(Error::FromErrno("could not list " + profileFolder, entries.error().code));
  }
  return std::any_of(entries->begin(), entries->end(),
                     [](const Listed& e) { return e.folder || !RevisionLeftover(e.name); });
}

Result<Selection> WriteSelection(const std::string& profileFolder, const std::string& identity,
                                 const std::string& baseRevision, const std::vector<Selected>& projects,
                                 const std::map<std::string, std::string>& preferenceChanges, HtmlChars html) {
  std::optional<Selection> head;
  if (baseRevision.empty()) {
    // A profile that is there but cannot be listed must not get a second
    // first revision.
    if (TRY(HoldsProfile(profileFolder))) return Fail(std::string(kWillNotOverwrite));
    // The folder holds no revision, so no later revision can be on its way
    // in: what a cut-short first write left is ours to remove.
    if (auto entries = List(profileFolder)) {
      for (const Listed& e : *entries) {
        if (!e.folder && RevisionLeftover(e.name)) ::unlink(core::Join(profileFolder, e.name).c_str());
      }
    }
  } else {
    head = TRY(ReadGraph(profileFolder, identity));
    if (head->Revision != baseRevision) return Fail(std::string(kHeadMoved));
  }

  Selection next;
  next.Identity = identity;
  next.Projects = detail::SortedById(projects);
  if (head) next.Preferences = head->Preferences;

  if (preferenceChanges.empty() && head && sameProjects(head->Projects, next.Projects)) return *head;

  for (const auto& [key, value] : preferenceChanges) {
    if (value.empty()) {
      next.Preferences.erase(key);
    } else {
      next.Preferences[key] = value;
    }
  }

  // Every reader refuses a whole profile over one bad entry, and revisions
  // are never removed, so a bad entry must not be written in the first place.
  if (!ValidProjects(next.Projects)) return Fail(std::string(kInvalidSelected));

  next.Revision = TRY(RandomRevision());
  if (head) next.Parents = {baseRevision};

  TRY(core::MakeDirs(profileFolder, 0755));
  // Linked into place only under a name that is not there, so no revision
  // is ever replaced; a failed write leaves at most a temporary file that
  // readers skip.
  core::ReplaceOptions once;
  once.exclusive = true;
  TRY(core::ReplaceFile(core::Join(profileFolder, next.Revision + ".md"), RevisionFileText(next, html), once));
  return ReadGraph(profileFolder, identity);
}

Result<Project> SetActive(const std::string& planningFolder, const std::string& profileFolder,
                          const std::string& identity, const std::string& typed, bool select) {
  const std::vector<Project> known = TRY(Discover(planningFolder));
  Project project = TRY(Resolve(known, typed));
  const Selection head = TRY(ReadGraph(profileFolder, identity));

  std::vector<Selected> next;
  for (const Selected& p : head.Projects) {
    if (p.ID != project.ID) next.push_back(p);
  }
  if (select) next.push_back({project.ID, project.Definition});

  TRY(WriteSelection(profileFolder, identity, head.Revision, next));
  return project;
}

}  // namespace trelvik::projects
