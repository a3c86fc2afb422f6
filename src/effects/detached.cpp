#include "effects/detached.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/system_tools.hpp"
#include "proc/proc.hpp"

namespace trelvik::effects {
namespace {

// Claude Code variables that a child keeps: they choose where the tool keeps
// its configuration and how it signs in, not which session it belongs to.
constexpr std::string_view kKeptToolVars[] = {
    "CLAUDE_CONFIG_DIR",       "CLAUDE_CODE_GIT_BASH_PATH", "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY",   "CLAUDE_CODE_OAUTH_TOKEN",
};

bool IsDroppedToolVar(std::string_view name) {
  if (!name.starts_with("CLAUDECODE") && !name.starts_with("CLAUDE_")) return false;
  for (std::string_view kept : kKeptToolVars) {
    if (name == kept) return false;
  }
  return true;
}

// Moves a descriptor above the standard three, so that wiring a child's 0, 1
// and 2 can never overwrite it before it is used.
Status LiftAboveStdio(core::UniqueFd& fd) {
  if (!fd || fd.get() > 2) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return Fail(Error::Errno("fcntl"));
  fd.Reset(lifted);
  return {};
}

// What an orphan is started with. Everything is prepared before the fork,
// because between fork and exec only async-signal-safe calls may be made.
struct OrphanSpec {
  std::string program;            // path that is executed
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the complete environment
  std::string dir;                // empty: this process's folder
  int out_fd = -1;                // standard output and error; -1: null device
};

// Writes one int to a pipe; used only between fork and exec.
void Report(int fd, int value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Reads one int from a pipe; false at end of file without one.
bool ReadInt(int fd, int& value) {
  char buf[sizeof(int)];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  std::memcpy(&value, buf, sizeof value);
  return true;
}

// In the orphan itself: wire the streams, enter the folder, give back the
// signal state a fresh program expects, and exec. On failure the errno goes
// to `err_fd` and the process ends.
[[noreturn]] void ExecOrphan(const OrphanSpec& spec, int null_fd, int out_fd, int err_fd,
                             char* const* argv, char* const* envp) {
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0 ||
      (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0)) {
    Report(err_fd, errno);
    ::_exit(127);
  }
  // Handlers of this program mean nothing in the new one; SIGPIPE goes back
  // to its default even when this program ignores it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec.program.c_str(), argv, envp);
  Report(err_fd, errno);
  ::_exit(127);
}

// Starts a program through a double fork: an intermediate child starts a new
// session, forks the real child, hands its pid back over a pipe and exits at
// once; this process reaps the intermediate. The real child is then an
// orphan, adopted and reaped by the system when it ends, so it can never
// remain a zombie of this process. A failed exec is reported back over a
// second pipe that the exec closes on success.
Result<int> SpawnOrphan(const OrphanSpec& spec) {
  core::UniqueFd null_dev = TRY(core::Open("/dev/null", O_RDWR));
  TRY(LiftAboveStdio(null_dev));
  core::UniqueFd out_copy;
  if (spec.out_fd >= 0) {
    const int copy = ::fcntl(spec.out_fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Fail(Error::Errno("fcntl"));
    out_copy.Reset(copy);
  }
  auto [pid_r, pid_w] = TRY(core::Pipe());
  auto [err_r, err_w] = TRY(core::Pipe());
  TRY(LiftAboveStdio(pid_w));
  TRY(LiftAboveStdio(err_w));
  const int out_fd = out_copy ? out_copy.get() : null_dev.get();

  const std::vector<std::string> env = core::EnvDedup(spec.env);
  std::vector<char*> argv = core::CStrings(spec.argv);
  std::vector<char*> envp = core::CStrings(env);

  core::BeforeStart();
  // No handler of this process may run in the children before they exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::setsid() < 0) {
      Report(err_w.get(), errno);
      ::_exit(1);
    }
    const pid_t real = ::fork();
    if (real == 0) ExecOrphan(spec, null_dev.get(), out_fd, err_w.get(), argv.data(), envp.data());
    if (real < 0) {
      Report(err_w.get(), errno);
      ::_exit(1);
    }
    Report(pid_w.get(), static_cast<int>(real));
    ::_exit(0);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (middle < 0) return Fail(Error::FromErrno("fork", fork_errno));

  pid_w.Reset();
  err_w.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int real = 0;
  const bool have_pid = ReadInt(pid_r.get(), real);
  // End of file here means the exec went through (the pipe closes on exec).
  int exec_errno = 0;
  if (ReadInt(err_r.get(), exec_errno)) return Fail(Error::FromErrno(spec.program, exec_errno));
  if (!have_pid || real <= 0) return Fail(Error("start " + spec.program + ": no child was started"));
  return real;
}

// TRELVIK_TEST_DETACH "1" lets test-fixture mode start detached children
// for real.
bool DetachInTests() {
  return SwitchText("DETACH") == "1";
}

// A positive decimal pid, as a marker holds it.
int ParsePid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int pid = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

// A keep-awake marker names its keeper by pid and start time, so a pid that
// was handed to another program later never counts as the keeper.
bool WriteMarker(const std::string& path, int pid) {
  std::string text = std::to_string(pid);
  if (const auto start = proc::StartTime(pid); start && *start != core::Time{}) text += " " + proc::FormatStamp(*start);
  core::ReplaceOptions opts;
  opts.mode = 0644;
  return core::ReplaceFile(path, text, opts).has_value();
}

struct Keeper {
  int pid = 0;
  bool identified = false;  // the marker's start time matched the live process
};

// The live keeper a marker names, if any.
Keeper MarkedKeeper(std::string_view text) {
  const auto words = core::Fields(text);
  if (words.empty()) return {};
  const int pid = ParsePid(words[0]);
  if (pid <= 0) return {};
  if (words.size() >= 2) return proc::Alive(words[0], words[1]).alive ? Keeper{pid, true} : Keeper{};
  // A marker without a start time: the pid alone says it may still be held.
  return proc::StartTime(pid) ? Keeper{pid, false} : Keeper{};
}

}  // namespace

// ---- Detached children ------------------------------------------------------

namespace detail {

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& log_path, const std::string& dir,
                          const std::vector<std::string>& extra_env, bool reap) {
  if (TestMode() && !DetachInTests()) {
    Record("detached", program + " " + core::JoinWords(args));
    return 0;
  }
  (void)core::MakeDirs(core::Dir(log_path));
  core::UniqueFd log = TRY(core::Open(log_path, O_WRONLY | O_APPEND | O_CREAT, 0644));
  const std::string path = TRY(core::ResolveProgram(program));
  std::vector<std::string> env = CleanToolEnv(core::CurrentEnviron());
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  if (reap) {
    core::SpawnOptions opts;
    opts.program = path;
    opts.argv0 = program;
    opts.args = args;
    opts.env = std::move(env);
    opts.dir = dir;
    opts.in = core::StdStream::Null();
    opts.out = core::StdStream::Fd(log.get());
    opts.err = core::StdStream::Fd(log.get());
    opts.group = core::ProcessGroup::kSession;
    core::Child child = TRY(core::Child::Spawn(opts));
    return static_cast<int>(child.Detach());
  }

  OrphanSpec spec;
  spec.program = path;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.dir = dir;
  spec.out_fd = log.get();
  return SpawnOrphan(spec);
}

bool startQuiet(const std::string& program, const std::vector<std::string>& args,
                const std::string& dir) {
  const auto path = core::ResolveProgram(program);
  if (!path) return false;
  OrphanSpec spec;
  spec.program = *path;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = core::CurrentEnviron();
  spec.dir = dir;
  return SpawnOrphan(spec).has_value();
}

}  // namespace detail

Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& log_path, const std::string& dir) {
  return detail::startDetached(program, args, log_path, dir, {}, false);
}

