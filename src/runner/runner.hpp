#pragma once
// One runner process: a session from its `run` command line to its ending.
//
// `Run` builds one `R` and runs the sequence: read the bench, complete the
// switches, resolve model, effort and tool, build the base record, wait when
// queued, clone when missing, take the worktree's writer lock, prepare the
// worktree, then hand over to the attended run or to the unattended run,
// which takes a session slot, starts the coding tool in one of its postures
// (Claude Code watched in a tab, Codex in a tab, either tool headless) and
// writes the ending.
//
// The run sequence holds the parts that keep state of their own: the record
// writer (record_writer.hpp), the session slot (slot.hpp), the heartbeat of
// a running tool (heartbeat.hpp) and the limit watch of a visible Claude
// Code run (limitwatch.hpp). Its own methods are spread over files by topic:
//   run.cpp        the process frame and the run sequence
//   record.cpp     refusals, the tab hold, the ending
//   slot.cpp       the capacity tick, the notices' channels and purpose
//   wait.cpp       the queued waiter
//   attended.cpp   the attended run and the terminal settings keeper
//   unattended.cpp the unattended run, the first message, tool starts
//   watched.cpp    Claude Code in a visible tab, its settings, its limit follower
//   codex_tab.cpp  Codex in a visible tab
//   headless.cpp   the headless run and the remote lease watch
//   limitwait.cpp  the reopen plan, limit waits, model switches, notices

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "capacity/entry.hpp"
#include "capacity/machine.hpp"
#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "limits/limits.hpp"
#include "nativecall/nativecall.hpp"
#include "notices/notices.hpp"
#include "runner/args.hpp"
#include "runner/header.hpp"
#include "runner/heartbeat.hpp"
#include "runner/interrupt.hpp"
#include "runner/limitwatch.hpp"
#include "runner/record_writer.hpp"
#include "runner/slot.hpp"
#include "state/state.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::benchfile {
struct Config;
struct Repo;
}  // namespace trelvik::benchfile

namespace trelvik::runner {

using core::Time;

// An ending a caller decides instead of the derived one.
struct Override {
  std::string State;
  std::string Reason;
};

// What the queued waiter ends with: the exit status, and whether the run
// goes on to start its tool.
struct WaitOutcome {
  int Status = 0;
  bool Continue = false;
};

// The reopen plan after a usage limit.
struct ReopenPlan {
  Time Until{};              // wait until then
  std::string Model;         // move the conversation to this model; empty: none
  std::string Stop;          // stop the run with this reason; empty: no stop
  std::string NoticeKind;    // empty: no notice
  std::string NoticeText;
  std::string NoticeAction;
  int Retries = 0;           // the new transient-retry count; 0: unchanged
};

// One runner process.
class R {
 public:
  explicit R(Args a, context::Context c = {}) : A(std::move(a)), ctx(c) {}

  Args A;                                          // the run switches, completed in place
  const context::Context ctx;                      // the clock and the record observer
  std::shared_ptr<benchfile::Config> Bench;        // the bench read from BENCH.md
  std::string BenchPath;                           // the BENCH.md that was found
  RecordWriter record{A, Bench, ctx};              // the session's record
  const capacity::Machine& machine = capacity::RealMachine();  // the machine capacity is read on
  Slot slot{A, Bench, record, machine};            // the session slot
  std::atomic<bool> waitDone{false};               // the queued wait is over
  std::string Bin;                                 // the coding tool's program
  std::string transcript;                          // this run's transcript path
  std::string Self;                                // the program's own path
  std::optional<writerlock::Lock> lock;            // the worktree's writer lock once held
  std::atomic<bool> leaseLapsed{false};            // the remote-work lease lapsed
  std::string codexResume;                         // resumes a watched Codex conversation
  std::shared_ptr<notices::QuenloTransport> Chat;  // the notices' chat transport; none: not configured
  std::mutex probeMu;                              // guards the help probe's answer
  bool resumeModelKnown = false;
  bool resumeModelOK = false;
  // The lease watches of the tools this run started; declared last, so they
  // are stopped and joined before anything they read goes away.
  std::vector<std::jthread> leaseWatches;

  // The coding folder of the bench that was read ("" without a bench).
  std::string devRoot() const;

  // ---- run.cpp: the run sequence
  int run();
  void fillIn();
  std::string resolveModel();
  std::optional<benchfile::Repo> gateRepo();
  std::string cloneSource();
  Status resolveTool();

  // ---- record.cpp: refusals and the ending
  int notStarted(std::string_view why);
  // Ends a run whose session's record a write found another's
  // (RecordWriter::Elsewhere, which let go of the keep-awake hold then):
  // says so, gives back the slot, and leaves the record, the worktree and
  // the tool's output as they are. Returns the exit status, 1.
  int elsewhere();
  void holdTab();
  int ending(const nativecall::Result* outcome, Time started, bool conversation,
             const Override* override);

  // ---- slot.cpp: the capacity tick and the notices' channels and purpose
  void capacityTick(std::stop_token done);
  std::string purpose();
  notices::ChannelList channels();

  // ---- wait.cpp: the queued waiter
  WaitOutcome wait();

  // ---- attended.cpp
  int attended();

