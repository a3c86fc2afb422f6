// The start step: picked rows through the session-start stages to started
// sessions, with what happened at each stage printed for the person.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "brief/brief.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/terminal.hpp"
#include "launcher/start.hpp"
#include "models/models.hpp"
#include "plan/order.hpp"
#include "plan/preflight.hpp"
#include "plan/start.hpp"
#include "state/ending.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher::detail {
namespace {

using Items = std::vector<plan::ItemPtr>;

constexpr int kSoftSeconds = 10;
constexpr int kRuleMax = 96;
constexpr size_t kNameColumns = 44;

// The session's title: its name less the date and owner tag.
std::string title(const board::Session& s) {
  std::string t = brief::SplitName(s.Name).Title;
  return t.empty() ? s.Name : t;
}

// `text` left-aligned in `columns` characters, counted as runes.
std::string padRight(const std::string& text, size_t columns) {
  const size_t runes = core::RuneCount(text);
  return runes >= columns ? text : text + std::string(columns - runes, ' ');
}

void orange(const std::string& text) { ui::Println(ui::Act(text)); }

// Prints the refusal lines of the build stage; true when there were any.
bool reportRefused(const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  ui::Println();
  orange("Not started:");
  for (const std::string& line : lines) ui::Println("    " + line);
  return true;
}

// Prints the lines of the items the preflight checks held back; true when
// there were any.
bool reportBlocked(const std::vector<plan::Blocked>& blocked) {
  if (blocked.empty()) return false;
  ui::Println();
  for (const plan::Blocked& b : blocked)
    for (const std::string& line : b.Lines) orange(fmt::format("{} {}: {}", b.It->S->Number, title(*b.It->S), line));
  return true;
}

// Reports the waiting order's cycles and notes and leaves out the items a
// cycle held back.
Items applyOrder(const Items& items) {
  const plan::Ordered ordered = plan::Order(items);
  if (!ordered.Cycles.empty()) {
    ui::Println();
    for (const std::string& line : ordered.Cycles) orange(line);
    for (const plan::ItemPtr& item : ordered.Blocked)
      orange(fmt::format("    {}: not started - {} has a cycle", item->S->Name, item->Repo));
  }
  if (!ordered.Notes.empty()) {
    ui::Println();
    orange("Same repo:");
    for (const std::string& note : ordered.Notes) ui::Println("    " + note);
  }
  const std::set<plan::ItemPtr> held(ordered.Blocked.begin(), ordered.Blocked.end());
  Items kept;
  for (const plan::ItemPtr& item : items)
    if (!held.contains(item)) kept.push_back(item);
  return kept;
}

// The terminal host for this start: none when everything runs in the
// background by choice.
std::optional<effects::Host> chooseHost(const plan::Env& env) {
  if (env.Visible == "background") return std::nullopt;
  std::optional<effects::Host> host = effects::FindHost();
  if (!host && env.Visible == "tabs") {
    ui::Println();
    orange("No terminal host on this bench, so every row below runs in the background instead.");
  }
  return host;
}

// Hands each item whose run begins to the request's callback, as the pick
// it was built from.
plan::Starting startingFor(const StartRequest& request) {
  if (!request.Starting) return {};
  return [&request](const plan::Item& item) {
    for (const Pick& pick : request.Picks)
      if (pick.S == item.S) {
        request.Starting(pick);
        return;
      }
  };
}

// The lines after the start: the summary, the warnings and the list of
// unattended sessions.
void summary(const L& l, const Items& items, const plan::Counts& counts) {
  Items unattended;
  for (const plan::ItemPtr& item : items)
    if (!item->Attended) unattended.push_back(item);

  ui::Println(fmt::format("{} started, {} queued{}.", counts.Started, counts.Queued,
                          counts.Attended > 0 ? fmt::format(", {} attended", counts.Attended) : std::string()));
  if (counts.Started == 0 && !unattended.empty())
    orange("Warning: nothing started now - every selected row is waiting for another to finish.");
  const bool anyRunner = counts.Started + counts.Queued > 0;
  if (anyRunner) {
    if (Result<std::string> logs = effects::LogDir()) ui::Println("Transcripts: " + *logs);
  }
  for (const plan::ItemPtr& item : unattended)
    ui::Println(fmt::format("  {} {}  {}", padRight(item->S->Name, kNameColumns), item->Tool,
                            models::FormatModelEffort(item->Model, item->Effort)));
  for (const plan::ItemPtr& item : items)
    if (!item->SoftLine.empty()) orange(fmt::format("Warning: {}: {}", item->S->Name, item->SoftLine));
  if (anyRunner && l.Bench) state::WriteInstantFile(l.Bench->DevRoot, "last-looked", l.Context.clock);
}

// The dry run's closing line.
void dryRunSummary(const Items& items) {
  int unattended = 0;
  int waiting = 0;
  for (const plan::ItemPtr& item : items) {
    if (item->Attended) continue;
    ++unattended;
    if (!item->WaitFor.empty()) ++waiting;
  }
  orange(fmt::format("DRY RUN: {} session(s) resolved ({} would start, {} would queue). Nothing was started.",
                     unattended, unattended - waiting, waiting));
}

// ---- The countdown ----

// The countdown of a fixture console: the fixture keys decide at once.
std::string fixtureCountdown() {
  for (;;) {
    const std::optional<std::string> key = ui::FixtureKey();
    if (!key) {
      ui::FixtureRecord("countdown", "timeout");
      return std::string(kCountdownStart);
    }
    if (core::EqualFold(*key, "Enter")) {
      ui::FixtureRecord("countdown", "Enter start");
      return std::string(kCountdownStart);
    }
    if (core::EqualFold(*key, "s")) {
      ui::FixtureRecord("countdown", *key + " skip");
      return std::string(kCountdownSkip);
    }
    ui::FixtureRecord("countdown", *key + " ignored");
  }
}

// Waits up to `limit` for a key that decides the countdown. Keys are read
// one at a time from the terminal (already in raw mode); a failed read
// decides "start". None when the time passed without a decision.
std::optional<std::string> decisionWithin(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<std::string> key = ui::detail::keyWithin(left);
    if (!key) return std::nullopt;
    if (key->empty() || *key == "Enter") return std::string(kCountdownStart);
    if (core::EqualFold(*key, "s")) return std::string(kCountdownSkip);
  }
}

}  // namespace

