/*
 * Checks the time-stamp helpers with tables of cases run in loops. ParseStamp reads several
 * written forms of a moment, and Stamp writes a moment back as UTC whole seconds ending in Z.
 * DisplayZone picks a zone from BENCH_TZ and ZoneLabel shortens a zone's name. FormatWhen,
 * FormatElapsed and FormatAgo turn moments and spans into words. Every failing case names its own
 * input, BENCH_TZ is set through ScopedEnv, and FormatAgo is judged against a TestClock fixed at a
 * chosen moment.
 */
#include "benchfile/stamp.hpp"

#include <gtest/gtest.h>

#include "testing/clock.hpp"
#include "testing/env.hpp"

#include <cstdlib>

namespace trelvik::benchfile {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

// Midnight UTC of a civil date plus an offset: At(1969, 12, 31, 23h + 59min + 59s + 999ms) is one
// millisecond before the epoch.
Time At(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight = 0ns) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / m / d)) + since_midnight;
}

// 10:30 at +02:00, 03:30 at -05:00 and 08:30Z are all 08:30Z, and the fractions .987 and .1 are
// dropped.
TEST(StampTest, WritesUtcWholeSeconds) {
  // The same instant read from texts in different zones stamps the same.
  for (const char* text : {"2025-01-02T10:30:00.987+02:00", "2025-01-02T03:30:00.1-05:00", "2025-01-02T08:30:00Z"}) {
    auto t = ParseStamp(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(Stamp(*t), "2025-01-02T08:30:00Z") << text;
  }
  // The moment is -1 ms since the epoch and still rounds down to 23:59:59, where cutting toward
  // zero would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(Stamp(At(1969, 12, 31, 23h + 59min + 59s + 999ms)), "1969-12-31T23:59:59Z");
}

// Fractions keep nine digits: .1234567 gives 123456700 ns and .1234567891 gives 123456789. A text
// without an offset reads as UTC. A colonless offset such as +0200 is rejected, and so is a zone
// abbreviation.
TEST(StampTest, ParsesEveryAcceptedForm) {
  struct Case {
    const char* text;
    const char* want;  // Stamp of the result, "" when it must not parse
    int nanos = 0;
  } cases[] = {
      {"2025-01-02T09:30:00Z", "2025-01-02T09:30:00Z"},
      {"  2025-01-02T09:30:00Z\n", "2025-01-02T09:30:00Z"},
      {"2025-01-02T09:30:00.1234567Z", "2025-01-02T09:30:00Z", 123456700},
      {"2025-01-02T09:30:00+02:00", "2025-01-02T07:30:00Z"},
      {"2025-01-02T09:30:00.5-01:00", "2025-01-02T10:30:00Z", 500000000},
      {"2025-01-02T09:30:00.1234567", "2025-01-02T09:30:00Z", 123456700},
      {"2025-01-02T09:30:00", "2025-01-02T09:30:00Z"},
      {"2025-01-02 09:30:00", "2025-01-02T09:30:00Z"},
      {"2025-01-02 09:30:00,25", "2025-01-02T09:30:00Z", 250000000},
      {"01/02/2025 09:30:00", "2025-01-02T09:30:00Z"},
      {"12/31/2025 23:59:59.1234567891", "2025-12-31T23:59:59Z", 123456789},
      {"", ""},
      {"   ", ""},
      {"-", ""},
      {"2025-01-02", ""},
      {"13/02/2025 09:30:00", ""},  // the month comes first
      {"2025-01-02T09:30:00+0200", ""},
      {"2025-01-02T09:30:00 PST", ""},
  };
  for (const auto& c : cases) {
    const auto t = ParseStamp(c.text);
    if (*c.want == '\0') {
      EXPECT_FALSE(t.has_value()) << "'" << c.text << "' gave " << Stamp(t.value_or(Time{}));
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(Stamp(*t), c.want) << c.text;
    // The remainder modulo one second is the kept fraction. For .5-01:00 it is 500000000 ns, while
    // the stamp shows 10:30:00Z.
    EXPECT_EQ(t->time_since_epoch() % 1s, std::chrono::nanoseconds(c.nanos)) << c.text;
  }
}

// Zone IDs pass through unchanged. Windows-style names map case-insensitively to a zone ID, and
// utc in any case becomes UTC. An unknown, empty or unset value falls back to Local.
TEST(DisplayZoneTest, FromBenchTz) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want_name;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"PACIFIC Standard time", "America/Los_Angeles"},
      {"GMT Standard Time", "Europe/London"},
      {"utc", "UTC"},
      {"UTC", "UTC"},
      {"Middle Earth Time", "Local"},
      {"", "Local"},
      {nullptr, "Local"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BENCH_TZ", c.value);
    EXPECT_EQ(DisplayZone().Name(), c.want_name) << (c.value ? c.value : "(unset)");
  }
}

