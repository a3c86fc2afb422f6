#pragma once
// The context a command runs in: the clock and the output streams (and, as
// the command needs them, the links through which a lower layer hands its
// results up). The dispatcher builds the real one once at start-up for the
// row it runs; tests build their own with a clock they drive.

#include <chrono>
#include <iostream>
#include <ostream>
#include <stop_token>

#include "core/timefmt.hpp"

namespace trelvik::context {

using core::Time;

// The time of day and waiting. Every stamp a record gets and every pause of
// a long wait goes through one, so a test that drives the clock sees a whole
// day of waiting in an instant.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time.
  virtual Time Now() const = 0;
  // Waits `d`, or less when stop is requested on `stop`; true when it was.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) const = 0;
};

// The system clock; its Sleep really waits.
const Clock& SystemClock();

struct Context {
  const Clock& clock = SystemClock();
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

}  // namespace trelvik::context
