#include "brief/brief.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "core/text.hpp"

namespace trelvik::brief {
namespace {

using re2::RE2;
using re2::StringPiece;

// RE2 reads its input as UTF-8 and its "." never matches a stray byte, so a
// value holding one would stop being a field. Texts are repaired first.
std::string_view validUtf8(std::string_view s, std::string& storage) {
  if (core::ValidUtf8(s)) return s;
  storage = core::ToValidUtf8(s);
  return storage;
}

// The leftmost match of `re` in text[from:], as offsets into `text`; the text
// before `from` still serves as context for \b.
bool findFrom(const RE2& re, std::string_view text, size_t from, size_t& begin, size_t& end) {
  StringPiece m;
  if (from > text.size() || !re.Match(text, from, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  begin = static_cast<size_t>(m.data() - text.data());
  end = begin + m.size();
  return true;
}

// The body of the "## <word>" section (from the end of its heading line to
// the next level-1 or level-2 heading or the end), when there is one.
bool sectionBody(std::string_view text, const RE2& re, std::string_view& body) {
  StringPiece group;
  if (!RE2::PartialMatch(text, re, &group)) return false;
  body = group;
  return true;
}

const RE2& briefSection() {
  static const RE2 re(R"((?ms)^##[ \t]+Brief[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z))");
  return re;
}

const RE2& launcherSection() {
  static const RE2 re(R"((?ms)^##[ \t]+Launcher[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z))");
  return re;
}

// Leading words like "none", "n/a" or "-x" that say a field names nothing.
bool namesNothing(std::string_view value) {
  static const RE2 re(R"(^(?i)(none|n/?a|-)\b)");
  return RE2::PartialMatch(core::TrimSpace(value), re);
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, what.size()) == what) {
      i += what.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Sets or extends one field: a repeated key gets the new value after a blank.
void setField(Fields& fields, std::string key, std::string_view value) {
  auto [it, added] = fields.try_emplace(std::move(key), value);
  if (!added) {
    it->second = std::string(core::TrimSpace(it->second + " " + std::string(value)));
  }
}

// The field reader over any list of line texts.
template <class Line>
Fields convertLines(std::span<const Line> lines) {
  static const RE2 code_fence(R"(^\s*```)");
  static const RE2 field_line(R"(^\s*([A-Za-z][A-Za-z0-9 -]{0,24})\s*:\s*(.*)$)");
  static const RE2 continuation(R"(^\s+\S)");

  Fields fields;
  std::string last_key;  // empty: no field to continue
  for (const Line& raw : lines) {
    std::string storage;
    const std::string_view line = validUtf8(std::string_view(raw), storage);

    // Prose lines leave the fields alone, so a continuation may resume after them.
    if (!line.empty() && line.find(':') == std::string_view::npos && !core::IsSpace(line.front())) continue;
    if (RE2::PartialMatch(line, code_fence)) continue;

    const std::string bare = removeAll(line, "**");
    const std::vector<std::string_view> pieces = detail::splitFields(bare);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = pieces[i];
      StringPiece key, value;
      if (RE2::PartialMatch(piece, field_line, &key, &value)) {
        last_key = detail::normalizeKey(std::string_view(key));
        setField(fields, last_key, core::TrimSpace(std::string_view(value)));
      } else if (i == 0 && !last_key.empty() && RE2::PartialMatch(piece, continuation)) {
        setField(fields, last_key, core::TrimSpace(piece));
      } else if (i == 0 && core::TrimSpace(piece).empty()) {
        last_key.clear();  // a blank line ends a continuation
      }
    }
  }
  return fields;
}

// An Owns entry reduced to a path, or nullopt when it makes the whole claim
// unreadable. `skip` is set for entries that are empty after trimming.
std::optional<std::string> ownsEntry(std::string_view entry, bool& skip) {
  static const RE2 remark(R"(\s*\([^)]*\)\s*$)");
  static const RE2 dots_and_stars(R"(^[.*]+$)");
  static const RE2 whole_repo(R"(^(?i)(everything|all|the repo|repo root)$)");
  static const RE2 path_like(R"(^[A-Za-z0-9_.@+~/\\-]+$)");

  skip = false;
  std::string_view e = core::TrimSpace(core::Trim(core::TrimSpace(entry), "`\"'"));
  size_t begin = 0, end = 0;
  if (findFrom(remark, e, 0, begin, end)) e = e.substr(0, begin);
  e = core::TrimSpace(e);
  // "." is the repository root: checked before trailing full stops go, or a
  // lone "." would vanish and leave the other entries looking like the claim.
  if (!e.empty() && RE2::PartialMatch(e, dots_and_stars)) return std::nullopt;
  e = core::TrimRight(e, ".");
  if (e.empty()) {
    skip = true;
    return std::string();
  }
  if (RE2::PartialMatch(e, dots_and_stars) || RE2::PartialMatch(e, whole_repo) ||
      e.find_first_of(" \t") != std::string_view::npos || !RE2::PartialMatch(e, path_like)) {
    return std::nullopt;
  }

  std::string path = core::AsciiLower(e);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view p = trimSuffix(trimPrefix(path, "./"), "/");
  if (p.empty() || p == ".") return std::nullopt;
  return std::string(p);
}

// The last 4 digits of a 4- or 6-digit date.
std::string shortDate(std::string_view date) { return std::string(date.substr(date.size() - 4)); }

}  // namespace

std::string Fields::first(std::span<const std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (auto it = find(key); it != end() && !it->second.empty()) return it->second;
  }
  return "";
}

namespace detail {

std::string normalize(std::string_view text) {
  std::string storage;
  const std::string_view valid = validUtf8(text, storage);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') continue;
    out += valid[i];
  }
  return out;
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    // The white space of the pattern class \s, and "_" and "-".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '_' || c == '-') continue;
    out += c;
  }
  return core::AsciiLower(out);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  static const RE2 separator(R"(\s+·\s+|\.\s+|\s{2,})");
  static const RE2 field_start(R"(^[A-Za-z][A-Za-z0-9 -]{0,20}\s*:)");

  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  size_t begin = 0, end = 0;
  for (size_t from = 0; findFrom(separator, line, from, begin, end); from = end) {
    // Every separator is at least two characters long, so the scan advances.
    const bool cuts = begin > piece_start && !core::IsSpace(line[begin - 1]) &&
                      RE2::PartialMatch(line.substr(end), field_start);
    if (cuts) {
      pieces.push_back(line.substr(piece_start, begin - piece_start));
      piece_start = end;
    }
  }
  pieces.push_back(line.substr(piece_start));
  return pieces;
}

}  // namespace detail

