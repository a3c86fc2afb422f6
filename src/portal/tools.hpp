#pragma once
// One-shot coding-tool commands of the link process: Codex's queue and its
// help probe, run with a time limit in a clean environment; and what the
// bench tells the portal about its coding tools.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelvik::portal {

// What a tool command printed (standard output and error in one text) and,
// when it did not succeed, why: "did not finish in 1m0s" at the limit
// (the command is then killed), else how it ended or why it did not start.
struct ToolRun {
  std::string Output;
  std::string Failure;  // empty on success
  bool OK() const { return Failure.empty(); }
};

// Runs coding tool `tool` (its found program, else the bare name) with
// `args` in `folder` (empty: this process's), without standard input and
// without the coding tools' own environment variables.
ToolRun RunTool(std::chrono::seconds limit, const std::string& folder, const std::string& tool,
                const std::vector<std::string>& args);

// Whether this machine's Codex takes queued messages: its "queue --help"
// names both --thread and --message. Worked out on the first call of the
// process and remembered.
bool CodexQueueOK();

// "missing" when `tool` is not found on PATH, "signed-out" when it does not
// look signed in, else "ready".
std::string ToolState(const std::string& tool);

namespace detail {
// The queue probe itself, not remembered.
bool ProbeCodexQueue();
}  // namespace detail

}  // namespace trelvik::portal
