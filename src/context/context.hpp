#pragma once
// The context a command runs in: the clock, the output streams, the report
// the panic guard files and the observer of stored state records. The dispatcher builds the real one once at
// start-up for the row it runs; tests build their own with a clock they
// drive.

#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::state {
class Record;
}  // namespace trelvik::state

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

// What the panic guard (launcher::Recover) calls with the place, the failure
// and the call trace of an unexpected failure, after it was logged and
// reported and before the process ends.
using PanicHandler = std::function<void(std::string_view place, const Error& failure, std::string_view trace)>;

// Offered the path and the record after every stored state record
// (state::Write); its failures never reach the writer.
using RecordObserver = std::function<void(const std::string& path, const state::Record& record)>;

struct Context {
  const Clock& clock = SystemClock();
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  // The automatic report of an unexpected failure; empty: nothing is done
  // beyond the log line and the message.
  PanicHandler on_panic;
  // Every state record a writer stores is offered here (the portal link's
  // outbox in the program); empty: nobody hears of it.
  RecordObserver on_record;
};

}  // namespace trelvik::context
