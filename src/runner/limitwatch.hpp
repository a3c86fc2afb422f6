#pragma once
// The usage-limit watch of one visible Claude Code run, shared by all its
// attempts: the limit events already acted on, how often the run reopened
// its conversation and retried after a transient error, and the reopen
// request the limit follower leaves for the run. Used from the follower's
// thread and the run's; it has its own lock.

#include <mutex>
#include <string>
#include <vector>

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
};

}  // namespace trelvik::runner