// Numeric names keep only their hours: +0530, which is 19800 s, gives +05. A zero offset is UTC
// whatever its name. A long name gives its initials, so w. europe standard time gives WEST despite
// the doubled space and the tab.
TEST(ZoneLabelTest, ShortLabels) {
  const Time t = At(2025, 1, 15, 12h);
  struct Case {
    core::Zone zone;
    const char* want;
  } cases[] = {
      {core::Zone::Fixed("+0530", 19800), "+05"},
      {core::Zone::Fixed("-0330", -12600), "-03"},
      {core::Zone::Fixed("+00", 0), "UTC"},
      {core::Zone::Fixed("", 0), "UTC"},
      {core::Zone::Fixed("", 11 * 3600), "+11"},
      {core::Zone::Fixed("Coordinated Universal Time", 0), "UTC"},
      {core::Zone::Fixed("Pacific Standard Time", -8 * 3600), "PST"},
      {core::Zone::Fixed("w. europe  standard\ttime", 3600), "WEST"},
      {core::Zone::Fixed("CET", 3600), "CET"},
      {core::Zone::Utc(), "UTC"},
      {*core::Zone::Load("America/Los_Angeles"), "PST"},
      {*core::Zone::Load("Asia/Dubai"), "+04"},
      {*core::Zone::Load("America/Sao_Paulo"), "-03"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneLabel(t, c.zone), c.want) << c.zone.Name();
}

// Pacific time is UTC-8 in January and UTC-7 in July. So 09:30Z reads 01:30 PST and noon in July
// reads 05:00 PDT. A layout in the 2006-01-02 15:04:05 form replaces the default one.
TEST(FormatWhenTest, DisplayZoneAndLabel) {
  ScopedEnv env("BENCH_TZ", "Pacific Standard Time");
  EXPECT_EQ(FormatWhen(At(2025, 1, 2, 9h + 30min)), "01-02 01:30 PST");
  EXPECT_EQ(FormatWhen(At(2025, 7, 1, 12h)), "07-01 05:00 PDT");
  EXPECT_EQ(FormatWhen(At(2025, 7, 1, 12h), "2006-01-02 15:04:05"), "2025-07-01 05:00:00 PDT");
  ScopedEnv kathmandu("BENCH_TZ", "Asia/Kathmandu");  // +05:45, abbreviated "+0545"
  EXPECT_EQ(FormatWhen(At(2025, 1, 2), "15:04"), "05:45 +05");
}

// Any span under a minute, negative ones included, reads <1 min. Minutes are rounded, so 89 min 30
// s reads 90 min. From exactly 90 minutes on, the span shows hours and minutes with seconds cut.
TEST(FormatElapsedTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {-5min, "<1 min"},
      {0s, "<1 min"},
      {59s, "<1 min"},
      {60s, "1 min"},
      {89min + 29s, "89 min"},
      {89min + 30s, "90 min"},
      {90min, "1h 30m"},
      {25h, "25h 00m"},
      {25h + 59min + 59s, "25h 59m"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.d), c.want) << c.d.count();
}

// Below 48 hours the span reads as FormatElapsed gives it, plus ago. From 48 hours it is whole
// days with hours cut, so 71 h is 2d. A future stamp reads <1 min ago.
TEST(FormatAgoTest, ReadsTheBenchClock) {
  const Time now = At(2025, 6, 10, 12h);
  const testing::TestClock clock(now);
  struct Case {
    std::string stamp;
    const char* want;
  } cases[] = {
      {Stamp(now - 47h), "47h 00m ago"},
      {Stamp(now - 48h), "2d ago"},
      {Stamp(now - 71h), "2d ago"},
      {Stamp(now - 30s), "<1 min ago"},
      {Stamp(now - 5min), "5 min ago"},
      {Stamp(now + 3h), "<1 min ago"},
      {"1700-01-01T00:00:00Z", "118864d ago"},  // further back than nanoseconds reach
      {"not a stamp", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAgo(c.stamp, clock), c.want) << c.stamp;
}

}  // namespace
}  // namespace trelvik::benchfile
