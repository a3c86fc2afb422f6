#pragma once
// Starting other programs: standard streams wired to pipes, files or this
// process's own, an explicit environment and folder, a time-out that kills
// the child's whole process group, and an owner that always reaps.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace trelvik::core {

// ---- Environment lists ("KEY=VALUE" entries) --------------------------------

// This process's environment as a list.
std::vector<std::string> CurrentEnviron();
// The key of an entry: the text before the first "=", or the whole entry when
// it has no "=" or starts with one.
std::string_view EnvKey(std::string_view entry);
// The value of the last entry with `key`; nullopt when there is none. An
// entry without "=" has the empty value.
std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view key);
// Replaces the first entry with `key` by key=value (or appends it) and drops
// any later entries with that key.
void EnvSet(std::vector<std::string>& env, std::string_view key, std::string_view value);
// Removes every entry with `key`.
void EnvUnset(std::vector<std::string>& env, std::string_view key);
// One entry per key, the last one given winning, in the order of those last
// entries. This is what a child is handed, so it sees the later of two.
std::vector<std::string> EnvDedup(const std::vector<std::string>& env);

// The program `name` would run as: a name holding "/" is checked as given;
// otherwise the first executable regular file in the absolute folders of
// `path_value` (":"-separated; empty and relative entries are skipped, so a
// program is never picked up from the current folder by accident).
std::optional<std::string> LookPath(std::string_view name, std::string_view path_value);
// LookPath with this process's PATH.
std::optional<std::string> LookPath(std::string_view name);
// The program to execute for `name`: a name holding "/" as given (starting
// it then says what is wrong with it), any other found on this process's
// PATH. Fails with `there is no program "name" on PATH` (ENOENT).
Result<std::string> ResolveProgram(std::string_view name);

// The argv or envp form of `v` for exec: pointers into `v`'s strings, then
// a null pointer. Valid while `v` lives unchanged.
std::vector<char*> CStrings(const std::vector<std::string>& v);

// ---- Before a child starts --------------------------------------------------

// Sets the one step run just before any child process starts (Child::Spawn,
// a detached start, this program replacing itself), so that output this
// process still holds reaches a shared descriptor before the child's own.
// The console sets it; core knows nothing of what it does. nullptr: none.
// The step may run on any thread.
void SetBeforeStart(void (*step)());
// Runs the step set by SetBeforeStart, if any.
void BeforeStart();

// ---- Starting a child -------------------------------------------------------

// Where one standard stream of the child goes.
struct StdStream {
  enum Kind {
    kNull,      // the null device
    kPipe,      // a pipe to this process (Child::in/out/err)
    kInherit,   // this process's own stream
    kFd,        // a descriptor of this process (e.g. an open log file)
    kToStdout,  // standard error only: the same place as standard output
  };
  Kind kind = kNull;
  int fd = -1;  // for kFd; the caller keeps owning it

  static StdStream Null() { return {kNull}; }
  static StdStream Pipe() { return {kPipe}; }
  static StdStream Inherit() { return {kInherit}; }
  static StdStream Fd(int fd) { return {kFd, fd}; }
  static StdStream ToStdout() { return {kToStdout}; }
};

enum class ProcessGroup {
  kNew,      // its own process group, so a time-out can kill all it started
  kSession,  // a new session (setsid): no controlling terminal, outlives us
  kInherit,  // stays in ours: a foreground run that uses the terminal
};

struct SpawnOptions {
  std::string program;            // path that is executed (not looked up)
  std::vector<std::string> args;  // argv[1..]; argv[0] is `argv0`, else `program`
  std::string argv0;
  std::optional<std::vector<std::string>> env;  // nullopt: this process's
  std::string dir;                              // empty: this process's folder
  StdStream in = StdStream::Null();
  StdStream out = StdStream::Null();
  StdStream err = StdStream::Null();
  ProcessGroup group = ProcessGroup::kNew;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit status when !signaled
  int signal = 0;  // the signal when signaled
  bool Success() const { return !signaled && code == 0; }
  // The exit status, or -1 when a signal ended it.
  int Code() const { return signaled ? -1 : code; }
};

// Owner of one started child. Its destructor kills the child's group (or the
// child alone when it shares ours) and reaps it if it was not reaped yet, so
// no path leaves a zombie or a stray child behind.
class Child {
 public:
  // Starts the child. Start failures (missing program, bad folder, ...) are
  // returned here, with errno in Error::code; no child remains then.
  static Result<Child> Spawn(const SpawnOptions& opts);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ <= 0; }
  // This process's ends of the pipes (empty unless that stream is kPipe).
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Whether the child has ended, without reaping it (so its pid and group
  // stay reserved and KillGroup stays safe).
  bool Exited();
  // Sends `sig` to the child's whole group (to the child alone when it shares
  // our group). Does nothing once the child was reaped.
  void KillGroup(int sig);
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> Wait();
  // Lets the child run on unowned; a background thread of this process reaps
  // it when it ends. Returns its pid. The pipes are closed.
  pid_t Detach();

 private:
  Child() = default;
  void Cleanup() noexcept;
  pid_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd in_, out_, err_;
};

// A descriptor that turns readable once `pid`, a child of this process, has
// ended, without reaping it (a pidfd on Linux, a kqueue watching the process
// on macOS): a wait for the child then blocks in poll(2) beside its pipes
// and wakes the moment it ends. Fails where the system offers none.
Result<UniqueFd> WatchExit(pid_t pid);

// Writes to a non-blocking pipe what it takes now, from `data` past
// `written` (which it advances); closes the pipe once all is written or the
// reader is gone.
void Feed(UniqueFd& fd, std::string_view data, size_t& written);

// While it lives, writing to a pipe whose reader is gone fails with EPIPE
// instead of ending this process with SIGPIPE (`fd` is the pipe written to;
// where the platform has no per-descriptor switch, SIGPIPE is blocked on
// this thread and one raised by our own writes is taken off again).
class NoSigpipe {
 public:
  explicit NoSigpipe(int fd);
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
  bool active_ = false;
};

// ---- Running to completion --------------------------------------------------

struct RunOptions {
  SpawnOptions spawn;      // set out/err to Pipe() to collect them
  std::string stdin_data;  // written to the child when spawn.in is Pipe()
  // Past this the child's group is killed with SIGKILL. nullopt: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Once its stop is requested, the child's group is asked to end with
  // SIGTERM, and killed with SIGKILL when it has not ended `stop_grace`
  // later.
  std::stop_token stop;
  std::chrono::milliseconds stop_grace{5000};
  // After the child ended or was killed, how long to keep reading pipes that
  // something it left behind still holds open.
  std::chrono::milliseconds output_grace{2000};
  // Called once the child has started, with its pid, before its input is
  // fed.
  std::function<void(pid_t)> on_start;
  // When set, what the child writes to its output pipes is handed here as it
  // arrives instead of being collected in RunResult's out and err.
  std::function<void(std::string_view)> on_output;
};

struct RunResult {
  ExitStatus status;
  std::string out;          // collected standard output (when piped)
  std::string err;          // collected standard error (when piped)
  bool timed_out = false;   // the time-out had passed when the run ended
  bool output_cut = false;  // pipes were still open after the grace and were closed
};

// Starts the child, feeds its input, drains both output pipes at once (so a
// chatty child never blocks), enforces the time-out and the stop request,
// and reaps. While it waits it sleeps until a pipe, the child's end, the
// stop request or the time-out needs it.
// Only a failed start (or a failed system call while watching the child) is
// an error; the child is killed and reaped on that path too.
Result<RunResult> Run(const RunOptions& opts);

}  // namespace trelvik::core
