/*
 * Checks the banner and its logo as they reach the console. ColorScope sets the colour variables
 * and initialises colour for one test, Printed captures Banner's output as lines, and the tests
 * compare whole screens without colour, chosen painted cells for 8-colour, 256-colour and
 * true-colour terminals, and where the text column lands as lines are added.
 */
#include "menu/banner.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

// Colour decided for the test's terminal settings, and back off afterwards.
class ColorScope {
 public:
  ColorScope(bool on, const char* colorterm, const char* term) {
    // NO_COLOR is removed so that only TRELVIK_COLOR decides; a null colorterm or term removes
    // that variable rather than setting it empty.
    env_.Unset("NO_COLOR");
    env_.Set("TRELVIK_COLOR", on ? "always" : "never");
    if (colorterm)
      env_.Set("COLORTERM", colorterm);
    else
      env_.Unset("COLORTERM");
    if (term)
      env_.Set("TERM", term);
    else
      env_.Unset("TERM");
    // InitColor gets the inverse of `on`, so the destructor's call with true matches what a scope
    // with colour off sets up.
    ui::InitColor(!on);
  }
  ~ColorScope() { ui::InitColor(true); }

 private:
  trelvik::testing::ScopedEnv env_;
};

// What Banner prints, as lines.
std::vector<std::string> Printed(std::string_view version, int projects, std::string_view channel,
                                 const std::vector<std::string>& extra = {}) {
  trelvik::testing::CapturedOut out;
  Banner(version, "studio", "/dev", projects, channel, extra);
  const std::string text = out.str();
  std::vector<std::string> lines;
  for (auto line : core::Split(text, '\n')) lines.emplace_back(line);
  // Banner ends with an empty Println, so the text ends in a line feed and splitting leaves one
  // empty piece after it; that piece is dropped, while the banner's own empty line before it
  // stays.
  EXPECT_EQ(lines.back(), "");  // the output ends with a line feed
  lines.pop_back();
  return lines;
}

TEST(LogoLines, WithoutColour) {
  ColorScope color(false, nullptr, "xterm");
  // Rows pair top over bottom: rows 10/11 (blue over red) and 12/13 (orange over amber) become
  // full blocks without colour, and the all-blank first line keeps its 18 spaces because LogoLines
  // does not trim.
  const std::vector<std::string> expected = {
      "                  ",  //
      "           ▄▄▄▄   ",  //
      "           ████   ",  //
      "           ▀▀▀▀   ",  //
      " ████████████████ ",  //
      " ████████████████ ",  //
      "  ▀████████████▀  ",  //
      "   ███      ███   ",  //
      "   ▀▀▀      ▀▀▀   ",  //
  };
  EXPECT_EQ(LogoLines(), expected);
}

