#pragma once
// Outside commands started in the background with a bound on how many run
// at once, for fan-out reads (one git or gh read per clone, repository or
// session) that must not start dozens of processes together.

#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "nativecall/nativecall.hpp"

namespace trelvik::nativecall {

// A command queued on a Limiter. Copies share the one command.
class Pending {
 public:
  // Blocks until the command has run; every later call returns the same
  // result at once. Safe from several threads.
  const Result& Wait() const { return result_.get(); }

  explicit Pending(std::shared_future<Result> result) : result_(std::move(result)) {}

 private:
  std::shared_future<Result> result_;
};

// Runs queued commands, at most `limit` at a time, in the order queued.
// Worker threads exist only while commands wait or run. A Limiter may be
// destroyed while its commands still run; they finish on their own.
class Limiter {
 public:
  explicit Limiter(std::size_t limit);

  // Queues Run of the same arguments and returns at once.
  Pending StartIn(const std::string& dir, const Env& extra_env, const std::string& command,
                  const Args& args = {});
  // StartIn with no folder and no extra entries.
  Pending Start(const std::string& command, const Args& args = {});

  // How many commands are queued or running now (for tests and bounds).
  std::size_t Busy() const;

  struct Shared;  // the queue, shared with the worker threads

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace trelvik::nativecall
