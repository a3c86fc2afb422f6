// Claude Code unattended in the runner's own terminal tab: the run's hook
// context and settings files, the attempts (the first start, reopenings
// after a usage limit, a fresh start when a conversation cannot be
// reopened), and the usage-limit follower of each attempt.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/fixture.hpp"
#include "limits/events.hpp"
#include "portal/conversation.hpp"
#include "proc/proc.hpp"
#include "runner/header.hpp"
#include "runner/hook.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnattendedPrompt =
    "This session is unattended: nobody is watching it live or will answer a question. Do not stop "
    "to ask for confirmation. Make the call, record it as the method says, and carry on to the end "
    "state the brief names.";
constexpr std::string_view kStartingFresh =
    "the conversation could not be reopened - starting fresh, told where the last run stopped";

// A reopened conversation that fails within this time never really opened.
constexpr auto kReopenFailWindow = 30s;
constexpr auto kLimitPoll = 15s;

// ---- The attempt's command line -----------------------------------------

struct Attempt {
  std::string resume;  // the conversation to reopen; empty: a new one
  std::string message;
};

std::vector<std::string> claudeArgs(const R& r, const Attempt& attempt, const std::string& settings) {
  std::vector<std::string> args;
  if (!attempt.resume.empty()) args.insert(args.end(), {"--resume", attempt.resume});
  args.insert(args.end(), {"--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion",
                           "EnterPlanMode", "--settings", settings, "--append-system-prompt",
                           std::string(kUnattendedPrompt)});
  if (attempt.resume.empty()) args.insert(args.end(), {"--name", r.A.Session});
  if (!r.A.Model.empty()) args.insert(args.end(), {"--model", r.A.Model});
  if (!r.A.Effort.empty()) args.insert(args.end(), {"--effort", r.A.Effort});
  if (!attempt.message.empty()) args.push_back(attempt.message);
  return args;
}

std::vector<std::string> claudeEnv(const R& r) {
  std::vector<std::string> env = {"TRELVIK_SESSION=" + r.A.Session};
  if (!r.A.Effort.empty()) env.push_back("CLAUDE_CODE_EFFORT_LEVEL=" + r.A.Effort);
  return env;
}

// The first message of a fresh start that replaces a conversation which
// could not be reopened: it carries the note on where the last run stopped.
std::string withNote(const std::string& first, const std::string& note) {
  if (note.empty() || first.find(note) != std::string::npos) return first;
  return first + "\n\n" + note;
}

// ---- The usage-limit follower -------------------------------------------

std::chrono::nanoseconds limitPoll() { return effects::Poll(effects::Wait::Limit, kLimitPoll); }

// The Claude Code conversation the session writes: the one its hooks
// noted, else the newest of the worktree.
std::string conversationOf(const R& r) {
  if (const std::string note = portal::ConversationNote(r.A.Session); !note.empty()) {
    if (auto text = core::ReadFile(note)) {
      if (std::string path(core::TrimSpace(*text)); !path.empty()) return path;
    }
  }
  return limits::ClaudeRecordSince(r.A.Worktree, Time{});
}

}  // namespace

// ---- The limit follower -------------------------------------------------

void R::watchClaudeLimits(LimitWatch& watch, pid_t tool, std::stop_token done) {
  const std::chrono::nanoseconds poll = limitPoll();
  const std::optional<Time> tool_start = proc::StartTime(tool);
  while (!ctx.clock.Sleep(poll, done)) {
    const Time now = ctx.clock.Now();
    if (std::optional<state::Record> record = state::Read(A.StatePath)) {
      const std::string& limit = record->Get(state::key::kLimit);
      if (!limit.empty()) {
        // The hook saw the turn end on a limit; the conversation says which.
        if (const std::string conversation = conversationOf(*this); !conversation.empty()) {
          const limits::Event event = limits::ClaudeEvent(conversation, now);
          if (!event.Kind.empty() && detail::eventKey(event) == limit) consider(watch, event, now);
        }
      } else if (record->State() == state::kRunning && record->Get(state::key::kWaiting).empty()) {
        // A person typed into the tab: the turn is theirs, no reopen.
        watch.cancel();
      }
    }
    if (!watch.due(now)) continue;
    if (reopenNow(watch, tool, tool_start, done)) return;  // the next attempt starts a follower of its own
  }
}

// ---- The run's files ----------------------------------------------------

