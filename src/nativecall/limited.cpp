#include "nativecall/limited.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace trelvik::nativecall {

namespace {

// One queued command: the run itself and where its result goes.
struct Job {
  std::function<Result()> run;
  std::shared_ptr<std::promise<Result>> result;
};

}  // namespace

struct Limiter::Shared {
  std::mutex mu;
  std::deque<Job> queue;
  std::size_t limit = 1;
  std::size_t workers = 0;  // threads draining the queue
  std::size_t busy = 0;     // commands queued or running
};

namespace {

// One worker: runs queued commands until the queue is empty, then ends.
void Drain(const std::shared_ptr<Limiter::Shared>& shared) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(shared->mu);
      if (shared->queue.empty()) {
        --shared->workers;
        return;
      }
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result = job.run();
    } catch (...) {
      failure = std::current_exception();  // rethrown by Wait
    }
    {
      // Counted as done before anyone waiting can see the result.
      std::lock_guard lock(shared->mu);
      --shared->busy;
    }
    if (failure) {
      job.result->set_exception(failure);
    } else {
      job.result->set_value(std::move(*result));
    }
  }
}

}  // namespace

Limiter::Limiter(std::size_t limit) : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit == 0 ? 1 : limit;
}

Pending Limiter::StartIn(const std::string& dir, const Env& extra_env, const std::string& command,
                         const Args& args) {
  Job job{[dir, extra_env, command, args] { return Run(dir, extra_env, command, args); },
          std::make_shared<std::promise<Result>>()};
  Pending pending(job.result->get_future().share());

  bool spawn = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(std::move(job));
    ++shared_->busy;
    if (shared_->workers < shared_->limit) {
      ++shared_->workers;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      std::thread([shared = shared_] { Drain(shared); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: drain here; the caller just waits longer.
      Drain(shared_);
    }
  }
  return pending;
}

Pending Limiter::Start(const std::string& command, const Args& args) {
  return StartIn("", {}, command, args);
}

std::size_t Limiter::Busy() const {
  std::lock_guard lock(shared_->mu);
  return shared_->busy;
}

}  // namespace trelvik::nativecall
