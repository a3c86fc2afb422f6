#pragma once
// The usage-limit watch of one visible run (Claude Code or Codex in a tab),
// shared by all its attempts: the limit events already acted on, how often
// the run reopened its conversation and retried after a transient error,
// the reopen that waits for its time, and the reopen request the follower
// leaves for the run. Used from the follower's thread and the run's; it has
// its own lock.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.hpp"
#include "limits/limits.hpp"

namespace trelvik::runner {

class LimitWatch {
 public:
  // A pending reopen request, taken and cleared by the caller after the
  // tool ended.
  struct Reopen {
    bool Reopen = false;
    std::string Model;
    limits::Event Event;
  };
  Reopen takeReopen();
  // Leaves a reopen request for the caller.
  void requestReopen(std::string model, limits::Event event);

  // A reopen that falls due at `at`: after a limit's reset, or at once for
  // a move to `model`.
  void setPending(core::Time at, limits::Event event, std::string model);
  // Drops the pending reopen (the person typed, or a new turn began); a
  // reopen already started stays.
  void cancel();
  // Whether a reopen is pending and its time has come.
  bool due(core::Time now) const;
  // Starts the pending reopen: leaves its request for the run, counts it,
  // and clears the pending one; the model it moves to (empty: the same).
  // None when no reopen is pending (cancelled meanwhile).
  std::optional<std::string> startReopen();

  // Marks the event `key` handled in this run; false when it already was.
  bool firstSight(const std::string& key);

  // Automatic reopens in this run.
  int reopens() const;
  void countReopen();

  // Transient-error retries so far.
  int retries() const;
  void setRetries(int retries);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> handled_;
  int reopens_ = 0;
  int retries_ = 0;
  Reopen pending_;
  core::Time pendingAt_{};  // Time{}: no reopen pending
  limits::Event pendingEvent_;
  std::string pendingModel_;
};

}  // namespace trelvik::runner