bool HasBriefHeading(std::string_view text) {
  // No normalising copy needed: \s already spans "\r", so "\r\n" and "\n"
  // line ends give the same answer, and the pattern has no "." to trip on
  // stray bytes.
  static const RE2 re(R"((?m)^##\s+Brief\s*$)");
  return RE2::PartialMatch(text, re);
}

Fields ConvertFieldLines(std::span<const std::string_view> lines) { return convertLines(lines); }
Fields ConvertFieldLines(std::span<const std::string> lines) { return convertLines(lines); }

Fields ReadHeader(std::string_view raw) {
  const std::string text = detail::normalize(raw);
  Fields fields;
  std::string_view body;
  if (sectionBody(text, briefSection(), body)) {
    fields = ConvertFieldLines(core::Split(body, '\n'));
  }
  // The Brief section's value of a key wins over any other line with that key.
  for (auto& [key, value] : ConvertFieldLines(core::Split(text, '\n'))) {
    fields.try_emplace(key, std::move(value));
  }
  return fields;
}

std::string LauncherText(std::string_view raw) {
  static const RE2 quote_marker(R"(^\s{0,3}>\s?)");
  static const RE2 rule(R"(^\s*-{3,}\s*$)");

  const std::string text = detail::normalize(raw);
  std::string_view body;
  if (!sectionBody(text, launcherSection(), body)) return "";

  std::string out;
  bool first = true;
  for (std::string_view line : core::Split(body, '\n')) {
    StringPiece marker;
    if (quote_marker.Match(line, 0, line.size(), RE2::ANCHOR_START, &marker, 1)) {
      line.remove_prefix(marker.size());
    }
    if (RE2::PartialMatch(line, rule)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(core::TrimSpace(out));
}

std::string RepoToken(std::string_view value) {
  static const RE2 token_end(R"([\s,(;])");

  if (value.empty()) return "";
  const std::string bare = removeAll(value, "`");
  std::string_view token = core::TrimSpace(bare);
  size_t begin = 0, end = 0;
  if (findFrom(token_end, token, 0, begin, end)) token = token.substr(0, begin);

  token = trimSuffix(core::TrimRight(core::TrimSpace(token), ".:/"), ".git");
  // A web address, an scp-style remote or owner/name: the last part names it.
  if (size_t cut = token.find_last_of("/:"); cut != std::string_view::npos) token = token.substr(cut + 1);
  return std::string(token);
}

std::vector<std::string> AfterNames(std::string_view raw) {
  static const RE2 mention(R"(\b[0-9]{4,6}_[A-Za-z0-9][A-Za-z0-9_.-]{3,})");

  std::string storage;
  const std::string_view value = validUtf8(raw, storage);
  if (core::TrimSpace(value).empty() || namesNothing(value)) return {};

  std::vector<std::string> names;
  size_t begin = 0, end = 0;
  for (size_t from = 0; findFrom(mention, value, from, begin, end); from = end) {
    // Sentence punctuation goes first so that "x.md." still loses its ".md".
    std::string_view name = core::TrimRight(value.substr(begin, end - begin), ".,;");
    name = core::TrimRight(trimSuffix(name, ".md"), ".,;");
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> OwnsPaths(std::string_view raw) {
  static const RE2 entry_separator(R"([,;·]+)");

  std::string storage;
  const std::string_view value = validUtf8(raw, storage);
  if (value.empty()) return {};

  std::vector<std::string> paths;
  size_t entry_start = 0;
  while (entry_start <= value.size()) {
    size_t begin = value.size(), end = value.size() + 1;
    findFrom(entry_separator, value, entry_start, begin, end);
    bool skip = false;
    std::optional<std::string> path = ownsEntry(value.substr(entry_start, begin - entry_start), skip);
    if (!path) return {};
    if (!skip) paths.push_back(std::move(*path));
    entry_start = end;
  }
  return paths;
}

bool OwnsOverlap(std::span<const std::string> a, std::span<const std::string> b) {
  // `inside` is a path that lies below `outer` (not merely sharing a prefix).
  auto below = [](std::string_view inside, std::string_view outer) {
    return inside.size() > outer.size() && inside.starts_with(outer) && inside[outer.size()] == '/';
  };
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x == y || below(x, y) || below(y, x)) return true;
    }
  }
  return false;
}

NameParts SplitName(std::string_view name) {
  static const RE2 full(R"(^([0-9]{6}|[0-9]{4})_([A-Za-z]{1,4}|[0-9]{3})_(.+)$)");
  static const RE2 dated(R"(^([0-9]{6}|[0-9]{4})_(.+)$)");

  // Matched on a repaired copy; the parts before the title are ASCII and so
  // sit at the same offsets in the name itself, whose title is kept as is.
  std::string storage;
  const std::string_view probe = validUtf8(name, storage);
  StringPiece date, owner, title;
  if (RE2::PartialMatch(probe, full, &date, &owner, &title)) {
    const size_t title_at = static_cast<size_t>(title.data() - probe.data());
    return {shortDate(date), std::string(owner), std::string(name.substr(title_at))};
  }
  if (RE2::PartialMatch(probe, dated, &date, &title)) {
    const size_t title_at = static_cast<size_t>(title.data() - probe.data());
    return {shortDate(date), "", std::string(name.substr(title_at))};
  }
  return {"", "", std::string(name)};
}

bool LooksLikeSession(std::string_view name) {
  static const RE2 re(R"(^\d{4,6}_)");
  return RE2::PartialMatch(name, re);
}

Supersession Superseded(const Fields& fields) {
  auto it = fields.find("supersededby");
  if (it == fields.end()) return {};
  std::vector<std::string> names = AfterNames(it->second);
  return {true, names.empty() ? std::string() : std::move(names.front())};
}

}  // namespace trelvik::brief
