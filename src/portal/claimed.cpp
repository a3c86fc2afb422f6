// Starting a claimed work item through the launcher, and following the
// session it started to its ending through its state record.

#include <fmt/format.h>

#include "benchfile/stamp.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/agent.hpp"
#include "portal/status.hpp"
#include "portal/work.hpp"
#include "state/keys.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::portal::detail {
namespace {

using namespace std::chrono_literals;

// A launcher start with no record of its run after this long is unknown.
constexpr std::chrono::seconds kLaunchedUnknownAfter{600};
// An interrupted start whose worktree is free counts as not started after this.
constexpr std::chrono::seconds kIntentGrace{120};
// Records up to this much older than the intent still belong to the run.
constexpr std::chrono::seconds kRecordSlack{5};

}  // namespace

std::string Loop::WorkSessionName(const WorkItem& item) {
  const View* v = view();
  const board::SessionPtr row = v != nullptr ? v->Session(item.Session) : nullptr;
  return row ? row->Name : item.Session;
}

void Loop::StartWork(WorkJournal& journal, const WorkItem& item) {
  journal.Intent = state::Stamp(clock_);
  if (!journal.Save("intent", clock_)) return;
  const std::string name = WorkSessionName(item);
  // The reply is a session name and nothing else: a text from the portal
  // never becomes another reply of the launcher.
  const Answer answer =
      ReplyNameOK(name) ? ReplyWith(name, "") : Answer{.OK = false, .Message = "not a session name: " + name};
  print_(fmt::format("portal: started {} for {}: {}", item.Session, item.By, FirstLine(answer.Message)));
  forget();
  if (FromRecord(journal, item, true)) return;
  if (answer.OK) {
    (void)journal.Save("launched", clock_);
    return;
  }
  (void)Report(journal, "completed", "the launcher did not start it: " + LastLine(answer.Message), "failed", item);
  journal.Delete();
}

void Loop::FollowLaunched(WorkJournal& journal, const WorkItem& item) {
  if (FromRecord(journal, item, false)) return;
  const auto intent = benchfile::ParseStamp(journal.Intent);
  if (!intent || clock_.Now() - *intent <= kLaunchedUnknownAfter) return;
  // Not saved: the same report goes again, under the same key, on every
  // pass until a record of the run appears.
  (void)Report(journal, "unknown",
               "the launcher started it at " + journal.Intent + " and no record of the run has appeared on " +
                   link.Bench->Name,
               "", item);
}

void Loop::ReconcileIntent(WorkJournal& journal, const WorkItem& item) {
  if (FromRecord(journal, item, false)) return;
  const std::string name = WorkSessionName(item);
  const bool free = SessionNameOK(name) && writerlock::Probe(link.DevRoot, core::Join(link.DevRoot, "wt-" + name)).free;
  const std::string& bench = link.Bench->Name;
  if (!free) {
    (void)Report(journal, "unknown", bench + " restarted while starting it, and a writer still holds its worktree", "",
                 item);
    return;
  }
  const auto intent = benchfile::ParseStamp(journal.Intent);
  if (intent && clock_.Now() - *intent < kIntentGrace) return;
  if (Report(journal, "completed",
             "it did not start: " + bench + " restarted before the session began, and nothing is running for it",
             "stopped", item)) {
    journal.Delete();
  }
}

void Loop::Follow(WorkJournal& journal, const WorkItem& item) {
  if (FromRecord(journal, item, false)) return;
  (void)Report(journal, "unknown", "its state record on " + link.Bench->Name + " no longer shows this run", "", item);
}

std::optional<state::Record> Loop::RecordSince(const WorkJournal& journal, const WorkItem& item) {
  const View* v = view();
  if (v == nullptr) return std::nullopt;
  const board::SessionPtr row = v->Session(item.Session);
  if (!row || !row->Record) return std::nullopt;
  const state::Record& record = *row->Record;
  if (!core::EqualFold(record.Get(state::key::kBench), link.Bench->Name)) return std::nullopt;
  const auto intent = benchfile::ParseStamp(journal.Intent);
  if (!intent) return std::nullopt;
  for (const char* key : {state::key::kUpdated, state::key::kStarted}) {
    if (const auto at = benchfile::ParseStamp(record.Get(key))) {
      if (*at < *intent - kRecordSlack) return std::nullopt;
      return record;
    }
  }
  return std::nullopt;
}

bool Loop::FromRecord(WorkJournal& journal, const WorkItem& item, bool just_ran) {
  const auto record = RecordSince(journal, item);
  if (!record) return false;
  const std::string st = record->State();
  const auto ended = [&](const std::string& reason, const char* outcome) {
    if (Report(journal, "completed", reason, outcome, item)) journal.Delete();
    return true;
  };
  const std::string& why = record->Get(state::key::kReason);
  if (st == "running" || st == "stalled") {
    if (Report(journal, "started", "", "", item)) (void)journal.Save("started", clock_);
    return true;
  }
  if (st == "queued") {
    const std::string& waiting = record->Get(state::key::kWaiting);
    if (Report(journal, "waiting", "queued here: " + (waiting.empty() ? std::string("the launcher queued it") : waiting),
               "", item)) {
      (void)journal.Save("waiting-claimed", clock_);
    }
    return true;
  }
  if (st == "failed") return ended(why.empty() ? st : why, "failed");
  if (st == "stopped" || st == "attended") return ended(why.empty() ? st : why, "stopped");
  if (st == "finished") return ended("its Result is on main", "finished");
  if (st == "pr-open") return ended("its Result waits for review at its pull request", "finished");
  return just_ran;
}

}  // namespace trelvik::portal::detail
