/*
 * Converts between Time values and calendar fields in a zone, and formats and parses them with
 * layouts written as a reference date, where tokens such as 2006, Jan or -07:00 each stand for a
 * field. Zone is a handle to a shared, immutable Impl of one of three kinds: UTC, a fixed offset,
 * or ZoneRules loaded by name. ToCivil and FromCivil do calendar arithmetic on days since
 * 1970-01-01. Format and ParseFields both walk the layout with NextChunk, which splits off literal
 * text and the next element. Parse then turns the fields into a Time, taking the offset from the
 * text, from the zone's abbreviations, or from the zone's rules at that wall-clock reading.
 */
#include "core/timefmt.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/zonefile.hpp"

namespace trelvik::core {

// ---------------------------------------------------------------------------
// Zones

struct Zone::Impl {
  // Selects the branch in At, OffsetForWallClock and OffsetOfAbbrev: kUtc and kFixed answer from
  // the fields, and only kNamed consults rules.
  enum class Kind { kUtc, kFixed, kNamed };
  Kind kind = Kind::kUtc;
  // Returned by Zone::Name; for kFixed it is also the abbreviation At reports and the only one
  // OffsetOfAbbrev accepts.
  std::string name = "UTC";
  int offset = 0;                   // kFixed
  std::optional<ZoneRules> rules;  // kNamed
};

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Empty when ZoneRules::Load finds no zone by that name.
std::optional<ZoneRules> FindZone(std::string_view name) {
  auto rules = ZoneRules::Load(name);
  if (!rules) return std::nullopt;
  return *rules;
}

// One UTC Impl is created on first use and shared by every default-constructed Zone.
const std::shared_ptr<const Zone::Impl>& UtcImpl() {
  static const auto utc = std::make_shared<const Zone::Impl>();
  return utc;
}

// The zone $TZ names (a zone name, optionally after ":" or as a path under a
// zoneinfo folder), or /etc/localtime when $TZ is unset. Empty means UTC.
std::optional<ZoneRules> LocalZone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    // TZ=":America/New_York" and TZ="/usr/share/zoneinfo/America/New_York" both reduce to
    // America/New_York; the zoneinfo cut applies only to absolute paths.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (auto at = name.find("zoneinfo/"); name.starts_with('/') && at != std::string_view::npos)
      name.remove_prefix(at + 9);
    // TZ set but empty, or just ":", means UTC rather than the system zone.
    if (name.empty()) return std::nullopt;
    return FindZone(name);
  }
  // The system's local zone is read only when TZ is unset.
  auto rules = ZoneRules::LoadLocal();
  if (!rules) return std::nullopt;
  return *rules;
}

// Floors rather than truncates, so a time half a second before 1970 is second -1, not 0, when the
// zone period is looked up.
int64_t WholeSeconds(Time t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

}  // namespace

Zone::Zone() : impl_(UtcImpl()) {}
Zone::Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Zone Zone::Utc() { return Zone(); }

// The zone is named Local whatever it resolves to. When no local rules load, its kind stays kUtc,
// so it behaves as UTC but reports the name Local.
Zone Zone::Local() {
  auto impl = std::make_shared<Impl>();
  impl->name = "Local";
  if (auto rules = LocalZone()) {
    impl->kind = Impl::Kind::kNamed;
    impl->rules = std::move(rules);
  }
  return Zone(std::move(impl));
}

std::optional<Zone> Zone::Load(std::string_view name) {
  // Empty and "UTC" give the shared UTC zone without loading anything; "Local" reads TZ again on
  // every call.
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  auto rules = FindZone(name);
  if (!rules) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kNamed;
  impl->name = std::string(name);
  impl->rules = std::move(rules);
  return Zone(std::move(impl));
}

// offset_seconds is stored as given, and the name doubles as the abbreviation At reports.
Zone Zone::Fixed(std::string name, int offset_seconds) {
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kFixed;
  impl->name = std::move(name);
  impl->offset = offset_seconds;
  return Zone(std::move(impl));
}

const std::string& Zone::Name() const { return impl_->name; }

