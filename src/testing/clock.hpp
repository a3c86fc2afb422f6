#pragma once
// A clock that a test drives (tests only): Now answers the time it was set
// to, and Sleep moves that time on by the wait instead of waiting. A test
// that needs more puts its own Now or Sleep in place.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "context/context.hpp"

namespace trelvik::testing {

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
