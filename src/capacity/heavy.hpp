#pragma once
// The heavy-check lease: only a few heavy checks (full test suites, race
// passes) of a bench run at once, as many as the "Heavy checks" setting
// allows, and none starts while the bench is under pressure.
//
// A running check holds an admission entry in phase "active" in the heavy
// folder, named by the holder's pid; a check that must wait keeps a
// "waiting" entry there and tries again every few seconds up to its longest
// wait. Commands run under a held lease carry TRELVIK_HEAVY_LEASE
// ("<pid>:<start>"), so a check started by such a command runs inside the
// lease already held instead of waiting on its own parent; a process that
// lost the variable is recognised through the process tree.
//
// Calling order: AcquireHeavy; when refused, nothing else; otherwise start
// the command with Lease::Env added to its environment (when not empty),
// Lease::SetChild with its pid, and Lease::Release once it has ended (also
// when it did not start).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "capacity/entry.hpp"
#include "capacity/machine.hpp"
#include "core/error.hpp"

namespace trelvik::capacity {

// The environment variable that names the holder of a held lease.
inline constexpr std::string_view kHeavyLeaseVar = "TRELVIK_HEAVY_LEASE";

// What a caller hands to AcquireHeavy. Every field may be left empty.
struct HeavyOptions {
  std::string Session;               // the session name to record
  std::string Command;               // the command text to record
  std::chrono::nanoseconds Wait{0};  // the longest wait; 3600 s when not positive
  std::chrono::nanoseconds Poll{0};  // the pause between tries; 5 s when not positive
  std::function<void(const std::string&)> Progress;  // hears each new waiting reason
  std::function<Time()> Now;                          // the clock; the system clock
  std::function<void(std::chrono::nanoseconds)> Sleep;  // the pause; a real sleep
};

// The outcome of one acquisition: exactly one of held, inside, refused or
// unchecked.
class Lease {
 public:
  bool Inside = false;                 // runs inside a lease another live process holds
  std::chrono::nanoseconds Waited{0};  // how long it waited (held or refused)
  std::string Refused;                 // why the wait ran out; empty otherwise
  std::string Unchecked;               // why it runs without a lease; empty otherwise

  // Whether this process holds the lease.
  bool Held() const;
  // "TRELVIK_HEAVY_LEASE=<pid>:<start>" for a held lease, else "".
  std::string Env() const;
  // Records the command's pid (and start) in the lease's entry; only for a
  // held lease. Nothing is reported.
  void SetChild(int pid) const;
  // Gives the lease back; only for a held lease. Nothing is reported.
  void Release() const;

 private:
  friend Lease AcquireHeavy(const Machine& machine, const std::string& coding_folder, const HeavyOptions& options);
  std::string coding_folder_;
  Entry entry_;
};

// Waits for the bench's heavy-check lease (see the header comment), the
// holders' liveness, this process's ancestors and the pressure read on
// `machine`. Always returns a lease; blocks while it waits.
Lease AcquireHeavy(const Machine& machine, const std::string& coding_folder, const HeavyOptions& options);

// One admission try for the heavy-check lease at `now`, no waiting. The
// limit is the "Heavy checks" setting; the pressure comes from the health
// record (which may take a new sample of `machine`).
Result<Verdict> TryHeavy(const Machine& machine, const std::string& coding_folder, Time now, const Entry& entry);

namespace detail {

// Whether TRELVIK_HEAVY_LEASE names a process live on `machine`.
bool insideLease(const Machine& machine);

// Whether an ancestor of this process holds (or is the recorded child of) a
// live active entry in the heavy folder.
bool underHolder(const Machine& machine, const std::string& coding_folder);

// The refusal text for a wait of `wait` that ended with `last`.
std::string refusal(const std::string& coding_folder, std::chrono::nanoseconds wait,
                    const Verdict& last);

// Removes the entry's file under the capacity lock, unless the heavy folder
// holds an entry with the same pid and another start (a later process that
// reuses the pid).
trelvik::Status releaseHeavy(const std::string& coding_folder, const Entry& entry);

// A duration rounded to `unit` (halves away from zero) in hour-minute-second
// notation: "0s", "45s", "2m5s", "1h0m0s".
std::string durationText(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

}  // namespace detail
}  // namespace trelvik::capacity
