#pragma once
// The pager: shows one screen's output a screenful at a time on an
// interactive console of known size, with a "-- more --" prompt between
// pages that Space or Enter answers. Elsewhere the screen prints directly.

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::ui {

// Runs `render` exactly once. On an interactive console of known size its
// output to Out is captured and then written page by page onto the writer
// Out pointed at before; otherwise it prints wherever Out points. Out is
// put back on every path, also when `render` throws.
void Paged(const std::function<void()>& render);

namespace detail {

// The captured output as lines: one trailing line feed dropped, then split
// at every line feed (carriage returns and colour sequences stay).
std::vector<std::string> capturedLines(std::string_view text);

// Writes `lines` onto `out` for a console of `rows` by `columns`: all at
// once when they fit with `keep_free` rows to spare, otherwise in pages of
// rows less 2, never ending a page on a heading (a line whose trimmed text is
// in `headings`) that could open the next one.
void writePaged(std::ostream& out, const std::vector<std::string>& lines, const std::set<std::string>& headings,
                int rows, int columns, int keep_free);

}  // namespace detail
}  // namespace trelvik::ui
