#pragma once
// Console colours: the on/off decision, the colour roles with their ANSI
// codes, the painters every screen uses, and the helpers that measure a
// painted text as the person sees it.
//
// Until InitColor runs, colour is off and the role table is empty, so every
// painter hands its text back unchanged.

#include <set>
#include <string>
#include <string_view>

namespace trelvik::ui {

// Decides whether output is coloured and fills the role table. The rules, in
// order: the no-colour flag, NO_COLOR set to anything, TRELVIK_COLOR exactly
// "always" (colour even into a pipe), standard output not a terminal, TERM
// exactly "dumb". May be called again; each call decides afresh.
void InitColor(bool no_color);

// True when COLORTERM announces 24-bit colour ("truecolor" or "24bit").
bool TrueColor();

// The text painted in `role` ("blue", "warn", "bad", "good", "orange"):
// unchanged when colour is off, the text is empty or the role has no code.
std::string Span(std::string_view role, std::string_view text);

std::string Act(std::string_view text);   // reply words: "orange"
std::string Warn(std::string_view text);  // "warn"
std::string Bad(std::string_view text);   // "bad"
std::string Good(std::string_view text);  // "good"

// Headings: painted "blue". While the pager captures a render it also notes
// the trimmed text, so it can keep a heading with the lines below it.
std::string Blue(std::string_view text);
std::string Head(std::string_view text);  // same as Blue

// Bold on and back to normal intensity, when colour is on.
std::string Bold(std::string_view text);

// The ANSI parameter text of a role ("" for an unknown role, or before
// InitColor).
std::string Palette(std::string_view role);

// Paints the first occurrence of `word` at or after byte offset `start`:
// through Blue when `role` is "blue", through Act for any other role. The
// line comes back unchanged when colour is off, the word is empty or absent,
// or the offset is negative or not inside the line.
std::string SpanColor(std::string_view line, std::string_view word, std::string_view role, int start);

// A cell of the logo. The true-colour values are "r;g;b" in decimal (the
// background may be empty); the fallbacks are role codes as Palette gives
// them, used when the terminal has no true colour.
std::string LogoSpan(std::string_view text, std::string_view true_fg, std::string_view true_bg,
                     std::string_view fallback_fg, std::string_view fallback_bg);

// The text without its colour sequences (ESC "[" digits and ";" "m").
std::string Visible(std::string_view text);

// Characters (code points) the person sees: Visible's text counted.
size_t TextWidth(std::string_view text);

namespace detail {

// The decision of InitColor, with the terminal test passed in.
bool colorWanted(bool no_color, bool stdout_is_terminal);

// Whether the terminal shows 256 colours (orange gets its own shade).
bool has256();

// The set of texts painted blue during one pager capture. Begin starts an
// empty set; Take ends recording and hands the set over.
void beginBlueTexts();
std::set<std::string> takeBlueTexts();

}  // namespace detail
}  // namespace trelvik::ui
