/*
 * Runs the bench's link process. Agent claims the bench through the claim file and then loops: it
 * runs Loop::Cycle and sleeps for the time that cycle returns. Each round it reopens the link and
 * ends when the program file was replaced, the link no longer opens, the claim names another
 * process, or a failure counts as Gone. Within a cycle, view() loads the sessions view at most
 * once, and it is reset at the start. Every contact, good or failed, rewrites the health file
 * through WriteHealth. Ensure starts a detached process when no live one holds the claim.
 */
#include "portal/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "proc/proc.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"
#include "portal/sync.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDefaultSleep{60};
constexpr std::chrono::seconds kFailureSleep{60};
// For kBusyFor after a request is answered, any longer sleep the portal asks for is cut to this.
constexpr std::chrono::seconds kBusySleep{5};
constexpr std::chrono::seconds kProjectsEvery{600};
constexpr std::chrono::seconds kBusyFor{120};
constexpr std::chrono::seconds kWorkEvery{30};
constexpr std::chrono::seconds kStagingEvery{30};

// Turns each run of whitespace left after TrimSpace into one space. For example, "a\n\n b" becomes
// "a b", so the detail stays on its one Detail line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : core::TrimSpace(text)) {
    if (core::IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

void WriteHealth(const std::string& coding_folder, bool ok, std::string_view detail) {
  const benchfile::Layout layout(coding_folder);
  // When the folder cannot be made private, no health file is written.
  if (!layout.MakePrivate()) return;
  const std::string text = "Checked: " + state::Stamp(context::SystemClock()) + "\nStatus: " + (ok ? "ok" : "unreachable") +
                           "\nDetail: " + OneLine(detail) + "\n";
  // Other processes read it: replaced whole, never seen half-written.
  (void)core::ReplaceFile(layout.PortalHealth(), text);
}

namespace detail {

std::string AgentFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "agent.md"); }

}  // namespace detail

int Running(const std::string& coding_folder) {
  // A missing claim file, an unknown liveness, or a dead pid all mean no holder. A Pid that atoi
  // cannot read also gives 0.
  auto keys = state::ReadKeyFile(detail::AgentFile(coding_folder));
  if (!keys) return 0;
  const std::string pid = (*keys)["Pid"];
  const proc::Liveness alive = proc::Alive(pid, (*keys)["Start"]);
  if (!alive.known || !alive.alive) return 0;
  return std::atoi(pid.c_str());
}

namespace detail {

bool Claim(const std::string& coding_folder) {
  const proc::Identity self = proc::Self();
  const int holder = Running(coding_folder);
  // The process that already holds the claim may claim again. Two processes checking at once can
  // both write, and StillMine later lets only the last writer go on.
  if (holder != 0 && holder != self.pid) return false;
  if (!core::MakeDirs(Dir(coding_folder), 0755)) return false;
  const std::string text =
      "Pid: " + std::to_string(self.pid) + "\nStart: " + self.start + "\nStarted: " + state::Stamp(context::SystemClock()) + "\n";
  return core::ReplaceFile(AgentFile(coding_folder), text).has_value();
}

bool StillMine(const std::string& coding_folder) {
  auto keys = state::ReadKeyFile(AgentFile(coding_folder));
  // Compares only the pid text, not the start.
  return keys && (*keys)["Pid"] == std::to_string(::getpid());
}

void Release(const std::string& coding_folder) {
  // Only the holder removes the file, so a process that lost the claim leaves its successor's
  // claim alone.
  if (StillMine(coding_folder)) (void)::unlink(AgentFile(coding_folder).c_str());
}

std::optional<ExeID> ExeID::Of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ExeID id;
  id.path = path;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  // For example, tv_sec 1000 and tv_nsec 5 give 1000000000005.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = st.st_size;
  return id;
}

std::optional<ExeID> ExeID::Note() {
  auto path = core::ExecutablePath();
  if (!path) return std::nullopt;
  char resolved[PATH_MAX];
  // Symlinks are resolved, so Replaced stats the real file.
  if (::realpath(path->c_str(), resolved) == nullptr) return std::nullopt;
  return Of(resolved);
}

bool ExeID::Replaced() const {
  auto now = Of(path);
  // When the path cannot be stat'd, the process keeps running.
  if (!now) return false;
  return now->dev != dev || now->ino != ino || now->mtime_ns != mtime_ns || now->size != size;
}

Loop::Loop(Link l, const context::Clock& clock, context::RecordObserver on_record,
           std::function<void(const std::string&)> print)
    : link(std::move(l)), clock_(clock), on_record_(std::move(on_record)), print_(std::move(print)) {}

const View* Loop::view() {
  if (sessions_) return &*sessions_;
  auto loaded = Load(link, clock_);
  if (!loaded) {
    print_("portal: the sessions could not be read: " + loaded.error().message);
    return nullptr;
  }
  sessions_.emplace(std::move(*loaded));
  return &*sessions_;
}

// Every failure marks the health file unreachable. A Gone error stops with no sleep. Other errors
// print only when the message differs from the last one, so a lasting outage logs once.
Loop::Next Loop::failed(const LinkError& e) {
  WriteHealth(link.DevRoot, false, e.what());
  if (Gone(e)) {
    print_("portal: stopping - " + e.what());
    return {0s, true};
  }
  if (e.what() != lastFailure) {
    lastFailure = e.what();
    print_("portal: " + e.what() + " - will try again");
  }
  return {kFailureSleep, false};
}

