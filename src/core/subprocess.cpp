/*
 * Starts child programs with posix_spawn and runs them to completion. The environment helpers edit
 * KEY=VALUE lists in which the last entry for a key wins, and LookPath and ResolveProgram find
 * programs on PATH. Child::Spawn wires each standard stream through a Wiring, builds the file
 * actions and attributes, and keeps this process's pipe ends in the Child. The Child's destructor
 * kills and reaps a child that is still unreaped. Run spawns a Child and pumps its pipes with
 * poll, while enforcing a time-out, a stop token (SIGTERM, then SIGKILL) and a grace period for
 * output after the child ends.
 */
#include "core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/text.hpp"

// The process environment from the C library, passed to the child when SpawnOptions gives no
// environment.
extern char** environ;

namespace trelvik::core {

// ---- Before a child starts --------------------------------------------------

namespace {
// Holds one optional hook. It is atomic so it can be set and read from different threads.
std::atomic<void (*)()> before_start{nullptr};
}  // namespace

void SetBeforeStart(void (*step)()) { before_start.store(step); }

// Runs the hook, if any, in the calling thread. Spawn calls it just before posix_spawn.
void BeforeStart() {
  if (void (*step)() = before_start.load()) step();
}

// ---- Environment lists ------------------------------------------------------

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Returns the part before the first '='. An entry with no '=', or one that starts with '=', is its
// own key: "A=1" gives "A" and "=x" gives "=x".
std::string_view EnvKey(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return entry;
  return entry.substr(0, eq);
}

namespace {

std::string_view EnvValue(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return entry.substr(eq + 1);
}

}  // namespace

// Searches from the end, so when "A=1" and "A=2" are both present the later entry wins, matching
// EnvDedup.
std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (EnvKey(*it) == key) return std::string(EnvValue(*it));
  }
  return std::nullopt;
}

// Overwrites the first entry with this key in place and erases any later ones. The list keeps its
// order and holds the key once; a new key is appended.
void EnvSet(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry(key);
  entry += '=';
  entry += value;
  bool placed = false;
  std::erase_if(env, [&](std::string& e) {
    if (EnvKey(e) != key) return false;
    if (placed) return true;
    e = entry;
    placed = true;
    return false;
  });
  if (!placed) env.push_back(std::move(entry));
}

void EnvUnset(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return EnvKey(e) == key; });
}

