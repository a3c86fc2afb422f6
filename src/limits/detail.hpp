#pragma once
// Inner helpers of the limits package, shared by its two source files and
// reached by its tests. Not for other packages.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.hpp"

namespace trelvik::limits::detail {

// Reads a clock time or a date ("3pm", "9:30 a.m.", "Jan 5th at 9:30pm",
// "January 3, 2026 at 4:00pm") meant in `zone`, relative to `now`. Nothing
// when the text cannot be read.
std::optional<core::Time> parseClock(std::string_view text, core::Time now, const core::Zone& zone);

// One minute after `seconds` since 1970 (a fraction is dropped), when a
// time can hold it; nothing for negative values or ones too far out.
std::optional<core::Time> minuteAfterUnix(double seconds);

// The lines of the last `bytes` bytes of a file, split at line feeds with a
// carriage return before the line feed dropped. A missing or unreadable
// file gives none; a read error or a line over 16 MiB ends the reading with
// the lines read so far.
std::vector<std::string> tailLines(const std::string& path, std::size_t bytes);

// The first of the texts that is not empty.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace trelvik::limits::detail
