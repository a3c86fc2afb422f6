// The headless run: the coding tool without a terminal, its first message
// on standard input and its output copied into the transcript, onto the
// runner's output and into memory. After each attempt the runner reads what
// happened and either ends, starts the conversation afresh, or waits out a
// usage limit and reopens the same conversation. Beside it runs the remote
// lease watch, which stops the tool of a remote execution whose lease lapsed.

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "devwork/journal.hpp"
#include "effects/detached.hpp"
#include "ghfacts/ghfacts.hpp"
#include "limits/events.hpp"
#include "plan/words.hpp"
#include "proc/proc.hpp"
#include "runner/codex_watch.hpp"
#include "runner/header.hpp"
#include "runner/hook.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

constexpr int kReopenCap = 4;
constexpr std::string_view kFreshStart =
    "the conversation could not be resumed - starting fresh, told where the last run stopped";
constexpr std::string_view kLeaseLapsedReason = "the remote work lease lapsed; its tool was stopped";
// How long a tool asked to end may take before it is made to.
constexpr auto kToolStopGrace = 5s;

// The tool's arguments for one attempt: the headless words, then the
// conversation to resume in the tool's own form.
std::vector<std::string> attemptArgs(const Args& a, const std::string& resume) {
  std::vector<std::string> args = plan::HeadlessArgs(a.Tool, a.Session, a.Model, a.Effort);
  if (resume.empty()) return args;
  if (tool::IsClaude(a.Tool)) {
    args.insert(args.end(), {"--resume", resume});
  } else {
    args.insert(args.end(), {"resume", resume, "-"});
  }
  return args;
}

std::vector<std::string> attemptEnv(const Args& a) {
  std::vector<std::string> env = {"TRELVIK_SESSION=" + a.Session};
  // Codex takes its effort on the command line instead.
  if (tool::IsClaude(a.Tool) && !a.Effort.empty()) env.push_back("CLAUDE_CODE_EFFORT_LEVEL=" + a.Effort);
  return env;
}

// Whether the session's Result already stands on main (an unanswered
// question counts as no).
bool resultOnMain(const Args& a) {
  const std::string slug = benchfile::SlugForPath(a.RepoPath);
  if (slug.empty()) return false;
  return ghfacts::ResultOnMain(slug, a.Session).value_or(false);
}

// ---- The remote lease watch ----

bool leaseLapsed(const std::string& path) {
  const std::optional<Time> deadline = devwork::ReadLeaseDeadline(path);
  return !deadline || !(std::chrono::system_clock::now() < *deadline);
}

// Terminates the tool and what it started, deepest first, each only while
// it is still the process that was listed (a pid the system gave to another
// process meanwhile is left alone).
void stopTree(int tool, Time tool_start) {
  struct Listed {
    int pid;
    Time start;
  };
  std::vector<Listed> listed;
  for (int pid : proc::Descendants(tool)) {
    const std::optional<Time> start = proc::StartTime(pid);
    if (start && *start != Time{}) listed.push_back({pid, *start});
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (proc::Same(it->pid, it->start)) (void)proc::Kill(it->pid);
  }
  if (proc::Same(tool, tool_start)) (void)proc::Kill(tool);
}

// The lease watch of one tool process: checks at once and then every 2 s,
// and ends silently once the tool is gone (or its pid belongs to another
// process). Owns copies of what it reads; of the runner it touches only
// the lapse flag, which the run reads after the tool has ended, and waits by
// its clock.
void watchLeaseLoop(std::stop_token stop, std::string lease_file, int tool, Time tool_start, std::atomic<bool>* lapsed,
                    const context::Clock* clock) {
  do {
    if (!proc::Same(tool, tool_start)) return;
    if (leaseLapsed(lease_file)) {
      lapsed->store(true);
      ui::Println(ui::Warn("the remote work lease lapsed - stopped the tool"));
      stopTree(tool, tool_start);
      return;
    }
  } while (!clock->Sleep(2s, stop));
}

}  // namespace

