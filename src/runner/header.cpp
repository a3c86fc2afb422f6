/*
 * Builds the header block an unattended runner prints when it starts the coding tool, as a list of
 * lines, then prints it. HeaderLines gathers the informational lines from HeaderFacts and takes
 * its command lines from ReopenCommand for a watched tab or from HeadlessArgs otherwise. Command
 * words pass through core::PasteLine or PasteWord, so words a shell would read differently come
 * out single-quoted.
 */
#include "runner/header.hpp"

#include <ostream>

#include "core/text.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {



// Whether a model or effort word names an explicit choice.
bool chosen(std::string_view word) { return !word.empty() && word != "default"; }

}  // namespace

std::string ReopenCommand(std::string_view session, std::string_view model,
                          std::string_view effort) {
  // The reopen command always names claude, whatever facts.Tool holds, since only Claude Code runs
  // in a watched tab.
  std::vector<std::string> words = {std::string(tool::Word(tool::Tool::kClaude)), "--resume", std::string(session)};
  if (chosen(model)) words.insert(words.end(), {"--model", std::string(model)});
  if (chosen(effort)) words.insert(words.end(), {"--effort", std::string(effort)});
  return core::PasteLine(words);
}

// Unlike ReopenCommand, any non-empty model or effort is passed on as given, so a model of
// "default" still yields "--model default".
std::vector<std::string> HeadlessArgs(const HeaderFacts& facts) {
  std::vector<std::string> args;
  // Any tool that IsClaude rejects gets the codex form, where effort travels as a "-c
  // model_reasoning_effort=..." override rather than a switch.
  if (tool::IsClaude(facts.Tool)) {
    args = {"-p", "--permission-mode", "bypassPermissions", "--name", facts.Session};
    if (!facts.Model.empty()) args.insert(args.end(), {"--model", facts.Model});
    if (!facts.Effort.empty()) args.insert(args.end(), {"--effort", facts.Effort});
    return args;
  }
  args = {"exec", "--approve-for-me", "-c", "sandbox_workspace_write.network_access=true"};
  if (!facts.Model.empty()) args.insert(args.end(), {"--model", facts.Model});
  if (!facts.Effort.empty()) args.insert(args.end(), {"-c", "model_reasoning_effort=" + facts.Effort});
  return args;
}

std::vector<std::string> HeaderLines(const HeaderFacts& facts, HeaderRun run,
                                     std::string_view resume_id) {
  std::vector<std::string> lines;
  lines.emplace_back();
  lines.push_back("SESSION  : " + facts.Session);
  lines.push_back("repo     : " + facts.RepoPath);
  // A session's branch bears its name.
  lines.push_back("worktree : " + facts.Worktree + "   branch " + facts.Session);
  // An empty model reads "default". Effort is appended after " · " whenever it is non-empty, so
  // "default"/"default" shows "default · default" even though the reopen command drops both.
  std::string model = "model    : " + (facts.Model.empty() ? std::string("default") : facts.Model);
  if (!facts.Effort.empty()) model += " · " + facts.Effort;
  lines.push_back(std::move(model));
  if (!facts.PreflightNote.empty()) lines.push_back(ui::Warn("warning  : " + facts.PreflightNote));
  if (!resume_id.empty()) {
    lines.push_back("resume   : the same conversation (" + std::string(resume_id) + ")");
  }
  if (run == HeaderRun::kWatchedTab) {
    lines.push_back("command  : " + core::PasteWord(facts.Bin) + " (interactive, unattended)");
    lines.push_back("reopen   : " + ReopenCommand(facts.Session, facts.Model, facts.Effort));
  } else {
    std::vector<std::string> command = HeadlessArgs(facts);
    // The program path goes in front of the arguments before PasteLine runs, so a path with spaces
    // is quoted along with the rest.
    command.insert(command.begin(), facts.Bin);
    lines.push_back("command  : " + core::PasteLine(command));
    lines.push_back("transcript: " + facts.Transcript);
  }
  lines.emplace_back();
  return lines;
}

void PrintHeader(const HeaderFacts& facts, HeaderRun run, std::string_view resume_id) {
  std::ostream& out = ui::Out();
  for (const auto& line : HeaderLines(facts, run, resume_id)) out << line << '\n';
}

}  // namespace trelvik::runner
