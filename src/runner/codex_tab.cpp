// An unattended Codex session in a visible terminal tab: Codex runs with
// full access and no approval prompts, its first message on the command
// line, and a person may type follow-ups into the tab. While it runs, the
// session-log watch follows its turns and limits; after a limit has reset
// the watch ends Codex and the run opens the same conversation again in the
// same tab. The session's ending is written when Codex exits for good.

#include <chrono>
#include <memory>
#include <thread>

#include "benchfile/stamp.hpp"
#include "proc/proc.hpp"
#include "runner/codex_watch.hpp"
#include "runner/limitwatch.hpp"

#include "core/text.hpp"
#include "plan/words.hpp"
#include "runner/header.hpp"
#include "runner/runner.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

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
  std::string resume_id = A.ResumeID;
  record.Set(state::key::kTranscript, "");
  if (!resume_id.empty()) record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kCodex, resume_id));
  // A session carried on elsewhere while this run waited is not started here.
  if (!record.Write(state::kRunning, "")) return elsewhere();

  std::string message;
  if (resume_id.empty()) {
    message = plan::CodexWatchedPrompt(first);
  } else {
    message = core::TrimSpace(note).empty() ? std::string(kInterruptedText) : note;
  }
  const std::chrono::nanoseconds poll = codexPoll();
  LimitWatch limits;  // shared by every start of this run

  int code = 0;
  std::unique_ptr<CodexWatch> watch;
  for (;;) {
    std::vector<std::string> args = plan::CodexWatchedArgs(resume_id, A.Model, A.Effort, A.Worktree);
    for (const auto& line : codexHeaderLines(*this, args, !resume_id.empty())) ui::Out() << line << '\n';
    ui::Out().flush();
    args.push_back(message);

    const Time since = ctx.clock.Now() - 2s;
    watch = std::make_unique<CodexWatch>(*this, since, resume_id, &limits);
    if (!resume_id.empty()) {
      // The turns already in a carried-on conversation's log are not read
      // again: the watch starts at its current end.
      const Rollout log = findRollout(A.Worktree, since, resume_id, ctx.clock.Now());
      if (!log.Path.empty()) (void)watch->track.followFromEnd(log.Path);
    }

    slot.Busy("");
    std::jthread follower;
    CodexWatch* current = watch.get();
    code = runInteractive(Bin, args, A.Worktree, {"TRELVIK_SESSION=" + A.Session},
                          [&, current](pid_t pid, std::stop_token done) {
                            recordTool(pid);
                            current->setTool(pid, proc::StartTime(pid));
                            follower = std::jthread([current, poll, done] { current->run(done, poll); });
                          });
    if (follower.joinable()) follower.join();  // its reopen request and note are complete now

    const LimitWatch::Reopen reopen = limits.takeReopen();
    if (!reopen.Reopen) break;
    const std::string thread = state::AttemptID(record.Get(state::key::kAttempt), tool::Tool::kCodex);
    if (thread.empty()) break;                      // no conversation to reopen
    if (!record.Write(state::kRunning, "")) break;  // carried on elsewhere: the ending says so
    message = std::string(kResetText);
    resume_id = thread;
  }
  record.Set(state::key::kToolExit, std::to_string(code));
  if (const std::string note_text = watch->unknown(); !note_text.empty())
    ui::Println(ui::Warn("watch    : " + note_text));

  const std::string thread = state::AttemptID(record.Get(state::key::kAttempt), tool::Tool::kCodex);
  if (!thread.empty()) codexResume = plan::CodexResumeCommand(thread, A.Model, A.Effort, A.Worktree);

  nativecall::Result outcome;
  outcome.Code = code;
  return ending(&outcome, started, false, nullptr);
}

}  // namespace trelvik::runner