// ---- The run ----

int R::headless(const std::string& first_message, const std::string& note, Time started) {
  std::string first = first_message;
  std::string carry = note;
  std::string resume = A.ResumeID;
  int reopens = 0;
  int retries = 0;
  int code = 0;
  const bool claude = tool::IsClaude(A.Tool);

  if (claude) record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kClaude, A.Session));
  auto opened = core::Open(transcript, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!opened) return notStarted(A.Tool + " could not start: " + opened.error().message);
  const core::UniqueFd file = std::move(*opened);
  if (!A.PreflightNote.empty()) (void)core::WriteAll(file.get(), "warning  : " + A.PreflightNote + "\n");

  auto end = [&](const Override* forced) {
    nativecall::Result outcome;
    outcome.Code = code;
    return ending(&outcome, started, false, forced);
  };

  for (;;) {
    if (!record.Write(state::kRunning, "")) return elsewhere();
    slot.Busy("");
    PrintHeader(headerFacts(true), HeaderRun::kHeadless, resume);
    const Time attempt_start = ctx.clock.Now();
    const std::vector<std::string> args = attemptArgs(A, resume);
    const std::string input =
        resume.empty() ? first : (carry.empty() ? std::string(kResetText) : carry);

    std::string buffer;
    std::mutex out_mu;
    auto output = [&](std::string_view chunk) {
      std::lock_guard lock(out_mu);
      (void)core::WriteAll(file.get(), chunk);
      ui::Out().write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      ui::Out().flush();
      buffer.append(chunk);
    };
    // A session carried on elsewhere while the tool works is that bench's
    // alone: the tool ends, and so does the run, storing nothing.
    const HeadlessExit exit = runHeadless(Bin, args, A.Worktree, input, attemptEnv(A), output,
                                          [this](pid_t pid) { recordTool(pid); }, record.ElsewhereToken());
    if (record.Elsewhere()) return elsewhere();
    if (exit.StartFailure) return notStarted(A.Tool + " could not start: " + exit.StartFailure->message);
    code = exit.Code;
    record.Set(state::key::kToolExit, std::to_string(code));

    // A conversation that no longer exists is started afresh, told where
    // the last run stopped.
    if (!resume.empty() && limits::ResumeMissing(buffer)) {
      (void)core::WriteAll(file.get(), std::string(kFreshStart) + "\n");
      if (!carry.empty() && first.find(carry) == std::string::npos) first += "\n\n" + carry;
      resume.clear();
      continue;
    }
    if (leaseLapsed.load()) {
      const Override stopped{state::kStopped, std::string(kLeaseLapsedReason)};
      return end(&stopped);
    }
    if (!claude) {
      const std::string thread = limits::CodexThread(buffer);
      if (!thread.empty()) record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kCodex, thread));
    }
    if (resultOnMain(A)) return end(nullptr);

    const limits::Event event = headlessEvent(buffer, input, attempt_start);
    if (event.Kind.empty()) return end(nullptr);
    const std::string key = detail::eventKey(event);
    if (event.Kind == limits::kCredits) {
      raise("needs-you", key, "the account is out of usage credits",
            "add credits, then reply retry " + A.Session);
      const Override failed{state::kFailed, std::string(state::kOutOfCreditsReason)};
      return end(&failed);
    }
    const std::string conversation =
        claude ? A.Session : state::AttemptID(record.Get(state::key::kAttempt), tool::Tool::kCodex);
    if (conversation.empty()) return end(nullptr);

    ReopenPlan plan = planFor(event, retries, ctx.clock.Now());
    if (plan.Stop.empty() && reopens >= kReopenCap) {
      const std::string count = std::to_string(reopens);
      plan = ReopenPlan{.Stop = "stopped reopening after " + count + " automatic reopens in this run",
                        .NoticeKind = "needs-you",
                        .NoticeText = count + " automatic reopens in one run",
                        .NoticeAction = "reply retry " + A.Session + " to carry it on"};
    }
    if (!plan.Stop.empty()) {
      raise(plan, key);
      const Override failed{state::kFailed, plan.Stop + " - " + plan.NoticeAction};
      return end(&failed);
    }

    slot.Idle(capacity::WaitingReason(plan.NoticeText));
    if (plan.Retries > 0) retries = plan.Retries;
    if (!plan.Model.empty()) {
      raise(plan, key);
      switchModel(plan.Model, event);
      carry = std::string(kModelText);
    } else {
      // The person hears of the wait once its record is the run's.
      if (!waitLimit(plan.Until, event.Kind, [&] { raise(plan, key); })) return elsewhere();
      carry = std::string(kResetText);
    }
    if (!slot.Take()) return slotRefused();
    ++reopens;
    resume = conversation;
  }
}

