#include "menu/layout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "menu/screen_testing.hpp"

namespace trelvik::menu {
namespace {

using Lines = std::vector<std::string>;

struct WrapCase {
  const char* what;
  std::string text;
  int indent;
  int width;
  Lines want;
};

TEST(MenuWrap, Table) {
  const std::vector<WrapCase> cases = {
      {"white space collapses", "  a\tb\n\nc  ", 2, 80, {"  a b c"}},
      {"empty text", "", 4, 80, {}},
      {"white space only", " \t\r\n\f ", 4, 80, {}},
      {"words fill the room", "aaa bbb ccc", 0, 20, {"aaa bbb ccc"}},
      {"a word that does not fit starts a line", "aaaaaaaaaa bbbbbbbbbb c", 0, 20,
       {"aaaaaaaaaa", "bbbbbbbbbb c"}},
      {"a line of exactly the room", "aaaaaaaaa bbbbbbbbbb", 0, 20, {"aaaaaaaaa bbbbbbbbbb"}},
      {"room never below 20", "aaaaa bbbbb ccccc ddddd", 10, 25,
       {"          aaaaa bbbbb ccccc", "          ddddd"}},
      {"a word of exactly the room stays whole", std::string(20, 'w'), 0, 20, {std::string(20, 'w')}},
      {"a word one too long leaves a rest the next word joins", std::string(20, 'w') + "x next", 0, 20,
       {std::string(20, 'w'), "x next"}},
      {"a long word ends the line before it", "ab " + std::string(21, 'w'), 0, 20,
       {"ab", std::string(20, 'w'), "w"}},
      {"a word longer than three rooms", std::string(65, 'z'), 2, 22,
       {"  " + std::string(20, 'z'), "  " + std::string(20, 'z'), "  " + std::string(20, 'z'), "  zzzzz"}},
      {"other white space is part of a word", "a\vb c", 0, 80, {"a\vb c"}},
      {"unicode spaces trimmed at the ends only", "\u00A0 a\u00A0b \u3000", 0, 80, {"a\u00A0b"}},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(Wrap(c.text, c.indent, c.width), c.want) << c.what;
  }
}

TEST(MenuWrap, CountsCharactersNotBytes) {
  // "naïve" is 5 characters (6 bytes) and "日本語" 3 (9 bytes): with a room of
  // 20, 3 words of "naïve" plus 2 blanks (17) and "日本語" (+4 = 21) do not fit.
  EXPECT_EQ(Wrap("naïve naïve naïve 日本語", 0, 20), (Lines{"naïve naïve naïve", "日本語"}));
  EXPECT_EQ(Wrap("naïve naïve naïve 日本", 0, 20), (Lines{"naïve naïve naïve 日本"}));
  // A cut never splits a character.
  const std::string word = std::string(19, 'a') + "日本語";
  EXPECT_EQ(Wrap(word, 0, 20), (Lines{std::string(19, 'a') + "日", "本語"}));
}

TEST(MenuWrap, AWordOfAMegabyteIsCutInOnePass) {
  // A stored value may be one line of any length. Counted again for every
  // cut, a word of 1 MB takes minutes under the sanitizers; cut in one pass
  // it takes a fraction of a second, and seconds at most on a busy machine.
  const std::string word(1'000'000, 'r');
  const auto start = std::chrono::steady_clock::now();
  const Lines lines = Wrap("why " + word + " end", 8, 80);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));

  const std::string pad(8, ' ');
  ASSERT_EQ(lines.size(), 2 + 1'000'000 / 72);
  EXPECT_EQ(lines.front(), pad + "why");
  for (size_t i = 1; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], pad + std::string(72, 'r')) << i;
  EXPECT_EQ(lines.back(), pad + std::string(1'000'000 % 72, 'r') + " end");
}

TEST(MenuWrap, InvalidUtf8) {
  // Uncut text passes through byte for byte.
  EXPECT_EQ(Wrap("ab\xFF cd", 0, 80), (Lines{"ab\xFF cd"}));
  // A cut word's pieces carry U+FFFD for each invalid byte, which counted
  // as one character.
  const std::string word = std::string(19, 'a') + "\xFF\xFE" + "b";
  EXPECT_EQ(Wrap(word, 0, 20), (Lines{std::string(19, 'a') + "\uFFFD", "\uFFFDb"}));
}

TEST(MenuField, PrintsLabelledValue) {
  struct Case {
    const char* what;
    std::string label, value;
    int indent, width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short label", "state", "finished", 6, 80, "      state      finished\n"},
      {"empty value", "state", "", 6, 80, ""},
      {"blank value", "state", " \t\n", 6, 80, ""},
      {"ten-character label", "transcript", "/tmp/x.log", 6, 80, "      transcript /tmp/x.log\n"},
      {"longer label pushes the value", "lastActivity", "12 min ago", 6, 80, "      lastActivity 12 min ago\n"},
      {"continuation under the value", "next", "one two three four five six", 6, 37,
       "      next       one two three four\n"
       "                 five six\n"},
      {"non-ASCII label padded by characters", "état", "x", 0, 80, "état       x\n"},
  };
  for (const Case& c : cases) {
    testing::Screen screen;
    Field(c.label, c.value, c.indent, c.width);
    EXPECT_EQ(screen.Text(), c.want) << c.what;
  }
}

TEST(MenuShorten, Table) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello world", 8, "hello w…"},
      {"hello world", 6, "hello…"},
      {"abc def", 5, "abc …"},
      {"hello", 5, "hello"},
      {"  hello  ", 5, "hello"},
      {"hello", 1, "h"},
      {"hello", 0, ""},
      {"hello", -3, ""},
      {"", 5, ""},
      {"a\t\tb\nc", 10, "a b c"},
      {"naïve café", 7, "naïve …"},
      {"日本語テキスト", 4, "日本語…"},
      {"日本語", 3, "日本語"},
      {"ab\xFF", 3, "ab\xFF"},          // fits: unchanged bytes
      {"ab\xFF\xFE" "cd", 4, "ab\uFFFD…"},  // cut: the invalid byte is replaced
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shorten(c.text, c.n), c.want) << c.text << " to " << c.n;
  }
}

TEST(MenuPad, ByCharacters) {
  EXPECT_EQ(detail::padRight("ab", 4), "ab  ");
  EXPECT_EQ(detail::padLeft("ab", 4), "  ab");
  EXPECT_EQ(detail::padRight("abcdef", 4), "abcdef");
  EXPECT_EQ(detail::padLeft("abcdef", 4), "abcdef");
  EXPECT_EQ(detail::padRight("é", 2), "é ");
  EXPECT_EQ(detail::padLeft("日本", 3), " 日本");
  EXPECT_EQ(detail::padRight("x", 0), "x");
}

}  // namespace
}  // namespace trelvik::menu