Status R::writeHookContext(const std::string& path) {
  HookContext context;
  context.Session = A.Session;
  context.Repo = A.Repo;
  context.RepoPath = A.RepoPath;
  context.StatePath = A.StatePath;
  context.DevRoot = devRoot();
  context.Notify = A.Notify;
  context.Bench = Bench ? Bench->Name : std::string();
  context.RunnerPid = static_cast<int>(getpid());
  context.Fields = record.Fields();
  if (const std::optional<state::Record> found = record.Found()) context.Found = found->Fields();
  return WriteHookContext(path, context);
}

Status writeSettings(const std::string& path, const std::string& program, const std::string& context) {
  using core::json::Node;  // members kept in ascending key order
  const auto hook = [&](std::string_view event) {
    const Node command = Node::Object()
                             .Set("command", HookShellCommand(program, context, event))
                             .Set("timeout", 120)
                             .Set("type", "command");
    return Node::Array().Push(Node::Object().Set("hooks", Node::Array().Push(command)));
  };
  const Node settings =
      Node::Object().Set("hooks", Node::Object().Set("Stop", hook("stop")).Set("UserPromptSubmit", hook("prompt")));
  auto text = settings.DumpValid(2);
  if (!text) return Fail("the Claude Code settings could not be encoded: " + text.error().message);
  return core::ReplaceFile(path, *text, {.mode = 0644});
}

// ---- The run ------------------------------------------------------------

int R::watched(const std::string& first, const std::string& note, Time started) {
  record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kClaude, A.Session));
  record.Set(state::key::kTranscript, "");

  const Result<std::string> logs = effects::LogDir();
  if (!logs) return notStarted("claude could not start: " + logs.error().message);
  const std::string stamp = core::Format(ctx.clock.Now(), "20060102-150405", core::Zone::Local());
  const std::string name = A.Session + "-" + stamp;
  const std::string context_path = core::Join(*logs, name + ".hook.json");
  const std::string settings_path = core::Join(*logs, name + ".settings.json");
  if (Status written = writeHookContext(context_path); !written)
    return notStarted("claude could not start: " + written.error().message);
  if (Status written = writeSettings(settings_path, Self, context_path); !written)
    return notStarted("claude could not start: " + written.error().message);

  LimitWatch watch;
  std::string first_message = first;
  std::string carry_note = note;  // what a reopened conversation is told
  Attempt attempt{A.ResumeID, ""};
  int status = 0;
  for (bool first_attempt = true;; first_attempt = false) {
    if (!record.Write(state::kRunning, "")) return elsewhere();
    PrintHeader(headerFacts(false), HeaderRun::kWatchedTab, attempt.resume);
    if (attempt.resume.empty()) {
      attempt.message = first_message;
    } else {
      attempt.message = carry_note.empty() ? std::string(kResetText) : carry_note;
    }
    const Time attempt_start = ctx.clock.Now();
    slot.Busy("");

    std::jthread follower;
    const auto on_start = [&](pid_t pid, std::stop_token done) {
      recordTool(pid);
      follower = std::jthread([this, &watch, pid, done] { watchClaudeLimits(watch, pid, done); });
    };
    status = runInteractive(Bin, claudeArgs(*this, attempt, settings_path), A.Worktree, claudeEnv(*this), on_start);
    if (follower.joinable()) follower.join();  // its reopen request is in the watch now

    if (LimitWatch::Reopen reopen = watch.takeReopen(); reopen.Reopen) {
      carry_note = std::string(kResetText);
      if (!reopen.Model.empty()) {
        switchModel(reopen.Model, reopen.Event);
        carry_note = std::string(kModelText);
      }
      attempt.resume = A.Session;
      continue;
    }
    const bool reopen_failed =
        first_attempt && !attempt.resume.empty() && status != 0 && ctx.clock.Now() - attempt_start < kReopenFailWindow;
    if (!reopen_failed) break;
    ui::Println(ui::Warn(kStartingFresh));
    first_message = withNote(first_message, carry_note);
    attempt.resume.clear();
  }

  nativecall::Result outcome;
  outcome.Code = status;
  const std::optional<state::Record> stored = state::Read(A.StatePath);
  if (stored && state::ReasonKind(stored->Get(state::key::kReason)) == state::Reason::kOutOfCredits) {
    const Override credits{state::kFailed, std::string(state::kOutOfCreditsReason)};
    return ending(&outcome, started, true, &credits);
  }
  return ending(&outcome, started, true, nullptr);
}

}  // namespace trelvik::runner
