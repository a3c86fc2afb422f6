// The heartbeat of an unattended run: every few minutes it samples what the
// session is doing (its worktree's git state, Claude Code's newest
// conversation file, the run's transcripts, the CPU time of the tool's
// processes), keeps the record's `Updated` fresh, and turns a record
// "stalled" when nothing has moved for 90 minutes.

#include "runner/heartbeat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

#include "board/board.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "limits/events.hpp"
#include "nativecall/nativecall.hpp"
#include "proc/proc.hpp"
#include "runner/runner.hpp"
#include "state/state.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::runner {
namespace {

// A session counts as stalled after this long without activity.
constexpr std::chrono::seconds kStallAfter{5400};
// CPU seconds the tool's processes must use between two samples to count as
// activity on their own.
constexpr double kCpuActivity = 3.0;

}  // namespace

std::string StallReason() {
  return fmt::format("no output, worktree change or CPU for {} min",
                     std::chrono::duration_cast<std::chrono::minutes>(kStallAfter).count());
}

namespace {

std::int64_t unixNanos(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Claude Code keeps a worktree's conversations in a folder named after the
// worktree's path, every character outside A-Z, a-z and 0-9 made "-".
std::string claudeProjectFolder(const std::string& worktree) {
  return core::Join(toolcfg::ClaudeDir(), "projects", limits::ProjectFolderName(worktree));
}

// The worktree's commit and its porcelain status, as one element.
std::string gitElement(const std::string& worktree) {
  std::vector<std::string> lines = nativecall::Git(worktree, {"rev-parse", "HEAD"}).Lines;
  const std::vector<std::string> status = nativecall::Git(worktree, {"status", "--porcelain"}).Lines;
  lines.insert(lines.end(), status.begin(), status.end());
  return core::JoinWords(lines, "\n");
}

// The newest conversation file of the worktree as "name size mtime", or
// nothing when the folder cannot be read or holds no such file. Among equal
// times the first name wins, so the mark does not flip between two files.
std::optional<std::string> conversationElement(const std::string& worktree) {
  auto folder = core::Folder::Open(claudeProjectFolder(worktree));
  if (!folder) return std::nullopt;
  std::vector<core::Folder::Entry> entries = folder->Entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  std::optional<std::string> best;
  std::int64_t best_time = 0;
  for (const auto& entry : entries) {
    if (entry.is_dir) continue;
    struct stat st {};
    if (::fstatat(folder->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const std::int64_t modified = unixNanos(st.st_mtim);
    if (best && modified <= best_time) continue;
    best_time = modified;
    best = fmt::format("{} {} {}", entry.name, static_cast<std::int64_t>(st.st_size), modified);
  }
  return best;
}

}  // namespace

bool StallWatch::Update(const std::string& mark, double cpu_seconds, Time now) {
  // A falling CPU sum (a process of the tree ended) is no activity, and an
  // unknown sample on either side leaves only the mark to tell.
  const bool cpu_moved = cpu_seconds >= 0 && cpu_ >= 0 && cpu_seconds - cpu_ >= kCpuActivity;
  const bool active = !started_ || mark != mark_ || cpu_moved;
  mark_ = mark;
  cpu_ = cpu_seconds;
  started_ = true;
  if (active) last_ = now;
  return now - last_ >= kStallAfter;
}

std::string ActivityMark(const std::string& worktree, const std::vector<std::string>& extra) {
  std::vector<std::string> elements;
  if (!worktree.empty() && core::IsDir(worktree)) {
    elements.push_back(gitElement(worktree));
    if (auto conversation = conversationElement(worktree)) elements.push_back(std::move(*conversation));
  }
  for (const auto& path : extra) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    elements.push_back(fmt::format("{} {}", static_cast<std::int64_t>(st.st_size), unixNanos(st.st_mtim)));
  }
  std::string mark;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) mark += '\n';
    mark += elements[i];
  }
  return mark;
}

void Heartbeat::Tick(Time now) {
  const std::string mark = ActivityMark(worktree_, transcripts_);
  const double cpu = proc::TreeCPU(static_cast<int>(::getpid()), false);
  const bool stalled = watch_.Update(mark, cpu, now);

  // Under the record lock, so the runner's own writes (the ending above
  // all) never interleave with this read and write. Only a running or
  // stalled record is ours to touch: any other State was written by someone
  // who decided the session's fate, and stays as written.
  record_.Amend([this, stalled](state::Record& record) {
    const std::string current = record.State();
    bool changed = false;
    if (current == state::kRunning) {
      // A run that waits out a usage limit does nothing until the reset: its
      // record is kept fresh and never turned stalled meanwhile.
      if (stalled && !board::UsageLimitUntil(&record)) {
        record.Set(state::key::kState, state::kStalled);
        record.Set(state::key::kReason, StallReason());
      }
      changed = true;
    } else if (current == state::kStalled && !stalled) {
      record.Set(state::key::kState, state::kRunning);
      record.Set(state::key::kReason, "");
      changed = true;
    }
    if (changed) record.Set(state::key::kUpdated, state::Stamp(clock_));
    return changed;
  });
}

void Heartbeat::Run(std::stop_token done) {
  // Wakes early only when the run is over; there is no sample at the start.
  while (!clock_.Sleep(kHeartbeatPeriod, done)) Tick(clock_.Now());
}

}  // namespace trelvik::runner