plan::Env planEnv(const L& l, const std::string& appendWords) {
  plan::Env env;
  env.Bench = l.Bench;
  env.BenchPath = l.BenchPath;
  env.Ctx = l.Ctx;
  env.Tool = l.Opt.Tool;
  env.Visible = l.Opt.Visible;
  env.DryRun = l.Opt.DryRun;
  env.Expanded = !l.Compact;
  env.AppendWords = appendWords;
  env.Notify = l.Notify;
  env.AwaitPoll = l.Opt.AwaitPoll;
  env.AwaitMins = l.Opt.AwaitMins;
  env.Width = l.Width;
  env.Self = core::SelfForChildren();
  env.Here = ui::Interactive() && !l.Opt.HasSelect;
  env.Clock = &l.Context.clock;
  env.OnRecord = l.Context.on_record;
  return env;
}

std::vector<plan::ItemPtr> soft(const L& l, const std::vector<plan::ItemPtr>& items) {
  const bool countdownAllowed =
      !l.Opt.HasSelect && !l.Opt.DryRun && l.Opt.Visible != "background" && ui::Interactive();
  Items kept;
  bool first = true;
  for (const plan::ItemPtr& item : items) {
    const std::string message = plan::SoftMessage(*item);
    if (message.empty()) {
      kept.push_back(item);
      continue;
    }
    item->SoftLine = message + ".";
    if (first) ui::Println();
    first = false;
    const std::string t = title(*item->S);
    if (countdownAllowed && !item->Attended && item->S->Unmet.empty()) {
      orange(fmt::format("{}: {} in {} s \u2014 Enter to start now, s to skip this row.", t, message, kSoftSeconds));
      if (countdown(kSoftSeconds) == kCountdownSkip) {
        ui::Println("  skipped " + t + "; nothing was written for it.");
        continue;
      }
      ui::Println("  starting " + t + ".");
    } else {
      orange(t + ": " + item->SoftLine);
    }
    kept.push_back(item);
  }
  return kept;
}

std::string countdown(int seconds) {
  if (ui::FixtureConsole()) return fixtureCountdown();
  // The keys are read here, between the ticks, with the terminal in raw
  // mode only for the countdown: no reader outlives it to take a key meant
  // for whatever comes next.
  std::optional<std::string> decision;
  {
    ui::detail::RawInput raw(STDIN_FILENO);
    if (!raw.active()) {
      decision = std::string(kCountdownStart);  // no key can be read
    } else {
      for (int n = seconds; n >= 1 && !decision; --n) {
        ui::Out() << fmt::format("\r  {:2d} s ", n) << std::flush;
        decision = decisionWithin(std::chrono::seconds(1));
      }
    }
  }
  ui::Out() << "\r        \r" << std::flush;
  return decision.value_or(std::string(kCountdownStart));
}

Answer startStep(L& l, const StartRequest& request) {
  if (l.Opt.NoStart) {
    ui::Println("This launch starts nothing (--no-start). Nothing was started.");
    return {0, false};
  }
  const plan::Env env = planEnv(l, request.AppendWords);

  const plan::Built built = plan::Build(env, request.Picks);
  const bool refused = reportRefused(built.Lines);
  const plan::Checked checked = plan::Preflight(env, built.Items);
  const bool blocked = reportBlocked(checked.Blocked);

  Items items = soft(l, checked.Ready);
  if (items.empty()) {
    ui::Println();
    ui::Println("Nothing was started.");
    return {refused || blocked ? 1 : 0, false};
  }
  items = applyOrder(items);
  if (items.empty()) {
    ui::Println();
    orange("Nothing was started.");
    return {1, false};
  }

  const std::optional<effects::Host> host = chooseHost(env);
  for (const plan::ItemPtr& item : items)
    if (!item->S->Fit.Soft.empty()) orange(fmt::format("Note: {} {}.", item->S->Name, item->S->Fit.Soft));

  const plan::Counts counts = plan::Start(env, items, host, startingFor(request));

  ui::Println();
  ui::Println(std::string(static_cast<size_t>(std::clamp(l.Width, 0, kRuleMax)), '='));
  if (env.DryRun) {
    dryRunSummary(items);
    return {0, true};
  }
  summary(l, items, counts);
  return {0, true};
}

}  // namespace trelvik::launcher::detail
