/*
 * Tests the raw JSON decoder and the indented encoder. Scalars and strings round-trip with numbers
 * kept as written, while invalid UTF-8 and lone surrogates are replaced. Malformed text is refused
 * with a message that names a byte position, and deep nesting fails without exhausting the stack.
 * Raw members keep their text, their order and any duplicate keys.
 */
#include "toolcfg/rawjson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trelvik::toolcfg::detail {
namespace {

// Decodes, then re-encodes, folding a decode error into the answer, so each case compares a single
// string.
std::string Reencode(std::string_view text) {
  auto value = DecodeFirst(text);
  return value ? EncodeIndented(*value) : "error: " + value.error().message;
}

// Objects come out sorted by key bytes whatever the input order, and each invalid byte of a bad
// UTF-8 sequence becomes its own U+FFFD.
TEST(RawJson, ReencodesScalarsAndStringsAsTheToolsExpect) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"1.50", "1.50"},
      {" -0.0e-00 ", "-0.0e-00"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"true", "true"},
      {"null", "null"},
      {R"("\u00e9\u0041\/")", "\"éA/\""},
      {R"("\ud83d\ude00")", "\"😀\""},
      {R"("\ud83d x")", "\"\xEF\xBF\xBD x\""},       // a lone high surrogate
      {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"a\xff" "b\"", "\"a\xEF\xBF\xBD" "b\""},    // an invalid byte
      {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a cut-off sequence
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an overlong form
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\"<>&\x7f\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u003c\u003e\u0026)" "\x7f" R"(\u2028\u2029")"},
      {R"("\b\f\n\r\t\u001f")", R"("\b\f\n\r\t\u001f")"},
      {"{} trailing", "{}"},
      {"[]", "[]"},
      {"[[], {}, [1]]", "[\n  [],\n  {},\n  [\n    1\n  ]\n]"},
      {R"({"b": {"d": 1, "c": [true]}, "a": "x"})",
       "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": [\n      true\n    ],\n    \"d\": 1\n  }\n}"},
      {R"({"\u00e9": 1, "z": 2, "Z": 3})", "{\n  \"Z\": 3,\n  \"z\": 2,\n  \"é\": 1\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reencode(c.in), c.out) << c.in;
}

TEST(RawJson, RefusesMalformedText) {
  // Each text breaks the grammar at some byte, including a leading byte-order mark, which is not
  // JSON white space.
  for (const std::string bad :
       {"", "   ", "1.", "-", "1e", ".5", "+1", "tru", "nul", "{\"a\" 1}", "{\"a\": 1,}", "[1,]", "{a: 1}",
        "\"abc", "\"\\x\"", "\"\\u12g4\"", "\"tab\there\"", "[1 2]", "\xEF\xBB\xBF{}"}) {
    auto value = DecodeFirst(bad);
    EXPECT_FALSE(value.has_value()) << bad;
    if (!value) {
      EXPECT_TRUE(value.error().message.starts_with("invalid JSON at byte ")) << value.error().message;
    }
  }
}

TEST(RawJson, RefusesDeepNestingWithoutCrashing) {
  // 100000 levels is far past kMaxDepth, so this checks refusal without deep recursion; 100 levels
  // lies well within the limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeFirst(deep).has_value());
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(DecodeFirst(fine).has_value());
}

TEST(RawJson, RawMembersKeepTheirTextAndOrder) {
  // The key b appears twice, and both entries are kept in written order, with their raw text
  // trimmed of surrounding white space.
  auto members = DecodeRawMembers(" {\"b\": [1, 2.50] , \"a\":\"x\\n\", \"b\":null}\n");
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].raw, "[1, 2.50]");
  EXPECT_EQ((*members)[1].raw, "\"x\\n\"");
  EXPECT_EQ((*members)[1].value.text, "x\n");
  EXPECT_EQ((*members)[2].value.kind, JsonValue::Kind::kNull);

  // null counts as no members, an array is not an object, and text after the object is refused.
  EXPECT_TRUE(DecodeRawMembers("null")->empty());
  EXPECT_FALSE(DecodeRawMembers("[]").has_value());
  EXPECT_FALSE(DecodeRawMembers("{} x").has_value());
}

}  // namespace
}  // namespace trelvik::toolcfg::detail
