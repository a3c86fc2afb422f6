#pragma once
// The heartbeat of an unattended run: every few minutes it samples what the
// session is doing, keeps the record's `Updated` fresh, and turns the record
// "stalled" when nothing has moved for 90 minutes (and back when something
// moves again).

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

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

// A text that changes whenever the worktree or the extra files change.
std::string ActivityMark(const std::string& worktree, const std::vector<std::string>& extra);

namespace detail {

// The heartbeat's period and clock. Tests shorten the one and drive the
// other; an empty clock reads the system clock.
struct HeartbeatTiming {
  std::chrono::nanoseconds period = std::chrono::seconds(300);
  std::function<Time()> now;
};
HeartbeatTiming& heartbeatTiming();

}  // namespace detail

class Heartbeat {
 public:
  // Samples `worktree` (its git state and Claude Code's newest conversation
  // file), the `transcripts` and the CPU time of the tool's processes, and
  // keeps `record` up to date.
  Heartbeat(RecordWriter& record, std::string worktree, std::vector<std::string> transcripts)
      : record_(record), worktree_(std::move(worktree)), transcripts_(std::move(transcripts)) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // One tick at `now`: samples the run's activity and brings the stored
  // record and the keep-awake hold up to date. Only a running or stalled
  // record is touched.
  void Tick(Time now);

  // Ticks once every period of detail::heartbeatTiming() until `done` is
  // stopped, which ends the wait at once; there is no tick at the start.
  void Run(std::stop_token done);

 private:
  RecordWriter& record_;
  std::string worktree_;
  std::vector<std::string> transcripts_;
  StallWatch watch_;
};

}  // namespace trelvik::runner
