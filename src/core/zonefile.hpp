#pragma once
// The rules of one time zone, read from its compiled file in the system's
// zone database (the "TZif" files under /usr/share/zoneinfo): the changes of
// the zone's history and, past the last of them, the rule that the file ends
// with. Zone (core/timefmt.hpp) is built on these.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::core {

// A stretch of time with one offset: [begin, end) in seconds since 1970 UTC.
struct ZonePeriod {
  int64_t begin = std::numeric_limits<int64_t>::min();
  int64_t end = std::numeric_limits<int64_t>::max();
  int offset = 0;       // seconds east of UTC
  std::string abbrev;   // "CET", "+0530"

  bool operator==(const ZonePeriod&) const = default;
};

// The periods a wall-clock reading falls in: one; none, when a change skipped
// the reading (`first` is the period before the change, `second` the one
// after); or two, when a change repeated it (`first` is the earlier).
struct WallClockPeriods {
  enum class Kind { kUnique, kSkipped, kRepeated };
  Kind kind = Kind::kUnique;
  ZonePeriod first;
  ZonePeriod second;  // kSkipped, kRepeated
};

// One zone's rules. Cheap to copy; safe to share between threads.
class ZoneRules {
 public:
  // Reads the rules from the bytes of a zone file.
  static Result<ZoneRules> Parse(std::string_view bytes);
  // The zone `name` of the system's database ("Europe/Berlin"). A name that
  // is not a plain relative path, or whose file is not a zone file, is
  // refused. Each zone is read once and kept.
  static Result<ZoneRules> Load(std::string_view name);
  // The machine's zone: /etc/localtime, or else the zone /etc/timezone names.
  // Read once and kept.
  static Result<ZoneRules> LoadLocal();

  // The period in effect at `t` (seconds since 1970 UTC).
  ZonePeriod At(int64_t t) const;
  // The periods of the wall-clock reading `wall` (seconds since 1970 as if
  // the reading were UTC).
  WallClockPeriods AtWallClock(int64_t wall) const;

 private:
  struct Impl;
  explicit ZoneRules(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace trelvik::core
