#pragma once
// The launcher's start step: the one road from the rows a reply picked
// (`go`, row numbers, ranges and names, `retry`) to started sessions. It
// builds the launch items, runs the preflight checks, reviews soft
// refusals with a countdown, works out the waiting order, finds the
// terminal host and starts each item, printing what happened at each
// stage.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher.hpp"
#include "plan/plan.hpp"

namespace trelvik::launcher {

// How a carried-on row continues its last run, and one row handed to the
// start step: the session-start stages' own records.
using Retry = plan::Retry;
using Pick = plan::Pick;

// What one reply hands to the start step.
struct StartRequest {
  std::vector<Pick> Picks;  // in the order they are to be considered
  std::string AppendWords;  // added to every started row's first message
  // Called for each pick whose run begins (in a tab, detached, as a queued
  // waiter or in this window); never for a pick that is refused or fails to
  // start, and never in a dry run. A carried-on row's recovery ledger is set
  // aside here, so a ledger is set aside only for a run that begins.
  std::function<void(const Pick&)> Starting;
};

// The start step every reply goes through (`StartStep`) answers the exit
// status and whether the launcher ends (after sessions were started or a
// dry run was reported). It is the run's `L::Start`, the real step below
// when that is empty; the reply tests put a recording step there.

namespace detail {

// Hands `picks` to the start step, with the recovery-ledger callback.
Answer start(L& l, std::vector<Pick> picks, std::string appendWords);

// ---- The start step (start_step.cpp) ----

// What `countdown` decided.
inline constexpr std::string_view kCountdownStart = "start";
inline constexpr std::string_view kCountdownSkip = "skip";

// The start step itself.
Answer startStep(L& l, const StartRequest& request);

// The start environment of one start, from the launcher's settings.
plan::Env planEnv(const L& l, const std::string& appendWords);

// The soft-start review: every item with a soft refusal gets its SoftLine;
// where a countdown is allowed the person may skip it. Returns the items to
// go on with, in order.
std::vector<plan::ItemPtr> soft(const L& l, const std::vector<plan::ItemPtr>& items);

// Counts down `seconds` on the console and answers "start" (Enter, no key
// in time, or no key can be read) or "skip" ("s" in any case); other keys
// are ignored. With a fixture console it takes the fixture keys instead and
// records each decision as a "countdown" line.
std::string countdown(int seconds);

}  // namespace detail
}  // namespace trelvik::launcher
