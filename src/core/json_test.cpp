/*
 * Tests the JSON layer from end to end. Quote and AppendQuoted are checked against a table of
 * escapes. Document::Parse must accept exactly one value. The typed member readers all work on one
 * shared object, and Node must build and dump text in member order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace trelvik::core::json {
namespace {

TEST(JsonQuote, EscapesTheBrowserSafeSet) {
  struct Case {
    std::string what, in, out;
  } const cases[] = {
      {"plain text", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete stays as it is", "\x7f", "\"\x7f\""},
      {"markup characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"slash stays as it is", "a/b", R"("a/b")"},
      {"non-ASCII kept", "é😀·", "\"é😀·\""},
      {"line and paragraph separators", "\u2028x\u2029", R"("\u2028x\u2029")"},
      {"an invalid byte", "a\xff-b", R"("a\ufffd-b")"},
      {"a cut-off sequence, one escape per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"an overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"an encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"a sequence cut at the end of the text", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.what;
}

// With escape_html false, <, > and & pass through unchanged, while newline and the other control
// characters are still escaped.
TEST(JsonQuote, MarkupCharactersCanStayAsTheyAre) {
  std::string out;
  AppendQuoted(out, "<a&b>\n\x01", false);
  EXPECT_EQ(out, R"("<a&b>\n\u0001")");
}

// Every refused text must give an error whose message starts with "not JSON". This covers empty
// text, trailing text, a cut-off value, a comment and bad UTF-8.
TEST(JsonParse, TakesOneValueAndRefusesAnythingElse) {
  struct Case {
    std::string what, text;
    bool ok;
  } const cases[] = {
      {"an object", R"( {"a": 1} )", true},
      {"null", "null", true},
      {"a bare number", "12", true},
      {"empty text", "", false},
      {"white space only", " \n", false},
      {"text after the value", "{} x", false},
      {"a cut-off object", R"({"a": 1)", false},
      {"invalid UTF-8 in a string", "\"a\xff\"", false},
      {"a comment", "{} // note", false},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.what;
    if (!doc) {
      EXPECT_TRUE(doc.error().message.starts_with("not JSON")) << c.what;
    }
  }
}

// One object with a member of each kind, read through the member readers.
constexpr std::string_view kObject = R"({
  "text": "hi", "null": null, "yes": true, "half": 0.5, "seven": 7, "minus": -3,
  "big": 3000000000, "huge": 18446744073709551615, "float7": 7.0,
  "list": [1, "x"], "object": {"k": "v", "n": null}, "mixed": {"k": 1},
  "twice": "first", "twice": "last"
})";

// The first reads show that a missing or null member leaves the string untouched, and that a
// repeated key reads as its last value. The table then pins the exact error text for each type
// clash.
TEST(JsonRead, MissingOrNullLeavesTheFieldAndAnotherTypeNamesTheMember) {
  auto doc = Document::Parse(kObject);
  ASSERT_TRUE(doc);
  const Value v = doc->Root();

  std::string text = "kept";
  EXPECT_TRUE(v.Read("absent", text));
  EXPECT_TRUE(v.Read("null", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(v.Read("text", text));
  EXPECT_EQ(text, "hi");
  EXPECT_TRUE(v.Read("twice", text));
  EXPECT_EQ(text, "last");

  struct Case {
    std::string what;
    Status got;
    std::string error;  // empty: read
  };
  int i = 0;
  double d = 0;
  bool b = false;
  std::optional<bool> ob;
  std::optional<std::string> os;
  std::map<std::string, std::string> m;
  // The reads run while the array is built, in the order written, because the elements of a braced
  // list are evaluated left to right. A failing read leaves its variable as the last successful
  // read set it, which is why i is still -3 after the "half", "float7" and "big" reads fail.
  const Case cases[] = {
      {"a number is not a text", v.Read("seven", text), R"("seven" is not a text)"},
      {"a text is not true or false", v.Read("text", b), R"("text" is not true or false)"},
      {"an optional flag", v.Read("yes", ob), ""},
      {"an optional text of the wrong type", v.Read("list", os), R"("list" is not a text)"},
      {"a fraction is a number", v.Read("half", d), ""},
      {"a text is not a number", v.Read("text", d), R"("text" is not a number)"},
      {"a whole number", v.Read("minus", i), ""},
      {"a fraction is not a whole number", v.Read("half", i), R"("half" is not a whole number)"},
      {"7.0 is not a whole number", v.Read("float7", i), R"("float7" is not a whole number)"},
      {"a whole number past int", v.Read("big", i), R"("big" is out of range)"},
      {"an object of texts, null read as empty", v.Read("object", m), ""},
      {"an object holding a number", v.Read("mixed", m), R"("mixed" holds "k" which is not a text)"},
      {"a list is not an object of texts", v.Read("list", m), R"("list" is not an object)"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().message;
    } else {
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_EQ(c.got.error().message, c.error) << c.what;
    }
  }
  EXPECT_EQ(i, -3);
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(ob, true);
  // "n" was null inside the object, so it reads as the empty string.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
}

// "big" needs more than 32 bits but fits in int64. "huge" is the largest uint64 and fits only
// Unsigned. A negative or fractional number fails Unsigned.
TEST(JsonRead, WholeAndUnsignedKeepEveryValueThatFits) {
  auto doc = Document::Parse(kObject);
  ASSERT_TRUE(doc);
  const Value v = doc->Root();
  EXPECT_EQ(v.Find("big")->Whole(), 3000000000);
  EXPECT_FALSE(v.Find("huge")->Whole());
  EXPECT_EQ(v.Find("huge")->Unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(v.Find("minus")->Unsigned());
  EXPECT_EQ(v.Find("minus")->Whole(), -3);
  EXPECT_FALSE(v.Find("half")->Unsigned());
}

// Object and List return a Result that holds an optional. The outer check catches a type error and
// the inner one catches missing or null, so "null" is a success with no value.
TEST(JsonRead, ObjectsAndListsAsMembers) {
  auto doc = Document::Parse(kObject);
  ASSERT_TRUE(doc);
  const Value v = doc->Root();

  auto object = v.Object("object");
  // Both the Result and the optional inside it must hold a value.
  ASSERT_TRUE(object && *object);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*object)->Members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "n"}));

  auto absent = v.Object("null");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(v.Object("list").error().message, R"("list" is not an object)");

  auto list = v.List("list");
  ASSERT_TRUE(list && *list);
  const auto items = (*list)->Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Text(), "x");
  EXPECT_EQ(v.List("object").error().message, R"("object" is not a list)");
}

TEST(JsonRead, MembersComeInTheOrderWritten) {
  auto doc = Document::Parse(R"({"b": 1, "a": 2, "C": 3})");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->Root().Members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "C"}));
}

// A second Set of "a" replaces its value in the position where "a" was first set. Integral
// arguments go through the Whole constructor, so the largest uint64 is printed digit for digit.
TEST(JsonNode, DumpsMembersInTheOrderSet) {
  Node n = Node::Object();
  n.Set("z", "text").Set("a", 1).Set("neg", -2).Set("big", std::uint64_t{18446744073709551615u});
  n.Set("half", 0.5).Set("flag", true).Set("none", Node());
  n.Set("list", Node::Array().Push("x").Push(Node::Object()));
  n.Set("a", 3);  // replaced where it was first set
  EXPECT_EQ(n.Dump(), R"({"z":"text","a":3,"neg":-2,"big":18446744073709551615,"half":0.5,"flag":true,"none":null,)"
                      R"("list":["x",{}]})");
  // With indent 2 each member gets its own line, while an empty array stays as [].
  EXPECT_EQ(Node::Object().Set("k", Node::Array()).Dump(2), "{\n  \"k\": []\n}");
}

// Dump writes the invalid byte as U+FFFD encoded in UTF-8. DumpValid fails on the same node, and
// succeeds once the text is valid.
TEST(JsonNode, InvalidUtf8IsReplacedOrRefused) {
  const Node n = Node::Object().Set("path", "a\xff-b");
  EXPECT_EQ(n.Dump(), "{\"path\":\"a\xEF\xBF\xBD-b\"}");
  EXPECT_FALSE(n.DumpValid());
  EXPECT_EQ(Node::Object().Set("path", "ab").DumpValid(), R"({"path":"ab"})");
}

}  // namespace
}  // namespace trelvik::core::json
