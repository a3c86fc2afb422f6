// Release tags: parsing and ordering.

#include <charconv>
#include <string>

#include "core/text.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

// A decimal integer of 0 or more within 64 bits (leading zeros allowed).
std::optional<std::int64_t> number(std::string_view s) {
  // The whole string must be consumed. From_chars overflow gives an error, so a part that does not
  // fit in 64 bits fails. "-0" parses to 0 but is rejected by the leading-sign check.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || s.front() == '-' || s.front() == '+')
    return std::nullopt;
  return v;
}

// An identifier that reads as a (possibly negative) integer within 64 bits.
std::optional<std::int64_t> numeric(std::string_view s) {
  // Only an optional minus followed by digits counts. "-" alone leaves nothing and fails, and an
  // identifier too large for 64 bits fails, so the comparison treats it as text.
  std::string_view digits = s;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// The steps run in order: trim, drop the prefix, then one "v", then one "V". The build part after
// '+' is cut before '-' is looked for. Everything after the first '-' becomes pre-release
// identifiers split on '.', so "1.2.3-" gives one empty identifier.
std::optional<Semver> ParseVersion(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Semver v;
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : core::Split(s.substr(dash + 1), '.')) v.Pre.emplace_back(id);
    s = s.substr(0, dash);
  }
  const auto parts = core::Split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  return v;
}

// Text that is not a version sorts before any version, and two such texts compare equal. Major,
// minor and patch are compared first; a release with no pre-release ranks above one with a
// pre-release.
int CompareVersions(std::string_view a, std::string_view b) {
  const auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va && !vb) return 0;
  if (!va) return -1;
  if (!vb) return 1;
  for (const auto& [x, y] : {std::pair{va->Major, vb->Major}, {va->Minor, vb->Minor}, {va->Patch, vb->Patch}})
    if (x != y) return sign(x, y);
  if (va->Pre.empty() && vb->Pre.empty()) return 0;
  if (va->Pre.empty()) return 1;
  if (vb->Pre.empty()) return -1;
  const size_t n = std::min(va->Pre.size(), vb->Pre.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = va->Pre[i];
    const std::string& y = vb->Pre[i];
    // A numeric identifier ranks below text. Two numbers compare by value, e.g. "-1" below "0".
    // Text compares byte by byte.
    const auto nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      if (*nx != *ny) return sign(*nx, *ny);
      continue;
    }
    if (nx) return -1;
    if (ny) return 1;
    if (x != y) return x < y ? -1 : 1;
  }
  // When all shared identifiers are equal, the longer list is the greater: "alpha.1" is above
  // "alpha".
  return sign(static_cast<std::int64_t>(va->Pre.size()), static_cast<std::int64_t>(vb->Pre.size()));
}

// Both sides must parse. CompareVersions("1.0.0", "abc") gives 1, but this returns false.
bool Newer(std::string_view a, std::string_view b) {
  return ParseVersion(a) && ParseVersion(b) && CompareVersions(a, b) == 1;
}

}  // namespace trelvik::selfupdate
