#pragma once
// The session header: the short block an unattended runner prints each time
// it starts the coding tool (the first start and every reopening). It says
// which session runs where, on which model, with which command, and how to
// reopen it by hand.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::runner {

// What the header shows of one run: the run's switches and the runner's
// program and transcript.
struct HeaderFacts {
  std::string Session;
  std::string Tool;  // "claude" or "codex"
  std::string RepoPath;
  std::string Worktree;
  std::string Model;   // empty: the tool's default
  std::string Effort;  // empty: none given
  std::string PreflightNote;
  std::string Bin;         // the coding tool's program
  std::string Transcript;  // the transcript path of a headless run
};

// How the tool is run, which decides the command lines of the block.
enum class HeaderRun {
  kWatchedTab,  // Claude Code in the runner's terminal tab, followed by hooks
  kHeadless,    // either tool with its output in the transcript
};

// The command that reopens a watched run's conversation by hand:
// "claude --resume <session>", then "--model" and "--effort" unless they are
// empty or "default".
std::string ReopenCommand(std::string_view session, std::string_view model,
                          std::string_view effort);

// The base arguments of a headless run as the header shows them (the
// conversation to reopen is not among them).
std::vector<std::string> HeadlessArgs(const HeaderFacts& facts);

// The block's lines without line feeds, the empty first and last included;
// only the warning line is painted (colour role "warn").
std::vector<std::string> HeaderLines(const HeaderFacts& facts, HeaderRun run,
                                     std::string_view resume_id);

// Prints HeaderLines on the program's standard output, one line each.
void PrintHeader(const HeaderFacts& facts, HeaderRun run, std::string_view resume_id);

}  // namespace trelvik::runner
