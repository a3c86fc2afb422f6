#pragma once
// Tests only: the built program on a pseudo-terminal, driven as a person at
// the keyboard drives it. Header-only.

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

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/paths.hpp"

namespace trelvik::testing {

class Terminal {
 public:
  // Starts the built program with `args` and exactly `env` in `dir` on a
  // terminal of `rows` x `columns`.
  Terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& dir,
           int columns = 100, int rows = 400) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<std::string> argvText = {TrelvikBinary()};
      argvText.insert(argvText.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : argvText) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> envText;
      for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (std::string& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Everything written to the terminal so far, "\r" removed.
  const std::string& Screen() const { return screen_; }

  // Reads the program's output until `done` holds for the screen, the
  // program closes the terminal or `limit` passes; false in the last two
  // cases.
  template <class Done>
  bool ReadUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(screen_)) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
    }
    return true;
  }
  // Until the screen holds `text` `times` times.
  bool ReadUntilShown(std::string_view text, size_t times = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return ReadUntil([&](const std::string& screen) { return Count(screen, text) >= times; }, limit);
  }

  // Types `keys` as they are.
  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // The terminal's current input settings (shared by both ends).
  struct termios Mode() const {
    struct termios mode {};
    ::tcgetattr(master_, &mode);
    return mode;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads what is left and waits for the program's end: its exit status, or
  // -1 when a signal ended it (then `signal` holds it).
  int Wait() {
    while (ReadSome(100)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int signal() const { return signal_; }
  // The program has closed the terminal (it ended).
  bool Closed() const { return closed_; }

  static size_t Count(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  // One read of whatever is there within `ms`; false once the program has
  // closed the terminal.
  bool ReadSome(int ms) {
    struct pollfd p {
      master_, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, ms);
    if (ready == 0) return true;
    if (ready < 0) return errno == EINTR;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') screen_ += buf[i];
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool closed_ = false;
  int signal_ = 0;
  std::string screen_;
};

}  // namespace trelvik::testing
