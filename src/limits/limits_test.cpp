#include "limits/limits.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/timefmt.hpp"
#include "limits/detail.hpp"
#include "testing/clock.hpp"

namespace trelvik::limits {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

using trelvik::testing::At;
using trelvik::testing::Show;

// The machine's zone is Tokyo in these tests (no daylight saving, and
// neither UTC nor New York), so a fallback to it shows.
class LimitsTest : public ::testing::Test {
 protected:
  ScopedEnv tz_{"TZ", "Asia/Tokyo"};
};

// --- Reset times --------------------------------------------------------------

struct ResetCase {
  const char* line;
  const char* now;
  const char* want;  // with the extra minute where the line names a time
};

class ResetTimeTest : public LimitsTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTimeTest, ReadsTheResetAndAddsAMinute) {
  const ResetCase& c = GetParam();
  EXPECT_EQ(Show(ResetTime(c.line, At(c.now), 30min)), c.want) << c.line;
}

// 21:00Z on 20 January 2026 is 16:00 in New York (EST) and 06:00 on the
// 21st in Tokyo.
INSTANTIATE_TEST_SUITE_P(
    Forms, ResetTimeTest,
    ::testing::Values(
        // A Unix time after "limit reached|".
        ResetCase{"Claude usage limit reached|1767225600", "2025-12-31T20:00:00Z", "2026-01-01T00:01:00Z"},
        // Durations: the parts add up.
        ResetCase{"Usage limit hit; resets in 45m", "2026-01-20T21:00:00Z", "2026-01-20T21:46:00Z"},
        ResetCase{"limit reached, try again in 2 hours and 5 minutes", "2026-01-20T21:00:00Z",
                  "2026-01-20T23:06:00Z"},
        ResetCase{"weekly limit, resets in 1d 2h", "2026-01-20T21:00:00Z", "2026-01-21T23:01:00Z"},
        ResetCase{"Retry in about 30 secs", "2026-01-20T21:00:00Z", "2026-01-20T21:01:30Z"},
        // A number beyond 64 bits adds nothing; the other parts still count.
        ResetCase{"resets in 99999999999999999999 days 10m", "2026-01-20T21:00:00Z", "2026-01-20T21:11:00Z"},
        // A zero duration names no time: the default wait, no extra minute.
        ResetCase{"usage limit, resets in 0m", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"},
        // A duration beyond what a time holds is no reset time either.
        ResetCase{"resets in 999999 days", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"},
        // A clock time in a named zone: tomorrow once it has passed.
        ResetCase{"You've hit your limit · resets 3pm (America/New_York)", "2026-01-20T21:00:00Z",
                  "2026-01-21T20:01:00Z"},
        ResetCase{"You've hit your limit · resets 3pm (America/New_York)", "2026-01-20T19:00:00Z",
                  "2026-01-20T20:01:00Z"},
        // An unknown zone falls back to the machine's (Tokyo: 15:00 on the 21st).
        ResetCase{"You've hit your limit · resets 3pm (Mars/Base)", "2026-01-20T21:00:00Z",
                  "2026-01-21T06:01:00Z"},
        ResetCase{"limit reached, resets 9:30 a.m. (America/New_York)", "2026-01-20T21:00:00Z",
                  "2026-01-21T14:31:00Z"},
        ResetCase{"rate limited, try again at 14:05", "2026-01-20T21:00:00Z", "2026-01-21T05:06:00Z"},
        ResetCase{"resets at 12:30am (America/New_York)", "2026-01-20T21:00:00Z", "2026-01-21T05:31:00Z"},
        // Dates: a past year-less date means next year, unless it only reads
        // lower-cased.
        ResetCase{"resets Jan 5th at 9:30pm (America/New_York)", "2026-01-03T12:00:00Z",
                  "2026-01-06T02:31:00Z"},
        ResetCase{"resets Jan 5th at 9:30pm (America/New_York)", "2026-01-20T21:00:00Z",
                  "2027-01-06T02:31:00Z"},
        ResetCase{"resets Jan 5 at 9:30 PM (America/New_York)", "2026-01-20T21:00:00Z", "2027-01-06T02:31:00Z"},
        ResetCase{"resets Jan 5th at 9:30PM (America/New_York)", "2026-01-20T21:00:00Z",
                  "2026-01-06T02:31:00Z"},
        // A date past by less than a day stays put.
        ResetCase{"resets Jan 20, 9am (America/New_York)", "2026-01-20T21:00:00Z", "2026-01-20T14:01:00Z"},
        ResetCase{"resets on January 3, 2026 at 4:00pm (America/New_York)", "2026-01-01T12:00:00Z",
                  "2026-01-03T21:01:00Z"},
        // A year the text states is kept even when the date has passed.
        ResetCase{"resets on January 3, 2026 at 4:00pm (America/New_York)", "2026-01-20T21:00:00Z",
                  "2026-01-03T21:01:00Z"},
        ResetCase{"resets Jan 5, 2026 14:30 (America/New_York)", "2026-01-01T12:00:00Z", "2026-01-05T19:31:00Z"},
        // Forms no layout reads: the default wait.
        ResetCase{"resets Jan 5, 9 am (America/New_York)", "2026-01-03T12:00:00Z", "2026-01-03T12:30:00Z"},
        ResetCase{"resets on January 3, 2026 at 4pm (America/New_York)", "2026-01-01T12:00:00Z",
                  "2026-01-01T12:30:00Z"},
        ResetCase{"resets at 25:00", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"},
        ResetCase{"resets on Feb 30, 2026 3pm", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"},
        // A ten-digit Unix time beyond what a time holds is not read.
        ResetCase{"limit reached|9999999999", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"},
        ResetCase{"usage limit reached", "2026-01-20T21:00:00Z", "2026-01-20T21:30:00Z"}));

TEST_F(LimitsTest, ParseClockReadsInTheGivenZone) {
  const core::Zone ny = *core::Zone::Load("America/New_York");
  const Time now = At("2026-01-20T21:00:00Z");  // 16:00 in New York
  struct Case {
    const char* text;
    const char* want;  // empty: unreadable
  } cases[] = {
      {"3:04pm", "2026-01-21T20:04:00Z"},
      {"4:30 PM", "2026-01-20T21:30:00Z"},  // read lower-cased
      {"5 pm", "2026-01-20T22:00:00Z"},
      {"17:45", "2026-01-20T22:45:00Z"},
      {"December 31, 2026 11:59pm", "2027-01-01T04:59:00Z"},
      {"Jan 22 2026 1:15am", "2026-01-22T06:15:00Z"},
      {"jan 22, 1am", "2026-01-22T06:00:00Z"},
      {"noon", ""},
      {"13pm", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = detail::parseClock(c.text, now, ny);
    EXPECT_EQ(got ? Show(*got) : "", c.want) << c.text;
  }
}

// --- Classify ---------------------------------------------------------------

TEST_F(LimitsTest, ClassifyKindsAndDefaultWaits) {
  const Time now = At("2026-01-20T21:00:00Z");
  struct Case {
    const char* output;
    const char* kind;
    const char* reset;  // empty: the zero time
    const char* line;
  } cases[] = {
      {"working...\n  Error: 429 Too Many Requests  \n", "rate", "2026-01-20T21:05:00Z",
       "Error: 429 Too Many Requests"},
      {"API overloaded, retry after a while", "rate", "2026-01-20T21:05:00Z", "API overloaded, retry after a while"},
      // "limit reached" belongs to usage, which is tried first.
      {"Rate limit reached", "usage", "2026-01-20T21:30:00Z", "Rate limit reached"},
      {"Claude usage limit reached|1767225600", "usage", "2026-01-01T00:01:00Z",
       "Claude usage limit reached|1767225600"},
      {"You've hit your limit · resets in 45m\r\ndone", "usage", "2026-01-20T21:46:00Z",
       "You've hit your limit · resets in 45m"},
      {"Your credit balance is too low to access the API", "credits", "",
       "Your credit balance is too low to access the API"},
      {"You exceeded your current quota, please check your plan", "credits", "",
       "You exceeded your current quota, please check your plan"},
      {"all good\nfinished", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    Finding f = Classify(c.output, "", now);
    EXPECT_EQ(f.Kind, c.kind) << c.output;
    EXPECT_EQ(f.Reset == Time{} ? "" : Show(f.Reset), c.reset) << c.output;
    EXPECT_EQ(f.Line, c.line) << c.output;
  }
}

TEST_F(LimitsTest, ClassifyRanksKindsOverTheWholeWindow) {
  const Time now = At("2026-01-20T21:00:00Z");
  Finding f = Classify("out of credits\nusage limit reached\n429\n", "", now);
  EXPECT_EQ(f.Kind, "credits");
  EXPECT_EQ(f.Line, "out of credits");
  f = Classify("weekly limit\nrate limit\n", "", now);
  EXPECT_EQ(f.Kind, "usage");
  // Of two usage lines the later one speaks.
  f = Classify("usage limit, resets in 5m\nusage limit, resets in 10m\n", "", now);
  EXPECT_EQ(Show(f.Reset), "2026-01-20T21:11:00Z");
}

TEST_F(LimitsTest, ClassifyLooksOnlyAtTheLastSixtyLines) {
  const Time now = At("2026-01-20T21:00:00Z");
  std::string output = "usage limit reached\n";
  for (int i = 0; i < 59; ++i) output += "line\n";
  // 61 pieces: the limit line, 59 lines and the empty piece after the last
  // line feed, so the limit line falls out of the window.
  EXPECT_EQ(Classify(output, "", now).Kind, "");
  output.pop_back();  // now exactly 60 lines
  EXPECT_EQ(Classify(output, "", now).Kind, "usage");
}

TEST_F(LimitsTest, ClassifyDisregardsEveryCopyOfTheGivenText) {
  const Time now = At("2026-01-20T21:00:00Z");
  const std::string prompt = "If you hit a usage limit,\r\nstop.";
  const std::string output = "If you hit a usage limit,\nstop.\nworking\nIf you hit a usage limit,\r\nstop.\ndone";
  EXPECT_EQ(Classify(output, prompt, now), Finding{});
  EXPECT_EQ(Classify(output, "", now).Kind, "usage");
}

// --- Codex facts -------------------------------------------------------------

TEST_F(LimitsTest, CodexThreadTakesTheLastId) {
  const std::string first = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  const std::string second = "0199a213-81c0-7800-8aa1-bbab2a035a54";
  EXPECT_EQ(CodexThread("{\"type\":\"thread.started\",\"thread_id\": \"" + first + "\"}\n...\nsession id: " +
                        second + "\n"),
            second);
  EXPECT_EQ(CodexThread("Thread ID: " + first), first);
  EXPECT_EQ(CodexThread("thread_id:" + first + " more"), first);
  EXPECT_EQ(CodexThread("session id: 0199a213-81c0-7800-8aa1"), "");  // too short
  EXPECT_EQ(CodexThread("no id here"), "");
}

TEST_F(LimitsTest, ResumeMissingRecognisesTheToolsWords) {
  for (const char* text : {"Error: thread 0199a213-81c0 not found", "No conversation found with session ID",
                           "session abc not found", "could not find a session to resume",
                           "Could not find conversation", "no session found"}) {
    EXPECT_TRUE(ResumeMissing(text)) << text;
  }
  for (const char* text : {"thread started", "session resumed", ""}) {
    EXPECT_FALSE(ResumeMissing(text)) << text;
  }
}

}  // namespace
}  // namespace trelvik::limits
