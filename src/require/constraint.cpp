// Version numbers and version constraints: the forms that project
// definitions, go.mod, package.json (engines, packageManager, dependencies)
// and .nvmrc / .node-version files use, and the test of an installed version
// against them. Pure functions of their texts.

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "require/detail.hpp"
#include "require/require.hpp"

namespace trelvik::require {
namespace detail {
namespace {

constexpr int64_t kMaxPart = std::numeric_limits<int64_t>::max();

// A number part the pattern already checked to be digits. One too large for
// 64 bits takes the largest value instead of failing.
int64_t toPart(const std::string& digits) {
  int64_t value = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  return err == std::errc::result_out_of_range ? kMaxPart : value;
}

// part + 1 without overflow: the largest part stays the largest.
int64_t nextPart(int64_t part) { return part == kMaxPart ? part : part + 1; }

bool isWildcard(const std::string& part) { return part.empty() || part == "x" || part == "*"; }

// Drops the one blank after an operator (">= 18" reads as ">=18"), in one
// pass from left to right without overlapping matches. A blank after "^" or
// "~" stays, and of two blanks only the first goes.
std::string joinOperators(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto at = [&](size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
    if ((c == '>' || c == '<') && at(1) == '=' && at(2) == ' ') {
      out += c;
      out += '=';
      i += 2;
    } else if ((c == '>' || c == '<' || c == '=') && at(1) == ' ') {
      out += c;
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The conditions of one term, such as ^1.2 or >=18, added to `alt`. False
// when the term is no operator followed by a version.
bool readTerm(std::string_view word, std::vector<cond>& alt) {
  static constexpr std::array<std::string_view, 7> kOperators = {">=", "<=", ">", "<", "=", "^", "~"};
  std::string_view op;
  for (const auto candidate : kOperators) {
    if (word.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  const Parsed p = parseVersion(word.substr(op.size()));
  if (!p.ok) return false;
  const version& v = p.v;
  if (op.empty() || op == "=") {
    if (p.count == 3) {
      alt.push_back({"=", v});
    } else {
      alt.push_back({">=", v});
      alt.push_back({"<", bump(v, p.count)});
    }
  } else if (op == "^") {
    alt.push_back({">=", v});
    alt.push_back({"<", v.Major == 0 ? version{0, nextPart(v.Minor), 0} : version{nextPart(v.Major), 0, 0}});
  } else if (op == "~") {
    alt.push_back({">=", v});
    alt.push_back({"<", version{v.Major, nextPart(v.Minor), 0}});
  } else {
    alt.push_back({std::string(op), v});
  }
  return true;
}

// One "||"-separated alternative. False when it cannot be read.
bool readAlternative(std::string_view text, Alternatives& out) {
  const std::string joined = joinOperators(text);
  const auto words = core::Fields(joined);
  if (words.empty()) return true;
  std::vector<cond> alt;
  if (words.size() == 3 && words[1] == "-") {
    const Parsed low = parseVersion(words[0]);
    const Parsed high = parseVersion(words[2]);
    if (!low.ok || !high.ok) return false;
    alt.push_back({">=", low.v});
    alt.push_back({"<", bump(high.v, high.count)});
  } else {
    for (const auto word : words) {
      if (!readTerm(word, alt)) return false;
    }
  }
  out.push_back(std::move(alt));
  return true;
}

bool meets(const version& installed, const cond& c) {
  const int order = installed.cmp(c.v);
  if (c.op == "=") return order == 0;
  if (c.op == ">=") return order >= 0;
  if (c.op == ">") return order > 0;
  if (c.op == "<=") return order <= 0;
  if (c.op == "<") return order < 0;
  return false;
}

}  // namespace

int version::cmp(const version& other) const {
  const auto sign = [](int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (Major != other.Major) return sign(Major, other.Major);
  if (Minor != other.Minor) return sign(Minor, other.Minor);
  return sign(Patch, other.Patch);
}

std::string version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Parsed parseVersion(std::string_view text) {
  static const re2::RE2 kVersion(R"(^v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?(?:[-+].*)?$)");
  const std::string_view trimmed = core::TrimSpace(text);
  std::array<std::string, 3> parts;
  if (!re2::RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), kVersion, &parts[0], &parts[1],
                           &parts[2])) {
    return {};
  }
  Parsed out;
  out.ok = true;
  std::array<int64_t*, 3> slots = {&out.v.Major, &out.v.Minor, &out.v.Patch};
  for (size_t i = 0; i < parts.size() && !isWildcard(parts[i]); ++i) {
    *slots[i] = toPart(parts[i]);
    ++out.count;
  }
  return out;
}

version bump(const version& v, int count) {
  switch (count) {
    case 1:
      return {nextPart(v.Major), 0, 0};
    case 2:
      return {v.Major, nextPart(v.Minor), 0};
    default:
      return {v.Major, v.Minor, nextPart(v.Patch)};
  }
}

std::optional<Alternatives> parse(std::string_view constraint) {
  const std::string_view text = core::TrimSpace(constraint);
  const std::string lower = core::AsciiLower(text);
  if (lower.empty() || lower == "*" || lower == "x" || lower == "latest") return Alternatives{};
  Alternatives out;
  size_t start = 0;
  while (true) {
    const size_t bar = text.find("||", start);
    const std::string_view piece = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (!readAlternative(piece, out)) return std::nullopt;
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return out;
}

}  // namespace detail

Verdict Satisfies(std::string_view installed, std::string_view constraint) {
  const auto alternatives = detail::parse(constraint);
  if (!alternatives) return {false, false};
  if (alternatives->empty()) return {true, true};
  const detail::Parsed have = detail::parseVersion(installed);
  if (!have.ok) return {false, false};
  for (const auto& alt : *alternatives) {
    bool all = true;
    for (const auto& c : alt) all = all && detail::meets(have.v, c);
    if (all) return {true, true};
  }
  return {false, true};
}

Verdict SameMajor(std::string_view a, std::string_view b) {
  const detail::Parsed x = detail::parseVersion(a);
  const detail::Parsed y = detail::parseVersion(b);
  if (!x.ok || !y.ok) return {false, false};
  return {x.v.Major == y.v.Major, true};
}

}  // namespace trelvik::require