Result<int> StartDetachedReaped(const std::string& program, const std::vector<std::string>& args,
                                const std::string& log_path, const std::string& dir,
                                const std::vector<std::string>& extra_env) {
  return detail::startDetached(program, args, log_path, dir, extra_env, true);
}

// ---- Foreground run ---------------------------------------------------------

int RunForeground(const std::string& program, const std::vector<std::string>& args) {
  if (TestMode()) {
    Record("foreground", program + " " + core::JoinWords(args));
    return 0;
  }
  const auto path = core::LookPath(program);
  if (!path) return 127;
  core::SpawnOptions opts;
  opts.program = *path;
  opts.argv0 = program;
  opts.args = args;
  opts.in = core::StdStream::Inherit();
  opts.out = core::StdStream::Inherit();
  opts.err = core::StdStream::Inherit();
  // It stays in our process group, so it can use the terminal like we do.
  opts.group = core::ProcessGroup::kInherit;
  auto child = core::Child::Spawn(opts);
  if (!child) return 1;
  auto status = child->Wait();
  if (!status) return 1;
  return status->Code();
}

// ---- Replacing the program --------------------------------------------------

Status Reexec(const std::string& program, const std::vector<std::string>& extra_env) {
  if (TestMode()) {
    Record("reexec", program);
    return {};
  }
  std::vector<std::string> argv = {program};
  const std::vector<std::string> own = detail::currentArgs();
  argv.insert(argv.end(), own.begin(), own.end());
  std::vector<std::string> env = core::CurrentEnviron();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env = core::EnvDedup(env);
  std::vector<char*> c_argv = core::CStrings(argv);
  std::vector<char*> c_env = core::CStrings(env);
  // What this process still holds for the screen is shown before it goes.
  core::BeforeStart();
  ::execve(program.c_str(), c_argv.data(), c_env.data());
  return Fail(Error::Errno("exec " + program));
}

