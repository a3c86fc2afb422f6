// Reply resolution: tokens and modifiers of a reply, the resolver, and the
// saved menu ".bench/last-menu.md".

#include "pick/pick.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tool/tool.hpp"

namespace trelvik::pick {

namespace {

// A range never yields more than this many numbers beyond its lower bound,
// so a mistyped range cannot produce an unbounded reply.
constexpr std::int64_t kMaxRangeSpan = 500;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// A run of digits as a non-negative number; a run too long for 64 bits reads
// as the largest 64-bit value.
std::int64_t ReadBound(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// The numbers of a range word "lo-hi" (either order), at most 501 of them.
void ExpandRange(std::string_view word, size_t hyphen, std::vector<std::string>& out) {
  std::int64_t lo = ReadBound(word.substr(0, hyphen));
  std::int64_t hi = ReadBound(word.substr(hyphen + 1));
  if (hi < lo) std::swap(lo, hi);
  // Both bounds are non-negative, so the difference cannot overflow, and
  // counting from lo never passes hi (which may be the largest value).
  const std::int64_t span = std::min(hi - lo, kMaxRangeSpan);
  for (std::int64_t k = 0; k <= span; ++k) out.push_back(std::to_string(lo + k));
}

// The hyphen's position when the word is digits, a hyphen and digits.
std::optional<size_t> RangeHyphen(std::string_view word) {
  const size_t hyphen = word.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  if (!AllDigits(word.substr(0, hyphen)) || !AllDigits(word.substr(hyphen + 1))) return std::nullopt;
  return hyphen;
}

// A token that reads as a whole decimal integer with an optional sign; none
// for anything else, a number too large for 64 bits included (it is then
// taken as a name).
std::optional<std::int64_t> ReadNumber(std::string_view token) {
  std::string_view digits = token;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!AllDigits(digits)) return std::nullopt;
  std::string_view text = token.front() == '+' ? digits : token;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of the saved menu: digits, ":", optional white space, one run of
// non-blank characters, optional white space.
std::optional<std::pair<int, std::string>> ReadMenuLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return std::nullopt;
  int number = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + i, number);
  if (ec != std::errc() || end != line.data() + i) return std::nullopt;  // beyond any row number
  std::string_view rest = line.substr(i + 1);
  size_t start = 0;
  while (start < rest.size() && core::IsSpace(rest[start])) ++start;
  size_t stop = start;
  while (stop < rest.size() && !core::IsSpace(rest[stop])) ++stop;
  if (stop == start) return std::nullopt;
  if (!core::TrimSpace(rest.substr(stop)).empty()) return std::nullopt;
  return std::pair{number, std::string(rest.substr(start, stop - start))};
}

// What one token resolved to: a row, or a problem.
using One = std::expected<Row, Problem>;

std::unexpected<Problem> Refuse(std::string kind, std::string text, std::vector<Row> matches = {}) {
  return std::unexpected(Problem{std::move(kind), std::move(text), std::move(matches)});
}

const Row* CurrentRow(std::span<const Row> rows, std::int64_t n) {
  for (const Row& row : rows) {
    if (row.Number == n) return &row;
  }
  return nullptr;
}

// A number, checked against the menu the person saw when one is known.
One ResolveNumber(const Resolver& r, std::int64_t n) {
  const Row* current = CurrentRow(r.Rows, n);
  const std::string noRow = fmt::format("There is no row {}.", n);
  if (!r.Shown) {
    if (!current) return Refuse("norow", noRow);
    return *current;
  }
  const bool fitsInt = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
  const auto was = fitsInt ? r.Shown->find(static_cast<int>(n)) : r.Shown->end();
  if (was == r.Shown->end()) {
    if (!current) return Refuse("norow", noRow);
    return Refuse("stale", fmt::format("{} is new: {}", n, current->Name));
  }
  if (!current) {
    return Refuse("stale", fmt::format("{} was {}, which is no longer on the menu", n, was->second));
  }
  if (was->second != current->Name) {
    return Refuse("stale", fmt::format("{} was {} and is now {}", n, was->second, current->Name));
  }
  return *current;
}

std::string Label(const Row& row) {
  return row.Number > 0 ? fmt::format("{} {}", row.Number, row.Name) : row.Name;
}

// The rows of the menu followed by the extra names not already among them.
std::vector<Row> Candidates(const Resolver& r) {
  std::vector<Row> candidates = r.Rows;
  for (const std::string& name : r.Extra) {
    const bool carried = std::any_of(candidates.begin(), candidates.end(),
                                     [&](const Row& c) { return core::EqualFold(c.Name, name); });
    if (!carried) candidates.push_back(Row{0, name});
  }
  return candidates;
}

// A name: the full name, then the title, then containment; the first test
// that picks exactly one candidate wins, one that picks several is ambiguous.
One ResolveName(const Resolver& r, std::string_view t) {
  const std::vector<Row> candidates = Candidates(r);
  const std::string lowerT = core::Lower(t);
  using Test = bool (*)(const Row&, std::string_view typed, const std::string& lowerTyped);
  const Test tests[] = {
      [](const Row& c, std::string_view typed, const std::string&) { return core::EqualFold(c.Name, typed); },
      [](const Row& c, std::string_view typed, const std::string&) {
        return core::EqualFold(brief::SplitName(c.Name).Title, typed);
      },
      [](const Row& c, std::string_view, const std::string& lowerTyped) {
        return core::Lower(c.Name).find(lowerTyped) != std::string::npos;
      },
  };
  for (Test test : tests) {
    std::vector<Row> matches;
    for (const Row& c : candidates) {
      if (test(c, t, lowerT)) matches.push_back(c);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) {
      std::vector<std::string> labels;
      for (const Row& m : matches) labels.push_back(Label(m));
      std::string text = fmt::format("'{}' matches {} rows: {}. Which one? Reply with its number.", t,
                                     matches.size(), fmt::join(labels, ", "));
      return Refuse("ambiguous", std::move(text), std::move(matches));
    }
  }
  return Refuse("nomatch", fmt::format("No session matches '{}'.", t));
}

One ResolveToken(const Resolver& r, std::string_view token) {
  token = core::TrimSpace(token);
  if (auto n = ReadNumber(token)) return ResolveNumber(r, *n);
  return ResolveName(r, token);
}

}  // namespace

