#include "benchfile/edit.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "benchfile/keyline.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/flock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::benchfile {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kRepoHeader = "| Project | Repo | Local path |";
constexpr std::string_view kRepoRule = "|---|---|---|";

// BENCH.md as read under the edit lock; the lock is held until this goes away.
struct LockedFile {
  core::FileLock lock;
  std::string data;
};

// Takes the edit lock of the bench file and reads it under the lock. A file
// that cannot be read fails with the read's own error before any lock folder
// is made, which is all the first read is for.
Result<LockedFile> ReadLocked(const std::string& benchPath) {
  TRY(core::ReadFile(benchPath));
  core::FileLock lock = TRY(core::FileLock::Acquire(detail::EditLockPath(benchPath)));
  std::string data = TRY(core::ReadFile(benchPath));
  return LockedFile{std::move(lock), std::move(data)};
}

// Replaces the bench file whole. When BENCH.md is a symbolic link the file
// it leads to is replaced and keeps its mode, so the link stays a link.
Status WriteBench(const std::string& benchPath, std::string_view data) {
  core::ReplaceOptions opts;
  opts.mode = 0644;
  opts.through_link = true;
  opts.keep_mode = true;
  return core::ReplaceFile(benchPath, data, opts);
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Splits at every `sep`, keeping empty pieces (an empty text gives one empty line).
std::vector<std::string> SplitLines(std::string_view text, std::string_view sep) {
  std::vector<std::string> lines;
  while (true) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  lines.emplace_back(text);
  return lines;
}

// Splits at "\r?\n".
std::vector<std::string> SplitAnyBreak(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const size_t at = text.find('\n');
    if (at == std::string_view::npos) break;
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(at + 1);
  }
  lines.emplace_back(text);
  return lines;
}

// One line of a text: [start, end) is the line without its break; `next` is
// where the following line starts (text.size() + 1 after the last line).
struct LineSpan {
  size_t start, end, next;
};

std::vector<LineSpan> LineSpans(std::string_view text) {
  std::vector<LineSpan> spans;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (nl == std::string_view::npos) nl = text.size();
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    // The first line's byte-order mark is no part of its text.
    const size_t start = (pos == 0 && text.starts_with(kBom)) ? kBom.size() : pos;
    spans.push_back({start, end, next});
    pos = next;
  }
  return spans;
}

std::optional<std::string> KeyOf(std::string_view text, const LineSpan& span) {
  return detail::KeyOfLine(text.substr(span.start, span.end - span.start));
}

// Inserts "key: value" after the last key line that comes before the first
// heading below the title line, or at the end when there is none.
std::string InsertKeyLine(std::string_view text, const std::string& line) {
  static const re2::RE2 heading(R"(^#{1,6}\s)");
  static const re2::RE2 key_line(R"(^[A-Za-z][A-Za-z0-9 _-]{0,30}:\s)");
  const std::string_view sep = Contains(text, "\r\n") ? "\r\n" : "\n";
  std::vector<std::string> lines = SplitLines(text, sep);
  std::optional<size_t> last_key;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (i == 0 && l.starts_with(kBom)) l.remove_prefix(kBom.size());
    if (i > 0 && re2::RE2::PartialMatch(l, heading)) break;
    if (re2::RE2::PartialMatch(l, key_line)) last_key = i;
  }
  if (last_key) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*last_key + 1), line);
  } else {
    lines.push_back(line);
  }
  return core::JoinWords(lines, sep);
}

std::string NotUpdated(const Error& e) { return "BENCH.md : not updated (" + e.message + ")"; }

}  // namespace

namespace detail {

std::string EditLockPath(const std::string& benchPath) {
  std::string target = core::Absolute(benchPath);
  char buf[PATH_MAX];
  if (::realpath(benchPath.c_str(), buf) != nullptr) target = buf;
  return Layout(core::Dir(target)).Lock(core::Base(target));
}

}  // namespace detail

