#pragma once
// Times, zones, and texts written in the reference-moment notation: a layout
// shows how Mon Jan 2 15:04:05 2006, seven hours behind UTC, should look.
//
// Layout elements:
//   2006 06          four- / two-digit year
//   01 1 Jan January two-digit / plain month, English month names
//   02 2 _2          two-digit / plain / blank-padded day of the month
//   Mon Monday       English weekday names (read and ignored when parsing)
//   15 03 3          24-hour, two-digit 12-hour, plain 12-hour hour
//   04 4 05 5        two-digit / plain minute and second
//   PM pm            "AM"/"PM", "am"/"pm"
//   .000 .999 ,000   fraction of a second: exactly / at most that many digits
//                    (.999 drops trailing zeros, and the point when all are zero)
//   Z07:00 Z0700 Z07 "Z" for UTC, else a signed offset (also Z07:00:00, Z070000)
//   -07:00 -0700 -07 a signed offset, "+00:00" for UTC (also -07:00:00, -070000)
//   MST              the zone's abbreviation
// Every other character stands for itself. Parsing accepts a fraction of a
// second after the seconds even where the layout shows none ("." or "," and
// any number of digits; digits beyond nine are ignored), and month and
// weekday names in any letter case.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::core {

// An instant, in nanoseconds since 1970 UTC. Time{} is the "zero time" that
// stands for "no time" (it covers the years 1678 to 2262).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time zone: UTC, the machine's local zone, a named zone of the system's
// zone database, or a fixed offset. Cheap to copy; safe to share between
// threads.
class Zone {
 public:
  Zone();  // UTC

  static Zone Utc();
  // The machine's zone: $TZ when set (empty means UTC, an unknown name UTC),
  // else /etc/localtime, else UTC. Read again on every call.
  static Zone Local();
  // A zone of the system's database ("Europe/Berlin"); "" and "UTC" give
  // UTC, "Local" the local zone. Empty when the name is unknown.
  static std::optional<Zone> Load(std::string_view name);
  // A zone that is always `offset_seconds` east of UTC, abbreviated `name`.
  static Zone Fixed(std::string name, int offset_seconds);

  // "UTC", "Local", the database name, or the fixed zone's name.
  const std::string& Name() const;

  // The zone in effect at an instant.
  struct Info {
    int offset = 0;      // seconds east of UTC
    std::string abbrev;  // "CET", "PDT", "+0530", "" for a nameless fixed zone
  };
  Info At(Time t) const;

  // The UTC offset in seconds for a wall-clock reading in this zone (given
  // as that reading counted as if it were UTC). A reading that occurs twice
  // takes the earlier instant; one skipped by a clock change takes the
  // offset in effect before the change.
  int OffsetForWallClock(Time wall) const;

  // The offset that the abbreviation names in this zone around the wall
  // clock reading, when the zone uses that abbreviation then.
  std::optional<int> OffsetOfAbbrev(std::string_view abbrev, Time wall) const;

  struct Impl;

 private:
  explicit Zone(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// A calendar date and wall-clock time without a zone. Out-of-range fields
// are carried over when building a Time (month 13 is January of the next
// year, 31 February is early March), as calendar arithmetic expects.
struct Civil {
  int year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 0;  // 0 Sunday .. 6 Saturday; filled by ToCivil, ignored otherwise

  bool operator==(const Civil&) const = default;
};

// The wall-clock reading of an instant in a zone.
Civil ToCivil(Time t, const Zone& zone);
// The instant of a wall-clock reading in a zone (see OffsetForWallClock).
Time FromCivil(const Civil& c, const Zone& zone);

// Writes `t`, as seen in `zone`, with the layout.
std::string Format(Time t, std::string_view layout, const Zone& zone = Zone::Utc());

// What a parse read. `offset` holds the offset the text gave (numeric, "Z"
// or an abbreviation that could be resolved), `abbrev` a zone abbreviation
// the text gave. Fields missing from the layout keep Civil's defaults:
// year 0, January, day 1, midnight.
struct ParsedFields {
  Civil civil;
  std::optional<int> offset;
  std::string abbrev;
};

// Reads `text` with `layout` without deciding the instant: for layouts that
// lack a date (such as "15:04" or "Jan 2 3pm") whose fields the caller
// completes. The whole text must be used.
Result<ParsedFields> ParseFields(std::string_view layout, std::string_view text);

// Reads an instant. A text without a zone is wall-clock time in `zone`; an
// offset or "Z" in the text decides the instant; an abbreviation ("MST") is
// looked up in `zone` ("UTC" is UTC, "GMT+3" three hours east), and an
// unknown one counts as UTC. Fails when the text does not fit the layout, a
// field is out of range (month 13, 31 April, hour 24), or the instant lies
// outside the years Time covers.
Result<Time> Parse(std::string_view layout, std::string_view text, const Zone& zone = Zone::Utc());

}  // namespace trelvik::core
