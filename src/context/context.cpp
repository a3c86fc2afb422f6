/*
 * Supplies the real clock behind SystemClock: Now reads the system clock in nanoseconds, and Sleep
 * waits on a condition variable that a stop request wakes, returning early.
 */
#include "context/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace trelvik::context {
namespace {

class System final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) const override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so only the stop or the timeout ends the wait.
    cv.wait_for(lock, stop, d, [] { return false; });
    return stop.stop_requested();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

}  // namespace trelvik::context