// Returns the offset in seconds that ToCivil adds to UTC, plus the abbreviation in effect at t.
// For named zones the instant is floored to whole seconds before the lookup.
Zone::Info Zone::At(Time t) const {
  switch (impl_->kind) {
    case Impl::Kind::kUtc:
      return {0, "UTC"};
    case Impl::Kind::kFixed:
      return {impl_->offset, impl_->name};
    case Impl::Kind::kNamed:
      break;
  }
  ZonePeriod period = impl_->rules->At(WholeSeconds(t));
  return {period.offset, std::move(period.abbrev)};
}

// wall is a local reading stored as if it were UTC, not a real instant; the offset returned is the
// one to subtract to reach UTC.
int Zone::OffsetForWallClock(Time wall) const {
  switch (impl_->kind) {
    case Impl::Kind::kUtc:
      return 0;
    case Impl::Kind::kFixed:
      return impl_->offset;
    case Impl::Kind::kNamed:
      break;
  }
  // For a repeated reading `first` is the earlier period; for a skipped one
  // it is the period before the change.
  return impl_->rules->AtWallClock(WholeSeconds(wall)).first.offset;
}

// Gives the offset an abbreviation read from text means near the local reading wall, or nothing
// when the zone does not use that abbreviation there.
std::optional<int> Zone::OffsetOfAbbrev(std::string_view abbrev, Time wall) const {
  switch (impl_->kind) {
    case Impl::Kind::kUtc:
      if (abbrev == "UTC") return 0;
      return std::nullopt;
    case Impl::Kind::kFixed:
      // A fixed zone with an empty name matches no abbreviation.
      if (!impl_->name.empty() && abbrev == impl_->name) return impl_->offset;
      return std::nullopt;
    case Impl::Kind::kNamed:
      break;
  }
  const ZoneRules& rules = *impl_->rules;
  const WallClockPeriods here = rules.AtWallClock(WholeSeconds(wall));
  // Prefer the period in effect at that reading; else the neighbouring
  // periods, so "PST" still reads in summer (a zone's standard and daylight
  // names alternate).
  std::vector<ZonePeriod> periods = {here.first};
  // A repeated or skipped reading lies between two periods, and both are tried.
  if (here.kind != WallClockPeriods::Kind::kUnique) periods.push_back(here.second);
  // A begin at the int64 minimum or an end at the maximum is treated as having no neighbour on
  // that side; the guard also keeps begin - 1 from overflowing.
  if (here.first.begin != std::numeric_limits<int64_t>::min()) periods.push_back(rules.At(here.first.begin - 1));
  if (here.first.end != std::numeric_limits<int64_t>::max()) periods.push_back(rules.At(here.first.end));
  // The first match in the order collected wins: the reading's own period, the other ambiguous
  // one, the period before, then the period after.
  for (const ZonePeriod& p : periods)
    if (p.abbrev == abbrev) return p.offset;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01)

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where / gives 0, so times before 1970
// land on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts years from March so a leap day falls at the end of the counted year, which is why January
// and February move to the previous year. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
// doe 135080, and 4 × 146097 + 135080 − 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. For z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp 10,
// giving day 1, month 1 and year 369 + 1600 + 1 = 1970; the + 1 applies because January belongs to
// the next March-based year.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, since the table is indexed by month - 1.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Seconds since 1970 of a wall-clock reading counted as UTC, carrying
// out-of-range months, days and times over.
int64_t WallSeconds(const Civil& c) {
  // Months are flattened into one count and split again with FloorDiv: month 13 of 2023 becomes
  // January 2024, and month 0 of 2024 becomes December 2023. The day is added as an offset from
  // the first, so day 0 is the last day of the previous month.
  const int64_t months = int64_t{c.year} * 12 + (c.month - 1);
  const int64_t y = FloorDiv(months, 12);
  const int64_t m = months - y * 12 + 1;
  const int64_t days = DaysFromCivil(y, m, 1) + (c.day - 1);
  return days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
}

// The range of whole seconds a Time can hold, leaving room for the fraction.
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min() / 1'000'000'000 + 1;
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;

