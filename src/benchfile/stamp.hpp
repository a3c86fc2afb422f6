#pragma once
// The one time-stamp form every record is written in, the stamp forms every
// reader accepts, and the times shown to the person (in the display zone,
// with a short zone label). The current time comes from the command's clock
// (context/context.hpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "core/timefmt.hpp"

namespace trelvik::benchfile {

using core::Time;

// The bench stamp layout: UTC, whole seconds, a literal Z.
inline constexpr std::string_view kStampLayout = "2006-01-02T15:04:05Z";

// The time in UTC as a bench stamp ("2025-01-02T09:30:00Z").
std::string Stamp(Time t);

// Reads a stamp in any accepted form (RFC 3339 with or without fraction and
// zone, "2006-01-02 15:04:05", "01/02/2006 15:04:05"); a form without a zone
// is UTC. Empty when the trimmed text is empty or no form fits.
std::optional<Time> ParseStamp(std::string_view text);

// The zone for times shown to the person: BENCH_TZ when it names a zone (or
// a Windows zone name this program knows), else the local zone. BENCH_TZ is
// read on every call.
core::Zone DisplayZone();

// A short label of the zone in effect at `t`: "PDT", "CET", "UTC", "+05".
std::string ZoneLabel(Time t, const core::Zone& zone);

// The time in the display zone written with `layout` ("01-02 15:04" when
// empty), a blank and the zone label.
std::string FormatWhen(Time t, std::string_view layout = {});

// "<1 min", "%d min" below 90 minutes, else "%dh %02dm".
std::string FormatElapsed(std::chrono::nanoseconds d);

// How long before the clock's time a stamp was ("12 min ago", "3d ago");
// empty when the stamp does not parse.
std::string FormatAgo(std::string_view stamp, const context::Clock& clock);

}  // namespace trelvik::benchfile