// Walks backwards keeping the first entry seen for each key, then reverses: ["A=1","B=2","A=3"]
// becomes ["B=2","A=3"]. The set holds views into env, which outlives it.
std::vector<std::string> EnvDedup(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Program lookup ---------------------------------------------------------

namespace {

// stat follows links and must find a regular file. faccessat with AT_EACCESS then checks execute
// permission for the effective ids.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// A name with a slash is checked as a path and never searched for. Otherwise each colon-separated
// entry is tried in order, skipping empty and relative entries: for "/usr/bin::bin" only /usr/bin
// is searched.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  while (true) {
    const size_t colon = path_value.find(':');
    const std::string_view dir = path_value.substr(0, colon);
    if (IsAbs(dir)) {
      std::string candidate = Join(dir, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// An unset PATH searches nothing.
std::optional<std::string> LookPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  return LookPath(name, path != nullptr ? path : "");
}

// The pointers point into v's strings, so v must outlive the result and stay unchanged. The
// trailing null ends the list as spawn's argv and envp require, and the cast only fits their
// non-const char* type.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A name with a slash is returned as given, without a check. A bare name must be found on PATH, or
// the call fails with ENOENT.
Result<std::string> ResolveProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (auto found = LookPath(name)) return *found;
  return Fail("there is no program " + Quote(name) + " on PATH", ENOENT);
}

// ---- Starting a child -------------------------------------------------------

namespace {

// Moves a descriptor of ours above the standard three, so that wiring the
// child's 0, 1 and 2 can never overwrite it before it is used.
Status LiftAboveStdio(UniqueFd& fd) {
  if (!fd || fd.get() > 2) return {};
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and sets close-on-exec, so the copy
  // reaches the child only through the dup2 file actions. Reset closes the old number.
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return Fail(Error::Errno("fcntl"));
  fd.Reset(lifted);
  return {};
}

Status SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return Fail(Error::Errno("fcntl"));
  return {};
}

// Owns the file actions for one Spawn call and destroys them on every return path; SpawnAttr does
// the same for the attributes.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The descriptors the child's standard streams are made from. `child_side`
// holds the ends this process closes once the child has started.
struct Wiring {
  UniqueFd null_dev;
  UniqueFd child_side[3];
  UniqueFd ours[3];              // our pipe ends: in (write), out (read), err (read)
  int source[3] = {-1, -1, -1};  // what becomes 0, 1, 2; -1 leaves it alone
  bool err_to_out = false;
};

Status WireStream(Wiring& w, int slot, const StdStream& s) {
  switch (s.kind) {
    case StdStream::kInherit:
      return {};
    case StdStream::kNull:
      // A single /dev/null descriptor, opened read-write, serves every slot that asks for it.
      if (!w.null_dev) {
        w.null_dev = TRY(Open("/dev/null", O_RDWR));
        TRY(LiftAboveStdio(w.null_dev));
      }
      w.source[slot] = w.null_dev.get();
      return {};
    case StdStream::kPipe: {
      auto [r, wr] = TRY(Pipe());
      // The child reads stdin from the read end and writes stdout and stderr to the write end. The
      // other end stays with this process.
      UniqueFd& theirs = slot == 0 ? r : wr;
      TRY(LiftAboveStdio(theirs));
      w.child_side[slot] = std::move(theirs);
      w.ours[slot] = slot == 0 ? std::move(wr) : std::move(r);
      w.source[slot] = w.child_side[slot].get();
      return {};
    }
    case StdStream::kFd: {
      if (s.fd < 0) return Fail("spawn: no descriptor given for a standard stream", EBADF);
      // A descriptor above 2 cannot be overwritten by the dup2 steps into 0 to 2, so it is used
      // directly and stays the caller's.
      if (s.fd > 2) {
        w.source[slot] = s.fd;
        return {};
      }
      // A descriptor of 0, 1 or 2 could be replaced by an earlier slot's dup2 before its own dup2
      // runs. So a close-on-exec copy above 2 is made, and the wiring owns it.
      const int copy = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return Fail(Error::Errno("fcntl"));
      w.child_side[slot].Reset(copy);
      w.source[slot] = copy;
      return {};
    }
    case StdStream::kToStdout:
      if (slot != 2) return Fail("spawn: only standard error can follow standard output", EINVAL);
      w.err_to_out = true;
      return {};
  }
  return {};
}

Status CheckSpawnCall(int rc, const char* what) {
  if (rc != 0) return Fail(Error::FromErrno(what, rc));
  return {};
}

}  // namespace

Result<Child> Child::Spawn(const SpawnOptions& o) {
  Wiring w;
  TRY(WireStream(w, 0, o.in));
  TRY(WireStream(w, 1, o.out));
  TRY(WireStream(w, 2, o.err));

  FileActions fa;
  // Slots run in order, so slot 1 is already wired when stderr is duplicated from descriptor 1;
  // stderr therefore follows the child's new stdout.
  for (int slot = 0; slot < 3; ++slot) {
    if (w.source[slot] >= 0) {
      TRY(CheckSpawnCall(::posix_spawn_file_actions_adddup2(fa.get(), w.source[slot], slot),
                         "spawn"));
    }
    if (slot == 2 && w.err_to_out) {
      TRY(CheckSpawnCall(::posix_spawn_file_actions_adddup2(fa.get(), 1, 2), "spawn"));
    }
  }
  // addchdir_np makes the child start in o.dir. An empty dir keeps this process's folder.
  if (!o.dir.empty()) {
    TRY(CheckSpawnCall(::posix_spawn_file_actions_addchdir_np(fa.get(), o.dir.c_str()), "spawn"));
  }

  // The child starts with no blocked signals and with SIGPIPE at its default,
  // whatever this process did with them.
  SpawnAttr attr;
  // These two flags make the mask and default-signal sets below take effect. The group flags are
  // added according to o.group.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  TRY(CheckSpawnCall(::posix_spawnattr_setsigmask(attr.get(), &none), "spawn"));
  TRY(CheckSpawnCall(::posix_spawnattr_setsigdefault(attr.get(), &pipe_only), "spawn"));
  switch (o.group) {
    case ProcessGroup::kNew:
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child the leader of a new group whose id is its own pid, which KillGroup
      // relies on. kSession starts a new session, which also makes the child a group leader.
      TRY(CheckSpawnCall(::posix_spawnattr_setpgroup(attr.get(), 0), "spawn"));
      break;
    case ProcessGroup::kSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
    case ProcessGroup::kInherit:
      break;
  }
  TRY(CheckSpawnCall(::posix_spawnattr_setflags(attr.get(), flags), "spawn"));

  std::vector<std::string> argv_text;
  argv_text.reserve(o.args.size() + 1);
  // argv[0] defaults to the program path unless argv0 is given.
  argv_text.push_back(o.argv0.empty() ? o.program : o.argv0);
  argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv = CStrings(argv_text);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // A given environment is deduplicated, keeping the last entry for each key. Otherwise the child
  // gets this process's environ.
  if (o.env) {
    env_text = EnvDedup(*o.env);
    envp = CStrings(env_text);
  }

  BeforeStart();
  pid_t pid = -1;
  // posix_spawn takes the program as a path and does no PATH search, so a bare name has to go
  // through ResolveProgram first.
  const int rc = ::posix_spawn(&pid, o.program.c_str(), fa.get(), attr.get(), argv.data(),
                               o.env ? envp.data() : environ);
  // A failed spawn returns here, and the wiring's destructors close every descriptor opened for
  // it.
  if (rc != 0) return Fail(Error::FromErrno(o.program, rc));

  Child c;
  c.pid_ = pid;
  // Both modes other than kInherit leave the child leading its own group, so KillGroup signals the
  // whole group.
  c.own_group_ = o.group != ProcessGroup::kInherit;
  c.in_ = std::move(w.ours[0]);
  c.out_ = std::move(w.ours[1]);
  c.err_ = std::move(w.ours[2]);
  return c;  // `w` closes the child's ends of the pipes here
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Cleanup();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { Cleanup(); }

// Closing the pipes first lets a child blocked on them see end of file or EPIPE. An unreaped child
// is then killed with its group and reaped, retrying on EINTR, so none is left as a zombie.
void Child::Cleanup() noexcept {
  in_.Reset();
  out_.Reset();
  err_.Reset();
  if (pid_ <= 0) return;
  KillGroup(SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// WNOWAIT checks for an exit without reaping, so a later Wait still gets the status. While the
// child runs, si_pid stays 0 in the zeroed siginfo and the result is false.
bool Child::Exited() {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // gone from under us: nothing left to wait for
  }
  return info.si_pid == pid_;
}

void Child::KillGroup(int sig) {
  // Only while the child is unreaped: until then its pid, and so the group id
  // it leads, cannot be handed to another process.
  if (pid_ <= 0) return;
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

// Retries on EINTR. After success, or after any other failure, pid_ is -1 so the destructor does
// not wait again. A death by signal fills signal and leaves code at its initial value.
Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail("wait: the child was already reaped", ECHILD);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int saved = errno;
    pid_ = -1;
    return Fail(Error::FromErrno("wait", saved));
  }
  pid_ = -1;
  ExitStatus st;
  if (WIFSIGNALED(status)) {
    st.signaled = true;
    st.signal = WTERMSIG(status);
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

// Closes the pipes and gives up the pid; a detached thread reaps the child so it leaves no zombie,
// and this Child then holds nothing. A Child without a process returns its pid of zero or below
// unchanged.
pid_t Child::Detach() {
  in_.Reset();
  out_.Reset();
  err_.Reset();
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return pid;
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left unwaited rather than killed.
  }
  return pid;
}

// ---- Running to completion --------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


// Hands what is there now to `sink`; closes the descriptor at end of file
// or error.
void Drain(UniqueFd& fd, const std::function<void(std::string_view)>& sink) {
  // Loops until a read would block, so one ready event empties the pipe; EINTR retries.
  char buf[65536];
  while (fd) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Reset();
  }
}

// Milliseconds to wait, rounded up so the poll does not wake just before the moment: 2.3 ms left
// gives 3. The result is capped at cap; no limit gives cap, and a moment already passed gives 0.
int PollMillis(Clock::time_point now, std::optional<Clock::time_point> until, int cap) {
  if (!until) return cap;
  if (*until <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(*until - now).count();
  return static_cast<int>(std::min<long long>(left, cap));
}

// How often a child that keeps its pipes open is checked for having ended
// where its end cannot be watched.
constexpr int kExitCheckMillis = 50;
// A poll time-out that stands for none.
constexpr int kForever = 1 << 30;

}  // namespace

// written carries the progress across calls. EAGAIN returns to wait for POLLOUT. When all the data
// is written or a write fails, the descriptor is closed, which gives the child end of file.
void Feed(UniqueFd& fd, std::string_view data, size_t& written) {
  while (fd && written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    fd.Reset();
  }
  fd.Reset();
}

Result<RunResult> Run(const RunOptions& opts) {
  Child child = TRY(Child::Spawn(opts.spawn));
  // Wakes the waits below the moment the child ends; without it they look
  // every kExitCheckMillis.
  Result<UniqueFd> exit_watch = WatchExit(child.pid());
  // Wakes them the moment a stop is requested, from whichever thread asks.
  std::optional<std::pair<UniqueFd, UniqueFd>> wake;
  // The wake pipe exists only when the token can ever be stopped.
  if (opts.stop.stop_possible()) {
    wake = TRY(Pipe());
    // Non-blocking, so poke never blocks when the pipe is full; one unread byte is enough to wake
    // poll.
    TRY(SetNonBlocking(wake->second.get()));
  }
  auto poke = [fd = wake ? wake->second.get() : -1] {
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
  };
  std::optional<std::stop_callback<decltype(poke)>> on_stop;
  // If the stop was already requested, stop_callback runs poke at once. on_stop is declared after
  // wake, so it is destroyed first and removes the callback before the pipe closes.
  if (wake) on_stop.emplace(opts.stop, poke);

  if (opts.on_start) opts.on_start(child.pid());
  RunResult r;
  // With on_output set, stdout and stderr both go to it as they arrive. Without it they are kept
  // apart in r.out and r.err.
  std::function<void(std::string_view)> to_out = opts.on_output;
  std::function<void(std::string_view)> to_err = opts.on_output;
  if (!opts.on_output) {
    to_out = [&r](std::string_view chunk) { r.out.append(chunk); };
    to_err = [&r](std::string_view chunk) { r.err.append(chunk); };
  }

  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;
  // Once a stop was requested and SIGTERM sent: when SIGKILL follows.
  std::optional<Clock::time_point> stop_kill;
  bool exited = false;
  bool killed = false;
  bool watch_fired = false;
  std::optional<Clock::time_point> grace_end;
  // Starts the output grace only once, at the first sign of the end, whether that is the exit or
  // the kill.
  auto ended = [&](Clock::time_point now) {
    if (!grace_end) grace_end = now + opts.output_grace;
  };
  // The moment the child is killed unless it ends first.
  auto kill_at = [&]() -> std::optional<Clock::time_point> {
    if (!stop_kill) return deadline;
    if (!deadline) return stop_kill;
    return std::min(*deadline, *stop_kill);
  };
  // Sends what the time-out and the stop request call for by `now`.
  auto enforce = [&](Clock::time_point now) {
    if (exited || killed) return;
    // The first pass that sees the request sends SIGTERM to the group and sets SIGKILL for
    // stop_grace later. With a 10 s time-out, a stop at 2 s and a 5 s grace, SIGKILL comes at 7 s.
    if (!stop_kill && opts.stop.stop_requested()) {
      child.KillGroup(SIGTERM);
      stop_kill = now + opts.stop_grace;
    }
    if (const std::optional<Clock::time_point> at = kill_at(); at && now >= *at) {
      child.KillGroup(SIGKILL);
      killed = true;
      ended(now);
    }
  };
  // The stop pipe is watched until the stop has been acted on.
  auto watching_stop = [&] { return wake && !stop_kill && !exited && !killed; };

  // SIGPIPE is held off only while stdin is being fed. An empty stdin_data closes the pipe at
  // once, so the child sees end of file.
  std::optional<NoSigpipe> no_sigpipe;
  if (child.in()) {
    if (opts.stdin_data.empty()) {
      child.in().Reset();
    } else {
      no_sigpipe.emplace(child.in().get());
      TRY(SetNonBlocking(child.in().get()));
    }
  }
  if (child.out()) TRY(SetNonBlocking(child.out().get()));
  if (child.err()) TRY(SetNonBlocking(child.err().get()));

  // Pump the pipes until they close, the child is killed, or the grace
  // after its end runs out.
  size_t written = 0;
  while (child.in() || child.out() || child.err()) {
    Clock::time_point now = Clock::now();
    // Exited leaves the child unreaped, so Wait can still get its status later.
    if (!exited && child.Exited()) {
      exited = true;
      ended(now);
    }
    enforce(now);
    // When the grace runs out, pipes still open are abandoned, and output_cut records that this
    // happened.
    if (grace_end && now >= *grace_end) {
      r.output_cut = child.out() || child.err();
      break;
    }

    // A watched end wakes the poll itself; once it has fired, the end is
    // seen at the top of the loop.
    const bool watching = exit_watch && !exited && !watch_fired;
    // The poll sleeps until the grace ends. If neither the exit is known nor a watch can report
    // it, the poll wakes every kExitCheckMillis to call Exited. Before the end it also wakes at
    // the kill moment.
    int wait_ms = PollMillis(now, grace_end, exited || watching ? kForever : kExitCheckMillis);
    if (!killed && !exited) wait_ms = std::min(wait_ms, PollMillis(now, kill_at(), kForever));
    pollfd pfds[5];
    nfds_t n = 0;
    if (child.in()) pfds[n++] = {child.in().get(), POLLOUT, 0};
    if (child.out()) pfds[n++] = {child.out().get(), POLLIN, 0};
    if (child.err()) pfds[n++] = {child.err().get(), POLLIN, 0};
    if (watching) pfds[n++] = {exit_watch->get(), POLLIN, 0};
    if (watching_stop()) pfds[n++] = {wake->first.get(), POLLIN, 0};
    const int ready = ::poll(pfds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return Fail(Error::Errno("poll"));
    // A time-out or EINTR goes back to the top, where exit, kill and grace are checked again.
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      // The watch is left out of later polls, so a watch descriptor that stays readable cannot
      // spin the loop.
      if (watching && pfds[i].fd == exit_watch->get()) {
        watch_fired = true;
      } else if (wake && pfds[i].fd == wake->first.get()) {
        // The stop is acted on at the top of the loop.
      } else if (pfds[i].fd == child.in().get()) {
        Feed(child.in(), opts.stdin_data, written);
      } else if (pfds[i].fd == child.out().get()) {
        Drain(child.out(), to_out);
      } else if (pfds[i].fd == child.err().get()) {
        Drain(child.err(), to_err);
      }
    }
  }
  child.in().Reset();
  child.out().Reset();
  child.err().Reset();

  // Without pipes left to watch, wait for the end, still minding the
  // time-out and the stop request.
  if (!exited && !killed && (deadline || wake)) {
    // This wait runs only when a time-out or stop could still apply; otherwise Wait below blocks
    // until the end. pause is the backoff used when there is no exit watch.
    milliseconds pause{1};
    while (!child.Exited()) {
      const Clock::time_point now = Clock::now();
      enforce(now);
      if (killed) break;
      const int wait_ms = PollMillis(now, kill_at(), kForever);
      // poll ignores a negative descriptor, so the stop-pipe slot is filled only while the stop is
      // watched. A stop wakes the poll, and the next pass acts on it.
      if (exit_watch && !watch_fired) {
        pollfd pfds[2] = {{exit_watch->get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (watching_stop()) pfds[1].fd = wake->first.get();
        watch_fired = ::poll(pfds, 2, wait_ms) > 0 && pfds[0].revents != 0;
        continue;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, milliseconds(wait_ms)));
      // The sleep doubles from 1 ms up to kExitCheckMillis, but never sleeps past the kill moment.
      pause = std::min(pause * 2, milliseconds(kExitCheckMillis));
    }
  }
  // Reaps the child, also after a kill, so the status shows the signal.
  r.status = TRY(child.Wait());
  r.timed_out = deadline && Clock::now() >= *deadline;
  return r;
}


// Where F_SETNOSIGPIPE exists, the descriptor itself stops raising SIGPIPE. Elsewhere SIGPIPE is
// blocked in this thread, so a write to a closed pipe fails with EPIPE instead, and any SIGPIPE
// already pending is noted.
NoSigpipe::NoSigpipe(int fd) {
#ifdef F_SETNOSIGPIPE
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
#else
  (void)fd;
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  active_ = true;
#endif
}

// Only when no SIGPIPE was pending beforehand are the pending ones taken, using a zero time-out so
// the loop never waits. The saved mask is then restored.
NoSigpipe::~NoSigpipe() {
#ifndef F_SETNOSIGPIPE
  if (!active_) return;
  if (!was_pending_) {
    // Swallow the SIGPIPE our own writes raised while it was blocked.
    const timespec zero{};
    while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
#endif
}

}  // namespace trelvik::core
