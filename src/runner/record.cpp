// The runner's record writes, the refusal path, the tab hold, the ending of
// an unattended run, and the signal guard of the waits.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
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

// ---- The signal guard ----

constexpr std::array<int, 3> kGuarded = {SIGINT, SIGTERM, SIGHUP};

// The write end of the armed guard's pipe, or -1. The handler only passes
// the signal on through this pipe, which is all a handler may safely do;
// the guard's own task does the work.
std::atomic<int> g_signalPipe{-1};

extern "C" void OnGuardedSignal(int signo) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// One armed guard. A handler, unlike a blocked signal waited for on one
// thread, reaches the guard whichever of the process's threads the signal
// is delivered to, so tasks started before the guard cannot swallow it.
struct Guard {
  core::UniqueFd read;
  core::UniqueFd write;
  int previousPipe = -1;
  std::array<struct sigaction, kGuarded.size()> previous{};
  std::thread task;
  std::once_flag disarmed;

  // A guard whose stop action was dropped uncalled still ends its task.
  ~Guard() { Disarm(); }

  void Disarm() {
    std::call_once(disarmed, [this] {
      // The signals regain the effect they had before the guard.
      for (size_t i = 0; i < kGuarded.size(); ++i) ::sigaction(kGuarded[i], &previous[i], nullptr);
      g_signalPipe.store(previousPipe);
      const unsigned char stop = 0;
      (void)!::write(write.get(), &stop, 1);
      if (task.joinable()) task.join();
    });
  }
};

}  // namespace

void R::write(std::string_view state, std::string_view reason,
              const std::map<std::string, std::string>& extra) {
  std::lock_guard<std::mutex> hold(mu);
  syncAwake(state);
  if (A.StatePath.empty()) return;

  state::Record record = base.Clone();
  const std::string stamp = state::Stamp();
  const bool open = state == "running" || state == "queued";
  record.Set("State", std::string(state));
  record.Set("Updated", stamp);
  record.Set("Ended", open ? std::string() : stamp);
  if (state == "finished" || state == "failed")
    record.Set("Mirror", state::MirroredCommit(devRoot(), A.Repo, record.Get("Started")));
  const bool waits = state == "queued" || state == "stopped";
  record.Set("Waiting", waits ? core::JoinWords(outstanding, ", ") : std::string());
  record.Set("Reason", std::string(reason));
  for (const auto& [key, value] : extra) record.Set(key, value);
  (void)state::Write(A.StatePath, record);
}

void R::syncAwake(std::string_view state) {
  if (state::AwakeState(state)) {
    (void)effects::AwakeHold(A.Session, static_cast<int>(::getpid()));
  } else {
    (void)effects::AwakeRelease(A.Session);
  }
}

int R::notStarted(std::string_view why) {
  waitDone = true;
  write("failed", why);
  const std::string line = "not started  " + A.Session + ": " + std::string(why);
  ui::Println("");
  ui::Println(ui::Bad(line));
  if (A.Notify != "none") (void)effects::Notify(NoticeTitle(*this), line);
  // A refusal can come after the slot was granted; nobody waits behind a
  // tab that is held open for the person.
  releaseSlot();
  holdTab();
  return 1;
}

void R::holdTab() {
  if (A.Headless || !ui::StdinIsTerminal() || core::Getenv("TRELVIK_TEST") == "1") return;
  ui::Println("");
  ui::Out() << "Press Enter to close this tab." << std::flush;
  (void)ui::In().ReadLine();
}

int R::ending(const nativecall::Result* outcome, Time started, bool conversation,
              const Override* override) {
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

  // The ending record. The record lock is held across the stored
  // record's check and the write, so a heartbeat that read "running" before
  // the ending cannot store it again after the ending.
  {
    std::lock_guard<std::mutex> guard(mu);
    state::Record record = base.Clone();
    if (!pr.empty()) record.Set("PR", pr);
    record.Set("Mirror", state::MirroredCommit(dev, A.Repo, record.Get("Started")));
    (void)state::WriteEnding(A.StatePath, record, end.State, end.Reason);
  }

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
  if (end.State == "finished") {
    ui::Println("");
    const std::string line = "finished  " + session + "  (" + elapsed + ")   " + pr;
    ui::Println(ui::Good(core::TrimSpace(line)));
    if (A.Notify != "none")
      (void)effects::Notify(NoticeTitle(*this), "finished  " + session + "  (" + elapsed + ")");
    status = 0;
  } else {
    ui::Println("");
    ui::Println(ui::Warn(end.State + "    " + session + "  (" + elapsed + ")   " + end.Reason + "; " + hint));
    if (end.State != "pr-open") {
      const bool pointsElsewhere = conversation || !codexResume.empty();
      state::AppendStopped(dev, session, pointsElsewhere ? std::string() : transcript);
    }
    if (A.Notify != "none") {
      (void)effects::Notify(NoticeTitle(*this),
                            end.State + "    " + session + "  (" + elapsed + ")  " + end.Reason);
    }
    if (outcome && outcome->Code != 0) status = outcome->Code;
  }

  // The session's slot goes back before the tab waits for the person, so a
  // queued session does not wait on someone reading this one's summary.
  releaseSlot();
  holdTab();
  return status;
}

std::function<void()> R::interrupt(std::function<void()> on_signal) {
  auto pipe = core::Pipe();
  if (!pipe) return [] {};  // no guard: the signals keep their usual effect
  auto guard = std::make_shared<Guard>();
  guard->read = std::move(pipe->first);
  guard->write = std::move(pipe->second);
  // A burst of signals must never block the handler.
  (void)::fcntl(guard->write.get(), F_SETFL, ::fcntl(guard->write.get(), F_GETFL) | O_NONBLOCK);

  guard->task = std::thread([fd = guard->read.get(), action = std::move(on_signal)] {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || byte == 0) return;  // disarmed
    try {
      if (action) action();
    } catch (...) {
      // The process ends as a stopped wait whatever the action ran into.
    }
    std::_Exit(130);
  });

  guard->previousPipe = g_signalPipe.exchange(guard->write.get());
  struct sigaction on{};
  on.sa_handler = OnGuardedSignal;
  sigemptyset(&on.sa_mask);
  on.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kGuarded.size(); ++i) ::sigaction(kGuarded[i], &on, &guard->previous[i]);

  return [guard] { guard->Disarm(); };
}

}  // namespace trelvik::runner
