#pragma once
// The tray server: the child's side of the tray protocol. It sends the menu
// (at the start, then whenever it changed), carries out the rows the person
// picks, keeps the controller ticking, hands over when an update replaced
// the program file, and tells the remote-work dispatcher that the bench is
// going away before it returns.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tray/protocol.hpp"

namespace trelvik::tray {

// The log of the tray: one message per call.
using Logf = std::function<void(std::string_view)>;

// "an update replaced trelvik; starting the new one": serving ended to
// hand over to the updated program (the `tray` subcommand exits 75).
inline constexpr ErrorKind kReplaced{"an update replaced trelvik; starting the new one"};
// "the Trelvik menu bar is already running for this coding folder".
inline constexpr ErrorKind kAlreadyRunning{"the Trelvik menu bar is already running for this coding folder"};
Error ErrReplaced();
Error ErrAlreadyRunning();

// What the server needs of the controller; every call may come from any
// of the server's tasks.
class Served {
 public:
  virtual ~Served() = default;
  // One refresh pass.
  virtual void Tick() = 0;
  // Carries out a picked row (ids outside 1 to 8 do nothing). Stop is
  // asked on `stop` when serving stops: a pick that waits on the person
  // (the browser sign-in) gives up then rather than hold up the ending.
  virtual void Act(std::int64_t id, std::stop_token stop = {}) = 0;
  // Whether the program file was replaced by another file.
  virtual bool Replaced() = 0;
  // Tells the dispatcher the bench is going, with the presence word.
  virtual void Shutdown(const std::string& presence) = 0;
  // The menu as it is now.
  virtual MenuMessage Message() = 0;
};

// The waits of a server; tests shorten them.
struct Timing {
  std::chrono::milliseconds Tick{1000};
  std::chrono::milliseconds Refresh{5000};
  std::chrono::milliseconds ShutdownWait{10000};
  std::chrono::milliseconds SignedOutWait{4000};
};

// Serves the protocol on the descriptors `in` and `out` until the app goes
// away (end of input, a read error, an over-long line), the person quits,
// the app asks for a shutdown, or the program file is replaced (kReplaced).
// At the end the dispatcher is told and the quit line written first; only
// then are the refresh pass in progress and the picks still being carried
// out waited for (the picks up to ShutdownWait), so neither delays what the
// app waits for.
Status Serve(std::shared_ptr<Served> c, int in, int out, Logf logf, Timing timing = {});

// The one-menu protocol of a bench that is not set up: the menu naming
// `reason`, "Open launcher" through `open_launcher` (may be empty), and the
// quit line at the end.
void ServeUnset(const std::string& reason, const std::function<Status()>& open_launcher, int in, int out);

}  // namespace trelvik::tray
