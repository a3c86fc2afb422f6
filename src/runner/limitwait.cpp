// What the runner does about a usage limit: the reopen plan (wait, move to
// the fallback model, retry after a pause, or stop for a person), waiting
// out a limit while keeping the record fresh, moving the conversation to
// another model, and the notices that tell the person.

#include <array>
#include <chrono>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/fixture.hpp"
#include "limits/events.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "runner/hook.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {

namespace {

using namespace std::chrono_literals;

// The pauses after the first, second and third transient error.
constexpr std::array<std::chrono::seconds, 3> kTransientSteps = {120s, 480s, 1800s};
// The longest sleep of a limit wait between two record writes, so the
// record never looks stale (15 minutes) while the runner waits.
constexpr auto kWaitStep = 300s;

std::string lowerTrim(std::string_view text) { return core::AsciiLower(core::TrimSpace(text)); }

// The reset time as the machine's clock shows it ("01-02 15:04").
std::string localReset(Time until) { return core::Format(until, "01-02 15:04", core::Zone::Local()); }

// Whether this Claude Code can reopen a conversation on another model: its
// help must list both "--resume" and "--model". Asked once per runner,
// under the probe's lock; a probe that fails or takes over 30 s counts as no.
bool claudeResumesOnModel(R& r) {
  std::lock_guard lock(r.probeMu);
  if (r.resumeModelKnown) return r.resumeModelOK;
  r.resumeModelKnown = true;
  r.resumeModelOK = false;
  if (r.Bin.empty()) return false;
  core::RunOptions opts;
  auto program = r.Bin.find('/') == std::string::npos ? core::LookPath(r.Bin)
                                                      : std::optional<std::string>(r.Bin);
  if (!program) return false;
  opts.spawn.program = *program;
  opts.spawn.argv0 = r.Bin;
  opts.spawn.args = {"--help"};
  opts.spawn.env = effects::CleanToolEnv(core::CurrentEnviron());
  opts.spawn.out = core::StdStream::Pipe();
  opts.timeout = 30s;
  auto run = core::Run(opts);
  if (!run || run->timed_out) return false;
  r.resumeModelOK = run->out.find("--resume") != std::string::npos &&
                    run->out.find("--model") != std::string::npos;
  return r.resumeModelOK;
}

// The model fallback of a model limit: the model to reopen on, or why not.
limits::FallbackChoice fallbackFor(R& r, const limits::Event& event) {
  brief::Fields fields;
  if (!r.A.SessionFile.empty()) {
    if (auto text = core::ReadFile(r.A.SessionFile)) fields = brief::ReadHeader(*text);
  }
  std::string model = fields.Get("model");
  const std::string named = lowerTrim(model);
  if ((named.empty() || named == "default") && !r.A.Model.empty()) model = r.A.Model;
  const std::string allowed = lowerTrim(fields.Get("modelfallback"));
  const bool brief_allows = allowed == "yes" || allowed == "on" || allowed == "allowed";
  const bool bench_allows = maintain::ReadSettings(r.devRoot()).ModelFallback;
  // The help probe starts the tool, so it is asked only when everything
  // else allows the move (its answer is the decision's last check).
  limits::FallbackChoice choice = limits::Fallback(event, model, brief_allows, bench_allows, true);
  if (!choice.Model.empty() && !(tool::IsClaude(r.A.Tool) && claudeResumesOnModel(r)))
    choice = limits::Fallback(event, model, brief_allows, bench_allows, false);
  return choice;
}

ReopenPlan ratePlan(const limits::Event& event, int retries, Time now, const std::string& session) {
  if (retries < static_cast<int>(kTransientSteps.size())) {
    return ReopenPlan{.Until = now + kTransientSteps[static_cast<size_t>(retries)],
                      .Retries = retries + 1};
  }
  return ReopenPlan{.Stop = "the tool kept failing with a transient error (" + event.Scope + ")",
                    .NoticeKind = "needs-you",
                    .NoticeText = "repeated transient errors (" + event.Scope + ")",
                    .NoticeAction = "reply retry " + session + " when the service is answering"};
}

ReopenPlan modelPlan(R& r, const limits::Event& event) {
  const limits::FallbackChoice choice = fallbackFor(r, event);
  const std::string name = event.ModelName();
  if (!choice.Model.empty()) {
    return ReopenPlan{.Model = choice.Model,
                      .NoticeKind = "model-fallback",
                      .NoticeText = "the " + name + " allowance is spent (" + event.Scope + ")",
                      .NoticeAction = "nothing - it carries on in the same conversation on " + choice.Model};
  }
  if (event.Reported) {
    return ReopenPlan{.Until = event.Until,
                      .NoticeKind = "usage-wait",
                      .NoticeText = "the " + name + " allowance is spent until " + localReset(event.Until) +
                                    "; " + choice.Reason,
                      .NoticeAction = "nothing - it resumes the same conversation then"};
  }
  const std::string stop = "its model's allowance is spent (" + event.Scope + "); " + choice.Reason;
  return ReopenPlan{.Stop = stop,
                    .NoticeKind = "needs-you",
                    .NoticeText = stop,
                    .NoticeAction = "reply retry " + r.A.Session +
                                    " with opus, or retry it once the allowance resets"};
}

ReopenPlan usagePlan(const limits::Event& event, const std::string& session) {
  if (event.Reported) {
    return ReopenPlan{.Until = event.Until,
                      .NoticeKind = "usage-wait",
                      .NoticeText = "usage limit (" + event.Scope + ") until " + localReset(event.Until),
                      .NoticeAction = "nothing - it resumes the same conversation then"};
  }
  const std::string stop = "it hit a usage limit (" + event.Scope + ") and reported no reset time";
  return ReopenPlan{.Stop = stop,
                    .NoticeKind = "needs-you",
                    .NoticeText = stop,
                    .NoticeAction = "reply retry " + session + " once the limit has reset"};
}

// Automatic reopens one run makes before it asks for a person.
constexpr int kMaxReopens = 4;

// The plan that replaces a limit's own once the run has reopened its
// conversation kMaxReopens times.
ReopenPlan reopenCapPlan(int reopens, const std::string& session) {
  ReopenPlan plan;
  plan.Stop = "stopped reopening after " + std::to_string(reopens) + " automatic reopens in this run";
  plan.NoticeKind = "needs-you";
  plan.NoticeText = std::to_string(reopens) + " automatic reopens in one run";
  plan.NoticeAction = "type in its tab, or reply retry " + session;
  return plan;
}

}  // namespace

