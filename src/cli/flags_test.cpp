/*
 * Tests the shared switch grammar by parsing tables of command lines and comparing the value map,
 * the set of boolean keys and the positional words with what each line should give. Further tests
 * check that the 31 boolean keys are distinct and each leaves the next word positional, and that
 * dashed, mixed-case spellings reduce to the listed keys. Others check that only a word in a
 * switch's place asks for help, that parseInt accepts whole decimal words only, and that firstInt
 * takes the first positive value. Each case parses its own words, so no state passes between
 * cases.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace trelvik::cli::detail {
namespace {

using Vals = std::map<std::string, std::string, std::less<>>;

// One command line and the parse it must give; bools holds the keys expected to be set and is
// compared as a set, so order does not matter.
struct ParseCase {
  std::vector<std::string> words;
  Vals vals;
  std::set<std::string> bools;
  std::vector<std::string> pos;
};

// parse only ever stores true in bools, so keeping the keys marked true gives exactly the keys
// that were given.
std::set<std::string> BoolKeys(const flags& f) {
  std::set<std::string> keys;
  for (const auto& [key, on] : f.bools)
    if (on) keys.insert(key);
  return keys;
}

TEST(ParseTest, Grammar) {
  // "-0" is positional because parseInt reads it as 0, but "--3" is a switch because parseInt
  // rejects a second dash. A bare "--" strips to an empty key that takes "make" as its value,
  // which leaves "all" positional.
  const ParseCase cases[] = {
      // One switch, four spellings.
      {{"--bench-file=/a/BENCH.md"}, {{"benchfile", "/a/BENCH.md"}}, {}, {}},
      {{"--bench-file", "/a/BENCH.md"}, {{"benchfile", "/a/BENCH.md"}}, {}, {}},
      {{"---Bench-File", "/a/BENCH.md"}, {{"benchfile", "/a/BENCH.md"}}, {}, {}},
      {{"-benchfile", "/a/BENCH.md"}, {{"benchfile", "/a/BENCH.md"}}, {}, {}},
      // The next word is a value whatever it looks like.
      {{"--tool", "--dry-run"}, {{"tool", "--dry-run"}}, {}, {}},
      {{"--note", "-3"}, {{"note", "-3"}}, {}, {}},
      // A boolean switch ignores a value after "=" and never takes the next word.
      {{"--dry-run=no"}, {}, {"dryrun"}, {}},
      {{"--dry-run", "word"}, {}, {"dryrun"}, {"word"}},
      {{"--WAIT", "5"}, {}, {"wait"}, {"5"}},
      // Positional words: plain words, a lone dash, negative integers.
      {{"-3", "-", "-0", "+7", "claude"}, {}, {}, {"-3", "-", "-0", "+7", "claude"}},
      {{"-9223372036854775808"}, {}, {}, {"-9223372036854775808"}},
      // Not integers: switches.
      {{"--3", "x"}, {{"3", "x"}}, {}, {}},
      {{"-3x", "y"}, {{"3x", "y"}}, {}, {}},
      {{"-1e3"}, {{"1e3", ""}}, {}, {}},
      // A value switch at the end gets an empty value but is present.
      {{"--select"}, {{"select", ""}}, {}, {}},
      {{"--width="}, {{"width", ""}}, {}, {}},
      // "=" splits at the first one; values keep their case.
      {{"--note=a=B"}, {{"note", "a=B"}}, {}, {}},
      {{"--Tool", "Claude"}, {{"tool", "Claude"}}, {}, {}},
      // A later repeat overwrites.
      {{"--tool", "a", "--tool=b", "--tool", "c"}, {{"tool", "c"}}, {}, {}},
      // A bare "--" is a switch with an empty key.
      {{"--", "make", "all"}, {{"", "make"}}, {}, {"all"}},
      {{"---"}, {{"", ""}}, {}, {}},
      // Mixed.
      {{"paste", "a", "--force", "b", "--project", "x", "--no-color"},
       {{"project", "x"}},
       {"force", "nocolor"},
       {"paste", "a", "b"}},
  };
  for (const auto& c : cases) {
    // Names the failing line in the output, since one test walks many cases.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const flags f = parse(c.words);
    EXPECT_EQ(f.vals, c.vals);
    EXPECT_EQ(BoolKeys(f), c.bools);
    EXPECT_EQ(f.pos, c.pos);
  }
}

TEST(ParseTest, EveryBooleanSwitchLeavesTheNextWord) {
  // Putting the array into a set drops any duplicate, so a size below 31 would mean a key is
  // listed twice.
  const std::set<std::string_view> unique(boolSwitches.begin(), boolSwitches.end());
  EXPECT_EQ(unique.size(), 31u);
  for (std::string_view key : boolSwitches) {
    SCOPED_TRACE(key);
    // "--" plus a listed key is already lowercase and undashed, so switchKey returns it unchanged
    // and isBoolSwitch must find it.
    const std::vector<std::string> words = {"--" + std::string(key), "word"};
    const flags f = parse(words);
    EXPECT_TRUE(f.flag(key));
    EXPECT_TRUE(f.vals.empty());
    EXPECT_EQ(f.pos, std::vector<std::string>{"word"});
  }
}

TEST(ParseTest, DashedSpellingsOfBooleanSwitches) {
  const std::pair<std::string, std::string_view> spellings[] = {
      {"--no-color", "nocolor"},
      {"--all-statuses", "allstatuses"},
      {"--Non-Interactive", "noninteractive"},
      {"--skip-sign-in", "skipsignin"},
      {"-clone-all", "cloneall"},
      {"--what-if", "whatif"},
      {"--no-start", "nostart"},
      {"--no-pull", "nopull"},
  };
  // switchKey drops inner dashes before lowering, e.g. "--Non-Interactive" strips to
  // "Non-Interactive", then "NonInteractive", then "noninteractive".
  for (const auto& [word, key] : spellings) {
    const std::vector<std::string> words = {word, "x"};
    const flags f = parse(words);
    EXPECT_TRUE(f.flag(key)) << word;
    EXPECT_EQ(f.pos, std::vector<std::string>{"x"}) << word;
  }
}

TEST(ParseTest, SwitchesNotInTheSetTakeAValue) {
  for (std::string_view name :
       {"select", "project", "benchfile", "session", "event", "context", "visible"}) {
    // These keys must stay off the boolean list; otherwise "--all" after them would be read as the
    // all switch instead of as their value.
    EXPECT_FALSE(isBoolSwitch(name)) << name;
    const std::vector<std::string> words = {"--" + std::string(name), "--all"};
    const flags f = parse(words);
    EXPECT_EQ(f.val(name), "--all") << name;
    EXPECT_FALSE(f.flag("all")) << name;
  }
}

// Only a switch in a switch's place asks for help: a word taken as another
// switch's value, or a plain word, asks nothing.
TEST(HelpSwitchTest, AskedOnlyInASwitchsPlace) {
  struct Case {
    std::vector<std::string> words;
    std::string asked;  // empty: nothing asks
  };
  // In "--bench-file -h" the loop takes "-h" as the value and moves past it, so it is never
  // checked for help. "--helpful" keys to "helpful", not "help". "-H" lowercases to "h".
  const Case cases[] = {
      {{"--help"}, "--help"},
      {{"-h"}, "-h"},
      {{"-Help"}, "-Help"},
      {{"--help=me"}, "--help=me"},
      {{"claude", "--dry-run", "-H", "x"}, "-H"},
      {{"--bench-file", "-h"}, ""},
      {{"--bench-file=-h"}, ""},
      {{"help", "h"}, ""},
      {{"--helpful"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parse(c.words).help, c.asked);
  }
}

TEST(ParseIntTest, WholeDecimalWordsOnly) {
  // "+-3" fails because a digit must follow the plus. " 3" fails because from_chars does not skip
  // spaces. "9223372036854775808" is one past the 64-bit maximum, so from_chars reports out of
  // range.
  const std::pair<std::string_view, std::optional<long long>> cases[] = {
      {"3", 3},
      {"-3", -3},
      {"+3", 3},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {"--3", std::nullopt},
      {"3x", std::nullopt},
      {" 3", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(parseInt(word), want) << word;
}

TEST(FirstIntTest, FirstPositiveValueWins) {
  struct Case {
    std::vector<std::string> words;
    long long want;
  };
  // "--menu-width" keys to "menuwidth". Zero and "-5" are not positive and are passed over. A bare
  // "--width" stores an empty value that parseInt rejects, so the result is 0.
  const Case cases[] = {
      {{"--width", "0", "--menu-width", "90"}, 90},
      {{"--width", "abc"}, 0},
      {{"--width", "-5", "--menuwidth", "7"}, 7},
      {{"--width", "30", "--menuwidth", "90"}, 30},
      {{"--menuwidth", "+12"}, 12},
      {{"--width"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstInt(parse(c.words), {"width", "menuwidth"}), c.want)
        << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace trelvik::cli::detail
