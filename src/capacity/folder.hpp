#pragma once
// The capacity folder of a bench and its cross-process lock.
//
// Every process that records or changes capacity (runners, the coding tool's
// hook, `heavy`, `wait`, the health sampler) keeps its files in
// <coding folder>/.bench/capacity:
//
//   slots/         one admission entry per session (slots.hpp)
//   heavy/         one heavy-check lease entry per holder pid
//   capacity.lock  the lock file of the cross-process mutex (content unused)
//   health.json    the machine health record
//
// Every change to slot and heavy entries reads, decides and writes under
// the lock. Readers take no lock: every file is replaced whole by a rename.
// The lock is not re-entrant; a process never asks for it while holding it.

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::capacity {

// How long a change to the entries waits for the lock.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// <coding folder>/.bench/capacity.
std::string Dir(const std::string& coding_folder);

namespace detail {

std::string slotsDir(const std::string& coding_folder);  // <Dir>/slots
std::string heavyDir(const std::string& coding_folder);  // <Dir>/heavy
std::string lockPath(const std::string& coding_folder);  // <Dir>/capacity.lock

// Takes the capacity lock, trying every 25 ms until `wait` has passed (the
// folder and the lock file are created when missing). Fails with
// writerlock::ErrBusy ("the bench lock stayed busy") after the wait, or at
// once on any other failure. Dropping or calling the result unlocks.
Result<writerlock::Unlock> lockFor(const std::string& coding_folder,
                                   std::chrono::milliseconds wait);

// Runs `change` under the capacity lock, waiting at most `wait` for it; the
// lock is released on every return. When the lock cannot be had its error
// comes back and `change` does not run; otherwise `change`'s result does.
trelvik::Status withLockWait(const std::string& coding_folder, std::chrono::milliseconds wait,
                    const std::function<trelvik::Status()>& change);

// withLockWait with the 10 s wait every change to the entries uses.
trelvik::Status withLock(const std::string& coding_folder, const std::function<trelvik::Status()>& change);

}  // namespace detail
}  // namespace trelvik::capacity
