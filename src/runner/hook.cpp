#include "runner/hook.hpp"

#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/terminal.hpp"
#include "ghfacts/ghfacts.hpp"
#include "limits/events.hpp"
#include "portal/conversation.hpp"
#include "runner/worktree.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"

namespace trelvik::runner {
namespace {

namespace json = core::json;

// A member of another type than its field makes the whole context
// unreadable.
Result<HookContext> decodeContext(std::string_view text) {
  const auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return Fail("the hook context is not a JSON object");
  const json::Value object = doc->Root();
  HookContext ctx;
  const Wrap inContext("the hook context");
  TRY(object.Read("Session", ctx.Session) | inContext);
  TRY(object.Read("Repo", ctx.Repo) | inContext);
  TRY(object.Read("RepoPath", ctx.RepoPath) | inContext);
  TRY(object.Read("StatePath", ctx.StatePath) | inContext);
  TRY(object.Read("DevRoot", ctx.DevRoot) | inContext);
  TRY(object.Read("Notify", ctx.Notify) | inContext);
  TRY(object.Read("Bench", ctx.Bench) | inContext);
  TRY(object.Read("RunnerPid", ctx.RunnerPid) | inContext);
  for (const auto& [member, record] : {std::pair{"Fields", &ctx.Fields}, std::pair{"Found", &ctx.Found}}) {
    const auto fields = TRY(object.Object(member) | inContext);
    if (!fields) continue;
    for (const auto& [key, value] : fields->Members()) {
      auto text = value.Text();
      if (!text) return Fail("the hook context's " + std::string(member) + " field " + key + " is not a string");
      (*record)[key] = std::move(*text);
    }
  }
  return ctx;
}

state::Record recordOf(const std::map<std::string, std::string>& fields) {
  state::Record record = state::New();
  for (const auto& [key, value] : fields) record.Set(key, value);
  return record;
}

// The "transcript_path" of Claude Code's event JSON, or empty when the input
// is empty, unreadable or not such an object.
std::string transcriptPath(std::istream& input) {
  std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  if (input.bad() || text.empty()) return {};
  const auto event = json::Document::Parse(text);
  if (!event) return {};
  const auto path = event->Root().Find("transcript_path");
  return path ? path->Text().value_or("") : std::string();
}

// Points the session's conversation note at the transcript. Failures are
// ignored: the note only helps the portal report progress.
void writeConversationNote(const std::string& session, const std::string& transcript) {
  const std::string note = portal::ConversationNote(session);
  if (note.empty()) return;
  (void)core::ReplaceFile(note, transcript + "\n", {.mode = 0644});
}

// One hook run's facts, worked out once.
struct Run {
  HookContext ctx;
  state::Record record;                 // the record this run stores
  std::optional<state::Record> stored;  // the record on disk, when it read
  std::optional<state::Record> found;   // the record the run found when it began
  // The stored record is the run's from before its "running" write, which
  // failed: the record it found, unchanged, or its own queued record.
  bool behind = false;
  core::Time now;
  const context::Clock& clock;
  const state::Observer& on_record;  // offered every record this run stores
};

void notify(const Run& run, const std::string& text) {
  if (run.ctx.Notify == "none") return;
  (void)effects::Notify("Bench " + run.ctx.Bench, text);
}

// A submitted prompt: a turn starts.
void promptEvent(Run& run) {
  (void)capacity::SetPhase(run.ctx.DevRoot, run.ctx.Session, run.ctx.RunnerPid, capacity::kActive, capacity::kTurnStarted,
                           run.now);
  run.record.Set(state::key::kState, state::kRunning);
  for (std::string_view key : {state::key::kEnded, state::key::kReason, state::key::kWaiting, state::key::kLimit})
    run.record.Set(key, "");
  (void)state::Write(run.ctx.StatePath, run.record, run.on_record);
  (void)effects::AwakeHold(run.ctx.Session, run.ctx.RunnerPid);
}

// The turn ended because the account has no credits left: the session
// fails, since waiting does not help.
void creditsEnding(Run& run) {
  (void)state::WriteEnding(run.ctx.StatePath, run.record, state::kFailed, state::kOutOfCreditsReason, run.clock,
                           run.on_record, run.found);
  (void)effects::AwakeRelease(run.ctx.Session);
  const std::string& s = run.ctx.Session;
  notify(run, "out of credits  " + s + " — add credits, then reply retry " + s + " in the launcher");
}

// The turn ended on a rate, usage or model limit: the session stays running
// and the limit is recorded for the runner's limit watch.
void limitStop(Run& run, const limits::Event& event) {
  run.record.Set(state::key::kState, state::kRunning);
  run.record.Set(state::key::kEnded, "");
  run.record.Set(state::key::kLimit, detail::eventKey(event));
  run.record.Set(state::key::kReason, "turn ended on " + event.Scope);
  run.record.Set(state::key::kWaiting, "");
  if (event.Kind == limits::kUsage && event.Reported) {
    const std::string until = "usage limit until " + benchfile::Stamp(event.Until);
    run.record.Set(state::key::kWaiting, until);
    run.record.Set(state::key::kReason, until);
  }
  (void)state::Write(run.ctx.StatePath, run.record, run.on_record);
}

// The turn ended without a limit: judge whether the session is done.
void plainStop(Run& run) {
  const HookContext& ctx = run.ctx;
  const std::string slug = benchfile::SlugForPath(ctx.RepoPath);
  const std::string pr = ghfacts::PRFor({ctx.Repo, slug, ctx.RepoPath}, ctx.Session);
  const std::optional<bool> on_main = ghfacts::ResultOnMain(slug, ctx.Session);
  std::vector<std::string> holds;
  if (on_main && !*on_main) {
    if (std::string hold = ghfacts::ReviewHold(slug, ctx.Session); !hold.empty()) holds.push_back(hold);
  }
  const bool dirty = Dirty(run.record.Get(state::key::kWorktree));
  const state::Ending ending = state::SessionEnding(on_main, std::nullopt, dirty, holds);

  // Not done while its runner lives: the session idles at its prompt and the
  // runner stays in charge of the record. The record the run found names no
  // runner: the run's own is the one the context gives.
  if (ending.State == state::kFailed && run.stored) {
    const auto runner = state::RunnerAlive(run.behind ? run.record : *run.stored, ctx.Bench);
    if (runner.known && runner.alive) return;
  }

  if (!pr.empty()) run.record.Set(state::key::kPR, pr);
  const std::string started = run.record.Get(state::key::kStarted);
  run.record.Set(state::key::kMirror, state::MirroredCommit(ctx.DevRoot, ctx.Repo, started));
  if (!state::WriteEnding(ctx.StatePath, run.record, ending.State, ending.Reason, run.clock, run.on_record, run.found))
    return;
  (void)effects::AwakeRelease(ctx.Session);

  std::string elapsed;
  if (const auto from = benchfile::ParseStamp(started)) elapsed = benchfile::FormatElapsed(run.now - *from);
  if (ctx.Notify == "none") return;
  if (ending.State == state::kFinished) {
    notify(run, "finished  " + ctx.Session + "  (" + elapsed + ")");
  } else if (ending.State == state::kPROpen) {
    notify(run, "PR open  " + ctx.Session + " — " + ending.Reason);
  } else {
    state::AppendStopped(ctx.DevRoot, ctx.Session, "", run.clock);
    notify(run, "stopped   " + ctx.Session + "  (" + elapsed + ")  " + ending.Reason);
  }
}

// A turn ended (Claude Code's "stop", and any word other than "prompt").
void stopEvent(Run& run, const std::string& transcript) {
  (void)capacity::SetPhase(run.ctx.DevRoot, run.ctx.Session, run.ctx.RunnerPid, capacity::kIdle,
                           capacity::kAtPrompt, run.now);
  const limits::Event event = limits::ClaudeEvent(transcript, run.now);
  if (event.Kind == limits::kCredits) {
    creditsEnding(run);
  } else if (!event.Kind.empty()) {
    limitStop(run, event);
  } else {
    plainStop(run);
  }
}

void hookRun(const context::Context& given, const std::string& context_path, std::string_view event,
             std::istream& input) {
  const std::string transcript = transcriptPath(input);
  auto text = core::ReadFile(context_path);
  if (!text) return;
  auto ctx = decodeContext(*text);
  if (!ctx) return;

  // The note follows the conversation even when the record belongs to
  // another run: it names the file this conversation writes now.
  if (!transcript.empty()) writeConversationNote(ctx->Session, transcript);

  state::Record record = recordOf(ctx->Fields);
  Run run{.ctx = std::move(*ctx), .record = std::move(record), .now = given.clock.Now(), .clock = given.clock,
          .on_record = given.on_record};
  run.record.Set(state::key::kUpdated, benchfile::Stamp(run.now));
  if (!run.ctx.Found.empty()) run.found = recordOf(run.ctx.Found);

  run.stored = state::Read(run.ctx.StatePath);
  if (run.stored) {
    const state::Owner owner = state::OwnerOf(*run.stored, run.record, run.found);
    if (owner == state::Owner::kOther) return;
    // What the run stored since the context was written: its tool, its
    // conversation, its pull request. A record from before its "running"
    // write holds none of it; the record stored now is the run's record as
    // the context gives it.
    run.behind = owner == state::Owner::kRunBehind;
    if (!run.behind) {
      for (std::string_view key :
           {state::key::kToolPid, state::key::kToolStart, state::key::kAttempt, state::key::kPR}) {
        if (const std::string& value = run.stored->Get(key); !value.empty()) run.record.Set(key, value);
      }
    }
  }

  if (event == "prompt") {
    promptEvent(run);
  } else {
    stopEvent(run, transcript);
  }
}

}  // namespace

Status WriteHookContext(const std::string& path, const HookContext& context) {
  json::Node object = json::Node::Object();
  object.Set("Session", context.Session).Set("Repo", context.Repo).Set("RepoPath", context.RepoPath);
  object.Set("StatePath", context.StatePath).Set("DevRoot", context.DevRoot).Set("Notify", context.Notify);
  object.Set("Bench", context.Bench).Set("RunnerPid", context.RunnerPid);
  const auto fieldsOf = [](const std::map<std::string, std::string>& fields) {
    json::Node out = json::Node::Object();
    for (const auto& [key, value] : fields) out.Set(key, value);  // std::map: ascending keys
    return out;
  };
  object.Set("Fields", fieldsOf(context.Fields));
  if (!context.Found.empty()) object.Set("Found", fieldsOf(context.Found));
  // Record values come from files and may hold invalid UTF-8: repaired, not refused.
  return core::ReplaceFile(path, object.Dump(2), {.mode = 0644});
}

Result<HookContext> ReadHookContext(const std::string& path) {
  const std::string text = TRY(core::ReadFile(path));
  return decodeContext(text);
}

std::string HookShellCommand(std::string_view program, std::string_view context, std::string_view event) {
  return core::ShellLine(program, {"hook", "--context", std::string(context), "--event", std::string(event)});
}

int Hook(const context::Context& ctx, const std::string& context, std::string_view event, std::istream& input) {
  // Claude Code must never see a failing hook: whatever goes wrong inside a
  // run ends it quietly.
  try {
    hookRun(ctx, context, event, input);
  } catch (...) {
  }
  return 0;
}

int HookCommand(const context::Context& ctx, const HookArgs& args) {
  return Hook(ctx, args.Context, core::AsciiLower(args.Event), std::cin);
}

namespace detail {

std::string eventKey(const limits::Event& event) {
  if (!event.ID.empty()) return event.ID;
  return event.Kind + "|" + event.Scope + "|" + benchfile::Stamp(event.Until);
}

}  // namespace detail
}  // namespace trelvik::runner