  // ---- unattended.cpp
  int unattended();
  // The exit status of a run whose slot wait ended without a slot: 130 for
  // a stop, or the end of a run whose session was carried on elsewhere.
  int slotRefused();
  // The first message and the retry note.
  std::pair<std::string, std::string> readPrompt();
  // Records a started tool (pid <= 0: nothing).
  void recordTool(pid_t pid);
  // What the session header shows of this run; a run in a tab keeps no
  // transcript.
  HeaderFacts headerFacts(bool with_transcript) const;

  // ---- watched.cpp: Claude Code in a visible tab
  int watched(const std::string& first, const std::string& note, Time started);
  Status writeHookContext(const std::string& path);
  void watchClaudeLimits(LimitWatch& watch, pid_t tool, std::stop_token done);

  // ---- codex_tab.cpp: Codex in a visible tab
  int codexWatched(const std::string& first, const std::string& note, Time started);

  // ---- headless.cpp
  int headless(const std::string& first, const std::string& note, Time started);
  limits::Event headlessEvent(const std::string& output, const std::string& input,
                              Time attempt_start);
  void watchLease(pid_t tool);

  // ---- limitwait.cpp
  ReopenPlan planFor(const limits::Event& event, int retries, Time now);
  // Applies a limit event of a visible run once: tells the person, and
  // either stops for a person or leaves a reopen pending in `watch`.
  void consider(LimitWatch& watch, const limits::Event& event, Time now);
  // Starts the pending reopen of `watch`: takes a slot again and ends the
  // tool (`tool`, started at `tool_start`) so the run reopens its
  // conversation. False when the slot wait was stopped, `done` was given
  // meanwhile or the reopen was cancelled.
  bool reopenNow(LimitWatch& watch, pid_t tool, std::optional<Time> tool_start, const std::stop_token& done);
  // Waits until `until`, storing the record of the wait at its start and
  // after every step; `stored` runs once the first store was the run's (it
  // tells the person of the wait). False when a store found the session's
  // record another's (RecordWriter::Elsewhere): the wait ends there.
  bool waitLimit(Time until, std::string_view kind, const std::function<void()>& stored = {});
  void switchModel(const std::string& model, const limits::Event& event);
  void raise(std::string_view kind, std::string_view key, std::string_view text,
             std::string_view action);
  // Raises the notice of `plan`, when it has one, for the limit event `key`.
  void raise(const ReopenPlan& plan, std::string_view key);
};

// The whole runner process; the result is its exit status.
int Run(const context::Context& ctx, Args args);

// Removes the coding tools' session variables from this process's
// environment.
void cleanEnv();

// The first message a session file gives `tool`.
std::string briefLauncher(std::string_view session_file_text, std::string_view tool);

// Called once a tool process has started, with its pid and a token whose
// stop is requested when the tool has ended.
using Started = std::function<void(pid_t pid, std::stop_token done)>;

// Runs `program` attached to this process's terminal in `folder`, the
// environment cleaned for coding tools plus `extra_env`, the terminal
// settings kept around it. 0, the exit status, -1 for a signal, or 1 after
// "could not start: " when it did not start.
int runInteractive(const std::string& program, const std::vector<std::string>& args,
                   const std::string& folder, const std::vector<std::string>& extra_env,
                   const Started& started);

// The arguments to pass to `program` (".cmd"/".bat" programs get
// multi-line arguments folded onto one line).
std::vector<std::string> argsFor(std::string_view program, std::vector<std::string> args);

// Saves the terminal settings and returns the action that restores them.
std::function<void()> keepConsole();

// One headless tool process: its exit code, and why it did not start.
struct HeadlessExit {
  int Code = 0;
  std::optional<Error> StartFailure;
};
// Runs `program` in `folder` with `input` on standard input and standard
// output and error both handed to `output`, the environment cleaned for
// coding tools plus `extra_env`. Once `stop` is requested, the tool and
// what it started are asked to end, and made to after a short grace.
HeadlessExit runHeadless(const std::string& program, const std::vector<std::string>& args,
                         const std::string& folder, const std::string& input,
                         const std::vector<std::string>& extra_env,
                         const std::function<void(std::string_view)>& output,
                         const std::function<void(pid_t)>& started, std::stop_token stop = {});

// Writes the Claude Code settings file whose hooks run `program` hook.
Status writeSettings(const std::string& path, const std::string& program,
                     const std::string& context);

// The texts the tool runs send when they carry a conversation on.
inline constexpr std::string_view kResetText =
    "The usage limit that stopped this session has reset. Continue where you stopped: read `git "
    "status`, `git log` and your checkpoint file, keep that work, and carry on to the brief's end "
    "state. Before repeating any push, merge, tag, deploy or issue close, read back what already "
    "exists or is live and skip what is done.";
inline constexpr std::string_view kModelText =
    "This conversation's model reached its own usage allowance, so it has been reopened on Claude "
    "Opus 5.5, as the bench's owner approved. Continue where you stopped: read `git status`, `git "
    "log` and your checkpoint file, keep that work, and carry on to the brief's end state. Before "
    "repeating any push, merge, tag, deploy or issue close, read back what already exists or is "
    "live and skip what is done.";

}  // namespace trelvik::runner
