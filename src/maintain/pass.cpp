// The maintenance pass: under the bench's maintenance lock it settles an
// interrupted removal, takes the leftover inventory, removes what is due
// (oldest first, within a count limit and a time budget), gathers the
// informational entries and writes the health file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "benchfile/find.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"
#include "maintain/workat.hpp"
#include "nativecall/nativecall.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::maintain {
namespace {

// The error kind behind ErrBusy; IsBusy matches an error by this kind, not by its text.
constexpr ErrorKind kBusy{"maintenance is already running on this bench"};
// One day, multiplied by the settings' day counts, as in the transcript cutoff below.
constexpr std::chrono::hours kDay{24};

// Moves every item of `from` onto the end of `to`, keeping their order.
void appendAll(std::vector<Item>& to, std::vector<Item> from) {
  for (Item& item : from) to.push_back(std::move(item));
}

// Clears the journal when a removal returns, whatever its outcome.
struct JournalGuard {
  // Held by reference, so the string it names must outlive the guard; each use passes b.DevRoot,
  // which does.
  const std::string& folder;
  // Runs on every return after the journal is written, refusals included, so no journal is left
  // behind unless the process itself is cut off.
  ~JournalGuard() { detail::clearJournal(folder); }
};

}  // namespace

Error ErrBusy() { return Error(kBusy, std::string(kBusy.name)); }
bool IsBusy(const Error& error) { return error.Is(kBusy); }

namespace detail {

bool isLeftover(std::string_view kind) { return kind == "worktree" || kind == "folder" || kind == "scratch"; }

// Each branch judges the item again right before deleting, because the inventory may be stale by
// the time its turn comes in Run.
Removal remove(const Bench& b, core::Time now, const Item& item, const Settings& s) {
  // A refusal hands back the inventory item unchanged, with the reason Run records when it keeps
  // the item.
  auto refuse = [&](std::string reason) { return Removal{item, std::move(reason)}; };
  // The hook is optional; tests use these calls to stop a removal between its steps.
  auto step = [&](std::string_view name) {
    if (b.OnRemovalStep) b.OnRemovalStep(name);
  };

  if (item.Kind == "worktree" || item.Kind == "folder") {
    // The writer lock is taken before the item is judged again, so no session can start writing
    // between the judgement and the deletion; it stays in scope until the branch returns.
    auto lock = writerlock::Acquire(b.DevRoot, item.Path, "maintenance");
    if (!lock) return refuse("a writer started in it: " + lock.error().message);
    // Judged with held true because this pass now holds the lock, and against a fresh list of
    // registered worktrees.
    Item fresh = judgeWorktree(b, item.Path, registered(b.Repos), true, s);
    if (!fresh.Eligible) return refuse(fresh.Why);
    if (fresh.Kind == "folder") {
      // It held nothing when judged; removed as one name, it goes only if it
      // still holds nothing.
      if (::rmdir(item.Path.c_str()) != 0) return refuse(std::string("it could not be removed: ") + std::strerror(errno));
      return {std::move(fresh), ""};
    }
    (void)writeJournal(b.DevRoot, "worktree", item.Path, fresh.repo, now);
    const JournalGuard clear{b.DevRoot};
    step("journal");
    const nativecall::Result git =
        nativecall::Git(fresh.repo, nativecall::SeeingEveryFile({"worktree", "remove", "--", item.Path}));
    // On a nonzero exit nothing further is deleted, and the guard clears the journal.
    if (git.Code != 0) return refuse("git would not remove it: " + nativecall::GitWhy(git));
    step("git");
    // Removes whatever is still in the folder after git is done with it.
    if (Status gone = removeTree(item.Path, b.BeforeOpen); !gone)
      return refuse("git removed the worktree but its folder remains: " + gone.error().message);
    return {std::move(fresh), ""};
  }

  if (item.Kind == "scratch") {
    // Judged again from every line that names the place now, by whatever
    // spelling: a session that shares it may have been queued again since
    // the inventory, or recorded it through a link.
    const std::vector<Item> again = scratch(b, s);
    // Places are compared with SamePlace, so a line that names the place through a link still
    // matches.
    const std::string place = scratchPlace(item.Path);
    const auto it = std::find_if(again.begin(), again.end(),
                                 [&](const Item& e) { return benchfile::SamePlace(scratchPlace(e.Path), place); });
    // No item for this place any more, for example when its lines were dropped since the
    // inventory.
    if (it == again.end()) return refuse("its record changed");
    if (!it->Eligible) return refuse(it->Why);
    (void)writeJournal(b.DevRoot, "scratch", item.Path, "", now);
    const JournalGuard clear{b.DevRoot};
    step("journal");
    if (Status gone = removeTree(item.Path, b.BeforeOpen); !gone) return refuse("it could not be removed: " + gone.error().message);
    (void)dropScratch(b.DevRoot, item.Path);
    return {*it, ""};
  }

  if (item.Kind == "recovery") {
    // The ledger is read again just before deletion; an undecodable ledger counts as running and
    // refuses.
    if (recoveryRunning(b.DevRoot, item.Name)) return refuse("its ledger says running");
    (void)writeJournal(b.DevRoot, "recovery", item.Path, "", now);
    const JournalGuard clear{b.DevRoot};
    step("journal");
    if (Status gone = removeTree(item.Path, b.BeforeOpen); !gone) return refuse("it could not be removed: " + gone.error().message);
    return {item, ""};
  }

  if (item.Kind == "transcripts") {
    // With DiagnosticDays at 14, only files last modified at least 14 days before `now` are
    // deleted.
    const core::Time cutoff = now - kDay * s.DiagnosticDays;
    Item done = item;
    int64_t bytes = 0;
    int count = 0;
    for (const std::string& file : item.files) {
      struct stat st;
      // Files that are gone, links and files newer than the cutoff are skipped; a failed unlink is
      // not counted.
      if (::lstat(file.c_str(), &st) != 0 || linkOf(st.st_mode) || modTime(st) > cutoff) continue;
      if (::unlink(file.c_str()) != 0) continue;
      bytes += st.st_size;
      ++count;
    }
    done.Bytes = bytes;
    // Bytes and Why describe what was actually deleted; this branch reports success even when the
    // count is zero.
    done.Why = plural(count, "transcript file") + " older than the diagnostics window";
    return {std::move(done), ""};
  }

  return refuse("maintenance does not remove a " + item.Kind);
}

}  // namespace detail

