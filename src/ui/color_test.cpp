/*
 * Tests the colour module end to end: the on/off decision, orange's code following the terminal's
 * colour depth, the exact sequences each painter writes, SpanColor's offset rules, logo cells with
 * and without true colour, stripping and counting of painted text, and the recording of blue texts
 * during a capture.
 */
#include "ui/color.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"

namespace trelvik::ui {
namespace {

// Colour state is process-wide: every test decides it afresh and leaves it
// off behind itself.
class ColorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TERM is fixed to plain xterm with COLORTERM unset, so orange falls back to code 33, as
    // PaintersWithColourOn expects, whatever terminal runs the tests.
    env_.Unset("NO_COLOR").Unset("TRELVIK_COLOR").Unset("COLORTERM").Set("TERM", "xterm");
  }
  // Passing true forces colour off whatever the environment says.
  void TearDown() override { InitColor(true); }

  // Colour on whatever standard output is, through TRELVIK_COLOR=always.
  void ColourOn() {
    env_.Set("TRELVIK_COLOR", "always");
    InitColor(false);
  }

  testing::ScopedEnv env_;
};

TEST_F(ColorTest, Decision) {
  const struct {
    bool no_color;
    const char* no_color_env;
    const char* trelvik_color;
    const char* term;
    bool terminal;
    bool want;
  } cases[] = {
      {true, nullptr, "always", "xterm", true, false},   // the switch wins over everything
      {false, "1", "always", "xterm", true, false},      // NO_COLOR wins over always
      {false, "", nullptr, "xterm", true, true},         // NO_COLOR empty counts as unset
      {false, nullptr, "always", "dumb", false, true},   // always: even into a pipe
      {false, nullptr, "Always", "xterm", false, false}, // only exactly "always"
      {false, nullptr, nullptr, "xterm", false, false},  // not a terminal
      {false, nullptr, nullptr, "dumb", true, false},    // a dumb terminal
      {false, nullptr, nullptr, "xterm", true, true},
  };
  // Each case gets its own ScopedEnv, so what one case sets is undone before the next.
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.Set("TERM", c.term);
    if (c.no_color_env) env.Set("NO_COLOR", c.no_color_env);
    if (c.trelvik_color) env.Set("TRELVIK_COLOR", c.trelvik_color);
    EXPECT_EQ(detail::colorWanted(c.no_color, c.terminal), c.want)
        << c.no_color << " NO_COLOR=" << (c.no_color_env ? c.no_color_env : "-")
        << " TRELVIK_COLOR=" << (c.trelvik_color ? c.trelvik_color : "-") << " TERM=" << c.term << " tty=" << c.terminal;
  }
}

