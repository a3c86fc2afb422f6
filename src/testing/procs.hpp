#pragma once
// Child processes for tests that need a second process (header-only, tests only).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/fd.hpp"

namespace trelvik::testing {

// A pid, as a record writes it, above the largest the kernel hands out: no
// process ever has it.
inline constexpr char kNoSuchPid[] = "2147483000";

// The pid of a process that has ended and been reaped.
inline int DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A forked child that runs `setup` and keeps what it returns (a held lock,
// say) until it is ended; whether that result was truthy goes back to the
// parent. The destructor kills and reaps it.
class Child {
 public:
  Child() : Child([] { return true; }) {}
  template <class Setup>
  explicit Child(Setup setup) {
    auto ready = core::Pipe();
    auto release = core::Pipe();
    if (!ready || !release) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ready->first.Reset();
      release->second.Reset();
      auto held = setup();
      const char answer = held ? '1' : '0';
      if (::write(ready->second.get(), &answer, 1) != 1) ::_exit(2);
      char byte;
      while (::read(release->first.get(), &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ready->second.Reset();
    release_ = std::move(release->second);
    char answer = '0';
    ok_ = ::read(ready->first.get(), &answer, 1) == 1 && answer == '1';
  }
  ~Child() { End(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return ok_; }
  int pid() const { return pid_; }

  // Ends the child (a signal, or 0 to let it leave on its own) and reaps it.
  void End(int sig) {
    if (pid_ <= 0) return;
    if (sig != 0) ::kill(pid_, sig);
    release_.Reset();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  bool ok_ = false;
  core::UniqueFd release_;
};

// Waits for a forked child to exit, killing it after `limit`; its exit
// status, or -1 when it had to be killed or died of a signal.
inline int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace trelvik::testing
