// The signal guard of the runner's waits: SIGINT, SIGTERM and SIGHUP run
// the wait's stop step and end the process with status 130.

#include "runner/interrupt.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fd.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

constexpr std::array<int, 3> kGuarded = {SIGINT, SIGTERM, SIGHUP};

// The write end of the armed guard's pipe, or -1. The handler only passes
// the signal on through this pipe, which is all a handler may safely do;
// the guard's own task does the work.
std::atomic<int> g_signalPipe{-1};

extern "C" void OnGuardedSignal(int signo) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// One armed guard. A handler, unlike a blocked signal waited for on one
// thread, reaches the guard whichever of the process's threads the signal
// is delivered to, so tasks started before the guard cannot swallow it.
struct Guard {
  core::UniqueFd read;
  core::UniqueFd write;
  int previousPipe = -1;
  std::array<struct sigaction, kGuarded.size()> previous{};
  std::thread task;
  std::once_flag disarmed;

  // A guard whose stop action was dropped uncalled still ends its task.
  ~Guard() { Disarm(); }

  void Disarm() {
    std::call_once(disarmed, [this] {
      // The signals regain the effect they had before the guard.
      for (size_t i = 0; i < kGuarded.size(); ++i) ::sigaction(kGuarded[i], &previous[i], nullptr);
      g_signalPipe.store(previousPipe);
      const unsigned char stop = 0;
      (void)!::write(write.get(), &stop, 1);
      if (task.joinable()) task.join();
    });
  }
};

}  // namespace

std::function<void()> interrupt(std::function<void()> on_signal) {
  auto pipe = core::Pipe();
  if (!pipe) return [] {};  // no guard: the signals keep their usual effect
  auto guard = std::make_shared<Guard>();
  guard->read = std::move(pipe->first);
  guard->write = std::move(pipe->second);
  // A burst of signals must never block the handler.
  (void)::fcntl(guard->write.get(), F_SETFL, ::fcntl(guard->write.get(), F_GETFL) | O_NONBLOCK);

  guard->task = std::thread([fd = guard->read.get(), action = std::move(on_signal)] {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || byte == 0) return;  // disarmed
    try {
      if (action) action();
    } catch (...) {
      // The process ends as a stopped wait whatever the action ran into.
    }
    ui::FlushOut();  // what the wait and its stop step printed is shown
    std::_Exit(130);
  });

  guard->previousPipe = g_signalPipe.exchange(guard->write.get());
  struct sigaction on{};
  on.sa_handler = OnGuardedSignal;
  sigemptyset(&on.sa_mask);
  on.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kGuarded.size(); ++i) ::sigaction(kGuarded[i], &on, &guard->previous[i]);

  return [guard] { guard->Disarm(); };
}

}  // namespace trelvik::runner