// "TrueColor" counts as true colour, so COLORTERM is matched without regard to case; "screen.256"
// does not count as a 256-colour TERM.
TEST_F(ColorTest, OrangeFollowsTheTerminalsColours) {
  const struct {
    const char* term;
    const char* colorterm;
    const char* want;
  } cases[] = {
      {"xterm-256color", nullptr, "38;5;208"},
      {"xterm", nullptr, "33"},
      {"xterm", "24bit", "38;5;208"},
      {"xterm", "TrueColor", "38;5;208"},
      {"screen.256", "", "33"},
      {"xterm-direct", nullptr, "38;5;208"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.Set("TERM", c.term);
    if (c.colorterm) env.Set("COLORTERM", c.colorterm);
    InitColor(true);  // the table is filled even with colour off
    EXPECT_EQ(Palette("orange"), c.want) << c.term << " / " << (c.colorterm ? c.colorterm : "-");
  }
  EXPECT_EQ(Palette("blue"), "36");
  EXPECT_EQ(Palette("purple"), "");
}

TEST_F(ColorTest, PaintersWithColourOn) {
  ColourOn();
  // Painters close with 39, the default foreground only, and Bold closes with 22, so each undoes
  // just what it set.
  EXPECT_EQ(Good("ok"), "\x1b[92mok\x1b[39m");
  EXPECT_EQ(Warn("w"), "\x1b[93mw\x1b[39m");
  EXPECT_EQ(Bad("b"), "\x1b[91mb\x1b[39m");
  EXPECT_EQ(Act("go"), "\x1b[33mgo\x1b[39m");
  EXPECT_EQ(Head("Sessions"), "\x1b[36mSessions\x1b[39m");
  EXPECT_EQ(Bold("x"), "\x1b[1mx\x1b[22m");
  EXPECT_EQ(Span("purple", "x"), "x");
  EXPECT_EQ(Span("good", ""), "");
  EXPECT_EQ(Bold(""), "");
}

TEST_F(ColorTest, PaintersWithColourOffReturnTheText) {
  // TRELVIK_COLOR=always alone would turn colour on, but the no-colour flag wins, as in the first
  // Decision case.
  env_.Set("TRELVIK_COLOR", "always");
  InitColor(true);
  EXPECT_EQ(Act("go"), "go");
  EXPECT_EQ(Bold("x"), "x");
  EXPECT_EQ(SpanColor("go now", "go", "orange", 0), "go now");
  EXPECT_EQ(LogoSpan("#", "1;2;3", "4;5;6", "36", "44"), "#");
}

TEST_F(ColorTest, SpanColorPaintsFirstOccurrenceFromOffset) {
  ColourOn();
  // The expected text is built through Act, so the cases follow orange's code rather than
  // hard-coding it.
  const std::string go = Act("go");
  const struct {
    const char* line;
    const char* word;
    const char* role;
    int start;
    std::string want;
  } cases[] = {
      {"go or go", "go", "orange", 0, go + " or go"},
      {"go or go", "go", "orange", 1, "go or " + go},
      {"go or go", "go", "warn", 0, go + " or go"},  // any role but blue paints as a reply word
      {"go or go", "go", "blue", 0, Blue("go") + " or go"},
      {"go or go", "go", "orange", 8, "go or go"},  // offset at the end
      {"go or go", "go", "orange", -1, "go or go"},
      {"go or go", "", "orange", 0, "go or go"},
      {"go or go", "stop", "orange", 0, "go or go"},
  };
  // With start 1 the search skips the "go" at byte 0, so the one at byte 6 is painted.
  for (const auto& c : cases)
    EXPECT_EQ(SpanColor(c.line, c.word, c.role, c.start), c.want) << c.line << " / " << c.word << " @" << c.start;
}

TEST_F(ColorTest, LogoCells) {
  ColourOn();
  // LogoSpan reads COLORTERM on each call, not at InitColor, so changing it between calls switches
  // between the 38;2/48;2 form and the fallback codes.
  env_.Set("COLORTERM", "24bit");
  EXPECT_EQ(LogoSpan("#", "1;2;3", "4;5;6", "36", "44"), "\x1b[38;2;1;2;3;48;2;4;5;6m#\x1b[39;49m");
  EXPECT_EQ(LogoSpan("#", "1;2;3", "", "36", ""), "\x1b[38;2;1;2;3m#\x1b[39m");
  env_.Unset("COLORTERM");
  EXPECT_EQ(LogoSpan("#", "1;2;3", "4;5;6", "36", "44"), "\x1b[36;44m#\x1b[39;49m");
  EXPECT_EQ(LogoSpan("#", "1;2;3", "", "36", ""), "\x1b[36m#\x1b[39m");
  EXPECT_EQ(LogoSpan("", "1;2;3", "", "36", ""), "");
}

TEST_F(ColorTest, VisibleTextAndWidth) {
  ColourOn();
  // The visible text "café 日本x" is 13 bytes, but é and each kanji count as one character each.
  const std::string painted = Good("café") + " " + Bold("日本") + LogoSpan("x", "1;2;3", "4;5;6", "36", "44");
  EXPECT_EQ(Visible(painted), "café 日本x");
  EXPECT_EQ(TextWidth(painted), 8u);  // characters, not bytes or columns
  // ESC [ 1 ; 2 H is a cursor sequence ending in H, not m, so all 6 of its bytes stay, plus "x",
  // giving 7.
  EXPECT_EQ(TextWidth("\x1b[1;2Hx"), 7u);  // only colour sequences are removed
  // A sequence with no digits at all ("ESC [ m") is removed as well.
  EXPECT_EQ(Visible("a\x1b[mb"), "ab");
}

TEST_F(ColorTest, BlueRecordsTrimmedTextsOnlyWhileCapturing) {
  // This call comes before recording begins, so "before" is not kept.
  Blue("before");
  detail::beginBlueTexts();
  Blue("  Sessions \n");
  Head("Help");
  // Trimmed, this text is empty and is not recorded.
  Blue(" \t ");
  EXPECT_EQ(detail::takeBlueTexts(), (std::set<std::string>{"Help", "Sessions"}));
  // Take ended recording, so this Blue call is not kept and the next Take is empty.
  Blue("after");
  EXPECT_TRUE(detail::takeBlueTexts().empty());
}

}  // namespace
}  // namespace trelvik::ui