Loop::Next Loop::Cycle() {
  sessions_.reset();
  const ViewSource source = [this] { return view(); };

  if (clock_.Now() - stagingTick >= kStagingEvery) {
    stagingTick = clock_.Now();
    Staging();
  }

  // If the flush fails, the cycle ends before projects or requests are tried.
  if (auto sent = Flush(link, source); !sent) return failed(sent.error());

  if (projectsDue || clock_.Now() - projectsAt >= kProjectsEvery) {
    if (const View* v = view()) {
      auto synced = SyncProjects(link, *v, projectsDue);
      const APIError* api = synced ? nullptr : AsAPI(synced.error());
      // A 400 counts as done, so refused data is not resent every cycle. Other errors fail the
      // cycle. When there is no view, the sync is skipped and still due next cycle.
      if (synced || (api != nullptr && api->Status == 400)) {
        if (!synced) print_("portal: the project data was refused: " + synced.error().what());
        projectsAt = clock_.Now();
        projectsDue = false;
      } else {
        return failed(synced.error());
      }
    }
  }

  auto answer = link.Do("GET", "/bench/requests", std::nullopt);
  if (!answer) return failed(answer.error());
  auto requests = ParseRequests(*answer);
  // A body that cannot be parsed is treated like a link failure.
  if (!requests) return failed(LinkError(requests.error().message));

  // The health file says ok only after the requests were fetched and parsed.
  WriteHealth(link.DevRoot, true, "HTTP 200");
  if (!lastFailure.empty()) {
    lastFailure.clear();
    print_("portal: answering again");
  }
  for (const Request& r : requests->Requests) {
    const Answer answer = CarryOut(r);
    // A refused answer is logged, not retried, and the next request is still carried out.
    if (auto posted = link.DoRaw("POST", "/bench/requests/" + PathSegment(r.ID), answer.JSON()); !posted) {
      print_("portal: the answer to " + r.ID + " was not taken: " + posted.error().what());
    }
    busyUntil = clock_.Now() + kBusyFor;
    // The project sync already ran in this cycle, so these kinds force it next cycle, whatever
    // kProjectsEvery says.
    if (r.Kind == "queue" || r.Kind == "drop") projectsDue = true;
  }
  if (clock_.Now() - capsTick >= kWorkEvery) {
    capsTick = clock_.Now();
    SendCaps();
    Work();
    Messages();
  }
  if (!requests->Requests.empty()) {
    // What the requests changed reaches the portal in this cycle.
    sessions_.reset();
    (void)Flush(link, source);
  }

  // For example, PollSeconds 0 gives 60s; PollSeconds 30 within kBusyFor gives 5s; PollSeconds 3
  // while busy stays 3.
  std::chrono::seconds sleep = requests->PollSeconds > 0 ? std::chrono::seconds(requests->PollSeconds) : kDefaultSleep;
  if (clock_.Now() < busyUntil && sleep > kBusySleep) sleep = kBusySleep;
  return {sleep, false};
}

}  // namespace detail

// Each missing piece ends the call silently. Nothing is started while Running finds a live holder.
void Ensure(const std::string& bench_path) {
  auto link = Open(bench_path);
  if (!link) return;
  if (Running(link->DevRoot) != 0) return;
  const std::string program = core::SelfForChildren();
  if (program.empty()) return;
  auto logs = effects::LogDir();
  if (!logs) return;
  (void)effects::StartDetached(program, {"portal", "--bench-file", link->BenchPath},
                               core::Join(*logs, "trelvik-portal.log"), link->DevRoot);
}

int Agent(const context::Context& ctx, const std::string& bench_path, bool once) {
  // Its lines go to a log file that others read while it runs.
  const auto PrintLine = [&ctx](const std::string& line) { ctx.out << line << std::endl; };
  // Noted before anything else, so Replaced compares against the file as it was at start.
  const std::optional<detail::ExeID> exe = detail::ExeID::Note();
  auto link = Open(bench_path);
  if (!link) {
    PrintLine("portal: off - " + link.error());
    return 0;
  }
  const std::string claimed = link->DevRoot;
  // With once, no claim is made, so a one-shot cycle can run beside a live link process.
  if (!once && !detail::Claim(claimed)) {
    PrintLine("portal: this bench's link is already running");
    return 0;
  }
  PrintLine("portal: " + link->URL + " as bench " + link->BenchID.substr(0, 12) + " (" + link->Bench->Name + ")");
  detail::Loop loop(std::move(*link), ctx.clock, ctx.on_record, PrintLine);
  for (;;) {
    const detail::Loop::Next next = loop.Cycle();
    // With once, the call returns after one cycle without sleeping.
    if (once) return next.stop ? 1 : 0;
    if (next.stop) return 1;
    ctx.clock.Sleep(next.sleep);
    // The claim is released before Ensure, since Ensure starts nothing while this process still
    // holds a live claim.
    if (exe && exe->Replaced()) {
      PrintLine("portal: trelvik at " + exe->path + " was replaced; starting the new one's link and stopping this one");
      detail::Release(claimed);
      Ensure(bench_path);
      return 0;
    }
    // Reopened each round so that changes to the bench file take effect. If it no longer opens,
    // the process ends with status 0.
    auto again = Open(bench_path);
    if (!again) {
      PrintLine("portal: stopping - " + again.error());
      return 0;
    }
    if (!detail::StillMine(again->DevRoot)) {
      PrintLine("portal: another link took over");
      return 0;
    }
    // Only the link is swapped; the loop's timers, flags and last failure carry over to the next
    // cycle.
    loop.link = std::move(*again);
  }
}

}  // namespace trelvik::portal
