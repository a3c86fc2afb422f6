#pragma once
// Bench maintenance: a pass looks at one bench, judges every leftover of
// finished sessions (worktrees, stray worktree folders, scratch output,
// recovery records, transcripts), removes what is due under strict safety
// rules, keeps a removal journal for a pass that is cut off, and writes the
// health file that the launcher's menu line and health view read.
//
// Maintenance keeps a leftover whenever anything is in doubt; its reasons are
// clauses that begin in lower case and end without a full stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "maintain/settings.hpp"
#include "state/state.hpp"

namespace trelvik::maintain {

// One leftover or informational entry, copied by value.
struct Item {
  std::string Kind;  // "worktree", "folder", "scratch", "recovery", "transcripts",
                     // "diagnostics", "cache", "unknown", "runtime"
  std::string Path;  // the leftover's path (the log folder for transcript items)
  std::string Name;  // the session it belongs to; empty for transcripts and info
  int64_t Bytes = 0;
  bool Partial = false;   // the walk ran out of budget: Bytes is a lower bound
  core::Time LastUsed{};  // latest modification found; Time{} when none
  core::Time DueAt{};     // eligible items: LastUsed plus the kind's days
  bool Eligible = false;  // maintenance may remove it once it is due
  std::string Why;        // one clause for the person

  // For a worktree git knows: the clone whose worktree list names it.
  std::string repo;
  // The old-transcripts item: the full paths it covers; the diagnostics
  // item: the names of the files it counts.
  std::vector<std::string> files;
};

// The bench as maintenance sees it; the launcher builds one for every pass.
struct Bench {
  std::string DevRoot;             // the coding folder
  std::string Name;                // the bench's name, for the process checks
  std::vector<std::string> Repos;  // absolute clone folders
  // The sessions' state records by lower-cased session name; none as a whole
  // when no board was loaded.
  std::optional<std::map<std::string, state::Record>> Records;
  std::set<std::string> Finished;  // lower-cased names whose Result is on main
  std::string LogDir;              // the shared log folder
  std::vector<Item> Info;          // handed in ready-made (the kept program copy)
  // The entries the walk of one worktree, scratch path or recovery entry may
  // read; 0 in the program, which means 500,000. Tests set a few to meet a
  // leftover too large to check in one pass.
  int64_t WalkEntries = 0;

