/*
 * Keeps the bench's side of remote work: a journal file per work item, the pause marker, reading
 * the portal's work list, and the link process's pass over that list. Work fetches the list, drops
 * the journals of closed items that have no run under way, and hands each open item to Advance,
 * which picks a handler from the journal's Step. BeforeClaim checks the item and reports it,
 * ClaimWork saves "claiming" before it posts the claim, and later steps go through Report. Report
 * posts each step under a key made from the step, id, fence and detail, and skips a step whose
 * signature matches the journal's Reported.
 */
#include "portal/work.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "capacity/status.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/agent.hpp"
#include "portal/answers.hpp"
#include "portal/ids.hpp"
#include "portal/outbox.hpp"
#include "portal/redact.hpp"
#include "state/ending.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;

// Applied after Redact, and counted in characters rather than bytes, so a multibyte character is
// never split.
constexpr size_t kReasonCut = 300;
// A work list the portal does not serve is not asked for again so soon.
constexpr std::chrono::seconds kWorkMissingFor{3600};

// A value on one line: a line feed inside it becomes a blank.
std::string OnOneLine(std::string_view value) {
  // Text writes one "Key: value" line per field, so a line feed or carriage return left in a value
  // would start a line of its own when the file is read back; "a\nb" is written as "a b".
  std::string out(value);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The three codes by which the portal says the item is no longer ours.
bool NoLongerOurs(const LinkError& e) {
  // Only a 409 with one of these codes ends the item; a transport failure or a 5xx does not, so
  // the caller keeps its journal and tries again on a later pass.
  const APIError* api = AsAPI(e);
  return api != nullptr && api->Status == 409 &&
         (api->Code == "work_closed" || api->Code == "authorization_expired" || api->Code == "invalid_transition");
}

// Whether a run is under way for a journal at this step.
bool RunUnderWay(std::string_view step) {
  // The journal steps at which the launcher has run, or may have run. "waiting" and "claiming" are
  // not among them, so a closed item at those steps is forgotten.
  return step == "intent" || step == "started" || step == "launched" || step == "waiting-claimed";
}

}  // namespace

// Each journal lives at <that folder>/<id>.md; ReadJournal and NewJournal build their paths from
// it.
std::string WorkDir(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "work"); }

// Always eight lines in a fixed order, with Fence in decimal. ReadJournal reads back only Step,
// Intent and Reported; the caller sets the other fields from the item.
std::string WorkJournal::Text() const {
  std::string out;
  const std::pair<const char*, std::string> lines[] = {
      {"Id", Id},         {"Fence", std::to_string(Fence)}, {"Session", Session},   {"Brief", Brief},
      {"Step", Step},     {"Intent", Intent},               {"Reported", Reported}, {"Updated", Updated},
  };
  for (const auto& [key, value] : lines) out += std::string(key) + ": " + OnOneLine(value) + "\n";
  return out;
}

// Step and Updated are set before the write, so the text on disk matches the object. OnDisk turns
// true only after a write succeeds, so a failed first save is tried again exclusively. When
// another process has already made the file, this returns its failure; BeforeClaim checks that
// failure's code for EEXIST.
trelvik::Status WorkJournal::Save(std::string_view step, const context::Clock& clock) {
  Step = std::string(step);
  Updated = state::Stamp(clock);
  TRY(core::MakeDirs(core::Dir(Path), 0755));
  core::ReplaceOptions opts;
  opts.sync = true;
  // Two link processes that overlap may both find the item new: only the
  // one whose file lands first carries on with it.
  opts.exclusive = !OnDisk;
  TRY(core::ReplaceFile(Path, Text(), opts));
  OnDisk = true;
  return {};
}

// A journal with an empty Path (Advance's "none" for an unusable id) touches nothing; a missing
// file is no failure either.
void WorkJournal::Delete() const {
  if (!Path.empty()) (void)::unlink(Path.c_str());
}

