#pragma once
// The launcher's start step as the replies see it: the picks that `go`, row
// numbers and `retry` hand over, and the one place through which they reach
// the step that starts sessions.
//
// The step itself (launch items, preflight checks, the soft-start countdown,
// the waiting order, terminal tabs or detached runners) is wired in through
// `Start`. While nothing is wired in, the replies resolve and check their
// rows as usual and then say that starting is not available in this build.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::launcher {

// How a carried-on row continues its last run.
struct Retry {
  std::string ResumeID;   // the conversation or thread to resume; empty for a fresh one
  std::string Note;       // added to the coding tool's first message
  std::string FromBench;  // the bench it last ran on, when that is another bench
  std::string Tool;       // "claude", "codex" or empty
  std::string Model;
  std::string Effort;

  bool operator==(const Retry&) const = default;
};

// One row handed to the start step.
struct Pick {
  board::SessionPtr S;
  bool Anyway = false;  // soft refusals overridden
  std::string Model;    // named with `with`
  std::string RunTool;  // "claude" or "codex" named with `with`
  std::optional<launcher::Retry> Retry;  // the carry-on plan; none for a first start
};

// What one reply hands to the start step.
struct StartRequest {
  std::vector<Pick> Picks;  // in the order they are to be considered
  std::string AppendWords;  // added to every started row's first message
  // The start step calls this for each pick right before it really starts
  // it (in a tab, detached, or as a queued waiter); never for a pick it
  // refuses and never in a dry run. A carried-on row's recovery ledger is
  // set aside here, so a ledger is set aside only for a run that begins.
  std::function<void(const Pick&)> Starting;
};

// The start step: starts what it can of the request and answers the exit
// status and whether the launcher ends (after sessions were started or a
// dry run was reported). Empty until the start-up wiring fills it.
using StartStep = std::function<Answer(L& l, const StartRequest& request)>;
extern StartStep Start;

namespace detail {

// Hands `picks` to the start step. Without one wired in, prints "<word> is
// not available in this build." (`word` names the reply) and answers 1.
Answer start(L& l, std::vector<Pick> picks, std::string appendWords, std::string_view word);

}  // namespace detail
}  // namespace trelvik::launcher
