#pragma once
// The fixed explanations of the launcher's replies: the legend under every
// menu, the Replies screen of `help` and the screen of `help more`.
// Reply words are painted in the "orange" role, headings in "blue".

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace trelvik::menu {

// Prints the legend for the bench's display mode ("terse", "guided" or
// anything else for the standard one); `expanded` prints the full reply
// table instead, whatever the mode.
void Legend(std::string_view mode, bool expanded);

// "this bench: setup | update | cleanup | settings | health | check".
std::string BenchLine();

// The Replies screen (`help`).
void Help();

// The More replies and Switches, for scripts screen (`help more`).
void HelpMore();

// The line naming every state word the menu can show.
std::string StateLegend();

namespace detail {

// One row of a reply table: the reply as typed and what it does.
using ReplyRow = std::pair<std::string_view, std::string_view>;

// Prints a reply table, the reply column padded to 20 characters and painted.
void table(std::span<const ReplyRow> rows);

}  // namespace detail
}  // namespace trelvik::menu