std::vector<std::string> Tokens(std::string_view text) {
  // "3 - 5" and "3 -5" read as "3-5".
  static const re2::RE2 kSpacedRange(R"(([0-9]+)\s*-\s*([0-9]+))");
  std::string joined(text);
  re2::RE2::GlobalReplace(&joined, kSpacedRange, R"(\1-\2)");

  std::vector<std::string> tokens;
  for (std::string_view piece : core::Split(joined, ',')) {
    for (std::string_view word : core::Fields(piece)) {
      if (auto hyphen = RangeHyphen(word)) {
        ExpandRange(word, *hyphen, tokens);
      } else {
        tokens.emplace_back(word);
      }
    }
  }
  return tokens;
}

Modifiers SplitModifiers(std::string_view part) {
  // The first "with" between white space that has something after it.
  static const re2::RE2 kWith(R"((?is)^(.*?)\s+with\s+(\S.*)$)");
  static const re2::RE2 kAnyway(R"((?is)^(.*)\s+anyway$)");

  const std::string whole(core::TrimSpace(part));
  Modifiers m;
  std::string before, after;
  if (re2::RE2::FullMatch(whole, kWith, &before, &after)) {
    m.Target = core::TrimSpace(before);
    m.Model = core::TrimSpace(after);
    m.Anyway = true;
    const std::string tool = core::Lower(m.Model);
    if (tool::Parse(tool)) {
      m.RunTool = tool;
      m.Model.clear();
    }
  } else if (re2::RE2::FullMatch(whole, kAnyway, &before)) {
    m.Target = core::TrimSpace(before);
    m.Anyway = true;
  } else {
    m.Target = whole;
  }
  return m;
}

std::vector<Modifiers> Parts(std::string_view reply) {
  std::vector<Modifiers> parts;
  for (std::string_view piece : core::Split(reply, ',')) {
    piece = core::TrimSpace(piece);
    if (piece.empty()) continue;
    const Modifiers mods = SplitModifiers(piece);
    for (std::string& token : Tokens(mods.Target)) {
      Modifiers one = mods;
      one.Target = std::move(token);
      parts.push_back(std::move(one));
    }
  }
  return parts;
}

Resolution Resolver::Resolve(std::span<const std::string> tokens) const {
  if (tokens.empty()) {
    return Refuse("empty", "Name a row: a number, a list such as 6,7 or 6-8, or a session name.");
  }
  std::vector<Row> rows;
  std::set<std::string> taken;
  std::vector<std::string> stale;
  for (const std::string& token : tokens) {
    One one = ResolveToken(*this, token);
    if (!one) {
      // A changed menu is gathered so the person sees every changed number
      // at once; any other refusal stands alone.
      if (one.error().Kind != "stale") return std::unexpected(std::move(one.error()));
      stale.push_back(std::move(one.error().Text));
      continue;
    }
    if (taken.insert(one->Name).second) rows.push_back(std::move(*one));
  }
  if (!stale.empty()) {
    return Refuse("stale", fmt::format("The menu has changed since you saw it ({}), so nothing was done. "
                                       "Here it is again.",
                                       fmt::join(stale, "; ")));
  }
  return rows;
}

std::string SavedPath(const std::string& coding) { return benchfile::Layout(coding).LastMenu(); }

void Save(const std::string& coding, std::span<const Row> rows, const context::Clock& clock) {
  if (coding.empty()) return;
  if (!benchfile::Layout(coding).MakePrivate()) return;

  std::vector<Row> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Row& a, const Row& b) { return a.Number < b.Number; });
  std::string text = "Shown: " + benchfile::Stamp(clock.Now()) + "\n";
  for (const Row& row : sorted) text += fmt::format("{}: {}\n", row.Number, row.Name);

  // Other launchers on the bench read this file at any moment; replacing it
  // whole means they see either the old menu or the new one, never a part.
  (void)core::ReplaceFile(SavedPath(coding), text, core::ReplaceOptions{.mode = 0644});
}

std::optional<Menu> Load(const std::string& coding) {
  // Without a coding folder there is no saved menu (rather than one read
  // from wherever the process happens to run).
  if (coding.empty()) return std::nullopt;
  auto data = core::ReadFile(SavedPath(coding));
  if (!data) return std::nullopt;
  Menu menu;
  // Lines() splits at line feeds and drops the carriage return before one.
  for (std::string_view line : core::Lines(*data)) {
    if (auto entry = ReadMenuLine(line)) menu[entry->first] = std::move(entry->second);
  }
  return menu;
}

}  // namespace trelvik::pick