std::optional<WorkJournal> ReadJournal(const std::string& coding_folder, std::string_view id) {
  // The id is checked before it becomes part of a path, so an id such as "../w-1" never reaches
  // the file system and yields no journal.
  if (!ValidID(id)) return std::nullopt;
  const std::string path = core::Join(WorkDir(coding_folder), std::string(id) + ".md");
  auto keys = state::ReadKeyFile(path);
  if (!keys) return std::nullopt;
  WorkJournal j;
  j.Path = path;
  j.Id = std::string(id);
  j.Step = (*keys)["Step"];
  j.Intent = (*keys)["Intent"];
  j.Reported = (*keys)["Reported"];
  // The file exists, so the next Save replaces it rather than creating it exclusively.
  j.OnDisk = true;
  return j;
}

// OnDisk stays false, so the first Save of this journal fails if another link process has already
// written the file. Advance calls this only after ValidID has passed.
WorkJournal NewJournal(const std::string& coding_folder, const WorkItem& item) {
  WorkJournal j;
  j.Path = core::Join(WorkDir(coding_folder), item.ID + ".md");
  j.Id = item.ID;
  j.Fence = item.Fence;
  j.Session = item.Session;
  j.Brief = item.BriefSHA256;
  return j;
}

std::string PausedFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "paused"); }

// Only the marker's existence counts; what it contains is never read.
bool Paused(const std::string& coding_folder) {
  struct stat st;
  return ::stat(PausedFile(coding_folder).c_str(), &st) == 0;
}

trelvik::Status SetPaused(const std::string& coding_folder, bool pause, const context::Clock& clock) {
  const std::string marker = PausedFile(coding_folder);
  // ENOENT is treated as success, so resuming twice, or resuming a bench that was never paused,
  // succeeds.
  if (!pause) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Fail(Error::Errno("removing " + marker));
    return {};
  }
  (void)core::MakeDirs(Dir(coding_folder), 0755);
  return core::ReplaceFile(marker, "Paused: " + state::Stamp(clock) + "\n");
}

// Every failure prints one "portal: ..." line and returns 1. On success it prints one line and
// returns 0.
int Pause(const context::Context& ctx, const std::string& bench_path, bool pause) {
  auto found = benchfile::Find(bench_path);
  if (!found) {
    ctx.out << "portal: no BENCH.md found - " << found.error().what() << "\n";
    return 1;
  }
  auto cfg = benchfile::Read(*found);
  if (!cfg) {
    ctx.out << "portal: BENCH.md could not be read - " << cfg.error().what() << "\n";
    return 1;
  }
  // The coding folder is the bench's DevRoot when one is set, else the folder that holds BENCH.md.
  const std::string coding_folder = (*cfg)->DevRoot.empty() ? core::Dir(*found) : (*cfg)->DevRoot;
  if (auto set = SetPaused(coding_folder, pause, ctx.clock); !set) {
    ctx.out << "portal: " << set.error().what() << "\n";
    return 1;
  }
  ctx.out << (pause ? "portal: remote work paused on this bench; queued work waits and says so. trelvik portal "
                      "--unpause resumes it."
                    : "portal: remote work resumed on this bench.")
          << "\n";
  return 0;
}

