// reaper COMMAND [ARG]...: runs COMMAND and, once it has ended, ends every
// process it left running, and exits with COMMAND's status.
//
// The reaper is a child subreaper (Linux): a process whose parent ends
// becomes the reaper's child instead of init's, whatever session or process
// group it moved to, so nothing COMMAND started (a detached session, a
// daemon that forked twice) gets out of its reach. Once COMMAND has ended,
// every child it still has is something COMMAND left: each is sent SIGTERM
// (and SIGCONT, should it be stopped), and what is still there a few
// seconds later is sent SIGKILL; a child that ends hands its own children
// to the reaper, which ends them the same way. It signals its own children
// only, by pid, and a child's pid cannot go to another process before the
// reaper has reaped it, so nothing else on the machine is touched. Each
// process it had to end is named on standard error.
//
// scripts/guests runs the tests under it.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a left process has between SIGTERM and SIGKILL.
constexpr auto kGrace = 3s;

volatile sig_atomic_t command_pid = 0;

// A signal meant to end the run (a person's Ctrl-C, CI cancelling) goes on
// to the command, whose end the reaper then waits for, to clean up after it.
void PassOn(int sig) {
  if (command_pid > 0) ::kill(command_pid, sig);
}

// What a /proc file holds; as much as could be read of a process that
// ended meanwhile, which reads fail for.
std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The reaper's children that have not ended, from /proc/<pid>/stat:
// "pid (comm) state ppid ...", where comm may hold blanks and parentheses.
std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = ReadAll("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// The command line of a process, its words joined by blanks.
std::string CommandLine(pid_t pid) {
  std::string words = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  while (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  return words;
}

void ReapEnded() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends every child the reaper has, and every child those leave it.
void EndLeftovers() {
  std::set<pid_t> asked;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    ReapEnded();
    const std::vector<pid_t> left = LiveChildren();
    if (left.empty()) return;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (const pid_t pid : left) {
      if (asked.insert(pid).second) {
        std::fprintf(stderr, "reaper: ending pid %d, left running: %s\n", pid, CommandLine(pid).c_str());
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
      }
      if (late) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reaper COMMAND [ARG]...\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "reaper: cannot become a child subreaper: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction pass_on {};
  pass_on.sa_handler = PassOn;
  ::sigemptyset(&pass_on.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &pass_on, nullptr);

  const pid_t command = ::fork();
  if (command < 0) {
    std::fprintf(stderr, "reaper: cannot start %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  if (command == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "reaper: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  command_pid = command;

  // Waits for the command, reaping whatever else ends meanwhile.
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t ended = ::waitpid(-1, &st, 0);
    if (ended == command) {
      status = st;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      std::fprintf(stderr, "reaper: lost track of %s: %s\n", argv[1], std::strerror(errno));
      status = 1 << 8;
      break;
    }
  }
  command_pid = 0;
  EndLeftovers();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
