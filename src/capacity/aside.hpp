#pragma once
// Stepping aside: a session that only waits on something slow that uses no
// machine (watching a pull request's checks) gives its session slot back for
// that time, so another session may start, and takes a slot again
// afterwards. A session inside a heavy check never steps aside: the check
// loads the machine, and its session keeps its slot.

#include <string>

#include "capacity/entry.hpp"
#include "capacity/machine.hpp"
#include "capacity/slots.hpp"
#include "core/error.hpp"

namespace trelvik::capacity {

// The record of one stepping aside.
class Aside {
 public:
  std::string Why;  // why nothing was given back; empty when the slot was

  // Whether the slot was given back.
  bool Gave() const;

  // Takes a slot again: returns at once when nothing was given back;
  // otherwise waits (as WaitSlot does on `machine`, with these options)
  // until the session holds a slot, a try fails (its error) or the stop
  // signal ends the wait ("stopped before the slot came back").
  trelvik::Status Back(const Machine& machine, const WaitOptions& options) const;

 private:
  friend Aside StepAside(const Machine& machine, const std::string& coding_folder, const std::string& session,
                         const std::string& waits_on, Time now);
  std::string coding_folder_;
  // The slot entry as it was: session, tool, pid, start, child and child
  // start only.
  Entry saved_;
};

// Gives the session's slot back while it waits on `waits_on`: its entry
// turns "idle" with the reason "waiting on <waits_on>". Liveness and this
// process's ancestors are read on `machine`. Never fails; when nothing is
// given back, Why says why.
Aside StepAside(const Machine& machine, const std::string& coding_folder, const std::string& session,
                const std::string& waits_on, Time now);

}  // namespace trelvik::capacity
