/*
 * Gathers and prints work that has left the board. RecentlyFinished feeds the board's merged rows,
 * then, with `since`, branches merged in the repositories' facts and runs from stopped.log, into
 * OnePerName, which keeps one entry per name at its first-met position. WriteRecentlyFinished
 * prints the newest of those entries oldest first, and MorningLines counts merges, failures and
 * starts after `since` from the facts and the session records.
 */
#include "menu/finished.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "menu/layout.hpp"
#include "state/ending.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

// At most this many entries are printed; the rest are only counted in the "and N more" line.
constexpr size_t kListed = 12;

// Entries in the order they were found, one per name: a merge outranks a
// stop, and of two entries of one kind the later time wins.
class OnePerName {
 public:
  void Add(Finished entry) {
    // The index holds each name's position in entries_, so a replacing entry takes the old one's
    // slot and first-met order survives.
    auto [it, fresh] = index_.try_emplace(entry.Name, entries_.size());
    if (fresh) {
      entries_.push_back(std::move(entry));
      return;
    }
    Finished& held = entries_[it->second];
    const bool mergeOverStop = entry.Kind == "finished" && held.Kind == "stopped";
    // A stop never replaces a merge, and at equal times the held entry stays.
    const bool laterOfKind = entry.Kind == held.Kind && entry.When > held.When;
    if (mergeOverStop || laterOfKind) held = std::move(entry);
  }
  // Moves the entries out, so it belongs after the last Add.
  std::vector<Finished> Take() { return std::move(entries_); }

 private:
  std::vector<Finished> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// An unreadable stamp (an empty optional) is never after, and neither is a time equal to `since`.
bool after(const std::optional<core::Time>& t, core::Time since) { return t && *t > since; }

// Branches merged after `since`, from every repository's pull-request facts.
void addMerges(const board::Board& b, core::Time since, OnePerName& out) {
  for (const auto& [repo, facts] : b.Facts) {
    for (const auto& [branch, merge] : facts.Merged) {
      const auto when = benchfile::ParseStamp(merge.When);
      if (after(when, since)) out.Add({branch, *when, "finished", facts.Slug, merge.URL, ""});
    }
  }
}

// Runs stopped after `since`, from stopped.log; sessions that run or wait
// again are left out.
void addStops(const board::Board& b, core::Time since, OnePerName& out) {
  // Without a bench or a coding folder there is no stopped.log to read, so no stops are added.
  if (!b.Bench || b.Bench->DevRoot.empty()) return;
  std::set<std::string, std::less<>> live;
  for (const board::SessionPtr& s : b.Sessions) {
    // Sessions in these states are on the board again, so their earlier stops are skipped.
    if (s->State == "running" || s->State == "queued" || s->State == "waiting") live.insert(s->Name);
  }
  // Each line is taken by non-const reference so its session and transcript can be moved into the
  // entry.
  for (state::StoppedLine& line : state::ReadStopped(b.Bench->DevRoot)) {
    if (live.contains(line.Session) || !after(line.When, since)) continue;
    out.Add({std::move(line.Session), line.When, "stopped", "", "", std::move(line.Transcript)});
  }
}

// Both orders compare When alone, so under stable_sort entries of equal time keep their input
// order.
bool olderFirst(const Finished& a, const Finished& b) { return a.When < b.When; }
bool newerFirst(const Finished& a, const Finished& b) { return a.When > b.When; }

// Whether a record's model note says the brief's model word was not taken,
// so the run went on the tool's default model.
bool ranOnDefault(const board::Board& b, const std::string& name) {
  // Matches "header '" or "with '" at the start of the note or right after "; ": "x header 'a'"
  // does not match, "effort 'max'; header 'a'" does.
  static const re2::RE2 kFellBack("(^|; )(header|with) '");
  auto it = b.ByName.find(name);
  // An unknown name, or a session without a record, counts as not having run on the default.
  if (it == b.ByName.end() || !it->second->Record) return false;
  return re2::RE2::PartialMatch(it->second->Record->Get(state::key::kModelNote), kFellBack);
}

}  // namespace

