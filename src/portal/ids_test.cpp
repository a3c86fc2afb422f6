/*
 * Tests that ValidID holds to the strict shape at both length bounds and refuses every way out of
 * it, and that an accepted id needs no escaping as a path segment.
 */
#include "portal/ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include "portal/link.hpp"

namespace trelvik::portal {
namespace {

TEST(ValidID, OnlyTheStrictShape) {
  using namespace std::string_literals;
  // The NUL case is built with an s literal so its string keeps all five bytes; a plain literal
  // would stop at the NUL.
  const struct {
    const char* name;
    std::string id;
    bool ok;
  } cases[] = {
      {"letters, digits, underscore and dash", "msg_01-AbZz9", true},
      {"one character", "a", true},
      {"128 characters", std::string(128, 'x'), true},
      {"empty", "", false},
      {"129 characters", std::string(129, 'x'), false},
      {"climbs out of the folder", "../../../BENCH", false},
      {"a dot alone", ".", false},
      {"a slash", "a/b", false},
      {"a backslash", "a\\b", false},
      {"a blank", "a b", false},
      {"a trailing newline", "abc\n", false},
      {"a NUL inside", "ab\0cd"s, false},
      {"a non-ASCII letter", "caf\xc3\xa9", false},
      {"a percent escape", "a%2Fb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidID(c.id), c.ok);
  }
}

TEST(ValidID, AnAcceptedIDIsItsOwnPathSegment) {
  const std::string id = "Work_item-42";
  ASSERT_TRUE(ValidID(id));
  EXPECT_EQ(PathSegment(id), id);
}

}  // namespace
}  // namespace trelvik::portal
