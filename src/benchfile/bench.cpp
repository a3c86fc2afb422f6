/*
 * Turns BENCH.md text into a Config one line at a time. Each line has its "**" pairs removed and
 * its trailing blanks and carriage returns cut, and is then read as one of three things. A heading
 * sets the current section, lower-cased. A table row is routed by that section to the model names,
 * the projects or the repos. Any other line is tried as a key line, where the first non-empty
 * value for a field wins. Parse never fails, and Read adds the file read and Path.
 * detail::KeyOfLine repeats the same line tests so that the editor can find the line the reader
 * would take for a key.
 */
#include "benchfile/bench.hpp"
#include "benchfile/keyline.hpp"

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"

namespace trelvik::benchfile {
namespace {

// A line (with its line feed) longer than this ends the reading quietly.
constexpr size_t kMaxLine = 1 << 20;

// One to six '#' followed by at least one blank, so "#Title" is no heading and falls through to
// the table and key tests; the capture is the title without its surrounding blanks.
const re2::RE2& HeadingPattern() {
  static const re2::RE2 re(R"(^\s*#{1,6}\s+(.+?)\s*$)");
  return re;
}

// The key starts with a letter and holds at most 31 letters, digits, blanks, '_' or '-'. The value
// needs at least one character, which may itself be a blank, so TrimValue can still leave it
// empty.
const re2::RE2& KeyLinePattern() {
  static const re2::RE2 re(R"(^\s*([A-Za-z][A-Za-z0-9 _-]{0,30})\s*:\s*(.+?)\s*$)");
  return re;
}

// Only a row's first cell is tested. The ^ anchor with PartialMatch accepts "---", ":--" and also
// any cell that merely starts with two dashes.
bool isRule(std::string_view cell) {
  static const re2::RE2 re(R"(^:?-{2,})");
  return re2::RE2::PartialMatch(cell, re);
}

bool IsTableRow(std::string_view line) {
  const std::string_view rest = core::TrimLeft(line, " \t");
  return !rest.empty() && rest.front() == '|';
}

// "Coding Folder", "coding_folder" and "CODING-FOLDER" all become "codingfolder".
std::string NormaliseKeyText(std::string_view key) {
  static const re2::RE2 re(R"([ _-])");
  std::string k(key);
  re2::RE2::GlobalReplace(&k, re, "");
  return core::AsciiLower(k);
}

// Blanks, then backtick runs, single quotes and double quotes, then blanks again.
std::string TrimValue(std::string_view v) {
  // The order decides what survives. In "`'bare'`" the backticks go first and then the quotes,
  // giving "bare". In "'`kept`'" there are no outer backticks when that step runs, so only the
  // quotes go and "`kept`" remains.
  v = core::TrimSpace(v);
  v = core::Trim(v, "`");
  v = core::Trim(v, "'");
  v = core::Trim(v, "\"");
  return std::string(core::TrimSpace(v));
}

// Names compare exactly, so "Alpha" rows merge their folders in file order while "alpha" becomes a
// separate project.
void addProjectFolder(Config& cfg, const std::string& name, const std::string& folder) {
  for (ProjectFolder& p : cfg.Projects) {
    if (p.Name == name) {
      p.Folders.push_back(folder);
      return;
    }
  }
  cfg.Projects.push_back(ProjectFolder{name, {folder}});
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A row is dropped when it has fewer than two cells, is a separator row, or is a header row whose
// first cell is exactly one of the four words. Sections match by prefix, so "repositories and
// paths" counts as "repos". Rows under no heading, or under any other section, are ignored.
void TakeTableRow(Config& cfg, const std::string& section, std::string_view line) {
  const std::vector<std::string> cells = TableCells(line);
  if (cells.size() < 2 || isRule(cells[0])) return;
  const std::string& first = cells[0];
  if (first == "Repo" || first == "Tool" || first == "Model" || first == "Project") return;  // header rows
  if (StartsWith(section, "model names")) {
    // Model ids are lower-cased, so a later "opus-4" row overwrites an earlier "Opus-4" row.
    if (!cells[1].empty()) cfg.Models[core::Lower(first)] = cells[1];
  } else if (StartsWith(section, "projects")) {
    if (!cells[1].empty()) addProjectFolder(cfg, first, cells[1]);
  } else if (StartsWith(section, "repos")) {
    // A repos row needs three cells and a non-empty repo cell. Cells after the third are ignored,
    // and a repeated row is added again.
    if (cells.size() >= 3 && !cells[1].empty()) {
      auto repo = std::make_shared<Repo>();
      repo->Project = cells[0];
      repo->Repo = cells[1];
      repo->Path = cells[2];
      cfg.Repos.push_back(std::move(repo));
    }
  }
}

// The field a normalised key fills, or null for keys this reader ignores.
std::string* FieldOf(Config& cfg, const std::string& key) {
  // Several spellings map to one field, so "BenchName" and "Name" compete under the same
  // first-occurrence rule.
  if (key == "name" || key == "benchname") return &cfg.Name;
  if (key == "codingfolder" || key == "devroot") return &cfg.DevRoot;
  if (key == "planningfolder" || key == "egnytedev" || key == "egnyteroot") return &cfg.PlanningFolder;
  if (key == "pwsh") return &cfg.Pwsh;
  if (key == "runtimepwsh") return &cfg.RuntimePwsh;
  if (key == "githubowner") return &cfg.Owner;
  if (key == "notify") return &cfg.Notify;
  if (key == "portal") return &cfg.Portal;
  if (key == "mode") return &cfg.Mode;
  if (key == "patchwindow") return &cfg.PatchWindow;
  if (key == "useridentity") return &cfg.UserIdentity;
  if (key == "userprofile") return &cfg.UserProfile;
  return nullptr;
}

void TakeKeyLine(Config& cfg, std::string_view line) {
  std::string raw_key, raw_value;
  if (!re2::RE2::FullMatch(line, KeyLinePattern(), &raw_key, &raw_value)) return;
  const std::string key = NormaliseKeyText(raw_key);
  std::string* field = FieldOf(cfg, key);
  // The check is for a non-empty field rather than an earlier line. A key line with a blank value
  // therefore leaves the field open for a later line.
  if (field == nullptr || !field->empty()) return;  // the first occurrence wins
  std::string value = TrimValue(raw_value);
  if (value.empty()) return;
  // The comparison is case-sensitive, so "unknown" is kept as a value.
  if ((key == "portal" || key == "patchwindow") && value == "UNKNOWN") return;
  if (key == "notify" || key == "mode") value = core::Lower(value);
  *field = std::move(value);
}

// Removes every "**" so bold keys and headings read plainly.
std::string Unbold(std::string_view line) {
  // Pairs are consumed from the left, so "***" loses its first two stars and keeps one.
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
      ++i;
      continue;
    }
    out += line[i];
  }
  return out;
}

}  // namespace