TEST(LogoLines, PaintedCells) {
  struct Case {
    const char* what;
    const char* colorterm;
    const char* term;
    std::string blue_on_red;      // line 6, column 2: blue over red
    std::string orange_on_amber;  // line 7, column 4: orange over amber
    std::string full_blue;        // line 5, column 2
  };
  // In 256 and 8 colours the blue fallback paints foreground 36, and red and amber share the
  // orange role, so orange over amber is one code used twice; only true colour tells them apart by
  // their triples.
  const std::vector<Case> cases = {
      {"256 colours", nullptr, "xterm-256color", "\x1b[36;48;5;208m▀\x1b[39;49m", "\x1b[38;5;208;48;5;208m▀\x1b[39;49m",
       "\x1b[36m█\x1b[39m"},
      {"8 colours", nullptr, "xterm", "\x1b[36;43m▀\x1b[39;49m", "\x1b[33;43m▀\x1b[39;49m", "\x1b[36m█\x1b[39m"},
      {"true colour", "truecolor", "xterm", "\x1b[38;2;29;155;209;48;2;240;100;69m▀\x1b[39;49m",
       "\x1b[38;2;245;139;68;48;2;247;188;89m▀\x1b[39;49m", "\x1b[38;2;29;155;209m█\x1b[39m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColorScope color(true, c.colorterm, c.term);
    const std::vector<std::string> lines = LogoLines();
    ASSERT_EQ(lines.size(), 9u);
    // Each line is a blank, then the painted cells.
    EXPECT_TRUE(lines[5].starts_with(" " + c.blue_on_red + c.blue_on_red)) << lines[5];
    EXPECT_NE(lines[6].find(c.orange_on_amber), std::string::npos) << lines[6];
    EXPECT_TRUE(lines[4].starts_with(" " + c.full_blue)) << lines[4];
    EXPECT_EQ(ui::Visible(lines[5]), " ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀ ");
  }
}

TEST(Banner, WithoutColour) {
  ColorScope color(false, nullptr, "xterm");
  const std::vector<std::string> expected = {
      "",
      "           ▄▄▄▄",
      "           ████",
      "           ▀▀▀▀      Kelmora Trelvik · trelvik 1.2.3",
      " ████████████████    bench studio · /dev · 2 active projects",
      " ████████████████    help  for replies · docs  for how it works",
      "  ▀████████████▀",
      "   ███      ███",
      "   ▀▀▀      ▀▀▀",
      "",
  };
  EXPECT_EQ(Printed("1.2.3", 2, "stable"), expected);
}

TEST(Banner, TitleAndBenchLineVariants) {
  ColorScope color(false, nullptr, "xterm");
  struct Case {
    std::string channel;
    int projects;
    std::string title_end;
    std::string bench_end;
  };
  // Only the exact word "beta" marks the title, and only a count of 1 drops the plural "s".
  const std::vector<Case> cases = {
      {"beta", 1, "trelvik 2.0 · beta channel", "· 1 active project"},
      {"Beta", 0, "trelvik 2.0", "· 0 active projects"},
      {"", -1, "trelvik 2.0", "· -1 active projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const auto lines = Printed("2.0", c.projects, c.channel);
    EXPECT_TRUE(lines[3].ends_with(c.title_end)) << lines[3];
    EXPECT_TRUE(lines[4].ends_with(c.bench_end)) << lines[4];
  }
}

TEST(Banner, FurtherLinesMoveTheTextUpAndRunPastTheLogo) {
  ColorScope color(false, nullptr, "xterm");
  auto five = Printed("1", 2, "", {"four", "five"});
  EXPECT_TRUE(five[2].ends_with("   Kelmora Trelvik · trelvik 1")) << five[2];
  EXPECT_TRUE(five[6].ends_with("   five")) << five[6];

  std::vector<std::string> extra;
  for (int i = 4; i <= 12; ++i) extra.push_back("line " + std::to_string(i));
  auto twelve = Printed("1", 2, "", extra);
  ASSERT_EQ(twelve.size(), 13u);
  EXPECT_EQ(twelve[0], std::string(18, ' ') + "   Kelmora Trelvik · trelvik 1");
  EXPECT_EQ(twelve[8], "   ▀▀▀      ▀▀▀      line 9");
  EXPECT_EQ(twelve[9], std::string(21, ' ') + "line 10");
  EXPECT_EQ(twelve[11], std::string(21, ' ') + "line 12");
  EXPECT_EQ(twelve[12], "");
}

TEST(Banner, ColourPaintsTextAndLogo) {
  ColorScope color(true, nullptr, "xterm");
  const auto lines = Printed("1.2.3", 2, "");
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[3].ends_with("\x1b[36mKelmora Trelvik · trelvik 1.2.3\x1b[39m")) << lines[3];
  EXPECT_TRUE(lines[5].ends_with("\x1b[33mhelp\x1b[39m  for replies · \x1b[33mdocs\x1b[39m  for how it works"))
      << lines[5];
  EXPECT_EQ(lines.back(), "");
}

TEST(Banner, NoEscapesWithoutColour) {
  // Colour forced off wins over truecolor and a 256-colour TERM.
  ColorScope color(false, "truecolor", "xterm-256color");
  for (const auto& line : Printed("1", 3, "beta", {"extra"})) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace trelvik::menu
