// The leftover inventory: finds what finished sessions left behind on the
// bench (worktrees and empty worktree folders, scratch output, recovery
// records, transcripts) and judges each one. It removes nothing; only
// dropScratch rewrites the scratch file after a removal.
//
// Every cheaper rule runs before a tree is walked, so kept worktrees are
// usually decided without reading them.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <fmt/format.h>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"
#include "maintain/workat.hpp"
#include "nativecall/nativecall.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::maintain::detail {
namespace {

// Day counts from the settings are turned into durations through this constant.
constexpr std::chrono::hours kDay{24};

// The walk budget every worktree, recovery entry and scratch path gets.
budget leftoverBudget(const Bench& b) {
  // Each call starts a fresh 20-second deadline, so every measured entry gets the full time. A
  // WalkEntries of zero or less falls back to 500000 entries.
  return budget{.Entries = b.WalkEntries > 0 ? b.WalkEntries : 500000,
                .Deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                            std::chrono::seconds(20)};
}

// Uses lstat, so a link is described as itself rather than as its target.
std::optional<struct stat> ownInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The names of a folder's entries, sorted; none when it cannot be listed.
// `folders_only` keeps folders (and links to folders).
std::optional<std::vector<std::string>> sortedNames(const std::string& folder, bool folders_only) {
  // Returns nullopt when the folder cannot be opened, so callers can tell an unreadable folder
  // from an empty one.
  auto open = core::Folder::Open(folder);
  if (!open) return std::nullopt;
  std::vector<std::string> names;
  for (const core::Folder::Entry& e : open->Entries())
    if (!folders_only || e.is_dir) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The scratch items judged so far, indexed by the place each one names
// (folded, so that only the few that fold alike are compared as places).
struct placeIndex {
  // A multimap, because distinct places can fold to the same key. SamePlace then decides whether
  // two entries name one place.
  std::unordered_multimap<std::string, size_t> at;  // folded place to item
  std::vector<std::string> places;                  // each item's place
};

// Adds one judged scratch line to the items, one item per place: several
// lines may name one place (a follow-up session reuses its predecessor's
// scratch folder, or records it through a link), and the place may go only
// when every line naming it may. Otherwise it stays with the verdict of the
// first line that keeps it. `place` is the line's place (scratchPlace).
void joinPlace(std::vector<Item>& items, placeIndex& index, Item item, std::string place) {
  // Suppose lines A (eligible), B (kept) and C (eligible) all name one place. A is stored first, B
  // replaces it, and C is ignored because the stored item is no longer eligible.
  std::string key = core::Fold(place);
  const auto [first, last] = index.at.equal_range(key);
  const auto same =
      std::find_if(first, last, [&](const auto& e) { return benchfile::SamePlace(index.places[e.second], place); });
  if (same == last) {
    index.at.emplace(std::move(key), items.size());
    index.places.push_back(std::move(place));
    items.push_back(std::move(item));
  } else if (items[same->second].Eligible && !item.Eligible) {
    items[same->second] = std::move(item);
  }
}

// Records is null when the session records could not be read. Lookups use the lowercased name, and
// a missing record yields nullptr.
const state::Record* recordOf(const Bench& b, const std::string& name) {
  if (!b.Records) return nullptr;
  const auto it = b.Records->find(core::Lower(name));
  return it == b.Records->end() ? nullptr : &it->second;
}

// Finished holds lowercased session names, so the name is lowered before the lookup.
bool finished(const Bench& b, const std::string& name) { return b.Finished.contains(core::Lower(name)); }

// A link's path relative to the worktree, or the full path when none can be made.
std::string rel(const std::string& root, const std::string& path) {
  const std::string clean_root = core::Clean(root);
  const std::string clean = core::Clean(path);
  // The prefix check includes "/" so that a sibling sharing the prefix does not count as inside.
  if (clean.starts_with(clean_root + "/")) return clean.substr(clean_root.size() + 1);
  return path;
}

// Joins git's output lines with no separator and trims them, giving the bare branch name.
std::string joinedTrimmed(const std::vector<std::string>& lines) {
  return std::string(core::TrimSpace(core::JoinWords(lines, "")));
}

}  // namespace

// True when the name holds a dash, eight digits, a dash and six digits anywhere, as in
// "run-20260314-093000.log". The loop stops 16 characters before the end because that is the
// pattern's length.
bool hasRunStamp(std::string_view name) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > name.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  for (size_t i = 0; i + 16 <= name.size(); ++i)
    if (name[i] == '-' && digits(i + 1, 8) && name[i + 9] == '-' && digits(i + 10, 6)) return true;
  return false;
}