  // Empty in the program; tests set them to cut a pass off at a chosen
  // moment. Called with a folder's path right before a look or a removal
  // of this bench opens it:
  std::function<void(const std::string& path)> BeforeOpen;
  // Called by a removal at each step it passes ("journal": the journal is
  // written; "git": git removed the worktree), before the next deletion:
  std::function<void(std::string_view step)> OnRemovalStep;
};

// What the caller wants of one pass.
struct Options {
  const maintain::Bench* Bench = nullptr;  // required
  bool Explicit = false;         // a person asked: due at once, paused or not
  bool DryRun = false;           // judge and report only
  bool Info = false;             // measure the informational entries anew
  core::Time Now{};              // Time{}: the current time
  std::chrono::seconds Budget{0};  // 0: 120 s during which removals may start
  int Limit = 0;                 // 0: 50 removals at most
  std::function<void(const std::string& line)> Log;  // each line, prefixed "maintenance: "
};

// What one pass saw and did.
struct Report {
  core::Time Checked{};  // the reference time, UTC
  bool Paused = false;
  bool Explicit = false;
  bool DryRun = false;
  int64_t Free = 0;
  bool FreeKnown = false;
  bool LowDisk = false;
  std::vector<Item> Removed;
  std::vector<Item> Waiting;
  std::vector<Item> Kept;
  std::vector<Item> Info;
  std::vector<Item> Due;  // dry run: what would have been removed, oldest first
  std::vector<std::string> Recovered;
  int64_t Reclaimed = 0;
  bool Stopped = false;  // the limit or the budget ended the removals early
  core::Time InfoChecked{};
};

// The error of a pass that finds another one running on the bench:
// "maintenance is already running on this bench". Recognised with IsBusy.
Error ErrBusy();
bool IsBusy(const Error& error);

// Runs one pass under the bench's maintenance lock. Fails with "no coding
// folder", the failure to create the maintenance folder, ErrBusy, or another
// failure to take the lock; then nothing was changed.
Result<Report> Run(const Options& options);

// The maintenance folder ".bench/maintenance" of the coding folder.
std::string Dir(const std::string& coding_folder);
// Its health file "health.md".
std::string HealthFile(const std::string& coding_folder);

// The health file as the program holds it.
struct Health {
  core::Time Checked{};
  core::Time InfoChecked{};
  bool Paused = false;
  bool LowDisk = false;
  int64_t Free = 0;
  bool FreeKnown = false;
  int Removed = 0;
  int64_t RemovedBytes = 0;
  core::Time LastCleaned{};
  int LastCleanedN = 0;
  int64_t LastCleanedBytes = 0;
  int Waiting = 0;
  int64_t WaitingBytes = 0;
  core::Time NextDue{};
  int Kept = 0;
  std::vector<Item> Removals;
  std::vector<Item> Waits;
  std::vector<Item> Keeps;
  std::vector<Item> Info;
  std::vector<std::string> Recovered;
  bool Stopped = false;
};

// Reads the health file; none when it cannot be read.
std::optional<Health> ReadHealth(const std::string& coding_folder);

// A byte count as the person reads it: "1023 B", "2 KB", "3 MB", "1.5 GB"
// (units of 1024).
std::string Size(int64_t bytes);

// The menu's one-line summary at `now`; empty when no health file can be read.
std::string HealthLine(const std::string& coding_folder, core::Time now);

// The maintenance lines of the health view, under the current settings.
std::vector<std::string> Explain(const std::string& coding_folder, const Settings& settings);

namespace detail {

// ---- Records ----

// Whether the kind is one of the leftovers that an explicit pass or a low
// disk makes due at once: "worktree", "folder", "scratch".
bool isLeftover(std::string_view kind);

// ---- Inventory ----

// Registered worktrees: worktree key to the clone whose list names it.
using Registered = std::map<std::string, std::string>;

// A path's comparable form, lower-cased: two spellings of one worktree give
// one key.
std::string worktreeKey(const std::string& path);
Registered registered(const std::vector<std::string>& repos);
// The git folder a worktree's ".git" file names; empty when there is none.
std::string gitDirOf(const std::string& worktree);
// Whether the session's recovery ledger says running (an undecodable one does).
bool recoveryRunning(const std::string& coding_folder, const std::string& session);
// The three-field entries of the scratch file.
std::vector<std::vector<std::string>> scratchLines(const std::string& coding_folder);
// Rewrites the scratch file without the entries naming `path`.
Status dropScratch(const std::string& coding_folder, const std::string& path);
// The scratch file and folder of a coding folder.
std::string scratchFile(const std::string& coding_folder);
std::string scratchRoot(const std::string& coding_folder);
std::string recoveryDir(const std::string& coding_folder);

// Whether a log file's name holds a run stamp: "-", eight digits, "-", six digits.
bool hasRunStamp(std::string_view name);

// The finders; none fails. `held` is the worktree whose writer lock the
// caller holds (the pass gives none).
std::vector<Item> worktrees(const Bench& b, const std::string& held, const Settings& s);
Item judgeWorktree(const Bench& b, const std::string& path, const Registered& reg, bool held, const Settings& s);
Item ownerless(const Bench& b, bool held, Item item, const Settings& s);
// The place a scratch line names: its path with the links of its deepest
// existing part resolved, in comparable form. Lines naming one place by any
// spelling give places that compare alike (benchfile::SamePlace).
std::string scratchPlace(const std::string& path);
// One item per scratch place, however many lines name it, links included:
// eligible only when every line naming it is.
std::vector<Item> scratch(const Bench& b, const Settings& s);
std::vector<Item> recovery(const Bench& b, const Settings& s);
std::vector<Item> transcripts(const Bench& b, core::Time now, const Settings& s);

// ---- Informational entries ----

std::vector<Item> cacheDirs();
std::vector<Item> strangers(const Bench& b);
std::vector<Item> measureInfo(std::vector<Item> entries);

// ---- Journal ----

std::string journalFile(const std::string& coding_folder);
Status writeJournal(const std::string& coding_folder, std::string_view kind, const std::string& path,
                    const std::string& repo, core::Time started);
void clearJournal(const std::string& coding_folder);
std::optional<std::map<std::string, std::string>> readJournal(const std::string& coding_folder);
// Finishes or leaves an interrupted removal, adding to `report.Recovered`.
void recoverJournal(const Bench& b, Report& report, const std::function<void(const std::string&)>& line);

// ---- Pass ----

// Removes one item. Empty reason: gone, and the item describes what was
// removed; else nothing (or not all) was removed and `item` comes back.
struct Removal {
  Item item;
  std::string reason;
};
Removal remove(const Bench& b, core::Time now, const Item& item, const Settings& s);

// ---- Health file and views ----

void writeHealth(const std::string& coding_folder, const Report& report, const std::optional<Health>& previous);
std::string itemLine(std::string_view section, const Item& item);
std::string clean1(std::string_view text);
std::string sizeOf(const Item& item);

}  // namespace detail
}  // namespace trelvik::maintain