// ---- Tool environment -------------------------------------------------------

std::vector<std::string> CleanToolEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!IsDroppedToolVar(core::EnvKey(entry))) out.push_back(entry);
  }
  return out;
}

// ---- Keeping the Mac awake --------------------------------------------------

namespace detail {

Result<std::string> awakeMarker(const std::string& key) {
  const std::string dir = TRY(LogDir());
  return core::Join(dir, key + ".awake");
}

int heldPid(const std::string& key) {
  const auto marker = awakeMarker(key);
  if (!marker) return 0;
  const auto text = core::ReadFile(*marker);
  if (!text) return 0;
  return MarkedKeeper(*text).pid;
}

}  // namespace detail

bool AwakeHold(const std::string& key, int pid) {
  if (key.empty() || pid <= 0) return false;
  const auto marker = detail::awakeMarker(key);
  if (!marker) return false;
  if (detail::heldPid(key) > 0) return false;

  if (TestMode()) {
    Record("awake", key + "\thold\t" + std::to_string(pid));
    return WriteMarker(*marker, pid);
  }
  // caffeinate -i -w PID prevents idle sleep until that process ends, then
  // ends by itself. It is started as an orphan, so this process never holds
  // a dead keeper as a zombie that would still read as a live holder.
  OrphanSpec spec;
  spec.program = SystemToolPath(SystemTool::kCaffeinate);
  spec.argv = {spec.program, "-i", "-w", std::to_string(pid)};
  spec.env = core::CurrentEnviron();
  const auto keeper = SpawnOrphan(spec);
  if (!keeper) return false;
  return WriteMarker(*marker, *keeper);
}

bool AwakeRelease(const std::string& key) {
  if (key.empty()) return false;
  const auto marker = detail::awakeMarker(key);
  if (!marker) return false;
  const auto text = core::ReadFile(*marker);
  const Keeper keeper = text ? MarkedKeeper(*text) : Keeper{};
  (void)::unlink(marker->c_str());
  if (keeper.pid <= 0) return false;

  if (TestMode()) {
    Record("awake", key + "\trelease");
    return true;
  }
  // Only the process the marker names by pid and start time is stopped: a
  // pid handed to another program since, or a marker without a start time,
  // is never signalled.
  if (keeper.identified) (void)proc::Kill(keeper.pid);
  return true;
}

}  // namespace trelvik::effects
