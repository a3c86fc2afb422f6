/*
 * Checks SystemClock against std::chrono::system_clock, and its Sleep with no stop, a stop already
 * requested and a stop requested during the wait.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace trelvik::context {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, ReadsTheTimeOfDay) {
  const auto before = std::chrono::system_clock::now();
  const Time now = SystemClock().Now();
  const auto after = std::chrono::system_clock::now();
  // Both readings are cast to nanoseconds, as Now's Time is, so the comparison uses one precision.
  EXPECT_GE(now, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(now, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
}

TEST(SystemClockTest, SleepWaitsItsTimeUnlessStopped) {
  struct Case {
    const char* name;
    bool stop_first;   // stop is requested before the wait
    bool stop_during;  // stop is requested 20 ms into the wait
    std::chrono::nanoseconds wait;
    bool stopped;
  };
  // The stopped cases ask for an hour, so returning within 10 s shows the stop cut the wait short;
  // the unstopped 30 ms wait must last at least its length.
  const Case cases[] = {
      {"nothing stops it", false, false, 30ms, false},
      {"already stopped", true, false, 1h, true},
      {"stopped while waiting", false, true, 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    // Declared after `stop`, the stopper is destroyed first and its join waits for the
    // request_stop, so the thread never touches a destroyed stop_source.
    std::jthread stopper;
    if (c.stop_during)
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
      });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SystemClock().Sleep(c.wait, stop.get_token()), c.stopped);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.stopped) {
      EXPECT_LT(took, 10s);
    } else {
      EXPECT_GE(took, c.wait);
    }
  }
}

}  // namespace
}  // namespace trelvik::context
