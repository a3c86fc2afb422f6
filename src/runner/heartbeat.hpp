#pragma once
// The heartbeat of an unattended run: every few minutes it samples what the
// session is doing, keeps the record's `Updated` fresh, and turns the record
// "stalled" when nothing has moved for 90 minutes (and back when something
// moves again); a run that waits out a usage limit is not stalled.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "core/timefmt.hpp"
#include "runner/record_writer.hpp"

namespace trelvik::runner {

using core::Time;

// The stall detector shared by the heartbeat and the Codex tab run.
class StallWatch {
 public:
  // True when stalled: no activity for 5400 s.
  bool Update(const std::string& mark, double cpu_seconds, Time now);

 private:
  bool started_ = false;
  std::string mark_;
  double cpu_ = -1;
  Time last_{};
};

// The Reason of a record the stall detector marked stalled.
std::string StallReason();

// A text that changes whenever the worktree or the extra files change.
std::string ActivityMark(const std::string& worktree, const std::vector<std::string>& extra);

// How often the heartbeat ticks.
inline constexpr std::chrono::seconds kHeartbeatPeriod{300};

class Heartbeat {
 public:
  // Samples `worktree` (its git state and Claude Code's newest conversation
  // file), the `transcripts` and the CPU time of the tool's processes, and
  // keeps `record` up to date.
  // It waits and reads the time by `clock`.
  Heartbeat(RecordWriter& record, std::string worktree, std::vector<std::string> transcripts,
            const context::Clock& clock)
      : record_(record), worktree_(std::move(worktree)), transcripts_(std::move(transcripts)), clock_(clock) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // One tick at `now`: samples the run's activity and brings the stored
  // record and the keep-awake hold up to date. Only a running or stalled
  // record is touched.
  void Tick(Time now);

  // Ticks once every kHeartbeatPeriod until `done` is stopped, which ends
  // the wait at once; there is no tick at the start.
  void Run(std::stop_token done);

 private:
  RecordWriter& record_;
  std::string worktree_;
  std::vector<std::string> transcripts_;
  const context::Clock& clock_;
  StallWatch watch_;
};

}  // namespace trelvik::runner
