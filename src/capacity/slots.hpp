#pragma once
// Session slots: how many coding sessions of a bench work at once.
//
// Each session that wants to work offers its entry (capacity/entry.hpp) in
// the slot folder. A try admits it when a slot is free, nobody who asked
// earlier still waits, and the bench is not under pressure; otherwise it
// stays queued as "waiting" and tries again later. The runner waits with
// WaitSlot; the runner and the coding tool's hook flip "active"/"idle" with
// SetPhase; the session's end removes the entry with Release.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "capacity/entry.hpp"
#include "capacity/machine.hpp"
#include "core/error.hpp"
#include "maintain/settings.hpp"

namespace trelvik::capacity {

// The entry this process offers for `session`: the session, the tool, and
// this process's pid and start stamp. Phase, Since and Queued are left to
// the try.
Entry Self(const std::string& session, const std::string& tool);

// One admission try for a session slot at `now`, the machine facts read on
// `machine`. The limit (SessionLimit) and the pressure (Pressure, from the
// health record) are computed before the capacity lock is taken.
Result<Verdict> TrySlot(const Machine& machine, const std::string& coding_folder, Time now, const Entry& entry);

// The options of WaitSlot. Every field may be left empty.
struct WaitOptions {
  std::chrono::nanoseconds Poll{0};    // pause between tries; 15 s when not positive
  std::function<void(const std::string&)> Progress;  // receives the wait reason
  std::chrono::nanoseconds Report{0};  // repeat an unchanged reason after; 300 s
  std::stop_token Stop;                // once stop is requested, the wait ends
  std::function<Time()> Now;           // the clock; the system clock when empty
  std::function<void(std::chrono::nanoseconds)> Sleep;  // the pause; real sleep
  std::function<Result<Verdict>()> Try;  // one try; TrySlot on the machine at Now() when empty
};

// What WaitSlot ends with: whether the caller goes on, and why capacity
// could not be enforced when a try failed (the caller then goes on anyway).
struct WaitResult {
  bool proceed = false;
  trelvik::Status error;
};

// Tries at once and then after every pause until the slot is held (proceed),
// a try fails (proceed, with the error: a session is never kept from
// starting because capacity cannot be recorded) or stop is requested (do not
// proceed, no error). The progress function hears the first refusal's
// reason, every change of it, and an unchanged one again after Report.
WaitResult WaitSlot(const Machine& machine, const std::string& coding_folder, const WaitOptions& options,
                    const Entry& entry);

// Sets the phase and reason of the session's slot entry (stamping Since) for
// the entry's holder `pid` (any holder when `pid` is not positive). Nothing
// happens for a missing or unreadable file, another pid's entry, or an entry
// that already has this phase and reason. Never consults the limit.
trelvik::Status SetPhase(const std::string& coding_folder, const std::string& session, int pid,
                std::string_view phase, std::string_view reason, Time now);

// Records the coding tool's pid and start in the session's slot entry
// (clears both when the child cannot be found).
trelvik::Status SetChild(const std::string& coding_folder, const std::string& session, int pid,
                int child_pid);

// Removes the session's slot entry when it is `pid`'s, or when the file is
// not valid JSON. Nothing for a missing file or another pid's entry.
trelvik::Status Release(const std::string& coding_folder, const std::string& session, int pid);

// The session's slot entry as stored (read without the lock); nullopt when
// the file is missing or does not decode.
std::optional<Entry> PhaseOf(const std::string& coding_folder, const std::string& session);

// The session limit in force and its reason ("your setting" or "auto, " and
// the memory text): the maintenance settings applied to the bench's memory
// (benchMemory). Always at least 1.
maintain::SessionCount SessionLimit(const Machine& machine, const std::string& coding_folder);

namespace detail {

// The memory size the session limit follows: outside test mode the MemTotal
// of the newest sample in the health file when above 0; otherwise (and
// always in test mode) the machine's MemoryTotal. Takes no lock.
uint64_t benchMemory(const Machine& machine, const std::string& coding_folder);

}  // namespace detail
}  // namespace trelvik::capacity