Result<Report> Run(const Options& options) {
  using namespace detail;
  if (options.Bench == nullptr || options.Bench->DevRoot.empty()) return Fail("no coding folder");
  const Bench& b = *options.Bench;
  const std::string folder = Dir(b.DevRoot);
  TRY(core::MakeDirs(folder));
  // The maintenance lock is the writer lock on the maintenance folder; a lock already held becomes
  // ErrBusy.
  auto lock = writerlock::Acquire(b.DevRoot, folder, "maintenance");
  if (!lock) {
    if (writerlock::IsHeld(lock.error())) return Fail(ErrBusy());
    return Fail(lock.error());
  }

  const core::Time now = options.Now == core::Time{} ? context::SystemClock().Now() : options.Now;
  // The deadline is on the steady clock and is checked only before a removal starts, so one
  // removal in progress may run past it.
  const auto deadline =
      std::chrono::steady_clock::now() + (options.Budget.count() > 0 ? options.Budget : std::chrono::seconds(120));
  const size_t limit = options.Limit > 0 ? static_cast<size_t>(options.Limit) : 50;
  const Settings settings = ReadSettings(b.DevRoot);
  auto line = [&](const std::string& text) {
    if (options.Log) options.Log("maintenance: " + text);
  };

  Report report;
  report.Checked = now;
  report.Paused = settings.Paused;
  report.Explicit = options.Explicit;
  report.DryRun = options.DryRun;
  // A paused bench acts only on an explicit pass, and a dry run never acts.
  const bool acts = (!settings.Paused || options.Explicit) && !options.DryRun;
  if (const auto free = freeBytes(b.DevRoot)) {
    report.Free = *free;
    report.FreeKnown = true;
  }
  // LowDiskGB counts units of 2^30 bytes: 10 means under 10,737,418,240 free bytes; an unknown
  // free count or a setting of 0 never makes the disk low.
  report.LowDisk = report.FreeKnown && settings.LowDiskGB > 0 &&
                   report.Free < static_cast<int64_t>(settings.LowDiskGB) * (int64_t{1} << 30);

  // A pass that does not act reports a leftover journal without touching it.
  if (acts) {
    recoverJournal(b, report, line);
  } else if (const auto journal = readJournal(b.DevRoot)) {
    report.Recovered.push_back("an interrupted cleanup of " + journal->at("Path") +
                               " finishes when maintenance resumes");
  }

  std::vector<Item> found = worktrees(b, "", settings);
  appendAll(found, scratch(b, settings));
  appendAll(found, recovery(b, settings));
  appendAll(found, transcripts(b, now, settings));

  std::vector<Item> due;
  // The order of these tests decides the list: diagnostics go to Info first, any ineligible item
  // is kept, and leftovers skip their wait on an explicit pass or a low disk.
  for (Item& item : found) {
    if (item.Kind == "diagnostics") {
      report.Info.push_back(std::move(item));
    } else if (!item.Eligible) {
      report.Kept.push_back(std::move(item));
    } else if (isLeftover(item.Kind) && (options.Explicit || report.LowDisk)) {
      due.push_back(std::move(item));
    } else if (now < item.DueAt) {
      report.Waiting.push_back(std::move(item));
    } else {
      due.push_back(std::move(item));
    }
  }
  // Oldest LastUsed first; a stable sort keeps inventory order between equal times.
  std::stable_sort(due.begin(), due.end(), [](const Item& a, const Item& c) { return a.LastUsed < c.LastUsed; });
  for (Item& item : due) {
    if (!acts) {
      (options.DryRun ? report.Due : report.Waiting).push_back(std::move(item));
      continue;
    }
    // Once the limit or the deadline is reached, every remaining due item goes to Waiting.
    if (report.Removed.size() >= limit || std::chrono::steady_clock::now() > deadline) {
      report.Stopped = true;
      report.Waiting.push_back(std::move(item));
      continue;
    }
    // A refused item is kept, marked ineligible, with the reason remove gave.
    Removal removal = remove(b, now, item, settings);
    if (!removal.reason.empty()) {
      item.Why = removal.reason;
      item.Eligible = false;
      line("kept " + item.Path + ": " + removal.reason);
      report.Kept.push_back(std::move(item));
      continue;
    }
    // Counts the bytes of the item remove returned, which for transcripts are the bytes actually
    // deleted.
    report.Reclaimed += removal.item.Bytes;
    line("removed " + removal.item.Path + " (" + Size(removal.item.Bytes) + ")");
    report.Removed.push_back(std::move(removal.item));
  }

  const std::optional<Health> previous = ReadHealth(b.DevRoot);
  // Informational entries are measured anew when asked, or when no earlier measurement exists;
  // otherwise they are reused, except the diagnostics and runtime kinds.
  if (options.Info || !previous || previous->InfoChecked == core::Time{}) {
    std::vector<Item> entries = cacheDirs();
    appendAll(entries, strangers(b));
    appendAll(report.Info, measureInfo(std::move(entries)));
    report.InfoChecked = now;
  } else {
    for (const Item& item : previous->Info)
      if (item.Kind != "diagnostics" && item.Kind != "runtime") report.Info.push_back(item);
    report.InfoChecked = previous->InfoChecked;
  }
  for (const Item& item : b.Info) report.Info.push_back(item);

  // A dry run leaves the health file as it was.
  if (!options.DryRun) writeHealth(b.DevRoot, report, previous);
  return report;
}

}  // namespace trelvik::maintain