// The lowercased comparable path, so git's listing and the folder scan meet on one key.
std::string worktreeKey(const std::string& path) { return core::Lower(comparable(path)); }

// Maps each registered worktree's key to the repo that lists it, using git worktree list
// --porcelain. Repos that are not clones are skipped. A worktree listed by two repos keeps the
// later repo.
Registered registered(const std::vector<std::string>& repos) {
  Registered reg;
  for (const std::string& repo : repos) {
    if (!benchfile::IsClone(repo)) continue;
    const nativecall::Result list = nativecall::Git(repo, {"worktree", "list", "--porcelain"});
    for (const std::string& line : list.Lines) {
      // Only "worktree <path>" lines matter; nine characters is the length of that prefix.
      if (line.size() < 9 || !line.starts_with("worktree ")) continue;
      reg[worktreeKey(std::string(core::TrimSpace(std::string_view(line).substr(9))))] = repo;
    }
  }
  return reg;
}

// A linked worktree's .git is a file holding "gitdir: <path>", and a relative path is taken
// against the worktree. When .git is missing, is a folder, cannot be read or is empty, "" comes
// back and the git files' times are not consulted.
std::string gitDirOf(const std::string& worktree) {
  const std::string dotgit = core::Join(worktree, ".git");
  if (!core::IsRegular(dotgit)) return "";
  const auto data = core::ReadFile(dotgit);
  if (!data) return "";
  std::string_view rest = core::TrimSpace(*data);
  if (rest.starts_with("gitdir:")) rest = core::TrimSpace(rest.substr(7));
  if (rest.empty()) return "";
  if (rest.starts_with("/")) return std::string(rest);
  return core::Join(worktree, rest);
}

std::string scratchFile(const std::string& coding_folder) {
  return benchfile::Layout(coding_folder).File("scratch.md");
}
std::string scratchRoot(const std::string& coding_folder) { return benchfile::Layout(coding_folder).File("scratch"); }
std::string recoveryDir(const std::string& coding_folder) { return benchfile::Layout(coding_folder).File("recovery"); }

// Reads the session's active.json. No file means not running. Unparsable JSON, a non-object root
// or a State that is not text all count as running, so an unclear record keeps its entry. A
// missing State means not running.
bool recoveryRunning(const std::string& coding_folder, const std::string& session) {
  const auto data = core::ReadFile(core::Join(recoveryDir(coding_folder), session, "active.json"));
  if (!data) return false;
  const auto doc = core::json::Document::Parse(*data);
  if (!doc || !doc->Root().IsObject()) return true;
  // Member names match as JSON decoding matches them: an exact name first,
  // else one that differs only in letter case.
  std::optional<core::json::Value> member = doc->Root().Find("State");
  if (!member) {
    for (const auto& [name, value] : doc->Root().Members()) {
      if (core::EqualFold(name, "State")) {
        member = value;
        break;
      }
    }
  }
  if (!member) return false;
  const auto text = member->Text();
  if (!text) return true;
  // State is compared case-insensitively, so "Running" counts too.
  return core::EqualFold(*text, "running");
}

// Keeps each line that has exactly three tab fields and a non-empty first field. The inventory
// uses the first field as the path and the third as the session name.
std::vector<std::vector<std::string>> scratchLines(const std::string& coding_folder) {
  std::vector<std::vector<std::string>> entries;
  const auto data = core::ReadFile(scratchFile(coding_folder));
  if (!data) return entries;
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    const std::vector<std::string_view> fields = core::Split(line, '\t');
    if (fields.size() != 3 || fields[0].empty()) continue;
    entries.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  }
  return entries;
}

// Rewrites the scratch file without any line naming the same place as `path`, so lines recorded
// through links go too. Surviving lines are written with LF endings, and malformed lines vanish
// because scratchLines already skipped them.
Status dropScratch(const std::string& coding_folder, const std::string& path) {
  std::string text;
  for (const auto& entry : scratchLines(coding_folder)) {
    if (benchfile::SamePlace(entry[0], path)) continue;
    text += entry[0] + "\t" + entry[1] + "\t" + entry[2] + "\n";
  }
  return core::ReplaceFile(scratchFile(coding_folder), text);
}

