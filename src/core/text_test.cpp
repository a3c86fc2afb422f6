/*
 * Checks the text helpers against tables of inputs and expected outputs. The case tests pin simple
 * folding without multi-character folds, one-to-one lowering, and invalid bytes passing through
 * unchanged. The UTF-8 tests slide one other character across eight-byte ASCII blocks, so the
 * word-at-a-time path and the byte path must agree. The last test hands both kinds of quoted
 * command line to /bin/sh through core::Run to show that every word comes back unchanged.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/subprocess.hpp"

namespace trelvik::core {
namespace {

TEST(TextTest, FoldTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Repo", "rEPO", true},
      {"ÄRGER", "ärger", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"Straße", "STRASSE", false},  // simple folding only, as string comparisons do
      {"abc", "abd", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextTest, LowerTable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"UPDATE --Help", "update --help"},
      {"ÄRGER über", "ärger über"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},          // one to one: no final sigma
      {"\xE2\x84\xAA", "k"},           // KELVIN SIGN
      {"A\xFF" "B", "a\xFF" "b"},      // an invalid byte stays as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(TextTest, AppendRuneWritesUtf8AndReplacesWhatIsNoCharacter) {
  const struct {
    char32_t rune;
    std::string want;
  } cases[] = {
      {U'A', "A"},
      {U'\u00E9', "\xC3\xA9"},
      {U'\u20AC', "\xE2\x82\xAC"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},    // a lone surrogate
      {0x110000, "\xEF\xBF\xBD"},  // past the last code point
  };
  for (const auto& c : cases) {
    // Each rune is appended after an existing "x" to check that AppendRune adds to the string
    // rather than replacing it.
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.want) << static_cast<std::uint32_t>(c.rune);
  }
}

TEST(TextTest, Utf8RepairCountsAndWidths) {
  EXPECT_EQ(ToValidUtf8("ok\xC3"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("é"), "é");
  EXPECT_FALSE(ValidUtf8("\xFF"));
  EXPECT_EQ(RuneCount("héllo"), 5u);
  // FirstRunes counts code points, not bytes: the first two runes of "héllo" are three bytes.
  EXPECT_EQ(FirstRunes("héllo", 2), "hé");
  // Each of the two characters is wide and counts two columns.
  EXPECT_EQ(DisplayWidth("日本"), 4u);
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);  // e + combining acute
}

TEST(TextTest, Utf8ReadingIsTheSameWhereverAsciiRunsEnd) {
  // ASCII runs are read eight bytes at a time; one other character at every
  // place within and after such a block must read the same.
  const struct {
    const char* name;
    std::string other;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"a two-byte character", "\xC3\xA9", true, "\xC3\xA9"},
      {"a three-byte character", "\xE6\x97\xA5", true, "\xE6\x97\xA5"},
      {"an invalid byte", "\xFF", false, "\xEF\xBF\xBD"},
      {"a delete character", "\x7F", true, "\x7F"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the character before, inside and after one and two full eight-byte ASCII
    // words. The nine-byte tail gives at least one full word after it too.
    for (size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a');
      const std::string tail(9, 'b');
      const std::string text = head + c.other + tail;
      EXPECT_EQ(ValidUtf8(text), c.valid) << c.name << " after " << before;
      // The other character counts as one rune whether it is two bytes, three bytes or one invalid
      // byte.
      EXPECT_EQ(RuneCount(text), before + 1 + tail.size()) << c.name << " after " << before;
      EXPECT_EQ(FirstRunes(text, before), head) << c.name << " after " << before;
      EXPECT_EQ(FirstRunes(text, before + 1), head + c.other) << c.name << " after " << before;
      // before + 3 stops two runes into the tail, checking that ASCII runs resume correctly after
      // a decoded character.
      EXPECT_EQ(FirstRunes(text, before + 3), head + c.other + "bb") << c.name << " after " << before;
      EXPECT_EQ(ToValidUtf8(text), head + c.repaired + tail) << c.name << " after " << before;
    }
  }
  // A long all-ASCII string runs the word-at-a-time path end to end.
  EXPECT_EQ(RuneCount(std::string(1'000'000, 'r')), 1'000'000u);
  // An n larger than the text returns all of it, and empty text returns empty.
  EXPECT_EQ(FirstRunes(std::string(20, 'r'), 100), std::string(20, 'r'));
  EXPECT_EQ(FirstRunes("", 3), "");
}

TEST(TextTest, SplittingAndTrimming) {
  EXPECT_EQ(TrimSpace(" \t x y\r\n"), "x y");
  EXPECT_EQ(Trim("``a``", "`"), "a");
  auto f = Fields("  a \t b  c ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
  // Yields a, b, an empty line and c; the last line needs no newline.
  auto l = Lines("a\r\nb\n\nc");
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "a");
  EXPECT_EQ(l[2], "");
  // Two adjacent separators keep the empty piece between them: "a", "" and "b".
  EXPECT_EQ(Split("a||b", '|').size(), 3u);
  // Only a CR followed by LF is collapsed; the lone CR in "b\rc" stays.
  EXPECT_EQ(CrLfToLf("a\r\nb\rc\r\n"), "a\nb\rc\n");
  EXPECT_EQ(JoinWords({"a", "b c"}), "a b c");
  EXPECT_EQ(JoinWords({}, ","), "");
}


TEST(TextTest, QuoteLikeGo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"T", "\"T\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"c1\xc2\x85", "\"c1\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(TextTest, PasteLineKeepsPlainWordsBare) {
  // Words made only of letters, digits and @%+=:,./_- are left bare.
  EXPECT_EQ(PasteLine({"claude", "--name", "s", "a=b,c:d/e.f@g%h+i"}), "claude --name s a=b,c:d/e.f@g%h+i");
  // A blank, a single quote and an empty word each force quoting.
  EXPECT_EQ(PasteLine({"/my tools/claude", "--name", "it's", ""}), "'/my tools/claude' --name 'it'\\''s' ''");
}

TEST(TextTest, AShellReadsEveryQuotedWordBackUnchanged) {
  // Each word holds something an unquoted shell would change: quotes, $, backquotes, a backslash,
  // operators, a leading dash, a glob or a newline.
  const std::vector<std::string> words = {"it's a $HOME `id` \"x\"", "", "a\\b;c&d|e", "-n", "*", "line\nbreak"};
  std::vector<std::string> args = {"[%s]"};  // printf repeats it for every word
  args.insert(args.end(), words.begin(), words.end());
  std::vector<std::string> pasted = {"printf"};
  pasted.insert(pasted.end(), args.begin(), args.end());
  // Both quoting paths are run. PasteLine leaves plain words such as printf bare, while ShellLine
  // quotes every word.
  for (const std::string& line : {PasteLine(pasted), ShellLine("printf", args)}) {
    RunOptions opts;
    opts.spawn.program = "/bin/sh";
    opts.spawn.args = {"-c", line};
    opts.spawn.out = StdStream::Pipe();
    // The timeout keeps a hung shell from stalling the test.
    opts.timeout = std::chrono::seconds(5);
    auto ran = core::Run(opts);
    // Only a failure to run the shell stops the test here; a wrong output is reported below with
    // the command line that produced it.
    ASSERT_TRUE(ran.has_value()) << ran.error().what();
    std::string want;
    for (const std::string& w : words) want += "[" + w + "]";
    EXPECT_EQ(ran->out, want) << line;
  }
}

}  // namespace
}  // namespace trelvik::core