namespace detail {

// This uses the same cleaning and the same heading and table exclusions as Parse. Unlike
// TakeKeyLine it matches only the key head, so "Name:" with no value still yields "name". This
// lets the editor find and replace such a line.
std::optional<std::string> KeyOfLine(std::string_view line) {
  const std::string plain = Unbold(line);
  const std::string_view text = core::TrimRight(plain, " \t\r");
  if (re2::RE2::FullMatch(text, HeadingPattern()) || IsTableRow(text)) return std::nullopt;
  static const re2::RE2 key_head(R"(^\s*([A-Za-z][A-Za-z0-9 _-]{0,30})\s*:)");
  std::string raw_key;
  if (!re2::RE2::PartialMatch(text, key_head, &raw_key)) return std::nullopt;
  return NormaliseKeyText(raw_key);
}

std::string NormaliseKey(std::string_view key) { return NormaliseKeyText(Unbold(key)); }

}  // namespace detail

// Trimming "|" removes whole runs of outer pipes, so "||x||" gives just "x". The text "|" leaves
// an empty body and comes back as one empty cell.
std::vector<std::string> TableCells(std::string_view line) {
  std::string_view body = core::Trim(core::TrimSpace(line), "|");
  std::vector<std::string> cells;
  for (std::string_view piece : core::Split(body, '|')) {
    piece = core::TrimSpace(piece);
    piece = core::Trim(piece, "`");
    cells.emplace_back(core::TrimSpace(piece));
  }
  return cells;
}

std::shared_ptr<Config> Parse(std::string_view data) {
  auto cfg = std::make_shared<Config>();
  // Only one leading UTF-8 byte-order mark is skipped, and only at the very start.
  if (StartsWith(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string section;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const std::string_view raw = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    // The line feed is counted even when the last line has none. A line of exactly 1<<20 bytes
    // therefore stops reading, yet the fields already set are kept.
    if (raw.size() + 1 > kMaxLine) break;

    const std::string plain = Unbold(raw);
    const std::string_view line = core::TrimRight(plain, " \t\r");
    std::string heading;
    if (re2::RE2::FullMatch(line, HeadingPattern(), &heading)) {
      // Key lines still count under any later heading; the section only steers table rows.
      section = core::Lower(core::TrimSpace(heading));
    } else if (IsTableRow(line)) {
      TakeTableRow(*cfg, section, line);
    } else {
      TakeKeyLine(*cfg, line);
    }
  }
  return cfg;
}

// "studio.corp.example" gives "studio". ".hidden.local" has its dot at index 0 and is kept whole.
std::string DefaultNameOf(std::string_view host) {
  if (host.empty()) return "this-bench";
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(host);
  return std::string(host.substr(0, dot));
}

std::string DefaultName() { return DefaultNameOf(core::HostName()); }

std::string NameOf(const Config* bench) {
  if (bench != nullptr && !bench->Name.empty()) return bench->Name;
  return DefaultName();
}

void FillName(Config& bench) { bench.Name = NameOf(&bench); }

// Path is set only after a successful read. A read error passes through TRY unchanged.
Result<std::shared_ptr<Config>> Read(const std::string& path) {
  const std::string data = TRY(core::ReadFile(path));
  auto cfg = Parse(data);
  cfg->Path = path;
  return cfg;
}

// Mode is trimmed and lowered again, so a Config filled directly with "  Guided " also gives
// "guided". Any other word gives "standard".
std::string Config::ModeOf() const {
  const std::string mode = core::Lower(core::TrimSpace(Mode));
  if (mode == "terse" || mode == "guided") return mode;
  return "standard";
}

// Empty and absolute paths are copied as written, trailing slash included. Relative paths are
// joined to DevRoot, and the tests show "./x/" under "/d" becoming "/d/x".
void Config::ResolveRepoPaths() {
  for (const auto& repo : Repos) {
    if (repo->Path.empty() || core::IsAbs(repo->Path)) {
      repo->AbsPath = repo->Path;
    } else {
      repo->AbsPath = core::Join(DevRoot, repo->Path);
    }
  }
}

// Rows are searched in file order, so the first of two rows that differ only in case is the one
// returned.
std::shared_ptr<Repo> Config::FindRepo(std::string_view name) const {
  for (const auto& repo : Repos) {
    if (core::EqualFold(repo->Repo, name)) return repo;
  }
  return nullptr;
}

}  // namespace trelvik::benchfile