// Judges only wt- folders directly in the coding folder, in sorted order. The registration map is
// built once for all of them, and `held` is matched by exact path string.
std::vector<Item> worktrees(const Bench& b, const std::string& held, const Settings& s) {
  const auto names = sortedNames(b.DevRoot, true);
  if (!names) return {};
  const Registered reg = registered(b.Repos);
  std::vector<Item> items;
  for (const std::string& name : *names) {
    if (!name.starts_with("wt-")) continue;
    const std::string path = core::Join(b.DevRoot, name);
    items.push_back(judgeWorktree(b, path, reg, path == held, s));
  }
  return items;
}

// Walks an entry within the leftover budget and records on it its size,
// whether the walk stopped short, and the newest change found inside.
tally measure(const Bench& b, Item& item) {
  budget bud = leftoverBudget(b);
  tally t = walk(item.Path, bud, b.BeforeOpen);
  item.Bytes = t.Bytes;
  item.Partial = t.Partial;
  // Taking the max keeps a later time already found, such as a git file's time, from being
  // lowered.
  item.LastUsed = std::max(item.LastUsed, t.Newest);
  return t;
}

// Checks run cheapest first, and the first one that keeps the worktree returns with its reason.
// Only a worktree that passes the git and record checks is walked. Eligible is set only in
// ownerless.
Item judgeWorktree(const Bench& b, const std::string& path, const Registered& reg, bool held, const Settings& s) {
  Item item;
  item.Kind = "worktree";
  item.Path = path;
  const std::string last = core::Base(path);
  // Name drops the "wt-" prefix. It is the session name checked against settings, records and
  // Finished.
  item.Name = last.starts_with("wt-") ? last.substr(3) : last;

  if (std::string refused = safeChild(path, b.DevRoot); !refused.empty()) {
    item.Why = std::move(refused);
    return item;
  }
  if (const auto st = ownInfo(path)) item.LastUsed = modTime(*st);
  if (s.Kept(item.Name, path)) {
    item.Why = "you asked to keep it (settings unkeep " + last + " releases it)";
    return item;
  }
  const auto known = reg.find(worktreeKey(path));
  // An unregistered folder that holds files is kept. One that is empty, or cannot be listed, is
  // treated as an empty worktree folder.
  if (known == reg.end()) {
    const auto entries = sortedNames(path, false);
    if (entries && !entries->empty()) {
      item.Why = "git does not know it as a worktree and it holds files, so they may be someone's work";
      return item;
    }
    item.Kind = "folder";
    return ownerless(b, held, std::move(item), s);
  }
  item.repo = known->second;
  // Git updates HEAD, index and logs/HEAD on checkout and commit, so their times can raise
  // LastUsed above the folder's own time.
  if (const std::string git_dir = gitDirOf(path); !git_dir.empty()) {
    for (const std::string& file : {core::Join(git_dir, "HEAD"), core::Join(git_dir, "index"),
                                    core::Join(git_dir, "logs", "HEAD")}) {
      struct stat st;
      if (::stat(file.c_str(), &st) == 0) item.LastUsed = std::max(item.LastUsed, modTime(st));
    }
  }

  const nativecall::Result branch = nativecall::Git(path, {"symbolic-ref", "-q", "--short", "HEAD"});
  // Exit 0 from symbolic-ref means HEAD is on a branch. A detached HEAD exits non-zero and the
  // checks go on.
  if (branch.Code == 0) {
    item.Why = "it is on branch " + joinedTrimmed(branch.Lines) + ", so a session may still be using it";
    return item;
  }
  if (std::string risk = WorkAt(path); !risk.empty()) {
    item.Why = std::move(risk);
    return item;
  }
  if (!b.Records) {
    item.Why = "its session records could not be read, so whether a session still needs it is unknown";
    return item;
  }
  const nativecall::Result on_main =
      nativecall::Git(path, {"merge-base", "--is-ancestor", "HEAD", "refs/remotes/origin/main"});
  // Any non-zero exit, including one caused by a missing origin/main ref, keeps the worktree
  // unless its session is in Finished.
  if (on_main.Code != 0 && !finished(b, item.Name)) {
    item.Why = "its commit is pushed but not on main, and its session's Result is not on main";
    return item;
  }
  if (const state::Record* record = recordOf(b, item.Name)) {
    if (const auto alive = state::AnyProcessAlive(record, b.Name)) {
      item.Why = "its session is still running: " + *alive;
      return item;
    }
    // A record whose state is not finished still lets the worktree go when the session is in
    // Finished.
    if (const std::string st = record->State(); st != "finished" && !finished(b, item.Name)) {
      item.Why = "its row reads " + st + " and its Result is not on main, so retry may still use it";
      return item;
    }
  }

  const tally t = measure(b, item);
  // Only the first outside link is named, relative to the worktree where possible.
  if (!t.Outside.empty()) {
    item.Why = "a link inside points outside it (" + rel(path, t.Outside.front()) + "), so it is left for you";
    return item;
  }
  // A walk stopped by the budget may have missed files, so the worktree waits for a later pass.
  if (t.Partial) {
    item.Why = "it is too large to check in one pass; it is checked again next time";
    return item;
  }
  return ownerless(b, held, std::move(item), s);
}