ReopenPlan R::planFor(const limits::Event& event, int retries, Time now) {
  if (event.Kind == limits::kRate) return ratePlan(event, retries, now, A.Session);
  if (event.Kind == limits::kModel) return modelPlan(*this, event);
  if (event.Kind == limits::kUsage) return usagePlan(event, A.Session);
  if (event.Kind == limits::kCredits) {
    return ReopenPlan{.Stop = std::string(state::kOutOfCreditsReason),
                      .NoticeKind = "needs-you",
                      .NoticeText = "the account is out of usage credits",
                      .NoticeAction = "add credits, then reply retry " + A.Session};
  }
  return {};
}

void R::consider(LimitWatch& watch, const limits::Event& event, Time now) {
  if (event.Kind.empty()) return;
  const std::string key = detail::eventKey(event);
  if (!watch.firstSight(key)) return;

  ReopenPlan plan = planFor(event, watch.retries(), now);
  const bool carries_on = plan.Stop.empty();
  if (carries_on && plan.Model.empty() && plan.Until == Time{}) return;  // nothing to act on
  const int reopens = watch.reopens();
  if (carries_on && reopens >= kMaxReopens) plan = reopenCapPlan(reopens, A.Session);

  if (!plan.Stop.empty()) {
    // The tool stays at its prompt for the person; nothing is reopened.
    raise(plan, key);
    const std::string text = plan.Stop + " - " + plan.NoticeAction;
    slot.Idle(capacity::kNeedsPerson);
    if (record.Write(state::kStalled, text)) ui::Println(ui::Warn("needs you: " + text));
    return;
  }

  if (plan.Retries > 0) watch.setRetries(plan.Retries);
  slot.Idle(capacity::WaitingReason(plan.NoticeText));
  if (!plan.Model.empty()) {
    // Due at once: the caller reopens in the same poll.
    raise(plan, key);
    watch.setPending(now, event, plan.Model);
    return;
  }
  const std::string until = "usage limit until " + benchfile::Stamp(plan.Until);
  // A session carried on elsewhere meanwhile is neither waited for nor
  // reopened here, and nobody is told that it will be.
  if (!record.Write(state::kRunning, until, {{state::key::kWaiting, until}})) return;
  raise(plan, key);
  watch.setPending(plan.Until, event, "");
  ui::Println(ui::Warn(event.Scope + ": waiting until " + benchfile::FormatWhen(plan.Until) +
                       ", then reopening the same conversation"));
}

