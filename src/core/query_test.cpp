/*
 * Checks the form encoding helpers against fixed texts and a round trip.
 */
#include "core/query.hpp"

#include <gtest/gtest.h>

namespace trelvik::core {
namespace {

TEST(Query, EscapeKeepsTheUnreservedBytesAndWritesBlanksAsPlus) {
  EXPECT_EQ(QueryEscape("openid profile offline_access"), "openid+profile+offline_access");
  EXPECT_EQ(QueryEscape("http://localhost:8080/"), "http%3A%2F%2Flocalhost%3A8080%2F");
  EXPECT_EQ(QueryEscape("a-b_c.d~e+f&g=h"), "a-b_c.d~e%2Bf%26g%3Dh");
  EXPECT_EQ(QueryEscape("\xC3\xA9"), "%C3%A9");
}

TEST(Query, UnescapeUndoesEscapeAndRefusesBrokenEscapes) {
  const std::string text = "x y+z%&=?/\xC3\xA9\x01";
  // Escaping then unescaping gives back the original text, including '+', '%', a control byte and
  // non-ASCII bytes. Lower-case hex is accepted on input.
  EXPECT_EQ(QueryUnescape(QueryEscape(text)).value_or("<failed>"), text);
  EXPECT_EQ(QueryUnescape("a%2fb").value_or("<failed>"), "a/b");
  // Each input has a '%' without two hex digits after it, either at the end or followed by a
  // non-hex character.
  for (std::string_view bad : {"%", "%4", "%G0", "ab%2"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
}

TEST(Query, ParseKeepsOrderEmptyValuesAndSkipsEmptyPieces) {
  // The empty piece between "&&" is skipped, while "state=" and a bare "flag" both give empty
  // values.
  auto pairs = ParseQuery("code=a%2Bb&&state=&flag&error=access_denied");
  ASSERT_TRUE(pairs.has_value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"code", "a+b"}, {"state", ""}, {"flag", ""}, {"error", "access_denied"}};
  EXPECT_EQ(*pairs, want);
  EXPECT_FALSE(ParseQuery("code=%zz").has_value());
  EXPECT_EQ(FormEncode({{"grant_type", "refresh_token"}, {"scope", "a b"}}), "grant_type=refresh_token&scope=a+b");
}

}  // namespace
}  // namespace trelvik::core
