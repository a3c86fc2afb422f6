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

// Leading words like "none", "n/a" or "-x" that say a field names nothing.
bool namesNothing(std::string_view value) {
  static const RE2 re(R"(^(?i)(none|n/?a|-)\b)");
  return RE2::PartialMatch(core::TrimSpace(value), re);
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (size_t from = 0;;) {
    const size_t at = s.find(what, from);
    out.append(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + what.size();
  }
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// The white space of the pattern class \s: no vertical tab, unlike core::IsSpace.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t skipPatternSpace(std::string_view s, size_t from = 0) {
  while (from < s.size() && isPatternSpace(s[from])) ++from;
  return from;
}

// The pattern ^\s*``` by hand: it runs on every line of every session file.
bool opensCodeFence(std::string_view line) { return line.substr(skipPatternSpace(line)).starts_with("```"); }

// The pattern ^\s+\S by hand. The line is valid UTF-8, so a byte outside \s
// starts a character outside it.
bool continuesField(std::string_view piece) {
  const size_t at = skipPatternSpace(piece);
  return at > 0 && at < piece.size();
}

bool isKeyChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-'; }

// A key of at most `max_chars` key characters starting exactly at `at`, its
// colon after any white space: [A-Za-z][A-Za-z0-9 -]{0,max_chars-1}\s*: by
// hand. Taking the longest key is exact: a shorter one could only be followed
// by the same colon, as the key characters it gives up would have to be blanks.
struct KeyMatch {
  std::string_view key;
  size_t after_colon = 0;
};

std::optional<KeyMatch> keyAt(std::string_view s, size_t at, size_t max_chars) {
  if (at >= s.size() || !isAsciiLetter(s[at])) return std::nullopt;
  size_t end = at + 1;
  while (end < s.size() && end - at < max_chars && isKeyChar(s[end])) ++end;
  const size_t colon = skipPatternSpace(s, end);
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  return KeyMatch{s.substr(at, end - at), colon + 1};
}

struct FieldMatch {
  std::string_view key;
  std::string_view value;
};

// The field-line pattern ^\s*([A-Za-z][A-Za-z0-9 -]{0,24})\s*:\s*(.*)$ by hand:
// it runs on every line of every session file. Its "." stops at a line feed,
// so a value holding one (only possible through ConvertFieldLines) is no field.
std::optional<FieldMatch> fieldLine(std::string_view piece) {
  const std::optional<KeyMatch> key = keyAt(piece, skipPatternSpace(piece), 25);
  if (!key) return std::nullopt;
  const std::string_view value = piece.substr(skipPatternSpace(piece, key->after_colon));
  if (value.find('\n') != std::string_view::npos) return std::nullopt;
  return FieldMatch{key->key, value};
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

size_t skipBlanksAndTabs(std::string_view s, size_t from) {
  while (from < s.size() && isBlankOrTab(s[from])) ++from;
  return from;
}

// Where the line at `at` ends (its line feed, or the end of the text) when it
// is a "## <word>" heading.
std::optional<size_t> headingAt(std::string_view text, size_t at, std::string_view word) {
  if (text.substr(at, 2) != "##") return std::nullopt;
  const size_t word_at = skipBlanksAndTabs(text, at + 2);
  if (word_at == at + 2 || text.substr(word_at, word.size()) != word) return std::nullopt;
  size_t end = skipBlanksAndTabs(text, word_at + word.size());
  if (end < text.size() && text[end] == '\r') ++end;
  if (end < text.size() && text[end] != '\n') return std::nullopt;
  return end;
}

// Whether the line at `at` is a level-1 or level-2 heading with a title.
bool sectionEndsAt(std::string_view text, size_t at) {
  size_t hashes_end = at;
  while (hashes_end < text.size() && hashes_end - at < 2 && text[hashes_end] == '#') ++hashes_end;
  if (hashes_end == at) return false;
  const size_t title = skipBlanksAndTabs(text, hashes_end);
  return title > hashes_end && title < text.size() && !isPatternSpace(text[title]);
}

// The body of the first "## <word>" section (from the end of its heading line
// to the next level-1 or level-2 heading or the end), when there is one. It is
// the pattern (?ms)^##[ \t]+<word>[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z) by
// hand, as every session file is searched for its Brief section. The text is
// valid UTF-8, so a byte outside \s starts a character outside it.
std::optional<std::string_view> sectionBody(std::string_view text, std::string_view word) {
  std::optional<size_t> body_start;
  for (size_t line = 0; !(body_start = headingAt(text, line, word));) {
    const size_t feed = text.find('\n', line);
    if (feed == std::string_view::npos) return std::nullopt;
    line = feed + 1;
  }
  for (size_t feed = text.find('\n', *body_start); feed != std::string_view::npos; feed = text.find('\n', feed + 1)) {
    if (sectionEndsAt(text, feed + 1)) return text.substr(*body_start, feed + 1 - *body_start);
  }
  return text.substr(*body_start);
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
  Fields fields;
  std::string last_key;  // empty: no field to continue
  for (const Line& raw : lines) {
    std::string storage;
    const std::string_view line = validUtf8(std::string_view(raw), storage);

    // Prose lines leave the fields alone, so a continuation may resume after them.
    if (!line.empty() && line.find(':') == std::string_view::npos && !core::IsSpace(line.front())) continue;
    if (opensCodeFence(line)) continue;

    const std::string bare = removeAll(line, "**");
    const std::vector<std::string_view> pieces = detail::splitFields(bare);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = pieces[i];
      if (const std::optional<FieldMatch> field = fieldLine(piece)) {
        last_key = detail::normalizeKey(field->key);
        setField(fields, last_key, core::TrimSpace(field->value));
      } else if (i == 0 && !last_key.empty() && continuesField(piece)) {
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

  // A cut needs a field start, and so a ":", after its separator: the scan
  // stops once no ":" is left, and a line without one is never searched.
  const size_t last_colon = line.rfind(':');
  if (last_colon == std::string_view::npos) return {line};

  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  size_t begin = 0, end = 0;
  for (size_t from = 0; from < last_colon && findFrom(separator, line, from, begin, end); from = end) {
    // Every separator is at least two characters long, so the scan advances.
    // A field starts right after it: ^[A-Za-z][A-Za-z0-9 -]{0,20}\s*: by hand.
    const bool cuts = begin > piece_start && !core::IsSpace(line[begin - 1]) && keyAt(line, end, 21);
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
  if (const std::optional<std::string_view> body = sectionBody(text, "Brief")) {
    fields = ConvertFieldLines(core::Split(*body, '\n'));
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
  const std::optional<std::string_view> body = sectionBody(text, "Launcher");
  if (!body) return "";

  std::string out;
  bool first = true;
  for (std::string_view line : core::Split(*body, '\n')) {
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
