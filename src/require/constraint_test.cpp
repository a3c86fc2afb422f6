/*
 * Table tests for the version and constraint readers in require::detail and for the public
 * Satisfies and SameMajor checks. Show turns parsed alternatives into one string, so a whole
 * constraint is checked in a single comparison: each alternative sits in brackets, its conditions
 * appear as operator plus three-part version, and alternatives are joined by ||. Every table loop
 * names its input in the failure message, so one bad case stands out among many.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "require/detail.hpp"
#include "require/require.hpp"

namespace trelvik::require {
namespace {

using detail::Alternatives;
using detail::cond;
using detail::version;

// The largest 64-bit value, which any number part too large to read saturates to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string Show(const std::optional<Alternatives>& alts) {
  if (!alts) return "unreadable";
  std::string out;
  for (const auto& alt : *alts) {
    if (!out.empty()) out += " || ";
    std::string one;
    for (const auto& c : alt) {
      if (!one.empty()) one += ' ';
      one += c.op + c.v.String();
    }
    out += "[" + one + "]";
  }
  // No alternatives means any version. parse returns that for a blank text, for *, x and latest in
  // any case, and for a bare || whose pieces are all empty.
  return out.empty() ? "any" : out;
}

// --- Reading versions --------------------------------------------------------------

TEST(ParseVersion, Forms) {
  struct Case {
    std::string text;
    bool ok;
    version v;
    int count;
  };
  // A leading lowercase v and a suffix after - or + are accepted, leading zeros read as plain
  // numbers, and counting stops at the first wildcard. A newline inside a suffix fails because
  // RE2's dot does not match it. A failed reading must leave the version zero and the count 0, as
  // a default Parsed does.
  const std::vector<Case> cases = {
      {"1.2.3", true, {1, 2, 3}, 3},
      {"  v1.2  ", true, {1, 2, 0}, 2},
      {"18", true, {18, 0, 0}, 1},
      {"1.2.x", true, {1, 2, 0}, 2},
      {"1.2.*", true, {1, 2, 0}, 2},
      {"1.x.5", true, {1, 0, 0}, 1},  // a part after a wildcard is ignored
      {"1.*", true, {1, 0, 0}, 1},
      {"1.2.3-rc.1", true, {1, 2, 3}, 3},
      {"1.2.3+build.7", true, {1, 2, 3}, 3},
      {"1.2-beta", true, {1, 2, 0}, 2},
      {"007.08.09", true, {7, 8, 9}, 3},
      {"1.2.3.4", false, {}, 0},
      {"lts/iron", false, {}, 0},
      {"node", false, {}, 0},
      {"x", false, {}, 0},
      {"*", false, {}, 0},
      {"", false, {}, 0},
      {"V1.2", false, {}, 0},
      {"vv1", false, {}, 0},
      {"1.X", false, {}, 0},
      {"1..2", false, {}, 0},
      {"1.2.3-rc\nnext", false, {}, 0},
      {"git version 2.4", false, {}, 0},
      {"\xff" "1.2", false, {}, 0},
  };
  for (const auto& c : cases) {
    const auto got = detail::parseVersion(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.v, c.v) << c.text;
    EXPECT_EQ(got.count, c.count) << c.text;
  }
}

TEST(ParseVersion, PartTooLargeTakesTheLargestValue) {
  // A number part far too large for 64 bits still matches the digit pattern, so it takes kMax and
  // is still counted.
  const auto got = detail::parseVersion("99999999999999999999999.1.2");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.v, (version{kMax, 1, 2}));
  EXPECT_EQ(got.count, 3);
}

TEST(Version, CompareAndText) {
  EXPECT_EQ((version{1, 2, 3}).cmp({1, 2, 3}), 0);
  // The minor part decides before the patch is looked at.
  EXPECT_EQ((version{1, 2, 3}).cmp({1, 3, 0}), -1);
  EXPECT_EQ((version{2, 0, 0}).cmp({1, 999, 999}), 1);
  EXPECT_EQ((version{1, 2, 10}).cmp({1, 2, 9}), 1);  // numbers, not texts
  EXPECT_EQ((version{1, 2, 0}).String(), "1.2.0");
  EXPECT_EQ((version{0, 0, 0}).String(), "0.0.0");
}

TEST(Bump, ByCount) {
  EXPECT_EQ(detail::bump({1, 2, 3}, 1), (version{2, 0, 0}));
  EXPECT_EQ(detail::bump({1, 2, 3}, 2), (version{1, 3, 0}));
  EXPECT_EQ(detail::bump({1, 2, 3}, 3), (version{1, 2, 4}));
  // Any count other than 1 or 2, zero included, falls to the default branch and bumps the patch.
  EXPECT_EQ(detail::bump({1, 2, 3}, 0), (version{1, 2, 4}));
  // The largest part cannot grow; it stays the largest instead of wrapping.
  EXPECT_EQ(detail::bump({kMax, 0, 0}, 1), (version{kMax, 0, 0}));
  EXPECT_EQ(detail::bump({1, kMax, 0}, 2), (version{1, kMax, 0}));
}

// --- Reading constraints -----------------------------------------------------------

TEST(Parse, EveryOperatorAndForm) {
  struct Case {
    std::string constraint;
    std::string alternatives;
  };
  // A bare partial version spans up to its bump, so 1.2 ends below 1.3.0, while a full version
  // pins exactly. A caret with major 0 stops at the next minor, and a tilde always does. A hyphen
  // range bumps its high end by that end's own count, so 1 - 2 ends below 3.0.0. joinOperators
  // drops one blank after >, <, = or >=, but never after ^ or ~, so ^ 1.2 leaves a bare ^ that
  // cannot be read.
  const std::vector<Case> cases = {
      // Any version.
      {"", "any"},
      {"   ", "any"},
      {"*", "any"},
      {"x", "any"},
      {"X", "any"},
      {"LATEST", "any"},
      {" latest ", "any"},
      {"||", "any"},
      {" || ", "any"},
      // Bare versions and "=".
      {"18", "[>=18.0.0 <19.0.0]"},
      {"18.x", "[>=18.0.0 <19.0.0]"},
      {"v18", "[>=18.0.0 <19.0.0]"},
      {"1.2", "[>=1.2.0 <1.3.0]"},
      {"=1.2", "[>=1.2.0 <1.3.0]"},
      {"1.2.x", "[>=1.2.0 <1.3.0]"},
      {"1.2.*", "[>=1.2.0 <1.3.0]"},
      {"20.11.0", "[=20.11.0]"},
      {"v20.11.0", "[=20.11.0]"},
      {"= 20.11.0", "[=20.11.0]"},
      {"1.2.3-rc.1", "[=1.2.3]"},
      // Caret.
      {"^1.2.3", "[>=1.2.3 <2.0.0]"},
      {"^1.2", "[>=1.2.0 <2.0.0]"},
      {"^0.2.3", "[>=0.2.3 <0.3.0]"},
      {"^0.0.3", "[>=0.0.3 <0.1.0]"},
      {"^0", "[>=0.0.0 <0.1.0]"},
      // Tilde.
      {"~1.2.3", "[>=1.2.3 <1.3.0]"},
      {"~1.2", "[>=1.2.0 <1.3.0]"},
      {"~1", "[>=1.0.0 <1.1.0]"},
      // Comparisons, with and without the blank after the operator.
      {">=18", "[>=18.0.0]"},
      {">= 18", "[>=18.0.0]"},
      {">1.2", "[>1.2.0]"},
      {"> 1.2", "[>1.2.0]"},
      {"<=2", "[<=2.0.0]"},
      {"<= 2.1.x", "[<=2.1.0]"},
      {"<21", "[<21.0.0]"},
      {"< 21", "[<21.0.0]"},
      // Several terms, hyphen ranges, alternatives.
      {">=18 <21", "[>=18.0.0 <21.0.0]"},
      {">= 18 < 21", "[>=18.0.0 <21.0.0]"},
      {"1.2 - 2.3", "[>=1.2.0 <2.4.0]"},
      {"1.2.3 - 2.3.4", "[>=1.2.3 <2.3.5]"},
      {"1 - 2", "[>=1.0.0 <3.0.0]"},
      {"^18 || ^20", "[>=18.0.0 <19.0.0] || [>=20.0.0 <21.0.0]"},
      {"^18 ||", "[>=18.0.0 <19.0.0]"},
      {"1.2 - 2.3 || >=5", "[>=1.2.0 <2.4.0] || [>=5.0.0]"},
      {"\t>=18\t\t<21 ", "[>=18.0.0 <21.0.0]"},
      // Unreadable: the whole constraint, whatever else it holds.
      {">=  18", "unreadable"},  // one blank is dropped, ">=" then stands alone
      {"^ 1.2", "unreadable"},
      {"~ 1.2", "unreadable"},
      {"1.2.3.4", "unreadable"},
      {">=lts", "unreadable"},
      {"1.0 - 2.0 - 3.0", "unreadable"},
      {"=>1.0", "unreadable"},
      {"lts/iron", "unreadable"},
      {"workspace:*", "unreadable"},
      {"1.2 - x", "unreadable"},
      {"^18 || node", "unreadable"},
      {"18 | 20", "unreadable"},
      {">=18,<21", "unreadable"},
  };
  // Comparing the Show text checks operators, versions, grouping and the order of alternatives at
  // once.
  for (const auto& c : cases) {
    EXPECT_EQ(Show(detail::parse(c.constraint)), c.alternatives) << "constraint: \"" << c.constraint << "\"";
  }
}

// --- Testing an installed version --------------------------------------------------

TEST(Satisfies, Table) {
  struct Case {
    std::string installed;
    std::string constraint;
    bool holds;
    bool known;
  };
  // Known is false when the constraint cannot be read or the installed text is no version. An
  // any-version constraint answers true before the installed text is read. Worked: ~1 reads as
  // >=1.0.0 <1.1.0, so 1.5.0 misses it.
  const std::vector<Case> cases = {
      // Any version: the installed text is not looked at.
      {"", "", true, true},
      {"not a version", "*", true, true},
      {"", "x", true, true},
      {"1.0.0", "LATEST", true, true},
      {"", "||", true, true},
      // Exact pins and partial versions.
      {"v20.11.1", "20.11.0", false, true},
      {"v20.11.1", "20.11", true, true},
      {"v20.11.1", "20", true, true},
      {"21.0.0", "20", false, true},
      {"20.11.0", "=20.11.0", true, true},
      // A pre-release is the version itself.
      {"1.2.3-beta", "=1.2.3", true, true},
      {"1.2.3-beta", ">=1.2.3", true, true},
      {"1.2.3+build", "1.2.3", true, true},
      // Caret and tilde.
      {"0.0.5", "^0.0.3", true, true},
      {"0.1.0", "^0.0.3", false, true},
      {"1.9.9", "^1.2.3", true, true},
      {"2.0.0", "^1.2.3", false, true},
      {"1.2.2", "^1.2.3", false, true},
      {"1.5.0", "~1", false, true},
      {"1.0.9", "~1", true, true},
      {"1.2.9", "~1.2.3", true, true},
      {"1.3.0", "~1.2.3", false, true},
      // Comparisons.
      {"1.2.1", ">1.2", true, true},
      {"1.2.0", ">1.2", false, true},
      {"18.0.0", ">=18", true, true},
      {"17.9.9", ">=18", false, true},
      {"2.0.0", "<=2", true, true},
      {"2.0.1", "<=2", false, true},
      {"20.99.0", ">=18 <21", true, true},
      {"21.0.0", ">=18 <21", false, true},
      // Hyphen ranges.
      {"2.3.99", "1.2 - 2.3", true, true},
      {"2.4.0", "1.2 - 2.3", false, true},
      {"1.1.9", "1.2 - 2.3", false, true},
      {"2.3.4", "1.2.3 - 2.3.4", true, true},
      {"2.3.5", "1.2.3 - 2.3.4", false, true},
      // Alternatives.
      {"20.5.0", "^18 || ^20", true, true},
      {"19.0.0", "^18 || ^20", false, true},
      // Unreadable constraints: never known, whatever is installed.
      {"1.0.0", "1.2.3.4", false, false},
      {"18.0.0", ">=lts", false, false},
      {"2.0.0", "1.0 - 2.0 - 3.0", false, false},
      {"1.0.0", "=>1.0", false, false},
      {"18.0.0", ">=  18", false, false},
      // An installed text that is no version, against a real constraint.
      {"", ">=18", false, false},
      {"git version 2.4", ">=2", false, false},
      {"lts", "18", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Satisfies(c.installed, c.constraint), (Verdict{c.holds, c.known}))
        << "installed \"" << c.installed << "\" against \"" << c.constraint << "\"";
  }
}

TEST(Satisfies, HugeNumbersNeitherWrapNorCrash) {
  // This has more digits than the largest int64, so every part built from it saturates. ^huge then
  // reads as >=kMax.0.0 <kMax.0.0, a range no version meets, so the check fails but stays known.
  const std::string huge = "99999999999999999999";
  // Without saturation the bump of the largest major would wrap below zero
  // and "^huge" would hold for no version or for all of them.
  EXPECT_EQ(Satisfies("1.0.0", "^" + huge), (Verdict{false, true}));
  // The huge bound saturates to kMax.0.0, and 1.0.0 lies below it.
  EXPECT_EQ(Satisfies("1.0.0", "<" + huge), (Verdict{true, true}));
  // Both sides saturate to the same kMax.0.0, so they compare equal and >= holds.
  EXPECT_EQ(Satisfies(huge + ".0.0", ">=" + huge), (Verdict{true, true}));
}

TEST(SameMajor, Table) {
  EXPECT_EQ(SameMajor("v18.2.0", "18.19.1"), (Verdict{true, true}));
  EXPECT_EQ(SameMajor("18.2.0", "20.1.0"), (Verdict{false, true}));
  // An unreadable text on either side makes the answer unknown.
  EXPECT_EQ(SameMajor("lts", "18"), (Verdict{false, false}));
  EXPECT_EQ(SameMajor("18", ""), (Verdict{false, false}));
  // Only majors count, with any suffix dropped: 0.9 and 0.1.2-rc share major 0.
  EXPECT_EQ(SameMajor("0.9", "0.1.2-rc"), (Verdict{true, true}));
}

}  // namespace
}  // namespace trelvik::require