Status SetKey(const std::string& benchPath, const std::string& key, const std::string& value) {
  LockedFile file = TRY(ReadLocked(benchPath));
  std::string& text = file.data;
  const std::string line = key + ": " + value;

  // The line the reader takes for this key, in whatever spelling it is
  // written ("**mode**:", "MODE :"), is the one replaced; any later line
  // for the key is left as it is, since the first one wins.
  const std::string wanted = detail::NormaliseKey(key);
  std::optional<LineSpan> found;
  for (const LineSpan& span : LineSpans(text)) {
    if (KeyOf(text, span) == wanted) {
      found = span;
      break;
    }
  }
  if (found) {
    text.replace(found->start, found->end - found->start, line);
  } else {
    text = InsertKeyLine(text, line);
  }
  return WriteBench(benchPath, text);
}

std::string AddRepoRow(const std::string& benchPath, const std::string& project, const std::string& repo,
                       const std::string& path, const std::string& codingFolder) {
  auto file = ReadLocked(benchPath);
  if (!file) return NotUpdated(file.error());

  std::string_view text = file->data;
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  const std::string_view sep = Contains(text, "\r\n") ? "\r\n" : "\n";
  std::vector<std::string> lines = SplitAnyBreak(text);

  const std::string path_cell = SamePath(path, core::Join(codingFolder, repo)) ? repo : path;
  const std::string row = "| " + (project.empty() ? repo : project) + " | " + repo + " | " + path_cell + " |";

  static const re2::RE2 repos_heading(R"(^\s*#{1,6}\s+Repos\b)");
  static const re2::RE2 any_heading(R"(^\s*#{1,6}\s)");
  std::optional<size_t> heading;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (re2::RE2::PartialMatch(lines[i], repos_heading)) {
      heading = i;
      break;
    }
  }

  if (!heading) {
    for (std::string_view l : {std::string_view(), std::string_view("## Repos"), std::string_view(), kRepoHeader,
                               kRepoRule, std::string_view(row)}) {
      lines.emplace_back(l);
    }
  } else {
    std::optional<size_t> last_row;
    for (size_t i = *heading + 1; i < lines.size(); ++i) {
      const std::string_view l = lines[i];
      if (re2::RE2::PartialMatch(l, any_heading)) break;
      if (core::TrimLeft(l, " \t").starts_with('|')) {
        const std::vector<std::string> cells = TableCells(l);
        if (cells.size() >= 2 && core::EqualFold(cells[1], repo)) return "";  // already listed
        last_row = i;
        continue;
      }
      if (!last_row || core::TrimSpace(l).empty()) continue;
      break;  // the first other line after the table ends it
    }
    const auto at = [&](size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(i); };
    if (last_row) {
      lines.insert(at(*last_row + 1), row);
    } else {
      lines.insert(at(*heading + 1), {"", std::string(kRepoHeader), std::string(kRepoRule), row});
    }
  }

  std::string out = bom ? std::string(kBom) : std::string();
  out += core::JoinWords(lines, sep);
  if (auto written = WriteBench(benchPath, out); !written) return NotUpdated(written.error());
  return "BENCH.md : added " + repo + " to its Repos table";
}

Status SetBinding(const std::string& benchPath, const std::string& identity, const std::string& profile) {
  LockedFile file = TRY(ReadLocked(benchPath));
  const std::string& before = file.data;

  // Drop every line the reader takes as the identity or the profile, in any
  // spelling, with its line break: an earlier line would otherwise win over
  // the new one appended below.
  std::string text = before.starts_with(kBom) ? std::string(kBom) : std::string();
  for (const LineSpan& span : LineSpans(before)) {
    const auto key = KeyOf(before, span);
    if (key == "useridentity" || key == "userprofile") continue;
    text.append(before, span.start, std::min(span.next, before.size()) - span.start);
  }
  text.resize(core::TrimRight(text, " \t\r\n").size());
  text += "\n\nUserIdentity: " + identity + "\nUserProfile: " + profile + "\n";

  // Another writer that does not take the edit lock (a person's editor) may
  // have changed the file meanwhile; refuse rather than undo its change.
  const auto again = core::ReadFile(benchPath);
  if (!again || *again != before) return Fail("BENCH.md changed during binding");
  return WriteBench(benchPath, text);
}

}  // namespace trelvik::benchfile
