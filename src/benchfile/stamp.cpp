/*
 * Writes bench stamps in one UTC layout, reads several looser forms, and formats times and
 * durations for the person. Layouts use core's reference-date notation. FormatWhen combines
 * DisplayZone and ZoneLabel. FormatAgo parses a stamp, measures from the clock in whole seconds,
 * and hands the gap to FormatElapsed or to a day count.
 */
#include "benchfile/stamp.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/text.hpp"

namespace trelvik::benchfile {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The stamp forms readers accept, tried in this order.
constexpr std::array<std::string_view, 8> kStampForms = {
    "2006-01-02T15:04:05.999999999Z07:00",
    "2006-01-02T15:04:05Z07:00",
    "2006-01-02T15:04:05Z",
    "2006-01-02T15:04:05.9999999Z07:00",
    "2006-01-02T15:04:05.9999999",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04:05",
    "01/02/2006 15:04:05",
};

// Windows zone names that BENCH_TZ may carry, keyed in lower case.
struct WindowsZone {
  std::string_view key;
  std::string_view zone;
};
// Consulted only after BENCH_TZ fails to load as given; its lower-cased value must equal a key.
// For example, "Eastern Standard Time" gives America/New_York.
constexpr std::array<WindowsZone, 6> kWindowsZones = {{
    {"pacific standard time", "America/Los_Angeles"},
    {"mountain standard time", "America/Denver"},
    {"central standard time", "America/Chicago"},
    {"eastern standard time", "America/New_York"},
    {"gmt standard time", "Europe/London"},
    {"utc", "UTC"},
}};

std::string Printf(const char* format, long long value) {
  char buf[32];
  // 32 bytes hold any long long under these short formats.
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string Stamp(Time t) { return core::Format(t, kStampLayout, core::Zone::Utc()); }

std::optional<Time> ParseStamp(std::string_view text) {
  text = core::TrimSpace(text);
  // Empty input returns at once without trying any form.
  if (text.empty()) return std::nullopt;
  for (std::string_view layout : kStampForms)
    if (auto t = core::Parse(layout, text, core::Zone::Utc())) return *t;
  return std::nullopt;
}

core::Zone DisplayZone() {
  const char* env = std::getenv("BENCH_TZ");
  const std::string_view name = env != nullptr ? env : "";
  if (!name.empty()) {
    // A name that loads directly wins; a known Windows name whose zone fails to load falls through
    // to the local zone.
    if (auto zone = core::Zone::Load(name)) return *zone;
    const std::string key = core::Lower(name);
    for (const WindowsZone& w : kWindowsZones)
      if (w.key == key)
        if (auto zone = core::Zone::Load(w.zone)) return *zone;
  }
  return core::Zone::Local();
}

std::string ZoneLabel(Time t, const core::Zone& zone) {
  const core::Zone::Info info = zone.At(t);
  const std::string& abbrev = info.abbrev;
  // Zones with no letter abbreviation are labelled by their offset.
  if (abbrev.empty() || abbrev.front() == '+' || abbrev.front() == '-') {
    if (info.offset == 0) return "UTC";
    // The offset is in seconds. For example, +19800 (5h30) gives "+05" and -12600 gives "-03".
    return Printf("%+03lld", info.offset / 3600);  // whole hours, toward zero
  }
  if (abbrev == "Coordinated Universal Time") return "UTC";
  if (abbrev.find(' ') != std::string::npos) {
    // A spelled-out name: its initials ("Pacific Standard Time" is PST).
    std::string initials;
    // Each word contributes its first character, upper-cased afterwards.
    for (std::string_view word : core::Fields(abbrev)) initials += core::FirstRunes(word, 1);
    return core::AsciiUpper(initials);
  }
  return abbrev;
}

std::string FormatWhen(Time t, std::string_view layout) {
  const core::Zone zone = DisplayZone();
  if (layout.empty()) layout = "01-02 15:04";
  return core::Format(t, layout, zone) + " " + ZoneLabel(t, zone);
}

std::string FormatElapsed(nanoseconds d) {
  if (d < minutes(1)) return "<1 min";
  if (d < minutes(90)) {
    // Rounded half away from zero: 89.5 minutes are 90 min.
    return Printf("%lld min", static_cast<long long>((d + seconds(30)) / minutes(1)));
  }
  // From 90 minutes on, minutes are truncated: 125.9 minutes gives "2h 05m".
  const long long whole_minutes = d / minutes(1);
  return Printf("%lldh ", whole_minutes / 60) + Printf("%02lldm", whole_minutes % 60);
}

std::string FormatAgo(std::string_view stamp, const context::Clock& clock) {
  const std::optional<Time> then = ParseStamp(stamp);
  if (!then) return "";
  // Whole-second arithmetic: the difference of two far-apart Times would
  // not fit in nanoseconds.
  const seconds now_s = std::chrono::floor<seconds>(clock.Now().time_since_epoch());
  const seconds then_s = std::chrono::floor<seconds>(then->time_since_epoch());
  // A stamp after the clock's time counts as zero.
  const seconds ago = std::max(now_s - then_s, seconds(0));  // the future is "<1 min ago"
  // 48 hours or more is shown in whole days: 71 hours gives "2d ago", while 47h59m gives "47h 59m
  // ago".
  if (ago >= hours(48)) return Printf("%lldd ago", static_cast<long long>(ago / hours(24)));
  return FormatElapsed(ago) + " ago";
}

}  // namespace trelvik::benchfile