namespace detail {

// A single malformed item fails the whole list, so the caller never acts on part of it. Keys that
// are missing or unknown are ignored, and ids are kept unchecked for Advance to refuse.
Result<WorkList> ParseWork(std::string_view body) {
  auto doc = core::json::Document::Parse(body);
  if (!doc) return Fail(doc.error().Wrapped("the portal's work list does not read"));
  const core::json::Value root = doc->Root();
  if (!root.IsObject()) return Fail("the portal's work list is not a JSON object");
  // A missing or null fence leaves the default 0; a value such as 1.5 fails the item.
  const auto fence = [](const core::json::Value& item, std::int64_t& out) -> trelvik::Status {
    auto f = item.Find("fence");
    if (!f || f->IsNull()) return {};
    auto n = f->Whole();
    if (!n) return Fail("its fence is not a whole number");
    out = *n;
    return {};
  };
  WorkList out;
  auto open = root.List("work");
  if (!open) return Fail(open.error().Wrapped("the portal's work list does not read"));
  // "work" may be absent or null and then yields no items; a "work" that is present must be a
  // list.
  if (*open) {
    for (const core::json::Value& item : (*open)->Items()) {
      if (!item.IsObject()) return Fail("a work item of the portal is not a JSON object");
      WorkItem w;
      const std::pair<const char*, std::string*> texts[] = {
          {"id", &w.ID},           {"session", &w.Session},     {"project", &w.Project},
          {"briefSha256", &w.BriefSHA256}, {"state", &w.State}, {"createdAt", &w.CreatedAt},
          {"expiresAt", &w.ExpiresAt},     {"by", &w.By},
      };
      for (const auto& [key, into] : texts) {
        // A key that is present with the wrong type, such as an id given as a number, fails the
        // list. A missing key leaves the field empty.
        if (auto read = item.Read(key, *into); !read) return Fail(read.error().Wrapped("a work item of the portal"));
      }
      if (auto read = item.Read("claimed", w.Claimed); !read) return Fail(read.error().Wrapped("a work item of the portal"));
      if (auto f = fence(item, w.Fence); !f) return Fail(f.error().Wrapped("a work item of the portal"));
      out.Work.push_back(std::move(w));
    }
  }
  auto closed = root.List("closed");
  if (!closed) return Fail(closed.error().Wrapped("the portal's work list does not read"));
  if (*closed) {
    for (const core::json::Value& item : (*closed)->Items()) {
      if (!item.IsObject()) return Fail("a closed work item of the portal is not a JSON object");
      ClosedWork c;
      const std::pair<const char*, std::string*> texts[] = {
          {"id", &c.ID}, {"session", &c.Session}, {"state", &c.State}, {"reason", &c.Reason}};
      for (const auto& [key, into] : texts) {
        if (auto read = item.Read(key, *into); !read) {
          return Fail(read.error().Wrapped("a closed work item of the portal"));
        }
      }
      if (auto f = fence(item, c.Fence); !f) return Fail(f.error().Wrapped("a closed work item of the portal"));
      out.Closed.push_back(std::move(c));
    }
  }
  return out;
}

// Yields "" for an unreadable body, a body that is not an object, or a body with no "state".
// ClaimWork treats any value other than "claimed" as a claim that has not taken hold.
std::string StepState(std::string_view body) {
  auto doc = core::json::Document::Parse(body);
  if (!doc || !doc->Root().IsObject()) return "";
  std::string state;
  (void)doc->Root().Read("state", state);
  return state;
}

// Example: step "claimed", id "w-1", fence 7 and no detail give "claimed-w-1-7". A retry of the
// same step with the same detail reuses the key, while a changed reason, such as a new slot count,
// gives a new key.
std::string KeyFor(std::string_view step, std::string_view detail, const WorkItem& item) {
  std::string key = fmt::format("{}-{}-{}", step, item.ID, item.Fence);
  if (!detail.empty()) key += "-" + core::Sha256Hex(detail, 4);
  return key;
}

std::string StepBody(std::string_view step, std::string_view key, std::string_view reason, std::string_view outcome,
                     const WorkItem& item) {
  core::json::Node body = core::json::Node::Object();
  body.Set("fence", item.Fence).Set("step", step).Set("key", key);
  // Redaction runs before the cut, so a secret that straddles character 300 is never kept in part.
  if (!reason.empty()) body.Set("reason", std::string(core::FirstRunes(Redact(reason), kReasonCut)));
  if (!outcome.empty()) body.Set("outcome", outcome);
  return body.Dump();
}

// ---- The pass of the link process

LinkResult<std::string> Loop::SendStep(std::string_view step, std::string_view key, std::string_view reason,
                                       std::string_view outcome, const WorkItem& item) {
  // PathSegment escapes the id as a single segment, so "../../BENCH" is posted to
  // /bench/work/..%2F..%2FBENCH and cannot climb the path.
  return link.DoRaw("POST", "/bench/work/" + PathSegment(item.ID), StepBody(step, key, reason, outcome, item));
}

void Loop::Work() {
  // workAfter is set only after a 404 or 405. Any other failure, such as a 500, leaves it alone,
  // so the list is asked for again on the next pass.
  if (clock_.Now() < workAfter) return;
  auto answer = link.Do("GET", "/bench/work", std::nullopt);
  if (!answer) {
    const APIError* api = AsAPI(answer.error());
    if (api != nullptr && (api->Status == 404 || api->Status == 405)) workAfter = clock_.Now() + kWorkMissingFor;
    return;
  }
  auto list = ParseWork(*answer);
  if (!list) {
    print_("portal: " + list.error().what());
    return;
  }
  for (const ClosedWork& c : list->Closed) {
    auto journal = ReadJournal(link.DevRoot, c.ID);
    // Items with no journal, or with an id ReadJournal rejects, are skipped without a word; only a
    // journal whose run is not under way is dropped.
    if (!journal || RunUnderWay(journal->Step)) continue;
    print_(fmt::format("portal: {} is {} - not starting it", c.Session, c.State));
    journal->Delete();
  }
  // Closed items are handled before open ones.
  for (const WorkItem& item : list->Work) Advance(item);
}

void Loop::Advance(const WorkItem& item) {
  if (item.ID.empty()) {
    // An item without an id has no address of its own: its refusal would
    // go to the work list. It is passed over.
    print_(fmt::format("portal: not taking {}: it has no work id", item.Session));
    return;
  }
  if (!ValidID(item.ID)) {
    // Nothing of the bench's is named after an id like this one: the item
    // is refused without a journal.
    WorkJournal none;
    // The empty journal has no Path, so Refuse's Delete removes nothing.
    Refuse(none, "its work id is not one this bench can use: only letters, digits, \"_\" and \"-\", at most 128",
           item);
    return;
  }
  // A journal already on disk carries on from its step; otherwise a fresh in-memory journal starts
  // at step "".
  WorkJournal journal = ReadJournal(link.DevRoot, item.ID).value_or(NewJournal(link.DevRoot, item));
  // Only what the bench did is read back; the item itself is the portal's.
  journal.Fence = item.Fence;
  // These overwrite the fields in memory, and the next Save writes them to disk.
  journal.Session = item.Session;
  journal.Brief = item.BriefSHA256;
  const std::string& step = journal.Step;
  // A step not named in this dispatch leaves the item untouched on this pass.
  if (step.empty() || step == "received" || step == "waiting") return BeforeClaim(journal, item);
  if (step == "claiming") return ClaimWork(journal, item);
  if (step == "claimed") return StartWork(journal, item);
  if (step == "intent") return ReconcileIntent(journal, item);
  if (step == "launched") return FollowLaunched(journal, item);
  if (step == "started" || step == "waiting-claimed") return Follow(journal, item);
}

bool Loop::Report(WorkJournal& journal, std::string_view step, const std::string& reason, std::string_view outcome,
                  const WorkItem& item) {
  // Example: a waiting step with reason "r" and no outcome has the signature "waiting|r|". A
  // signature equal to Reported means the portal already accepted this exact step, so nothing is
  // posted.
  const std::string signature = fmt::format("{}|{}|{}", step, reason, outcome);
  if (journal.Reported == signature) return true;
  // The reason followed by the outcome forms the key's detail, so a changed outcome with the same
  // reason gets a new key.
  auto sent = SendStep(step, KeyFor(step, reason + std::string(outcome), item), reason, outcome, item);
  if (sent) {
    // Only the object in memory changes; the caller has to Save the journal to keep Reported
    // across passes.
    journal.Reported = signature;
    return true;
  }
  if (NoLongerOurs(sent.error())) {
    print_(fmt::format("portal: {}: {}", item.Session, sent.error().what()));
    // The journal is kept for these four steps, so an item that has already started or completed
    // is still followed.
    if (step != "started" && step != "completed" && step != "waiting" && step != "unknown") journal.Delete();
  }
  // False on any failure; callers such as BeforeClaim then stop for this pass.
  return false;
}

void Loop::Refuse(WorkJournal& journal, const std::string& reason, const WorkItem& item) {
  print_(fmt::format("portal: not taking {}: {}", item.Session, reason));
  // The reason is part of the key, so sending the same refusal again reuses its key.
  auto sent = SendStep("refused", KeyFor("refused", reason, item), reason, "", item);
  // When the refusal fails for any other reason, the journal is kept and the item comes back on a
  // later pass.
  if (sent || NoLongerOurs(sent.error())) journal.Delete();
}

void Loop::BeforeClaim(WorkJournal& journal, const WorkItem& item) {
  const View* v = view();
  // Without a board view nothing can be checked, so the item waits for a later pass.
  if (v == nullptr) return;
  const std::string& bench = link.Bench->Name;
  // The checks below run in a fixed order, and the first one that fails gives the refusal reason.
  auto row = Brief(item.Session);
  if (!row) return Refuse(journal, row.error(), item);
  const board::Session& s = **row;
  if (s.Attended) return Refuse(journal, s.Name + " is attended: it is started at the bench, with its person there", item);
  auto bytes = core::ReadFile(s.Path);
  if (!bytes) return Refuse(journal, "its brief could not be read here: " + bytes.error().what(), item);
  // The hex digests are compared as strings, so any difference, including letter case, is refused.
  if (core::Sha256Hex(*bytes) != item.BriefSHA256) {
    return Refuse(journal, "the brief changed since it was approved (its SHA-256 differs): it needs a renewed approval",
                  item);
  }
  if (!s.Fit.Blocked.empty()) return Refuse(journal, "it cannot run on " + bench + ": " + s.Fit.Blocked, item);
  // The row's state as the board works it out, not the record's word: a
  // run whose runner is gone (after a reboot) is stopped and may be claimed.
  if (s.Record && (s.State == "running" || s.State == "queued" || s.State == "stalled" || s.State == "waiting")) {
    return Refuse(journal, fmt::format("it is already {} on {}", s.Label, bench), item);
  }

  // Only a new item writes and reports "received"; an item that is already "received" or "waiting"
  // goes straight to the pause and slot checks.
  if (journal.Step.empty()) {
    if (auto saved = journal.Save("received", clock_); !saved && saved.error().code == EEXIST) {
      // Another link process took the item up first; the next pass reads
      // its journal.
      return;
    }
    // When the report fails, the journal stays at "received" on disk, and the next pass takes the
    // item from there.
    if (!Report(journal, "received", "", "", item)) return;
    (void)journal.Save("received", clock_);
  }
  if (Paused(link.DevRoot)) {
    (void)Report(journal, "waiting", "remote work is paused on " + bench, "", item);
    (void)journal.Save("waiting", clock_);
    return;
  }
  // A SessionLimit of 0 or less means no limit. Example: 3 active sessions with a limit of 2
  // report "3 of 2"; when the count drops to 2 the text changes, so a new step is sent, but the
  // item still waits because 2 >= 2.
  const capacity::Summary slots = capacity::Status(*machine, link.DevRoot);
  const int at_work = static_cast<int>(slots.Active.size());
  if (slots.SessionLimit > 0 && at_work >= slots.SessionLimit) {
    (void)Report(journal, "waiting",
                 fmt::format("waiting for a free slot: {} of {} sessions running", at_work, slots.SessionLimit), "",
                 item);
    (void)journal.Save("waiting", clock_);
    return;
  }
  ClaimWork(journal, item);
}

void Loop::ClaimWork(WorkJournal& journal, const WorkItem& item) {
  // No claim is ever sent without "claiming" on disk.
  if (!journal.Save("claiming", clock_)) return;
  // The claim's key has no detail, so a claim whose answer was lost is sent again under the same
  // key.
  auto sent = SendStep("claimed", KeyFor("claimed", "", item), "", "", item);
  if (!sent) {
    if (NoLongerOurs(sent.error())) {
      print_(fmt::format("portal: not starting {}: {}", item.Session, sent.error().what()));
      journal.Delete();
    }
    return;
  }
  // A reply without "claimed", such as "{}", leaves the journal at "claiming", and Advance sends
  // the claim again on the next pass.
  if (StepState(*sent) != "claimed") return;
  // This matches Report's signature for a "claimed" step with no reason or outcome, so Report will
  // not post "claimed" a second time.
  journal.Reported = "claimed||";
  if (!journal.Save("claimed", clock_)) return;
  StartWork(journal, item);
}

}  // namespace detail
}  // namespace trelvik::portal