// The final gate shared by worktrees and empty folders: a writer-lock probe, skipped when held is
// true, then the recovery ledger. Passing both makes the item eligible with DueAt = LastUsed +
// LeftoverDays days. For example, last used on 1 March with 7 days gives 8 March.
Item ownerless(const Bench& b, bool held, Item item, const Settings& s) {
  if (!held) {
    const writerlock::ProbeResult probe = writerlock::Probe(b.DevRoot, item.Path);
    if (!probe.free) {
      item.Why = "a writer still holds it: " + writerlock::Describe(probe.holder) +
                 " (a finished tab still open keeps its worktree)";
      return item;
    }
  }
  if (!item.Name.empty() && recoveryRunning(b.DevRoot, item.Name)) {
    item.Why = "its recovery record is still running";
    return item;
  }
  item.Eligible = true;
  item.DueAt = item.LastUsed + kDay * s.LeftoverDays;
  item.Why = std::string("finished with: ") +
             (item.Kind == "worktree" ? "detached, clean, pushed and on main" : "an empty worktree folder");
  return item;
}

std::string scratchPlace(const std::string& path) { return benchfile::ComparablePath(benchfile::Resolve(path)); }

// Judges each scratch line. A line whose path is gone (ENOENT) is skipped, but other lstat errors
// fall through and the line is judged.
std::vector<Item> scratch(const Bench& b, const Settings& s) {
  const std::string root = scratchRoot(b.DevRoot);
  const std::string abs_root = benchfile::ComparablePath(root);
  const std::string root_place = scratchPlace(root);
  std::vector<Item> items;
  placeIndex index;
  for (const auto& entry : scratchLines(b.DevRoot)) {
    Item item;
    item.Kind = "scratch";
    item.Path = entry[0];
    item.Name = entry[2];
    struct stat own;
    if (::lstat(item.Path.c_str(), &own) != 0 && errno == ENOENT) continue;
    // Resolved once: whether it lies inside and which lines it shares a place with.
    std::string place = scratchPlace(item.Path);

    // Only direct children of the scratch folder, by their own spelling as
    // well as after links are resolved, can ever be removed. A line
    // recorded elsewhere still keeps the place it names.
    if (!benchfile::InsideResolved(place, root_place) || core::Dir(benchfile::ComparablePath(item.Path)) != abs_root) {
      item.Why = "it is recorded outside " + root + ", so it is never removed";
    } else if (std::string refused = safeChild(item.Path, root); !refused.empty()) {
      item.Why = std::move(refused);
    }
    // Refused lines still go through joinPlace, so another line naming the same place cannot make
    // that place eligible.
    if (!item.Why.empty()) {
      joinPlace(items, index, std::move(item), std::move(place));
      continue;
    }
    const tally t = measure(b, item);
    // The entry's own modification time, as lstat reports it, is folded in as well.
    if (const auto st = ownInfo(item.Path)) item.LastUsed = std::max(item.LastUsed, modTime(*st));

    const state::Record* record = recordOf(b, item.Name);
    if (s.Kept(item.Name, item.Path)) {
      item.Why = "you asked to keep it";
    } else if (!t.Outside.empty() || t.Partial) {
      item.Why = "it could not be checked completely";
    } else if (record != nullptr && state::AwakeState(record->State())) {
      item.Why = "its session is still " + record->State();
    } else {
      item.Eligible = true;
      item.DueAt = item.LastUsed + kDay * s.LeftoverDays;
      item.Why = "scratch output its session recorded";
    }
    joinPlace(items, index, std::move(item), std::move(place));
  }
  return items;
}

