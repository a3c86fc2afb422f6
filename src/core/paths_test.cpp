/*
 * Table and spot checks of the lexical path functions.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace trelvik::core {
namespace {

// Edge rows: empty and "." clean to ".", and repeated slashes collapse. A ".." above the root is
// dropped, but kept at the start of a relative path.
TEST(PathsTest, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},     {"./a/./b", "a/b"},   {"a/../b", "b"},
      {"../a", "../a"},    {"a/../..", ".."},   {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"a/b/c/../../d", "a/d"}, {"abc/./../def", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinBaseDirExt) {
  EXPECT_EQ(Join("/d", "./x/"), "/d/x");
  EXPECT_EQ(Join("", "x"), "x");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("a", "b", "../c"), "a/c");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_EQ(Ext("x/a.state.md"), ".md");
  EXPECT_EQ(Ext("x.d/a"), "");
}

TEST(PathsTest, Within) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  // Cleaning happens before the prefix test, so a path that climbs out of the root is not within
  // it.
  EXPECT_FALSE(Within("/a/b", "/a/b/../c"));
  EXPECT_TRUE(Within("/", "/x"));
}

}  // namespace
}  // namespace trelvik::core