std::vector<Finished> RecentlyFinished(const board::Board& b, std::optional<core::Time> since) {
  OnePerName entries;
  for (const board::SessionPtr& s : b.Sessions) {
    if (s->State != "merged") continue;
    // A merge time that does not read dates the row now, so it still shows.
    const core::Time when = benchfile::ParseStamp(s->MergedAt).value_or(b.Clock->Now());
    std::string slug;
    // The slug comes from the facts of the row's repository; a row without one, or whose
    // repository has no facts, gets "".
    if (s->RepoCfg) {
      if (auto facts = b.Facts.find(s->RepoCfg->Repo); facts != b.Facts.end()) slug = facts->second.Slug;
    }
    entries.Add({s->Name, when, "finished", std::move(slug), s->PRURL, ""});
  }
  // Without `since` only the board's rows are returned; because they enter first, a facts merge of
  // the same branch replaces a row only when it is later.
  if (since) {
    addMerges(b, *since, entries);
    addStops(b, *since, entries);
  }
  return entries.Take();
}

void WriteRecentlyFinished(const std::vector<Finished>& entries, int clearable) {
  std::vector<Finished> listed = entries;
  std::stable_sort(listed.begin(), listed.end(), newerFirst);
  // With 13 entries, more is 1 and the resize keeps the 12 newest, dropping the oldest.
  const size_t more = listed.size() > kListed ? listed.size() - kListed : 0;
  listed.resize(listed.size() - more);
  // Nothing is printed when nothing is listed and nothing can be cleared; with clearable above
  // zero the heading appears even with no entries.
  if (listed.empty() && clearable <= 0) return;

  ui::Println();
  ui::Println(ui::Blue("Recently finished:"));
  std::stable_sort(listed.begin(), listed.end(), olderFirst);
  for (const Finished& e : listed) {
    // Any kind other than "stopped" reads "merged"; the padding uses the plain word length (4
    // blanks after "merged", 3 after "stopped") so names line up whether painted or not.
    const std::string_view word = e.Kind == "stopped" ? "stopped" : "merged";
    ui::Println("  " + ui::Act(word) + std::string(10 - word.size(), ' ') + ui::Act(e.Name) + "   " +
                benchfile::FormatWhen(e.When));
  }
  if (more > 0) ui::Println(fmt::format("  and {} more, not listed", more));
  if (clearable > 0) {
    ui::Println(fmt::format("  {} finished row{} can be cleared: reply {}", clearable, clearable == 1 ? "" : "s",
                            ui::Act("tidy")));
  }
}

std::vector<std::string> MorningLines(const board::Board& b, std::optional<core::Time> since) {
  if (!since) return {};

  // A set of branch names, so a branch merged in two repositories counts once and names come out
  // in sorted order.
  std::set<std::string> merged;
  for (const auto& [repo, facts] : b.Facts) {
    for (const auto& [branch, merge] : facts.Merged) {
      if (after(benchfile::ParseStamp(merge.When), *since)) merged.insert(branch);
    }
  }

  std::set<std::string> failed;
  int running = 0;
  for (const board::SessionPtr& s : b.Sessions) {
    // Sessions without a record count neither as failed nor as running.
    if (!s->Record) continue;
    const state::Record& record = *s->Record;
    if (s->State == "failed") {
      const std::string& ended = record.Get(state::key::kEnded);
      // Ended dates a failure; only when Ended is empty does Updated stand in, and a failed
      // session whose branch merged is left to the merged count.
      const std::string& stamp = ended.empty() ? record.Get(state::key::kUpdated) : ended;
      if (after(benchfile::ParseStamp(stamp), *since) && !merged.contains(s->Name)) failed.insert(s->Name);
    } else if (s->State == "running" && after(benchfile::ParseStamp(record.Get(state::key::kStarted)), *since)) {
      ++running;
    }
  }

  std::vector<std::string> parts;
  if (!merged.empty()) parts.push_back(fmt::format("{} merged", merged.size()));
  if (!failed.empty()) parts.push_back(fmt::format("{} failed", failed.size()));
  if (running > 0) parts.push_back(fmt::format("{} running", running));
  if (parts.empty()) return {};

  std::vector<std::string> lines{"since " + benchfile::FormatWhen(*since) + ": " + detail::joinWith(parts, ", ")};
  const size_t named = merged.size() + failed.size();
  // Names are listed only for one to three merges and failures together, merged names first, each
  // group sorted; running sessions are never named.
  if (named >= 1 && named <= 3) {
    std::vector<std::string> entries;
    auto add = [&](std::string_view verb, const std::string& name) {
      std::string entry = std::string(verb) + " " + ui::Act(name);
      if (ranOnDefault(b, name)) entry += " (ran on default)";
      entries.push_back(std::move(entry));
    };
    for (const std::string& name : merged) add("merged", name);
    for (const std::string& name : failed) add("failed", name);
    lines.push_back("  " + detail::joinWith(entries, " \u00B7 "));
  }
  return lines;
}

}  // namespace trelvik::menu