// Moves whole seconds out of nanos first, so nanos ends in [0, 1e9): secs 5 with nanos -1 becomes
// secs 4 with nanos 999999999. Returns nothing outside the seconds range a Time can hold.
std::optional<Time> MakeTime(int64_t secs, int64_t nanos) {
  secs += FloorDiv(nanos, 1'000'000'000);
  nanos -= FloorDiv(nanos, 1'000'000'000) * 1'000'000'000;
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
  return Time(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace

// Splits t into floored whole seconds and a non-negative nanosecond part, shifts the seconds by
// the zone's offset at t, then splits days from the time of day.
Civil ToCivil(Time t, const Zone& zone) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  Civil c;
  c.nanosecond = static_cast<int>(ns - secs * 1'000'000'000);
  secs += zone.At(t).offset;
  const int64_t days = FloorDiv(secs, kSecondsPerDay);
  const int64_t rest = secs - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  // The + 7 lifts a negative remainder: for day -1, (-1 + 7 + 4) % 7 is 3, Wednesday in kLongDays.
  c.weekday = static_cast<int>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return c;
}

namespace {

// The wall seconds are range-checked before being wrapped in a Time. The zone's offset for that
// local reading is then subtracted, and for a skipped or repeated reading that is the offset
// OffsetForWallClock picks.
std::optional<Time> FromCivilChecked(const Civil& c, const Zone& zone) {
  const int64_t wall = WallSeconds(c);
  if (wall < kMinSeconds || wall > kMaxSeconds) return std::nullopt;
  const int offset = zone.OffsetForWallClock(Time(seconds(wall)));
  return MakeTime(wall - offset, c.nanosecond);
}

}  // namespace

Time FromCivil(const Civil& c, const Zone& zone) {
  if (auto t = FromCivilChecked(c, zone)) return *t;
  // Beyond what Time holds: the nearest end of its range.
  return WallSeconds(c) < 0 ? Time::min() : Time::max();
}

// ---------------------------------------------------------------------------
// Layouts

namespace {

// Each element is named after how the reference time prints in that form.
enum class Elem {
  kEnd,
  kLongMonth,     // January
  kMonth,         // Jan
  kNumMonth,      // 1
  kZeroMonth,     // 01
  kLongWeekDay,   // Monday
  kWeekDay,       // Mon
  kDay,           // 2
  kUnderDay,      // _2
  kZeroDay,       // 02
  kHour,          // 15
  kHour12,        // 3
  kZeroHour12,    // 03
  kMinute,        // 4
  kZeroMinute,    // 04
  kSecond,        // 5
  kZeroSecond,    // 05
  kLongYear,      // 2006
  kYear,          // 06
  kPM,            // PM
  kpm,            // pm
  kTZ,            // MST
  kISO8601TZ,               // Z0700
  kISO8601SecondsTZ,        // Z070000
  kISO8601ShortTZ,          // Z07
  kISO8601ColonTZ,          // Z07:00
  kISO8601ColonSecondsTZ,   // Z07:00:00
  kNumTZ,                   // -0700
  kNumSecondsTZ,            // -070000
  kNumShortTZ,              // -07
  kNumColonTZ,              // -07:00
  kNumColonSecondsTZ,       // -07:00:00
  kFracSecond0,   // .000 (exactly n digits)
  kFracSecond9,   // .999 (at most n digits, trailing zeros dropped)
};

// One step through a layout: literal text, then an element (kEnd at the end).
struct Chunk {
  std::string_view literal;
  Elem elem = Elem::kEnd;
  std::string_view text;  // the element as written in the layout
  int digits = 0;         // fraction digits
  char separator = '.';   // fraction separator
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool IsLowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

// Splits off the literal text before the next element and the element.
Chunk NextChunk(std::string_view layout) {
  // Splits the layout into the literal before position i and the len bytes of element text there.
  auto at = [&](size_t i, Elem e, size_t len) {
    return Chunk{layout.substr(0, i), e, layout.substr(i, len)};
  };
  auto has = [&](size_t i, std::string_view s) { return layout.substr(i).starts_with(s); };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "January")) return at(i, Elem::kLongMonth, 7);
        // Jan is an element only when no lower-case letter follows, so a word such as Janet stays
        // literal; Mon below works the same way.
        if (has(i, "Jan") && !IsLowerAt(layout, i + 3)) return at(i, Elem::kMonth, 3);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, Elem::kLongWeekDay, 6);
        if (has(i, "Mon") && !IsLowerAt(layout, i + 3)) return at(i, Elem::kWeekDay, 3);
        if (has(i, "MST")) return at(i, Elem::kTZ, 3);
        break;
      case '0':
        // The second digit picks the element: 01 month, 02 day, 03 12-hour, 04 minute, 05 second,
        // 06 two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZeros[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                            Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return at(i, kZeros[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (has(i, "15")) return at(i, Elem::kHour, 2);
        // A 1 that does not start 15 is always read as the month, and a 2 that does not start 2006
        // as the day, so these digits never stay literal.
        return at(i, Elem::kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, Elem::kLongYear, 4);
        return at(i, Elem::kDay, 1);
      case '_':
        // "_2006" is a literal underscore before the year.
        if (has(i, "_2") && !has(i, "_2006")) return at(i, Elem::kUnderDay, 2);
        break;
      case '3':
        return at(i, Elem::kHour12, 1);
      case '4':
        return at(i, Elem::kMinute, 1);
      case '5':
        return at(i, Elem::kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Elem::kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Elem::kpm, 2);
        break;
      case '-':
        // Longer forms are tested first because -0700 is a prefix of -070000, and -07 is a prefix
        // of every other form; the Z forms below follow the same order.
        if (has(i, "-070000")) return at(i, Elem::kNumSecondsTZ, 7);
        if (has(i, "-07:00:00")) return at(i, Elem::kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, Elem::kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, Elem::kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, Elem::kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, Elem::kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, Elem::kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, Elem::kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A point or comma and a run of 0s or 9s not followed by a digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          if (!IsDigit(layout, j)) {
            Chunk c = at(i, digit == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j - i);
            c.digits = static_cast<int>(j - i - 1);
            c.separator = layout[i];
            return c;
          }
        }
        break;
    }
  }
  return Chunk{layout, Elem::kEnd, {}};
}

// Writes value in decimal, zero-padded to width digits after any minus sign; width 0 adds no
// padding. -5 at width 4 gives -0005.
void AppendInt(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// ISO forms print Z for a zero offset. Otherwise the output is a sign and two-digit hours, plus
// minutes and seconds as the element asks. An offset of -12600 as -07:00 gives -03:30, and as -07
// gives -03, dropping the minutes.
void AppendOffset(std::string& out, int offset, Elem elem) {
  const bool iso = elem == Elem::kISO8601TZ || elem == Elem::kISO8601SecondsTZ ||
                   elem == Elem::kISO8601ShortTZ || elem == Elem::kISO8601ColonTZ ||
                   elem == Elem::kISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  const bool colon = elem == Elem::kISO8601ColonTZ || elem == Elem::kISO8601ColonSecondsTZ ||
                     elem == Elem::kNumColonTZ || elem == Elem::kNumColonSecondsTZ;
  const bool short_form = elem == Elem::kISO8601ShortTZ || elem == Elem::kNumShortTZ;
  const bool with_seconds = elem == Elem::kISO8601SecondsTZ || elem == Elem::kISO8601ColonSecondsTZ ||
                            elem == Elem::kNumSecondsTZ || elem == Elem::kNumColonSecondsTZ;
  out += offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  AppendInt(out, abs / 3600, 2);
  if (!short_form) {
    if (colon) out += ':';
    AppendInt(out, abs / 60 % 60, 2);
  }
  if (with_seconds) {
    if (colon) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

// Pads nanos to nine digits, then keeps the layout's count. 120000000 ns as .000 prints .120, as
// .999 prints .12, and zero nanos as .999 prints nothing, separator included.
void AppendFraction(std::string& out, int nanos, const Chunk& chunk) {
  std::string digits = std::to_string(nanos);
  digits.insert(0, 9 - digits.size(), '0');
  digits.resize(std::min(chunk.digits, 9));
  if (chunk.elem == Elem::kFracSecond9) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return;
  }
  out += chunk.separator;
  out += digits;
}

}  // namespace

std::string Format(Time t, std::string_view layout, const Zone& zone) {
  // The calendar fields and the zone info are computed once; the loop then appends each literal
  // and the field its element names.
  const Civil c = ToCivil(t, zone);
  const Zone::Info info = zone.At(t);
  std::string out;
  while (!layout.empty()) {
    const Chunk chunk = NextChunk(layout);
    out += chunk.literal;
    if (chunk.elem == Elem::kEnd) break;
    layout.remove_prefix(chunk.literal.size() + chunk.text.size());
    // Midnight and noon both read 12 on the 12-hour clock, and 13 becomes 1.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (chunk.elem) {
      case Elem::kEnd: break;
      case Elem::kLongMonth: out += kLongMonths[c.month - 1]; break;
      case Elem::kMonth: out += kLongMonths[c.month - 1].substr(0, 3); break;
      case Elem::kNumMonth: AppendInt(out, c.month, 0); break;
      case Elem::kZeroMonth: AppendInt(out, c.month, 2); break;
      case Elem::kLongWeekDay: out += kLongDays[c.weekday]; break;
      case Elem::kWeekDay: out += kLongDays[c.weekday].substr(0, 3); break;
      case Elem::kDay: AppendInt(out, c.day, 0); break;
      case Elem::kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case Elem::kZeroDay: AppendInt(out, c.day, 2); break;
      case Elem::kHour: AppendInt(out, c.hour, 2); break;
      case Elem::kHour12: AppendInt(out, hour12, 0); break;
      case Elem::kZeroHour12: AppendInt(out, hour12, 2); break;
      case Elem::kMinute: AppendInt(out, c.minute, 0); break;
      case Elem::kZeroMinute: AppendInt(out, c.minute, 2); break;
      case Elem::kSecond: AppendInt(out, c.second, 0); break;
      case Elem::kZeroSecond: AppendInt(out, c.second, 2); break;
      case Elem::kLongYear: AppendInt(out, c.year, 4); break;
      // Adding 100 before the second modulo keeps the two digits non-negative for years before 0.
      case Elem::kYear: AppendInt(out, (c.year % 100 + 100) % 100, 2); break;
      case Elem::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::kTZ:
        // A zone with no abbreviation in effect prints the numeric -0700 form instead.
        if (!info.abbrev.empty()) {
          out += info.abbrev;
        } else {
          AppendOffset(out, info.offset, Elem::kNumTZ);
        }
        break;
      case Elem::kFracSecond0:
      case Elem::kFracSecond9: AppendFraction(out, c.nanosecond, chunk); break;
      // Every element left here is a numeric zone form.
      default: AppendOffset(out, info.offset, chunk.elem); break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Only the blank counts, unlike IsSpace in the text helpers, so tabs must match exactly.
bool IsSpaceChar(char c) { return c == ' '; }

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  return s;
}

// Matches the layout's literal text. A run of blanks in the layout matches
// a run of blanks in the text (or the end of the text).
bool Skip(std::string_view& value, std::string_view literal) {
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      // A layout blank needs at least one blank in the text unless the text has ended. After that,
      // both runs are consumed whatever their lengths.
      if (!value.empty() && value.front() != ' ') return false;
      literal = CutSpace(literal);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != literal.front()) return false;
    literal.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits; exactly two when `fixed`.
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  if (!IsDigit(s, 0)) return std::nullopt;
  // Two digits are taken whenever they are present, even when not fixed, so "123" read as a month
  // takes 12 and leaves 3.
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    const int n = s[0] - '0';
    s.remove_prefix(1);
    return n;
  }
  const int n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return n;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The index of the name (or its first three letters) that the text starts
// with, in any letter case.
std::optional<int> LookupName(std::string_view& value, const auto& names, bool abbreviated) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = abbreviated ? names[i].substr(0, 3) : names[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = AsciiLowerChar(value[k]) == AsciiLowerChar(name[k]);
    if (same) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// The nanoseconds of a separator and digits (beyond nine ignored).
std::optional<int> ParseNanos(std::string_view frac) {
  // ".5" gives 500000000 and ",123" gives 123000000: missing digits count as trailing zeros, and
  // either separator is accepted whatever the layout shows.
  if (frac.empty() || (frac[0] != '.' && frac[0] != ',')) return std::nullopt;
  std::string_view digits = frac.substr(1);
  if (!AllDigits(digits)) return std::nullopt;
  if (digits.size() > 9) digits = digits.substr(0, 9);
  int nanos = 0;
  for (char c : digits) nanos = nanos * 10 + (c - '0');
  for (size_t i = digits.size(); i < 9; ++i) nanos *= 10;
  return nanos;
}

// A sign and up to two hour digits after a zone name ("+3", "-11"); the
// number of characters used, 0 when there is none.
size_t SignedHoursLength(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t n = 1;
  int hours = 0;
  while (n < value.size() && IsDigit(value, n)) {
    hours = hours * 10 + (value[n] - '0');
    // Above 23 the text is not taken as signed hours at all: "+123" gives 0, while "+3" gives 2
    // and "-11" gives 3.
    if (hours > 23) return 0;
    ++n;
  }
  return n > 1 ? n : 0;
}

// The length of a zone abbreviation at the start of the text, 0 when it
// does not look like one: three to five capitals (four or five ending in
// T), "ChST", "MeST", "WITA", "GMT" with optional signed hours, or signed
// hours alone.
size_t ZoneAbbrevLength(std::string_view value) {
  // Examples: "PST" gives 3, "CEST" 4, "GMT+3" 5, "ABCD" 0, and six or more capitals give 0.
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) return 3 + SignedHoursLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return SignedHoursLength(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// The hours an abbreviation such as "GMT+3" or "+05" names, in seconds.
std::optional<int> AbbrevHours(std::string_view abbrev) {
  // "GMT" alone is 0, "GMT+3" is 10800 and "-05" is -18000; a sign with no digits after it gives
  // nothing.
  if (abbrev.starts_with("GMT")) abbrev.remove_prefix(3);
  if (abbrev.empty()) return 0;
  const int sign = abbrev[0] == '-' ? -1 : 1;
  abbrev.remove_prefix(1);
  if (!AllDigits(abbrev)) return std::nullopt;
  return sign * std::atoi(std::string(abbrev).c_str()) * 3600;
}

bool IsNumericZone(Elem e) {
  switch (e) {
    case Elem::kISO8601TZ: case Elem::kISO8601SecondsTZ: case Elem::kISO8601ShortTZ:
    case Elem::kISO8601ColonTZ: case Elem::kISO8601ColonSecondsTZ: case Elem::kNumTZ:
    case Elem::kNumSecondsTZ: case Elem::kNumShortTZ: case Elem::kNumColonTZ:
    case Elem::kNumColonSecondsTZ:
      return true;
    default:
      return false;
  }
}

// Reads a numeric offset ("+hh:mm" and its variants) for the element.
std::optional<int> ParseOffset(std::string_view& value, Elem elem) {
  // Minutes and seconds default to "00" for forms that omit them, so every form goes through the
  // same digit checks.
  std::string_view hh, mm = "00", ss = "00";
  size_t used = 0;
  switch (elem) {
    case Elem::kISO8601ColonTZ: case Elem::kNumColonTZ:
      if (value.size() < 6 || value[3] != ':') return std::nullopt;
      hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
      break;
    case Elem::kISO8601ShortTZ: case Elem::kNumShortTZ:
      if (value.size() < 3) return std::nullopt;
      hh = value.substr(1, 2), used = 3;
      break;
    case Elem::kISO8601ColonSecondsTZ: case Elem::kNumColonSecondsTZ:
      if (value.size() < 9 || value[3] != ':' || value[6] != ':') return std::nullopt;
      hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2), used = 9;
      break;
    case Elem::kISO8601SecondsTZ: case Elem::kNumSecondsTZ:
      if (value.size() < 7) return std::nullopt;
      hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2), used = 7;
      break;
    default:
      if (value.size() < 5) return std::nullopt;
      hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
      break;
  }
  // The sign is checked only after the length check above, so value[0] exists.
  if (value[0] != '+' && value[0] != '-') return std::nullopt;
  if (!AllDigits(hh) || !AllDigits(mm) || !AllDigits(ss)) return std::nullopt;
  const int h = (hh[0] - '0') * 10 + (hh[1] - '0');
  const int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  const int s = (ss[0] - '0') * 10 + (ss[1] - '0');
  // Offsets of 24 hours or 60 minutes do occur in the wild; more do not.
  if (h > 24 || m > 60 || s > 60) return std::nullopt;
  const int offset = (h * 60 + m) * 60 + s;
  const bool west = value[0] == '-';
  // Text is consumed only once the whole offset is accepted, so on failure value is left where it
  // was.
  value.remove_prefix(used);
  return west ? -offset : offset;
}

// Names the whole input and layout, the unread remainder, and the layout piece that failed to
// match.
std::string ParseError(std::string_view layout, std::string_view text, std::string_view rest,
                       std::string_view elem) {
  return "parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) +
         "\": cannot parse \"" + std::string(rest) + "\" as \"" + std::string(elem) + "\"";
}

std::string RangeError(std::string_view text, std::string_view what) {
  return "parsing time \"" + std::string(text) + "\": " + std::string(what) + " out of range";
}

}  // namespace

// Walks the layout with NextChunk, matching each literal with Skip and reading each element into
// out while consuming value. Text left over when the layout ends is an error. AM/PM and the day
// check come after the loop, since they depend on other fields.
Result<ParsedFields> ParseFields(std::string_view layout, std::string_view text) {
  const std::string_view full_layout = layout;
  std::string_view value = text;
  ParsedFields out;
  Civil& c = out.civil;
  bool pm_set = false, am_set = false;

  for (;;) {
    const Chunk chunk = NextChunk(layout);
    // before keeps the text at the literal for its error, and at keeps it at the element.
    const std::string_view before = value;
    if (!Skip(value, chunk.literal)) return Fail(ParseError(full_layout, text, before, chunk.literal));
    if (chunk.elem == Elem::kEnd) {
      if (!value.empty())
        return Fail("parsing time \"" + std::string(text) + "\": extra text: \"" + std::string(value) + "\"");
      break;
    }
    layout.remove_prefix(chunk.literal.size() + chunk.text.size());
    const std::string_view at = value;
    const char* range = nullptr;
    bool ok = true;
    switch (chunk.elem) {
      case Elem::kEnd: break;
      case Elem::kYear:
        ok = value.size() >= 2 && AllDigits(value.substr(0, 2));
        if (ok) {
          c.year = (value[0] - '0') * 10 + (value[1] - '0');
          // Years 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
          c.year += c.year >= 69 ? 1900 : 2000;
          value.remove_prefix(2);
        }
        break;
      case Elem::kLongYear:
        ok = value.size() >= 4 && AllDigits(value.substr(0, 4));
        if (ok) {
          c.year = std::atoi(std::string(value.substr(0, 4)).c_str());
          value.remove_prefix(4);
        }
        break;
      case Elem::kMonth:
      case Elem::kLongMonth:
        if (auto m = LookupName(value, kLongMonths, chunk.elem == Elem::kMonth)) {
          c.month = *m + 1;
        } else {
          ok = false;
        }
        break;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        if (auto m = GetNum(value, chunk.elem == Elem::kZeroMonth)) {
          c.month = *m;
          // The value is kept and only range is set; the error is raised after the switch.
          if (c.month < 1 || c.month > 12) range = "month";
        } else {
          ok = false;
        }
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay:
        // Read for its shape only: the date decides the weekday.
        ok = LookupName(value, kLongDays, chunk.elem == Elem::kWeekDay).has_value();
        break;
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        // _2 accepts a blank before a one-digit day, as Format writes it.
        if (chunk.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (auto d = GetNum(value, chunk.elem == Elem::kZeroDay)) {
          c.day = *d;  // checked against the month at the end
        } else {
          ok = false;
        }
        break;
      case Elem::kHour:
        if (auto h = GetNum(value, false)) {
          c.hour = *h;
          if (c.hour > 23) range = "hour";
        } else {
          ok = false;
        }
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        if (auto h = GetNum(value, chunk.elem == Elem::kZeroHour12)) {
          c.hour = *h;
          // Values 0 to 12 pass; PM or AM is applied to the hour after the loop.
          if (c.hour > 12) range = "hour";
        } else {
          ok = false;
        }
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        if (auto m = GetNum(value, chunk.elem == Elem::kZeroMinute)) {
          c.minute = *m;
          if (c.minute > 59) range = "minute";
        } else {
          ok = false;
        }
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        auto s = GetNum(value, chunk.elem == Elem::kZeroSecond);
        if (!s) {
          ok = false;
          break;
        }
        c.second = *s;
        if (c.second > 59) {
          range = "second";
          break;
        }
        // A fraction the layout does not show is still read after the
        // seconds, unless the layout's next element is a fraction.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          const Elem next = NextChunk(layout).elem;
          if (next == Elem::kFracSecond0 || next == Elem::kFracSecond9) break;
          size_t n = 2;
          while (IsDigit(value, n)) ++n;
          // The separator and the first digit were just checked, so ParseNanos has a value here.
          c.nanosecond = *ParseNanos(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        const bool upper = chunk.elem == Elem::kPM;
        const std::string_view p = value.substr(0, 2);
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Elem::kTZ: {
        // UTC takes offset 0 at once. Other abbreviations set no offset here and are resolved by
        // Parse against the zone.
        if (value.starts_with("UTC")) {
          out.offset = 0;
          out.abbrev = "UTC";
          value.remove_prefix(3);
          break;
        }
        const size_t n = ZoneAbbrevLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        out.abbrev = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond0: {
        // The separator and exactly the shown number of digits must be present, so .000 needs four
        // characters.
        const size_t n = 1 + static_cast<size_t>(chunk.digits);
        auto nanos = value.size() >= n ? ParseNanos(value.substr(0, n)) : std::nullopt;
        if (!nanos) {
          ok = false;
          break;
        }
        c.nanosecond = *nanos;
        value.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond9: {
        // Optional; takes every digit there is, even more than shown.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        size_t n = 2;
        while (IsDigit(value, n)) ++n;
        c.nanosecond = *ParseNanos(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      default:
        if (!IsNumericZone(chunk.elem)) break;
        // A Z in the text means offset zero only for the Z forms; a - form needs a signed offset.
        if (chunk.text.front() == 'Z' && value.starts_with('Z')) {
          out.offset = 0;
          value.remove_prefix(1);
          break;
        }
        if (auto off = ParseOffset(value, chunk.elem)) {
          out.offset = *off;
        } else {
          ok = false;
        }
        break;
    }
    // A range error wins over a shape error for the same element.
    if (range != nullptr) return Fail(RangeError(text, range));
    if (!ok) return Fail(ParseError(full_layout, text, at, chunk.text));
  }

  // 12 PM stays 12, 1 PM becomes 13, and 12 AM becomes 0.
  if (pm_set && c.hour < 12) {
    c.hour += 12;
  } else if (am_set && c.hour == 12) {
    c.hour = 0;
  }
  // The day is checked against the month and year read, so 29 February passes only in a leap year
  // such as 2024.
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return Fail(RangeError(text, "day"));
  return out;
}

// Takes the offset from a numeric zone in the text first, then from an abbreviation, then from
// zone's rules for that local reading.
Result<Time> Parse(std::string_view layout, std::string_view text, const Zone& zone) {
  ParsedFields fields = TRY(ParseFields(layout, text));
  const int64_t wall = WallSeconds(fields.civil);
  // Checked before any offset is applied, so Time(seconds(wall)) below stays in range.
  if (wall < kMinSeconds || wall > kMaxSeconds) return Fail(RangeError(text, "year"));
  int offset = 0;
  if (fields.offset) {
    offset = *fields.offset;
  } else if (!fields.abbrev.empty()) {
    // The zone's own use of the abbreviation first, then "GMT+3" or "+05"
    // forms; any other name counts as UTC.
    if (auto known = zone.OffsetOfAbbrev(fields.abbrev, Time(seconds(wall)))) {
      offset = *known;
    } else {
      offset = AbbrevHours(fields.abbrev).value_or(0);
    }
  } else {
    offset = zone.OffsetForWallClock(Time(seconds(wall)));
  }
  // Subtracting the offset moves the local reading to UTC, so 12:00 at +02:00 is 10:00 UTC.
  // MakeTime checks the range again because the offset can push the result past it.
  auto t = MakeTime(wall - offset, fields.civil.nanosecond);
  if (!t) return Fail(RangeError(text, "year"));
  return *t;
}

}  // namespace trelvik::core