limits::Event R::headlessEvent(const std::string& output, const std::string& input,
                               Time attempt_start) {
  const Time now = ctx.clock.Now();
  const Time since = attempt_start - 2s;
  if (tool::IsClaude(A.Tool)) {
    const std::string record = limits::ClaudeRecordSince(A.Worktree, since);
    // The conversation file speaks for the attempt whenever there is one.
    if (!record.empty()) return limits::ClaudeEvent(record, now);
  } else {
    // A headless run is found only by its conversation: the search by
    // working folder leaves headless runs out.
    const std::string id = state::AttemptID(record.Get(state::key::kAttempt), tool::Tool::kCodex);
    const Rollout log = id.empty() ? Rollout{} : findRollout(A.Worktree, since, id, now);
    if (!log.Path.empty()) {
      limits::Event event = limits::CodexLogEvent(log.Path);
      if (!event.Kind.empty()) return event;
    }
  }
  return limits::FromFinding(limits::Classify(output, input, now), now);
}

void R::watchLease(pid_t tool) {
  if (A.LeaseFile.empty() || tool <= 0) return;
  // The tool's identity is taken now, while it is surely our child, so a
  // pid reused later is never signalled.
  const std::optional<Time> start = proc::StartTime(tool);
  if (!start || *start == Time{}) return;
  leaseWatches.emplace_back(watchLeaseLoop, A.LeaseFile, static_cast<int>(tool), *start, &leaseLapsed, &ctx.clock);
}

HeadlessExit runHeadless(const std::string& program, const std::vector<std::string>& args,
                         const std::string& folder, const std::string& input,
                         const std::vector<std::string>& extra_env,
                         const std::function<void(std::string_view)>& output,
                         const std::function<void(pid_t)>& started, std::stop_token stop) {
  core::RunOptions opts;
  Result<std::string> path = core::ResolveProgram(program);
  if (!path) return {1, path.error()};
  opts.spawn.program = *path;
  opts.spawn.argv0 = program;
  opts.spawn.args = argsFor(program, args);
  opts.spawn.dir = folder;
  std::vector<std::string> env = effects::CleanToolEnv(core::CurrentEnviron());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  opts.spawn.env = core::EnvDedup(env);
  opts.spawn.in = core::StdStream::Pipe();
  opts.spawn.out = core::StdStream::Pipe();
  opts.spawn.err = core::StdStream::ToStdout();
  opts.spawn.group = core::ProcessGroup::kNew;
  opts.stdin_data = input;
  // Something the tool left behind may still hold its output open after it
  // ended: that is read for a short grace and then let go.
  opts.output_grace = 2s;
  opts.stop = std::move(stop);
  opts.stop_grace = kToolStopGrace;
  bool began = false;
  opts.on_start = [&](pid_t pid) {
    began = true;
    if (started) started(pid);
  };
  opts.on_output = [&](std::string_view chunk) {
    if (output) output(chunk);
  };

  const Result<core::RunResult> run = core::Run(opts);
  if (!run) {
    if (!began) return {1, run.error()};
    return {1, std::nullopt};
  }
  return {run->status.Code(), std::nullopt};
}

}  // namespace trelvik::runner
