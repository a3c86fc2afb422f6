#pragma once
// One question to a coding tool (Claude Code or Codex) about a repository:
// a non-interactive, read-only run with the question on standard input, a
// time-out, and a progress callback so the caller can animate a waiting line.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trelvik::effects {

// The outcome of a question. Exactly one of the three carries it: the answer,
// a problem, or the time-out (answer and problem may also both be empty).
struct AskResult {
  std::string Answer;   // the tool's standard output, trimmed
  std::string Problem;  // why there is no answer, for the person; empty if none
  bool TimedOut = false;
};

// Called with the seconds since the tool started, from the caller's thread.
using AskProgress = std::function<void(double seconds)>;

// Asks `tool` ("codex" for Codex, any other word for Claude Code), run from
// `program` (empty: not installed), in the repository folder `dir`. The tool
// gets the cleaned tool environment and is killed, with all it started, when
// `timeout` passes. `progress`, when set, is called about every 120 ms.
//
// In test-fixture mode nothing runs: the question is recorded under "ask",
// the canned answer (the file TRELVIK_TEST_ASK, else a default text) comes
// after TRELVIK_TEST_ASK_MS milliseconds and "ask-returned" records the
// moment; the forced failure "ask-timeout" answers with the time-out.
AskResult AskTool(const std::string& tool, const std::string& program, const std::string& dir,
                  const std::string& question, std::chrono::milliseconds timeout,
                  const AskProgress& progress);

namespace detail {
// The tool's arguments for a question about `dir`.
std::vector<std::string> askArgs(const std::string& tool, const std::string& dir);
}  // namespace detail

}  // namespace trelvik::effects
