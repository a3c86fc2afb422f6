#pragma once
// The numbered rows of the launcher's menu, in the compact layout (headings
// per project, repository and tool, a number line and a label line per row)
// or the expanded column table.

#include <string>
#include <vector>

#include "board/board.hpp"

namespace trelvik::menu {

// Prints the board's Rows; `width` is the menu width, `expanded` picks the
// table layout. A board without rows prints nothing.
void Rows(const board::Board& b, int width, bool expanded);

// The bracketed labels of one row in the compact layout: its state label
// (with " — " and its hint), then what stands in its way.
std::vector<std::string> Labels(const board::Board& b, const board::Session& row);

// The label of one unmet prerequisite: "after 3 fix-login" for a row of this
// menu, "after <name> (<short text>)" otherwise.
std::string AfterLabel(const board::Unmet& u);

namespace detail {

// The expanded column table.
void expandedRows(const board::Board& b, int width);

// The short model text of a row: its resolved model (or "default", or the
// refused word) and effort.
std::string modelText(const board::Board& b, const board::Session& row);

}  // namespace detail
}  // namespace trelvik::menu