bool R::reopenNow(LimitWatch& watch, pid_t tool, std::optional<Time> tool_start, const std::stop_token& done) {
  // A session carried on elsewhere during the wait is not reopened here;
  // its tool stays with the person, and the run ends when it does.
  if (!record.StillTheRuns()) {
    watch.cancel();
    return false;
  }
  // Stopped, carried on elsewhere (the next poll cancels), or the tool ended meanwhile.
  if (!slot.Take() || done.stop_requested()) return false;
  const std::optional<std::string> model_of = watch.startReopen();
  if (!model_of) return false;  // cancelled while the slot was awaited
  const std::string& model = *model_of;
  ui::Println(ui::Warn(model.empty() ? "limit reset - reopening the conversation to carry on"
                                     : "model    : reopening the same conversation on " + model));
  // Only while `tool` is still the process that was started: a pid the
  // system gave to another process meanwhile, or one whose start is
  // unknown, is never signalled. The run takes the request when the tool
  // ends either way.
  if (tool_start && proc::Same(tool, *tool_start)) (void)proc::Kill(tool);
  return true;
}

bool R::waitLimit(Time until, std::string_view kind, const std::function<void()>& stored) {
  const std::string text = "usage limit until " + benchfile::Stamp(until);
  const std::string label = kind == limits::kRate ? "rate limit" : "usage limit";
  if (!record.Write(state::kRunning, text, {{state::key::kWaiting, text}})) return false;
  if (stored) stored();
  ui::Println(
      ui::Warn(label + ": waiting until " + benchfile::FormatWhen(until) + ", then resuming the same conversation"));
  for (Time now = ctx.clock.Now(); now < until; now = ctx.clock.Now()) {
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(until - now, kWaitStep);
    if (effects::SkipSleep()) return true;
    ctx.clock.Sleep(step);
    if (!record.Write(state::kRunning, text, {{state::key::kWaiting, text}})) return false;
  }
  return true;
}

void R::switchModel(const std::string& model, const limits::Event& event) {
  std::string old = event.Model;
  if (old.empty()) old = A.Model;
  if (old.empty()) old = event.ModelName();
  A.Model = model;
  record.Set(state::key::kModel, model);
  record.Set(state::key::kModelNote, "moved from " + old + " to " + model +
                              " in the same conversation after its allowance ran out (" + event.Scope + ")");
  ui::Println(ui::Warn("model    : the " + old + " allowance is spent - reopening the same conversation on " +
                       model));
}

void R::raise(const ReopenPlan& plan, std::string_view key) {
  if (!plan.NoticeKind.empty()) raise(plan.NoticeKind, key, plan.NoticeText, plan.NoticeAction);
}

void R::raise(std::string_view kind, std::string_view key, std::string_view text,
              std::string_view action) {
  const std::string coding = devRoot();
  // Notices live in the coding folder; without one there is nowhere to keep them.
  if (coding.empty()) return;
  notices::Notice notice;
  notice.Key = notices::Key(A.Session, kind, key);
  notice.Session = A.Session;
  notice.Bench = Bench ? Bench->Name : std::string();
  notice.Kind = std::string(kind);
  notice.Purpose = purpose();
  notice.Blocker = std::string(text);
  notice.Action = std::string(action);
  (void)notices::Raise(coding, std::move(notice), channels(), ctx.clock.Now());
}

}  // namespace trelvik::runner
