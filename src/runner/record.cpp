// The refusal path, the tab hold and the ending of an unattended run.

#include <chrono>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "effects/terminal.hpp"
#include "ghfacts/ghfacts.hpp"
#include "runner/runner.hpp"
#include "runner/worktree.hpp"
#include "state/ending.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// The title of the runner's desktop notices.
std::string NoticeTitle(const R& r) { return "Bench " + (r.Bench ? r.Bench->Name : std::string()); }

// The line a run prints when its session was carried on elsewhere; `bench`
// is the bench the session's record names now, if any.
std::string CarriedOnElsewhere(std::string_view session, std::string_view bench) {
  std::string line = "carried on elsewhere  " + std::string(session) + ": its record was taken over";
  if (!bench.empty()) line += " on the bench " + std::string(bench);
  return line + "; this run stops here and writes nothing more";
}

}  // namespace

int R::notStarted(std::string_view why) {
  waitDone = true;
  record.Write(state::kFailed, why);
  const std::string line = "not started  " + A.Session + ": " + std::string(why);
  ui::Println("");
  ui::Println(ui::Bad(line));
  if (A.Notify != "none") (void)effects::Notify(NoticeTitle(*this), line);
  // A refusal can come after the slot was granted; nobody waits behind a
  // tab that is held open for the person.
  slot.Release();
  holdTab();
  return 1;
}

void R::holdTab() {
  if (A.Headless || !ui::StdinIsTerminal() || effects::TestMode()) return;
  ui::Println("");
  ui::Out() << "Press Enter to close this tab." << std::flush;
  (void)ui::In().ReadLine();
}

int R::elsewhere() {
  waitDone = true;
  const std::optional<state::Record> theirs = record.Elsewhere();
  const std::string bench = theirs ? theirs->Get(state::key::kBench) : std::string();
  ui::Println("");
  ui::Println(ui::Warn(CarriedOnElsewhere(A.Session, bench)));
  slot.Release();
  holdTab();
  return 1;
}

int R::ending(const nativecall::Result* outcome, Time started, bool conversation, const Override* override) {
  // A session carried on elsewhere meanwhile is left to whoever carries it:
  // its record, the stopped log and the worktree stay as they are.
  if (!record.StillTheRuns()) return elsewhere();
  const std::string dev = devRoot();
  const std::string& session = A.Session;

  // A worktree with nothing left in it goes.
  const std::string removed = RemoveFinished(dev, A.RepoPath, A.Worktree);
  if (!removed.empty()) {
    ui::Println("removed the " + std::string(removed == "empty" ? "empty" : "detached, clean") +
                " worktree " + A.Worktree);
  }

  // GitHub's facts and the time the tool ran.
  const std::string slug = benchfile::SlugForPath(A.RepoPath);
  const std::string pr = ghfacts::PRFor({A.Repo, slug, A.RepoPath}, session);
  const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string elapsed = benchfile::FormatElapsed(now - started);

  // The ending, unless the caller decided it.
  state::Ending end;
  if (override) {
    end = {override->State, override->Reason};
  } else {
    const std::optional<bool> onMain = ghfacts::ResultOnMain(slug, session);
    const std::string hold = onMain && !*onMain ? ghfacts::ReviewHold(slug, session) : std::string();
    const bool dirty = Dirty(A.Worktree);
    const std::optional<int> code = outcome ? std::optional<int>(outcome->Code) : std::nullopt;
    end = state::SessionEnding(onMain, code, dirty, {hold});
  }

  // The ending record. Where it cannot be stored even after waiting for
  // room, the run's line in the stopped log stands for it: the board and
  // resume then read the run as ended, not cut off.
  const bool lost = record.WriteEnding(pr, end) == state::EndingWrite::kFailed;
  if (lost) ui::Println(ui::Warn("could not store the ending in " + A.StatePath + "; the stopped log holds it"));

  // Nothing keeps the machine awake for this session any more.
  (void)effects::AwakeRelease(session);

  // How the person carries on.
  std::string hint = "transcript: " + transcript;
  if (conversation) {
    hint = "its conversation: reply retry " + session + " in the launcher to carry it on";
  } else if (!codexResume.empty()) {
    hint = "resume: " + codexResume + " (or reply retry " + session + " in the launcher)";
  }

  int status = 1;
  if (end.State == state::kFinished) {
    ui::Println("");
    const std::string line = "finished  " + session + "  (" + elapsed + ")   " + pr;
    ui::Println(ui::Good(core::TrimSpace(line)));
    if (A.Notify != "none")
      (void)effects::Notify(NoticeTitle(*this), "finished  " + session + "  (" + elapsed + ")");
    status = 0;
  } else {
    ui::Println("");
    ui::Println(ui::Warn(end.State + "    " + session + "  (" + elapsed + ")   " + end.Reason + "; " + hint));
    if (A.Notify != "none") {
      (void)effects::Notify(NoticeTitle(*this),
                            end.State + "    " + session + "  (" + elapsed + ")  " + end.Reason);
    }
    if (outcome && outcome->Code != 0) status = outcome->Code;
  }

  if (lost || (end.State != state::kFinished && end.State != state::kPROpen)) {
    const bool pointsElsewhere = conversation || !codexResume.empty();
    state::AppendStopped(dev, session, pointsElsewhere ? std::string() : transcript, ctx.clock);
  }

  // The session's slot goes back before the tab waits for the person, so a
  // queued session does not wait on someone reading this one's summary.
  slot.Release();
  holdTab();
  return status;
}

}  // namespace trelvik::runner
