/*
 * Table tests cover version parsing, ordering and the Newer check. Each row is named with
 * SCOPED_TRACE, so a failure reports which case broke. Every ordering row is run in both
 * directions and must give the negated result, which keeps the comparison antisymmetric. The parse
 * table also records which pre-release identifiers survive, and a last check reads the numbers of
 * a prefixed tag with leading zeros.
 */
#include <gtest/gtest.h>

#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

TEST(ParseVersionTest, WhatIsAVersion) {
  struct Case {
    const char* name;
    const char* text;
    bool version;
    std::vector<std::string> pre;
  };
  const Case cases[] = {
      {"prefixed tag", "trelvik-v1.2.3", true, {}},
      {"lower v", "v1.2.3", true, {}},
      {"upper V", "V1.2.3", true, {}},
      {"bare", "1.2.3", true, {}},
      {"v then V", "vV1.2.3", true, {}},
      {"V then v", "Vv1.2.3", false, {}},
      {"blanks around", "  1.2.3\t", true, {}},
      {"leading zeros", "01.02.03", true, {}},
      {"two parts", "1.2", false, {}},
      {"four parts", "1.2.3.4", false, {}},
      {"letter part", "1.2.x", false, {}},
      {"empty part", "1..3", false, {}},
      {"empty", "", false, {}},
      {"negative part", "1.-2.3", false, {}},
      {"build dropped", "1.2.3-rc.1+b", true, {"rc", "1"}},
      {"lone hyphen", "1.2.3-", true, {""}},
      {"too big", "99999999999999999999.0.0", false, {}},
  };
  // ASSERT_EQ ends the whole test at the first row whose parse result is wrong; later rows are
  // then not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.version);
    if (v) {
      EXPECT_EQ(v->Pre, c.pre);
    }
  }
  // Leading zeros are dropped when read: "01" gives 1, and "30" keeps its value 30.
  const auto v = ParseVersion("trelvik-v01.2.30");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major, 1);
  EXPECT_EQ(v->Minor, 2);
  EXPECT_EQ(v->Patch, 30);
}

TEST(CompareVersionsTest, Ordering) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int want;
  };
  // "capitals first" holds because identifiers compare by byte, and 'B' (66) is below 'a' (97).
  const Case cases[] = {
      {"build information ignored", "1.2.3+build.7", "1.2.3+other", 0},
      {"prefix and v ignored", "trelvik-v1.2.3", "1.2.3", 0},
      {"patch", "1.2.4", "1.2.3", 1},
      {"minor beats patch", "1.3.0", "1.2.9", 1},
      {"numbers, not text", "1.10.0", "1.9.0", 1},
      {"release after its pre-release", "1.2.3", "1.2.3-rc.1", 1},
      {"numeric identifiers as numbers", "1.2.3-rc.10", "1.2.3-rc.9", 1},
      {"text after numbers", "1.2.3-alpha", "1.2.3-1", 1},
      {"more identifiers after", "1.2.3-alpha.1", "1.2.3-alpha", 1},
      {"capitals first", "1.2.3-Beta", "1.2.3-alpha", -1},
      {"lone hyphen before release", "1.2.3-", "1.2.3", -1},
      {"negative identifier", "0.0.0--1", "0.0.0-0", -1},
      {"huge identifier as text", "1.0.0-99999999999999999999", "1.0.0-alpha", -1},
      {"no version before a version", "nonsense", "0.0.0", -1},
      {"two non-versions equal", "abc", "xyz", 0},
      {"floor before everything", "trelvik-v0.0.0-0", "trelvik-v0.0.0-alpha", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    // Swapping the arguments must negate the result; for an equal row, 0 stays 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

// Newer needs two real versions, unlike CompareVersions, which ranks any version above text that
// is not one.
TEST(NewerTest, OnlyBetweenVersions) {
  EXPECT_TRUE(Newer("trelvik-v1.0.1", "trelvik-v1.0.0"));
  EXPECT_FALSE(Newer("trelvik-v1.0.0", "trelvik-v1.0.0"));
  EXPECT_FALSE(Newer("1.0.0", "abc"));
  EXPECT_FALSE(Newer("abc", "xyz"));
}

}  // namespace
}  // namespace trelvik::selfupdate
