#pragma once
// Tests only: keeps code that a test runs in its own process away from the
// terminal of whoever runs the tests. Header-only.
//
// The console asks this process's own standard descriptors whether a person
// is at a terminal. A test binary started from a terminal has that terminal
// on them (under ctest, standard input is still the one ctest was given), so
// in-process code that asks would wait for the person's keys, switch their
// terminal to raw input or write its window title. A test that wants a
// terminal makes a pseudo-terminal of its own (testing/terminal.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd.hpp"
#include "testing/env.hpp"
#include "ui/console.hpp"

namespace trelvik::testing {

// Points one of this process's standard descriptors (0, 1 or 2) at `target`,
// or at the null device when none is given, for the object's life, and puts
// back what it found when it ends. Output held for the descriptor is written
// out first, where it was meant to go. The test's own report goes to standard
// output too: point that away only around the call that must not see the
// terminal, and check nothing inside the span.
class RedirectedStream {
 public:
  explicit RedirectedStream(int which, int target = -1) : which_(which) {
    flush();
    const int saved = ::fcntl(which_, F_DUPFD_CLOEXEC, 3);
    was_closed_ = saved < 0 && errno == EBADF;
    saved_.Reset(saved);
    core::UniqueFd null;
    if (target < 0) {
      null.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      target = null.get();
    }
    ok_ = (saved_ || was_closed_) && target >= 0 && ::dup2(target, which_) == which_;
  }
  ~RedirectedStream() {
    flush();
    if (saved_) {
      ::dup2(saved_.get(), which_);
    } else if (was_closed_) {
      ::close(which_);
    }
  }
  RedirectedStream(const RedirectedStream&) = delete;
  RedirectedStream& operator=(const RedirectedStream&) = delete;

  // The descriptor points at the target.
  bool ok() const { return ok_; }

 private:
  void flush() const {
    if (which_ == STDOUT_FILENO) {
      ui::FlushOut();
      std::fflush(stdout);
    } else if (which_ == STDERR_FILENO) {
      std::fflush(stderr);
    }
  }

  int which_;
  core::UniqueFd saved_;
  bool was_closed_ = false;
  bool ok_ = false;
};

// For its life, in-process code finds no terminal to reach: standard input
// is the null device (no terminal, and a read ends at once), and TERM is
// "dumb", so what the code writes to standard output, which stays the test's
// own report, carries no window title and no colour even when that report
// goes to a terminal. Fixtures whose code asks the console whether a person
// is there hold one.
class NoTerminal {
 public:
  NoTerminal() { env_.Set("TERM", "dumb"); }

  bool ok() const { return in_.ok(); }

 private:
  RedirectedStream in_{STDIN_FILENO};
  ScopedEnv env_;
};

}  // namespace trelvik::testing
