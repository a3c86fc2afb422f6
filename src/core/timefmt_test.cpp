/*
 * Tests the layout-driven Format and Parse, the civil-field conversions and Zone loading from
 * core/timefmt.hpp. A layout is the reference moment written in the wanted shape. Formatting cases
 * therefore render kReference in the fixed -07:00 zone and expect the layout's own text back.
 * Parsing cases read text into a Time and compare its UTC rendering. The helpers turn a failed
 * parse or zone load into a failed expectation and still return a value, so table loops go on to
 * later cases. Zone cases read the system zone database and set TZ, so they need those zone files
 * installed.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"

#include <cstdlib>

namespace trelvik::core {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

// On failure, records an expectation naming the layout, text and parser message, and returns the
// default Time so the caller's loop keeps checking the remaining cases.
Time MustParse(std::string_view layout, std::string_view text, const Zone& zone = Zone::Utc()) {
  auto t = Parse(layout, text, zone);
  EXPECT_TRUE(t.has_value()) << layout << " / " << text << ": " << (t ? "" : t.error().message);
  return t.value_or(Time{});
}

std::string Utc(Time t) { return Format(t, "2006-01-02T15:04:05.999999999Z07:00"); }

// Falls back to UTC after recording the failure, so later checks still run against some zone.
Zone MustLoad(std::string_view name) {
  auto z = Zone::Load(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(Zone::Utc());
}

Time At(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight = 0ns) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / m / d)) + since_midnight;
}

// The reference moment itself, with a fraction: 2006-01-02 15:04:05.123 at -07:00.
const Time kReference = At(2006, 1, 2, 22h + 4min + 5s + 123ms);
// Fixed at -25200 seconds and named "MST", so formatting kReference in it reproduces the reference
// wall clock and name. Most expected strings below therefore equal their layouts.
const Zone kMST = Zone::Fixed("MST", -7 * 3600);

TEST(TimeFormatTest, LayoutElements) {
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.123-07:00"},
      {"2006-01-02T15:04:05.0000000Z", "2006-01-02T15:04:05.1230000Z"},
      {"15:04:05,000", "15:04:05,123"},
      {"Mon Jan 2 15:04:05 2006", "Mon Jan 2 15:04:05 2006"},
      {"Monday January _2 03:04:05 PM MST", "Monday January  2 03:04:05 PM MST"},
      {"3:4:5 pm 06 1 2", "3:4:5 pm 06 1 2"},
      {"-0700 -07 -07:00:00 -070000 Z0700 Z07", "-0700 -07 -07:00:00 -070000 -0700 -07"},
      {"20060102-150405", "20060102-150405"},
      {"01-02 15:04", "01-02 15:04"},
      // Names followed by a lower-case letter, and "_2006", are plain text.
      {"Janet Month _2006", "Janet Month _2006"},
  };
  // Every layout is formatted at the same instant in kMST. "Z07:00" writes "-07:00" here because
  // the offset is non-zero, and "Z0700" and "Z07" likewise fall back to the numeric forms.
  for (const auto& c : cases) EXPECT_EQ(Format(kReference, c.layout, kMST), c.want) << c.layout;
}

TEST(TimeFormatTest, UtcZeroFractionAndNamelessZones) {
  const Time noon = At(2025, 3, 1, 12h);
  // Zero offset makes "Z07:00" write a bare "Z", and a zero fraction vanishes along with its dot.
  EXPECT_EQ(Format(noon, "2006-01-02T15:04:05.999Z07:00"), "2025-03-01T12:00:00Z");
  EXPECT_EQ(Format(noon, "-07:00 MST"), "+00:00 UTC");
  // A nameless zone prints its offset where the abbreviation goes. 5 * 3600 + 1800 = 19800 seconds
  // east moves noon UTC to 17:30 and shows as "+0530".
  EXPECT_EQ(Format(noon, "15:04 MST", Zone::Fixed("", 5 * 3600 + 1800)), "17:30 +0530");
  // On the 12-hour clock, noon reads as 12 and midnight (next line) as 12 AM, never 0.
  EXPECT_EQ(Format(noon, "3PM 03pm"), "12PM 12pm");
  EXPECT_EQ(Format(At(2025, 3, 1), "3 PM"), "12 AM");
  // Before 1970 the fields still count forward from the day's start.
  EXPECT_EQ(Format(At(1969, 12, 31, 23h + 59min + 59s + 500ms), "2006-01-02 15:04:05.000 Mon"),
            "1969-12-31 23:59:59.500 Wed");
}

TEST(TimeParseTest, Instants) {
  // etc_utc is used below to show that a zone with no PST of its own reads "PST" as UTC.
  const Zone la = MustLoad("America/Los_Angeles");
  const Zone etc_utc = MustLoad("Etc/UTC");
  struct Case {
    const char* layout;
    const char* text;
    const Zone* zone;
    const char* want;  // in UTC
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2025-03-01T10:00:00+02:00", nullptr, "2025-03-01T08:00:00Z"},
      {"2006-01-02T15:04:05Z07:00", "2025-03-01T10:00:00Z", nullptr, "2025-03-01T10:00:00Z"},
      // A fraction after the seconds is read even where the layout has none.
      {"2006-01-02T15:04:05Z", "2025-03-01T10:00:00.5Z", nullptr, "2025-03-01T10:00:00.5Z"},
      {"2006-01-02T15:04:05", "2025-03-01T10:00:00,25", nullptr, "2025-03-01T10:00:00.25Z"},
      {"2006-01-02T15:04:05.999Z07:00", "2025-03-01T10:00:00.123456789123-01:30", nullptr,
       "2025-03-01T11:30:00.123456789Z"},
      {"2006-01-02T15:04:05.0000000Z", "2025-01-01T00:00:00.1234567Z", nullptr, "2025-01-01T00:00:00.1234567Z"},
      {"01/02/2006 15:04:05", "12/31/2024 23:59:59", nullptr, "2024-12-31T23:59:59Z"},
      {"2006-01-02", "2024-02-29", nullptr, "2024-02-29T00:00:00Z"},
      {"-0700 2006-01-02 15", "-0330 2025-01-01 00", nullptr, "2025-01-01T03:30:00Z"},
      // A run of blanks in the layout takes a run in the text (ps pads days).
      {"Mon Jan 2 15:04:05 2006", "tue MAR  5 09:01:02 2024", nullptr, "2024-03-05T09:01:02Z"},
      {"January 2, 2006 3:04pm", "march 5, 2025 12:15am", nullptr, "2025-03-05T00:15:00Z"},
      {"06-1-2 3pm", "69-1-2 12pm", nullptr, "1969-01-02T12:00:00Z"},
      {"06-1-2 3pm", "68-1-2 1pm", nullptr, "2068-01-02T13:00:00Z"},
      // Wall-clock texts in a named zone, summer and winter.
      {"2006-01-02 15:04:05", "2025-07-01 12:00:00", &la, "2025-07-01T19:00:00Z"},
      {"2006-01-02 15:04:05", "2025-01-01 12:00:00", &la, "2025-01-01T20:00:00Z"},
      // Skipped by the spring change: the offset before it; repeated in autumn: the earlier.
      {"2006-01-02 15:04", "2025-03-09 02:30", &la, "2025-03-09T10:30:00Z"},
      {"2006-01-02 15:04", "2025-11-02 01:30", &la, "2025-11-02T08:30:00Z"},
      // An offset in the text wins over the zone.
      {"2006-01-02 15:04 -07:00", "2025-01-01 12:00 +00:00", &la, "2025-01-01T12:00:00Z"},
      // Abbreviations: the zone's own (even out of season), UTC, GMT+h, unknown as UTC.
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 PST", &la, "2025-01-01T20:00:00Z"},
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 PDT", &la, "2025-01-01T19:00:00Z"},
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 UTC", &la, "2025-01-01T12:00:00Z"},
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 GMT+3", nullptr, "2025-01-01T09:00:00Z"},
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 XYZ", &la, "2025-01-01T12:00:00Z"},
      {"2006-01-02 15:04 MST", "2025-01-01 12:00 PST", &etc_utc, "2025-01-01T12:00:00Z"},
  };
  // The two-digit year cases show the century split: "69" gives 1969 and "68" gives 2068. The
  // spring case works out as 02:30 at the earlier -8h offset, which is 10:30Z. The autumn case
  // takes the earlier -7h period, which is 08:30Z.
  for (const auto& c : cases) {
    // A null zone pointer in the table stands for the default UTC zone.
    const Zone zone = c.zone != nullptr ? *c.zone : Zone::Utc();
    EXPECT_EQ(Utc(MustParse(c.layout, c.text, zone)), c.want) << c.layout << " / " << c.text;
  }
}

// Every text must be refused. The closing check also pins the error text, which quotes the input
// and names the failing field.
TEST(TimeParseTest, Refusals) {
  struct Case {
    const char* layout;
    const char* text;
  } cases[] = {
      {"2006-01-02T15:04:05", "2025-01-02"},               // text ends early
      {"15:04", "10:00x"},                                 // extra text
      {"01/02/2006 15:04:05", "13/01/2025 10:00:00"},      // month 13
      {"2006-01-02", "2025-02-29"},                        // not a leap year
      {"2006-01-02", "2025-04-31"},
      {"2006-01-02", "2025-1-02"},                         // 01 needs two digits
      {"15:04", "24:00"},
      {"3:04pm", "13:00pm"},
      {"3:04pm", "1:00PM"},                                // "pm" reads lower case only
      {"15:04:05", "10:00:60"},
      {"2006-01-02T15:04:05.0000000Z", "2025-01-01T00:00:00.123Z"},  // exactly seven digits
      {"2006-01-02T15:04:05Z07:00", "2025-01-01T00:00:00+0100"},
      {"2006-01-02T15:04:05Z07:00", "2025-01-01T00:00:00 01:00"},
      {"2006-01-02 MST", "2025-01-01 Pst"},
      {"2006", "20x5"},
      // Outside the years a Time holds.
      {"2006-01-02", "0001-01-01"},
      {"2006-01-02", "2263-01-01"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.layout, c.text);
    // If a refusal unexpectedly succeeds, the failure message shows the Time that was produced, in
    // UTC.
    EXPECT_FALSE(t.has_value()) << c.layout << " / " << c.text << " gave " << (t ? Utc(*t) : "");
  }
  auto err = Parse("2006-01-02", "2025-13-01");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "parsing time \"2025-13-01\": month out of range");
}

// ParseFields returns the fields without resolving them to an instant. Absent date fields come out
// as year 0, January 1, and offset stays empty when the text has none. "12:05am" gives hour 0, and
// "feb 29" is accepted with year 0.
TEST(TimeParseTest, FieldsOfDatelessLayouts) {
  struct Case {
    const char* layout;
    const char* text;
    Civil want;
  } cases[] = {
      {"15:04", "9:30", {.year = 0, .month = 1, .day = 1, .hour = 9, .minute = 30}},
      {"3:04pm", "12:05am", {.year = 0, .month = 1, .day = 1, .hour = 0, .minute = 5}},
      {"3pm", "12pm", {.year = 0, .month = 1, .day = 1, .hour = 12}},
      {"Jan 2 3pm", "feb 29 11pm", {.year = 0, .month = 2, .day = 29, .hour = 23}},
  };
  for (const auto& c : cases) {
    auto f = ParseFields(c.layout, c.text);
    ASSERT_TRUE(f.has_value()) << c.layout << " / " << c.text << ": " << f.error().message;
    EXPECT_EQ(f->civil, c.want) << c.layout << " / " << c.text;
    EXPECT_FALSE(f->offset.has_value());
  }
  // An abbreviation is kept verbatim in abbrev, even one that no zone here is asked to resolve.
  auto zoned = ParseFields("15:04 MST", "10:00 CEST");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(zoned->abbrev, "CEST");
}

// Each time must survive Format then Parse in Berlin. Every layout carries nine fraction digits or
// trims only zeros, plus a numeric offset, so nothing is lost. The two-digit year of the third
// layout still maps 1970, 2000 and 2025 back to themselves.
TEST(TimeParseTest, RoundTrips) {
  const Zone berlin = MustLoad("Europe/Berlin");
  const char* layouts[] = {"2006-01-02T15:04:05.999999999Z07:00", "Mon Jan _2 15:04:05.000000000 -0700 2006",
                           "02 January 06 03:04:05.999999999PM -07:00:00"};
  const Time times[] = {At(2025, 7, 1, 13h + 1ns), At(1970, 1, 1), At(2000, 2, 29, 23h + 59min + 59s)};
  for (const char* layout : layouts)
    for (Time t : times) {
      const std::string text = Format(t, layout, berlin);
      EXPECT_EQ(MustParse(layout, text, berlin), t) << layout << " / " << text;
    }
}

TEST(TimeCivilTest, CarriesOverAndWeekdays) {
  const Zone utc = Zone::Utc();
  // FromCivil carries out-of-range fields forward: month 13 of 2024 becomes January 2025, and
  // February 29 of 2025 becomes March 1.
  EXPECT_EQ(Utc(FromCivil({.year = 2024, .month = 13, .day = 1}, utc)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(Utc(FromCivil({.year = 2025, .month = 2, .day = 29}, utc)), "2025-03-01T00:00:00Z");
  // Hour 25 with minute -30 is 24h30m past 2025-01-01 00:00, giving 2025-01-02 00:30.
  EXPECT_EQ(Utc(FromCivil({.year = 2025, .month = 1, .day = 1, .hour = 25, .minute = -30}, utc)),
            "2025-01-02T00:30:00Z");
  // A year beyond what a Time holds clamps to Time::max() instead of failing.
  EXPECT_EQ(FromCivil({.year = 9999}, utc), Time::max());
  // 22:04:05 UTC at -07:00 is 15:04:05 on the Monday, reported as weekday 1.
  EXPECT_EQ(ToCivil(At(2006, 1, 2, 22h + 4min + 5s), kMST),
            (Civil{.year = 2006, .month = 1, .day = 2, .hour = 15, .minute = 4, .second = 5, .weekday = 1}));
  // Fields before Time{} are floored, so one nanosecond earlier gives the last nanosecond of the
  // previous second, not a negative count.
  EXPECT_EQ(ToCivil(Time{} - 1ns, Zone::Utc()).nanosecond, 999999999);
}

TEST(ZoneTest, LoadAndLookUp) {
  const Zone berlin = MustLoad("Europe/Berlin");
  EXPECT_EQ(berlin.Name(), "Europe/Berlin");
  EXPECT_EQ(berlin.At(At(2025, 7, 1)).offset, 7200);
  EXPECT_EQ(berlin.At(At(2025, 7, 1)).abbrev, "CEST");
  EXPECT_EQ(berlin.At(At(2025, 1, 1)).abbrev, "CET");
  EXPECT_EQ(Format(At(2025, 7, 1, 12h), "15:04 MST -07:00", berlin), "14:00 CEST +02:00");
  // The empty name loads UTC, as the next check shows through its reported name. Absolute paths
  // and paths climbing with ".." are refused, not opened.
  EXPECT_EQ(MustLoad("UTC").At(Time{}).abbrev, "UTC");
  EXPECT_EQ(MustLoad("").Name(), "UTC");
  EXPECT_FALSE(Zone::Load("Nowhere/Special").has_value());
  EXPECT_FALSE(Zone::Load("../../etc/passwd").has_value());
  EXPECT_FALSE(Zone::Load("/etc/localtime").has_value());
}

TEST(ZoneTest, LocalFollowsTZ) {
  {
    // Asia/Kolkata is 19800 seconds (5h30m) east, so a local reading of 05:30 is midnight UTC.
    // Each ScopedEnv is confined to its own block.
    ScopedEnv tz("TZ", "Asia/Kolkata");
    const Zone local = Zone::Local();
    EXPECT_EQ(local.Name(), "Local");
    EXPECT_EQ(local.At(At(2025, 1, 1)).offset, 19800);
    EXPECT_EQ(Utc(MustParse("Mon Jan 2 15:04:05 2006", "Wed Jan 1 05:30:00 2025", local)),
              "2025-01-01T00:00:00Z");
  }
  {
    // A leading colon in TZ is accepted before the zone name.
    ScopedEnv tz("TZ", ":America/New_York");
    EXPECT_EQ(Zone::Local().At(At(2025, 1, 1)).abbrev, "EST");
  }
  // An empty TZ and an unknown zone name both leave the local zone at offset 0.
  for (const char* utc_like : {"", "Nowhere/Special"}) {
    ScopedEnv tz("TZ", utc_like);
    EXPECT_EQ(Zone::Local().At(At(2025, 7, 1)).offset, 0) << utc_like;
  }
}

}  // namespace
}  // namespace trelvik::core
