// The unattended run: the session slot, the run's background tasks and the
// choice of posture; the first message of a run; starting a tool attached to
// the runner's terminal; and recording a started tool.

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "plan/plan.hpp"
#include "effects/detached.hpp"
#include "proc/proc.hpp"
#include "runner/heartbeat.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// The whole content of `path`; empty when it is not set or cannot be read.
std::string readOrEmpty(const std::string& path) {
  if (path.empty()) return {};
  auto text = core::ReadFile(path);
  return text ? *text : std::string();
}

// Runs `action` when the scope ends, whichever way it ends.
template <class F>
struct AtExit {
  F action;
  ~AtExit() { action(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// The status of a tool that ended: 0, its exit code, or -1 for a signal.
int statusOf(const Result<core::ExitStatus>& ended) {
  if (!ended) return 1;
  return ended->Code();
}

}  // namespace

int R::unattended() {
  const bool watched_run = tool::IsClaude(A.Tool) && !A.Headless;
  const auto [first, note] = readPrompt();
  if (!slot.Take()) return slotRefused();

  // The tasks below live until this function returns; they are destroyed in
  // the reverse order of their start, so the heartbeat stops before the tick.
  std::jthread tick([this](std::stop_token done) { capacityTick(done); });
  const Time started = ctx.clock.Now();
  if (tool::IsCodex(A.Tool) && !A.Headless) return codexWatched(first, note, started);

  Heartbeat heartbeat(record, A.Worktree, {transcript}, ctx.clock);
  std::jthread beat([&heartbeat](std::stop_token done) { heartbeat.Run(done); });
  if (watched_run) return watched(first, note, started);
  return headless(first, note, started);
}

int R::slotRefused() { return record.Elsewhere() ? elsewhere() : 130; }

std::pair<std::string, std::string> R::readPrompt() {
  std::string first = readOrEmpty(A.PromptFile);
  if (first.empty()) {
    const std::string session_file = readOrEmpty(A.SessionFile);
    if (!session_file.empty()) first = briefLauncher(session_file, A.Tool);
  }
  return {std::move(first), readOrEmpty(A.NoteFile)};
}

std::string briefLauncher(std::string_view session_file_text, std::string_view tool) {
  std::string text(core::TrimSpace(brief::LauncherText(session_file_text)));
  if (!text.empty() && tool::IsCodex(tool)) text += plan::kCodexAccessSuffix;
  return text;
}

HeaderFacts R::headerFacts(bool with_transcript) const {
  return {.Session = A.Session,
          .Tool = A.Tool,
          .RepoPath = A.RepoPath,
          .Worktree = A.Worktree,
          .Model = A.Model,
          .Effort = A.Effort,
          .PreflightNote = A.PreflightNote,
          .Bin = Bin,
          .Transcript = with_transcript ? transcript : std::string()};
}

void R::recordTool(pid_t pid) {
  if (pid <= 0) return;
  const std::optional<Time> start = proc::StartTime(pid);
  record.Set(state::key::kToolPid, std::to_string(pid));
  if (start && *start != Time{}) record.Set(state::key::kToolStart, proc::FormatStamp(*start));
  const std::string tool_start = record.Get(state::key::kToolStart);
  if (lock && lock->held()) (void)lock->SetTool(pid, tool_start);
  if (Bench) (void)capacity::SetChild(devRoot(), A.Session, static_cast<int>(getpid()), pid);
  watchLease(pid);

  // Only a running record learns the tool: a record that already moved on
  // (waiting, ended) keeps what it says.
  record.CopyToRunning({state::key::kToolPid, state::key::kToolStart, state::key::kAttempt});
}

std::vector<std::string> argsFor(std::string_view program, std::vector<std::string> args) {
  const std::string name = core::AsciiLower(program);
  if (!name.ends_with(".cmd") && !name.ends_with(".bat")) return args;
  // Such programs go through a command interpreter that ends an argument at
  // a line break: multi-line arguments are folded onto one line.
  for (std::string& arg : args) {
    if (arg.find('\n') == std::string::npos) continue;
    const std::string unified = core::CrLfToLf(arg);
    std::vector<std::string> words;
    for (std::string_view word : core::Fields(unified)) words.emplace_back(word);
    arg = core::JoinWords(words, " ");
  }
  return args;
}

int runInteractive(const std::string& program, const std::vector<std::string>& args,
                   const std::string& folder, const std::vector<std::string>& extra_env,
                   const Started& started) {
  std::vector<std::string> env = effects::CleanToolEnv(core::CurrentEnviron());
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  const std::function<void()> restore = keepConsole();
  AtExit restore_console{[&] { restore(); }};

  core::SpawnOptions spawn;
  spawn.args = argsFor(program, args);
  spawn.argv0 = program;
  spawn.env = core::EnvDedup(env);
  spawn.dir = folder;
  spawn.in = core::StdStream::Inherit();
  spawn.out = core::StdStream::Inherit();
  spawn.err = core::StdStream::Inherit();
  // The tool owns the tab's terminal: it stays in the runner's process
  // group so the terminal's keys and signals reach it.
  spawn.group = core::ProcessGroup::kInherit;

  Result<core::Child> child = [&]() -> Result<core::Child> {
    spawn.program = TRY(core::ResolveProgram(program));
    return core::Child::Spawn(spawn);
  }();
  if (!child) {
    ui::Println(ui::Bad("could not start: " + child.error().message));
    return 1;
  }

  std::stop_source done;
  if (started) started(child->pid(), done.get_token());
  const int status = statusOf(child->Wait());
  done.request_stop();
  return status;
}

}  // namespace trelvik::runner
