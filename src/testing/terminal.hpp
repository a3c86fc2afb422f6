#pragma once
// Tests only: a child on a pseudo-terminal of the test's own, driven as a
// person at the keyboard drives it: the built program, or a piece of code
// run in a forked child. Header-only.
//
// Every wait has a deadline, and the child is killed (with everything it
// started on the terminal) and reaped on every path out, so a slow machine
// gives a failure that says what was awaited and what the screen held,
// never a test that hangs.

#include <gtest/gtest.h>
#include <poll.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/paths.hpp"
#include "ui/console.hpp"

namespace trelvik::testing {

class Terminal {
 public:
  // How long a read or the wait for the end waits unless told otherwise.
  static constexpr std::chrono::milliseconds kLimit{15000};

  // Starts the built program with `args` and exactly `env` in `dir` on a
  // terminal of `rows` x `columns`.
  Terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& dir,
           int columns = 100, int rows = 400) {
    // Everything the child needs is made before the fork: a child of a
    // threaded process only calls what is safe there.
    std::vector<std::string> argv_text = {TrelvikBinary()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    start(columns, rows, [&] {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
  }

  // Runs `body` in a forked child whose standard streams and controlling
  // terminal are the terminal; the child ends with the status `body`
  // answers (125 when it throws), once what it printed through the
  // console's writer is out. It never returns into the test.
  Terminal(const std::function<int()>& body, int columns = 100, int rows = 400) {
    start(columns, rows, [&] {
      int status = 125;
      try {
        status = body();
      } catch (...) {
      }
      ui::FlushOut();
      std::fflush(nullptr);
      ::_exit(status);
    });
  }

  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      killAll(SIGKILL);
      reap(true);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Everything written to the terminal so far, "\r" removed.
  const std::string& Screen() const { return screen_; }

  // Reads the child's output until `done` holds for the screen, the child
  // closes the terminal or `limit` passes; false in the last two cases.
  template <class Done>
  bool ReadUntil(Done done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(screen_)) {
      if (std::chrono::steady_clock::now() > deadline || readSome(100) < 0) return false;
    }
    return true;
  }
  // Until the screen holds `text` `times` times. A failure says what was
  // awaited, whether the child had ended, and the end of the screen.
  ::testing::AssertionResult ReadUntilShown(std::string_view text, size_t times = 1,
                                            std::chrono::milliseconds limit = kLimit) {
    if (ReadUntil([&](const std::string& screen) { return Count(screen, text) >= times; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for \"" << text << "\" to be shown "
                                         << times << " time(s); it was shown " << Count(screen_, text)
                                         << (closed_ ? " before the child closed the terminal" : "") << ". "
                                         << ScreenTail();
  }

  // Types `keys` as they are.
  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // The terminal's current input settings (shared by both ends).
  struct termios Mode() const {
    struct termios mode {};
    ::tcgetattr(master_, &mode);
    return mode;
  }

  // Sends `sig` to the child while it runs.
  void Signal(int sig) {
    if (!ended_) ::kill(pid_, sig);
  }

  // Waits for the child's end, reading what it writes meanwhile and what it
  // left, and answers its exit status, or -1 when a signal ended it (then
  // `signal` holds it). A child that has not ended within `limit` fails the
  // test with the end of the screen; it is killed, with everything it
  // started on the terminal, and -1 answered.
  int Wait(std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && !reap(false)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited " << limit.count() << " ms for the child on the terminal to end; it was still "
                      << "running, so it was killed. " << ScreenTail();
        killAll(SIGKILL);
        reap(true);
        return -1;
      }
      // Once the terminal has closed, only the child's end is awaited.
      if (readSome(20) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What it wrote before it ended is read until the terminal closes or
    // falls quiet: something it started may hold the terminal open.
    while (std::chrono::steady_clock::now() <= deadline && readSome(100) > 0) {
    }
    return status_;
  }
  int signal() const { return signal_; }
  // The child has closed the terminal (it ended).
  bool Closed() const { return closed_; }

  // The end of the screen for a failure message, its control characters
  // shown as escapes, so that the message does not steer the terminal it is
  // read on.
  std::string ScreenTail(size_t characters = 3000) const {
    const bool whole = screen_.size() <= characters;
    std::string tail =
        whole ? "The screen held:\n" : "The screen's last " + std::to_string(characters) + " characters:\n";
    for (const char ch : std::string_view(screen_).substr(whole ? 0 : screen_.size() - characters)) {
      const auto byte = static_cast<unsigned char>(ch);
      if ((byte < 0x20 && ch != '\n' && ch != '\t') || byte == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        tail += escaped;
      } else {
        tail += ch;
      }
    }
    return tail;
  }

  static size_t Count(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  // Forks a child on a new terminal of `rows` x `columns` (its own session,
  // so its process group holds whatever it starts there) that runs
  // `in_child`, which never returns.
  void start(int columns, int rows, const std::function<void()>& in_child) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    std::fflush(nullptr);  // the child must not write out the test's held output again
    ui::FlushOut();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // A shell starts a program with the terminal's signals at their
      // defaults and none blocked, whatever the tests were started with
      // (in the background, SIGINT and SIGQUIT are ignored, and Ctrl-C
      // would not end the child).
      for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      in_child();
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "could not start a child on a pseudo-terminal: " << std::strerror(errno);
      ended_ = closed_ = true;
    }
  }

  // Ends the child's whole process group.
  void killAll(int sig) const {
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }

  // Reaps the child, waiting for it when `block`; true once it is reaped.
  bool reap(bool block) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    ended_ = true;
    if (done == pid_) {
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return true;
  }

  // One read of whatever arrives within `ms`: the bytes read, 0 when
  // nothing came, -1 once the child side has closed the terminal.
  int readSome(int ms) {
    if (closed_) return -1;
    struct pollfd p {
      master_, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    char buf[4096];
    const ssize_t n = ready < 0 ? -1 : ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return 0;
      closed_ = true;
      return -1;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') screen_ += buf[i];
    return static_cast<int>(n);
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool closed_ = false;
  int status_ = -1;
  int signal_ = 0;
  std::string screen_;
};

}  // namespace trelvik::testing