// Judges each entry of the recovery folder. An entry is eligible only when it was fully walked,
// its ledger is not running and its session is in Finished. It is then due DiagnosticDays after
// its last use.
std::vector<Item> recovery(const Bench& b, const Settings& s) {
  const std::string root = recoveryDir(b.DevRoot);
  const auto names = sortedNames(root, false);
  if (!names) return {};
  std::vector<Item> items;
  for (const std::string& name : *names) {
    Item item;
    item.Kind = "recovery";
    item.Path = core::Join(root, name);
    item.Name = name;
    if (std::string refused = safeChild(item.Path, root); !refused.empty()) {
      item.Why = std::move(refused);
      items.push_back(std::move(item));
      continue;
    }
    const tally t = measure(b, item);
    if (!t.Outside.empty() || t.Partial) {
      item.Why = "it could not be checked completely";
    } else if (recoveryRunning(b.DevRoot, name)) {
      item.Why = "its ledger says running";
    } else if (!finished(b, name)) {
      item.Why = "its session's Result is not on main, so retry may need it";
    } else {
      item.Eligible = true;
      item.DueAt = item.LastUsed + kDay * s.DiagnosticDays;
      item.Why = "a finished session's recovery record, kept as diagnostics";
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Splits the run-stamped files in the log folder into two summary items. Old files are eligible
// together. Recent or live files are reported but never eligible. Other names are ignored.
std::vector<Item> transcripts(const Bench& b, core::Time now, const Settings& s) {
  if (b.LogDir.empty()) return {};
  const auto names = sortedNames(b.LogDir, false);
  if (!names) return {};

  std::set<std::string> live;
  if (b.Records) {
    for (const auto& [name, record] : *b.Records) {
      // Only records with a live process or an awake state protect their transcript. Names are
      // compared by lowercased base name.
      if (!state::AnyProcessAlive(&record, b.Name) && !state::AwakeState(record.State())) continue;
      if (const std::string& t = record.Get(state::key::kTranscript); !t.empty()) live.insert(core::Lower(core::Base(t)));
    }
  }
  const core::Time window = now - kDay * s.DiagnosticDays;

  Item old{.Kind = "transcripts", .Path = b.LogDir};
  Item recent{.Kind = "diagnostics", .Path = b.LogDir};
  for (const std::string& name : *names) {
    if (!hasRunStamp(name)) continue;
    const std::string path = core::Join(b.LogDir, name);
    const auto st = ownInfo(path);
    // Folders and links are not counted, and neither are entries that cannot be read.
    if (!st || S_ISDIR(st->st_mode) || linkOf(st->st_mode)) continue;
    const core::Time modified = modTime(*st);
    // A file modified within the window, or belonging to a live session, goes to the recent item.
    if (modified > window || live.contains(core::Lower(name))) {
      recent.Bytes += st->st_size;
      recent.files.push_back(name);
    } else {
      old.Bytes += st->st_size;
      // The old item keeps full paths, while the recent item keeps only names.
      old.files.push_back(path);
      old.LastUsed = std::max(old.LastUsed, modified);
    }
  }
  std::vector<Item> items;
  if (!old.files.empty()) {
    old.Eligible = true;
    // Every old file was modified at or before the window's start, so a DueAt taken from the
    // newest of them is never later than now.
    old.DueAt = old.LastUsed + kDay * s.DiagnosticDays;
    old.Why = fmt::format("older than {} days", s.DiagnosticDays);
    items.push_back(std::move(old));
  }
  if (!recent.files.empty()) {
    recent.Why = fmt::format("diagnostics from the last {} days", s.DiagnosticDays);
    items.push_back(std::move(recent));
  }
  return items;
}

}  // namespace trelvik::maintain::detail
