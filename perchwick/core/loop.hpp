#pragma once
// A main queue of the app's own, for hosts without one (and for tests).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/app.hpp"

namespace perchwick {

// The main queue: tasks and timed tasks run one at a time on the thread
// that calls Run.
class LoopQueue : public Queue {
 public:
  void Post(std::function<void()> task) override { PostAfter(0, std::move(task)); }
  void PostAfter(double seconds, std::function<void()> task) override {
    const auto at = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    {
      std::lock_guard lock(mu_);
      tasks_.emplace(std::make_pair(at, seq_++), std::move(task));
    }
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::function<void()> task = std::move(first->second);
      tasks_.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
};

}  // namespace perchwick
