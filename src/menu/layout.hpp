#pragma once
// Laying out free text for the terminal: folding into indented lines,
// labelled fields, cutting with an ellipsis, and padding table cells.
//
// Everything here counts characters (Unicode code points; an invalid UTF-8
// byte counts as one), never bytes or display columns. Callers lay out plain
// text and paint it afterwards, since colour sequences would count too.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::menu {

// Folds `text` (white-space runs collapsed, ends trimmed) into lines of at
// most width - indent characters after `indent` blanks; the room is never
// less than 20. Words longer than the room are cut. Empty text gives no lines.
std::vector<std::string> Wrap(std::string_view text, int indent, int width);

// Prints `value` folded under `label`: the first line starts with `indent`
// blanks and the label padded to 10 characters and a blank, the following
// lines with indent + 11 blanks. An empty value prints nothing.
void Field(std::string_view label, std::string_view value, int indent, int width);

// The collapsed text cut to at most `n` characters, the last of them "…"
// when something was cut (no ellipsis when n is 1 or less).
std::string Shorten(std::string_view text, int n);

namespace detail {

// The text padded with blanks to `n` characters on the right / left; never cut.
std::string padRight(std::string_view text, int n);
std::string padLeft(std::string_view text, int n);

// The parts with `sep` between them.
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep);

// Every run of blank, tab, line feed, form feed and carriage return made one
// blank, then Unicode white space trimmed from both ends.
std::string collapse(std::string_view text);

}  // namespace detail
}  // namespace trelvik::menu
