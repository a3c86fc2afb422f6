#pragma once
// Time in tests: a moment written as text, and a clock that a test drives (tests only): Now answers the time it was set
// to, and Sleep moves that time on by the wait instead of waiting. A test
// that needs more puts its own Now or Sleep in place.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "core/timefmt.hpp"

namespace trelvik::testing {

// The moment a test writes as RFC 3339 text, "2026-01-02T15:04:05Z"; a text
// that is not one fails the test.
inline core::Time At(std::string_view stamp) {
  auto t = core::Parse("2006-01-02T15:04:05Z07:00", stamp);
  EXPECT_TRUE(t.has_value()) << stamp;
  return t.value_or(core::Time{});
}

// A moment as RFC 3339 text, and the zero time as nothing.
inline std::string Show(core::Time t) {
  return t == core::Time{} ? "" : core::Format(t, "2006-01-02T15:04:05Z07:00");
}

class TestClock final : public context::Clock {
 public:
  explicit TestClock(core::Time start = {}) : now_(start) {}

  // Answers Now instead of the set time when filled.
  std::function<core::Time()> now;
  // Runs instead of moving the time on when filled; answers what Sleep does.
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;

  core::Time Now() const override {
    if (now) return now();
    std::lock_guard lock(mu_);
    return now_;
  }

  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) const override {
    {
      std::lock_guard lock(mu_);
      slept_.push_back(d);
    }
    if (sleep) return sleep(d, stop);
    std::lock_guard lock(mu_);
    now_ += d;
    return stop.stop_requested();
  }

  void Set(core::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The waits asked of Sleep, in order.
  std::vector<std::chrono::nanoseconds> Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  mutable core::Time now_;
  mutable std::vector<std::chrono::nanoseconds> slept_;
};

}  // namespace trelvik::testing
