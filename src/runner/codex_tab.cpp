// An unattended Codex session in a visible terminal tab: Codex runs with
// full access and no approval prompts, its first message on the command
// line, and a person may type follow-ups into the tab. While it runs the
// heartbeat keeps the record fresh and notices stalls; the session's ending
// is written when Codex exits.

#include <thread>

#include "core/text.hpp"
#include "plan/words.hpp"
#include "runner/header.hpp"
#include "runner/heartbeat.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// The first message when a conversation is carried on after an
// interruption and no retry note says more.
constexpr std::string_view kInterruptedText =
    "This session was interrupted - its terminal closed, its process ended or the machine restarted - "
    "and the bench has reopened it. Continue where you stopped: read git status, git log and any "
    "checkpoint file, keep that work, and carry on to the brief's end state. Before repeating any push, "
    "merge, tag, deploy or issue close, read back what already exists or is live and skip what is done.";

// The header block of a Codex run in a tab: the shared session lines, then
// how Codex runs here. `args` are Codex's words without the first message.
std::vector<std::string> codexHeaderLines(const R& r, const std::vector<std::string>& args,
                                          bool resumed) {
  const HeaderFacts facts = r.headerFacts(false);
  std::vector<std::string> lines;
  for (auto& line : HeaderLines(facts, HeaderRun::kWatchedTab, "")) {
    if (line.starts_with("command  : ")) break;
    lines.push_back(std::move(line));
  }
  const std::string posture = resumed ? "interactive, unattended, resumed" : "interactive, unattended";
  lines.push_back("command  : " + core::PasteWord(r.Bin) + " (" + posture + ") " + core::PasteLine(args));
  lines.push_back(
      "access   : full access, no approval prompts (--sandbox danger-full-access --ask-for-approval "
      "never), for this unattended launch only");
  lines.push_back(
      "updates  : the update offer is off for this launch (check_for_update_on_startup=false); nothing "
      "is upgraded");
  lines.push_back(
      "steer    : type in this tab to give it a follow-up; its record says finished once the Result is "
      "on main, and the tab stays open");
  lines.emplace_back();
  return lines;
}

}  // namespace

int R::codexWatched(const std::string& first, const std::string& note, Time started) {
  // A visible run has no transcript; a carried-on conversation is named in
  // the record so the next reopening finds it.
  const std::string resume_id = A.ResumeID;
  record.Set(state::key::kTranscript, "");
  if (!resume_id.empty()) record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kCodex, resume_id));
  record.Write(state::kRunning, "");

  std::vector<std::string> args = plan::CodexWatchedArgs(resume_id, A.Model, A.Effort, A.Worktree);
  for (const auto& line : codexHeaderLines(*this, args, !resume_id.empty())) ui::Out() << line << '\n';
  ui::Out().flush();

  std::string message;
  if (resume_id.empty()) {
    message = plan::CodexWatchedPrompt(first);
  } else {
    message = core::TrimSpace(note).empty() ? std::string(kInterruptedText) : note;
  }
  args.push_back(std::move(message));

  slot.Busy("");
  int code = 0;
  {
    // The heartbeat stands in for the session-log follower: it keeps the
    // record fresh and marks stalls while Codex runs, and is over before
    // the ending is written.
    Heartbeat heartbeat(record, A.Worktree, {}, ctx.clock);
    std::jthread beat([&heartbeat](std::stop_token done) { heartbeat.Run(done); });
    code = runInteractive(Bin, args, A.Worktree, {"TRELVIK_SESSION=" + A.Session},
                          [this](pid_t pid, std::stop_token) { recordTool(pid); });
  }
  record.Set(state::key::kToolExit, std::to_string(code));

  // Codex names a fresh conversation only in its session log, which this
  // run does not read; the thread is known when one was carried on.
  if (!resume_id.empty()) codexResume = plan::CodexResumeCommand(resume_id, A.Model, A.Effort, A.Worktree);

  nativecall::Result outcome;
  outcome.Code = code;
  return ending(&outcome, started, false, nullptr);
}

}  // namespace trelvik::runner
