// The Codex session-log watch: finding the rollout file of a Codex start in
// a tab, reading what Codex appends to it, and acting on its turn events.

#include "runner/codex_watch.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "capacity/entry.hpp"
#include "core/fd.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/fixture.hpp"
#include "effects/terminal.hpp"
#include "ghfacts/ghfacts.hpp"
#include "limits/events.hpp"
#include "proc/proc.hpp"
#include "runner/limitwatch.hpp"
#include "runner/runner.hpp"
#include "runner/worktree.hpp"
#include "state/ending.hpp"
#include "tool/tool.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;

// The default interval between looks at the log.
constexpr auto kPoll = 3s;
// After this long without its rollout file the watch says so.
constexpr auto kNoteAfter = 120s;
// The record is refreshed, and a running turn checked for a stall, this often.
constexpr auto kRefresh = 300s;
// Rollout files written this long before the start still count.
constexpr auto kSearchSlack = 5s;
// The read size used while looking for a header line; the buffer lives on the stack.
constexpr std::size_t kChunk = 64 * 1024;
// How deep the search for a known conversation walks.
constexpr int kMaxDepth = 8;

constexpr std::string_view kWaitingHint =
    " without a Result on main; Codex is waiting at its prompt - type in its tab to carry on";

// The event lines that matter; only these are decoded. Compiled once.
const re2::RE2& eventLine() {
  // A cheap filter applied before any JSON parse: it matches only when "type":"event_msg" comes
  // before a payload whose own type key is first. A line with the same keys in another order is
  // skipped unparsed.
  static const re2::RE2 pattern(
      R"re("type"\s*:\s*"event_msg"\s*,\s*"payload"\s*:\s*\{\s*"type"\s*:\s*"(task_started|task_complete|turn_aborted|error)")re");
  return pattern;
}

// The object a JSON line holds, repaired to valid UTF-8; none when it is
// no JSON object.
std::optional<json::Document> parseLine(std::string_view line) {
  // Repairing to valid UTF-8 first lets a line with broken bytes still parse; a root that is valid
  // JSON but not an object gives none.
  auto doc = json::Document::Parse(core::ToValidUtf8(line));
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  return std::move(*doc);
}

std::string textOf(const json::Value& obj, std::string_view key) {
  std::string out;
  // Empty whenever Read fails for the key.
  if (!obj.Read(key, out)) return {};
  return out;
}

// The header of a rollout file: its conversation id when it is an
// interactive Codex session in `folder`; none otherwise.
std::optional<std::string> sessionIn(const std::string& path, const std::string& folder,
                                     const std::string& folder_key) {
  // Only the first line is read, capped by firstLineOf, so a file whose first line is too long,
  // empty or unparsable is never a match.
  const std::string first = firstLineOf(path);
  auto doc = parseLine(core::TrimSpace(first));
  if (!doc) return std::nullopt;
  const json::Value root = doc->Root();
  if (textOf(root, "type") != "session_meta") return std::nullopt;
  const std::optional<json::Value> payload = root.Find("payload");
  if (!payload || !payload->IsObject()) return std::nullopt;
  const std::string cwd = textOf(*payload, "cwd");
  // A header without a working folder cannot be matched to a worktree.
  if (cwd.empty()) return std::nullopt;
  // A headless run ("codex exec") in the same worktree is not this one.
  if (const std::optional<json::Value> source = payload->Find("source"); source && source->IsString()) {
    if (source->Text().value_or("") == "exec") return std::nullopt;
  }
  if (textOf(*payload, "originator").find("exec") != std::string::npos) return std::nullopt;
  // When the paths differ, both must give a non-empty worktree key and the keys must match
  // ignoring case.
  if (!benchfile::SamePath(cwd, folder)) {
    const std::string key = WorktreeKey(cwd);
    if (key.empty() || folder_key.empty() || !core::EqualFold(key, folder_key)) return std::nullopt;
  }
  // This can be empty when the header has no id.
  return textOf(*payload, "id");
}

std::vector<core::Folder::Entry> sortedEntries(const std::string& folder) {
  auto open = core::Folder::Open(folder);
  if (!open) return {};
  std::vector<core::Folder::Entry> entries = open->Entries();
  // Sorting by name makes the walk order, and so the match found, independent of the order the
  // folder lists its entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// The first "rollout-…<suffix>" below `folder`, walked in name order.
std::string walkFor(const std::string& folder, const std::string& suffix, int depth) {
  // Depth counts from the sessions root; anything more than kMaxDepth levels down is never seen.
  if (depth > kMaxDepth) return {};
  for (const auto& e : sortedEntries(folder)) {
    const std::string path = core::Join(folder, e.name);
    if (e.is_dir) {
      // Depth first: a match inside an earlier subfolder wins over later siblings.
      if (std::string found = walkFor(path, suffix, depth + 1); !found.empty()) return found;
    } else if (e.name.starts_with("rollout-") && e.name.ends_with(suffix)) {
      return path;
    }
  }
  return {};
}

Time modified(const struct stat& st) {
  // The modification time, kept to the nanosecond.
  return Time{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

}  // namespace

std::chrono::nanoseconds codexPoll() { return effects::Poll(effects::Wait::Codex, kPoll); }

std::string firstLineOf(const std::string& path) {
  auto fd = core::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return {};
  std::string line;
  char buf[kChunk];
  // The loop stops once more than kMaxLogLine bytes have gathered without a line feed, so an
  // oversized first line is never held whole.
  while (line.size() <= kMaxLogLine) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    if (const size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      // The kept line includes its line feed, hence the extra byte: a first line of exactly
      // kMaxLogLine bytes plus its feed is still returned.
      return line.size() <= kMaxLogLine + 1 ? line : std::string();
    }
    line.append(chunk);
  }
  // With no line feed, EOF or a read error ends the loop and whatever was read is returned,
  // provided it fits.
  return line.size() <= kMaxLogLine ? line : std::string();
}

std::string firstLineText(std::string_view text) {
  // Either break character ends the line; without one the whole text is used, so " stream
  // closed\nretrying " gives "stream closed".
  const size_t end = text.find_first_of("\r\n");
  return std::string(core::TrimSpace(text.substr(0, end)));
}

Rollout findRollout(const std::string& folder, Time since, const std::string& id, Time now) {
  const std::string root = core::Join(toolcfg::CodexHome(), "sessions");
  // A known conversation is looked up by file name alone, across the whole tree and with no date
  // window; its header is not checked.
  if (!id.empty()) {
    std::string path = walkFor(root, id + ".jsonl", 0);
    if (path.empty()) return {};
    return {std::move(path), id};
  }
  const std::string folder_key = WorktreeKey(folder);
  const core::Zone zone = core::Zone::Local();
  const Time first_day = since - 24h;
  // The window reaches a day past either end, so files in day folders just outside since and now
  // are still found.
  const Time last_day = now + 24h;
  // The zero-padded year/month/day form sorts as plain text, which the stop test below relies on.
  const std::string last = core::Format(last_day, "2006/01/02", zone);
  std::vector<std::pair<std::string, std::string>> taken;  // name, path
  std::vector<std::string> taken_ids;
  Rollout best;
  std::string best_name;
  // One calendar day at a time in local time. The steps are half days, each
  // day folder read once: a whole day's step from late evening would jump
  // over a day that summer time made 23 hours long.
  std::string previous;
  Time day = first_day;
  // Steps of 12 hours, capped at 800 steps, so no more than 400 days are visited.
  for (int guard = 0; guard < 800; ++guard, day += 12h) {
    const std::string ymd = core::Format(day, "2006/01/02", zone);
    // Two steps often land on the same date; each day folder is read only once.
    if (ymd == previous) continue;
    previous = ymd;
    const std::string dir = core::Join(root, ymd);
    for (const auto& e : sortedEntries(dir)) {
      if (e.is_dir || !e.name.starts_with("rollout-") || !e.name.ends_with(".jsonl")) continue;
      // Only names before the best found so far are considered, so the result is the smallest
      // matching name across all days, not the first day's file.
      if (!best_name.empty() && e.name >= best_name) continue;
      const std::string path = core::Join(dir, e.name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // The 5 s slack: with since at 16:00:00, a file written at 15:59:56 counts and one written
      // at 15:59:54 does not.
      if (modified(st) < since - kSearchSlack) continue;
      std::optional<std::string> session = sessionIn(path, folder, folder_key);
      if (!session) continue;
      best = {path, std::move(*session)};
      best_name = e.name;
    }
    // Stops once the day after now has been read.
    if (ymd >= last) break;
  }
  return best;
}

// ---- Reading new events ------------------------------------------------

std::vector<std::string> CodexTrack::update() {
  std::vector<std::string> events;
  // Nothing can be read until search has found the file.
  if (path.empty()) return events;
  reader_.Read(path, [&](std::string_view text) { line(text, events); });
  return events;
}

bool CodexTrack::followFromEnd(const std::string& file) {
  if (!reader_.StartAtEnd(file)) return false;
  // path changes only after the reader has opened the file.
  path = file;
  return true;
}

void CodexTrack::line(std::string_view text, std::vector<std::string>& events) {
  std::string type;
  // The captured kind is not used; the kind is read again from the parsed JSON below, and a line
  // that passes the filter but fails to parse is dropped.
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), eventLine(), &type)) return;
  auto doc = parseLine(text);
  if (!doc) return;
  const json::Value root = doc->Root();
  if (textOf(root, "type") != "event_msg") return;
  const std::optional<json::Value> payload = root.Find("payload");
  if (!payload || !payload->IsObject()) return;
  const std::string kind = textOf(*payload, "type");
  if (kind == "error") {
    // An error only stores its message and yields no event; it is never cleared here, so a later
    // turn end still quotes it.
    err = textOf(*payload, "message");
  } else if (kind == "task_started") {
    turn = "active";
    events.emplace_back("started");
  } else if (kind == "turn_aborted") {
    turn = "ended";
    events.emplace_back("aborted");
  } else if (kind == "task_complete") {
    turn = "ended";
    events.emplace_back("complete");
  }
}

// ---- The watch ---------------------------------------------------------

CodexWatch::CodexWatch(R& r, Time since, std::string resume_id, LimitWatch* limits)
    : r_(r), since_(since), resumeID_(std::move(resume_id)), limits_(limits) {}

void CodexWatch::setTool(pid_t pid, std::optional<Time> start) {
  toolPid_ = pid;
  toolStart_ = start;
}

std::string CodexWatch::unknown() const {
  // mu_ guards unknown_, which search writes under the same lock.
  std::lock_guard hold(mu_);
  return unknown_;
}

std::optional<state::Record> CodexWatch::mine() { return r_.record.Mine(); }

void CodexWatch::set(std::string_view state, std::string_view reason) {
  r_.record.AmendMine([&](state::Record& record) {
    // One stamp serves both Updated and Ended, so the two always agree.
    const std::string stamp = state::Stamp(r_.ctx.clock);
    record.Set(state::key::kState, std::string(state));
    record.Set(state::key::kReason, std::string(reason));
    // Only a queued or stopped record names what it waits for; a limit wait
    // that a new turn ended is over.
    record.Set(state::key::kWaiting, "");
    record.Set(state::key::kUpdated, stamp);
    // Ended is blanked for a running or stalled record and stamped for any other state.
    const bool open = state == state::kRunning || state == state::kStalled;
    record.Set(state::key::kEnded, open ? std::string() : stamp);
    return true;
  });
}

bool CodexWatch::judge(std::string_view word) {
  const Args& a = r_.A;
  const std::string slug = benchfile::SlugForPath(a.RepoPath);
  const std::optional<bool> on_main = ghfacts::ResultOnMain(slug, a.Session);
  std::vector<std::string> holds;
  // A review hold is asked for only when main is known to lack the Result; when that answer is
  // unknown, no hold is looked up.
  if (on_main && !*on_main) {
    if (std::string hold = ghfacts::ReviewHold(slug, a.Session); !hold.empty()) holds.push_back(hold);
  }
  const bool dirty = Dirty(a.Worktree);
  const state::Ending ending = state::SessionEnding(on_main, std::nullopt, dirty, holds);
  const std::string title = "Bench " + (r_.Bench ? r_.Bench->Name : std::string());

  if (ending.State == state::kFinished || ending.State == state::kPROpen) {
    const std::optional<state::Record> current = mine();
    if (!current) return false;
    // An ending already stored returns true without a second write or notice, which keeps a
    // finished session from being announced again at each refresh.
    if (current->State() == ending.State) return true;  // told already
    const std::string pr = ghfacts::PRFor({a.Repo, slug, a.RepoPath}, a.Session);
    // The awake release and the notice follow only when the ending was actually stored; true is
    // returned either way.
    if (r_.record.EndMine(pr, ending)) {
      (void)effects::AwakeRelease(a.Session);
      if (a.Notify != "none") {
        effects::Notify(title, ending.State == state::kFinished
                                   ? "finished  " + a.Session +
                                         " - its Result is on main; Codex stays open in its tab for a follow-up"
                                   : "PR open   " + a.Session + " - " + ending.Reason);
      }
    }
    return true;
  }

  // An aborted turn reads "turn interrupted", while a completed one, or any re-judge from refresh,
  // reads "turn ended".
  std::string hint = std::string(word == "aborted" ? "turn interrupted" : "turn ended") + std::string(kWaitingHint);
  if (!track.err.empty()) hint += " (last error: " + firstLineText(track.err) + ")";
  // A record someone else took over is neither written nor told about.
  const std::optional<state::Record> current = mine();
  if (!current) return false;
  // The same stalled hint as before writes nothing and shows nothing, so the waiting notice
  // appears once per distinct hint.
  if (current->State() == state::kStalled && current->Get(state::key::kReason) == hint) return false;  // said already
  set(state::kStalled, hint);
  if (a.Notify != "none") effects::Notify(title, "waiting   " + a.Session + " - " + hint);
  return false;
}

void CodexWatch::search(Time now) {
  const Rollout found = findRollout(r_.A.Worktree, since_, resumeID_, now);
  if (!found.Path.empty()) {
    track.path = found.Path;
    // The attempt is set in memory first, then the stored record is touched so it carries it.
    r_.record.Set(state::key::kAttempt, state::AttemptOf(tool::Tool::kCodex, found.ID));
    r_.record.AmendMine([this](state::Record& record) {
      record.Set(state::key::kUpdated, state::Stamp(r_.ctx.clock));
      return true;
    });
    return;
  }
  // Noted once, after kNoteAfter: with since at kNow-2s, the tick at kNow+100s stays quiet and the
  // tick at kNow+118s writes the note.
  if (noted_ || now - since_ < kNoteAfter) return;
  std::lock_guard hold(mu_);
  unknown_ = "its Codex session record was not found under " + core::Join(toolcfg::CodexHome(), "sessions") +
             "; watching activity instead";
  noted_ = true;
}

void CodexWatch::turnEnded(const std::string& word, Time now) {
  // The slot goes idle before judging, whatever the outcome.
  r_.slot.Idle(capacity::kAtPrompt);
  const bool done = judge(word);
  // A usage limit is read from the log only when the turn did not finish the session, a limit
  // watch exists, an error was seen and the file is known.
  if (!done && limits_ != nullptr && !track.err.empty() && !track.path.empty()) {
    limits::Event event = limits::CodexLogEvent(track.path);
    if (!event.Kind.empty()) {
      // An event without its own id gets one built from scope and reset time, so a repeat of the
      // same limit gets the same id.
      if (event.ID.empty()) event.ID = "codex|" + event.Scope + "|" + benchfile::Stamp(event.Until);
      r_.consider(*limits_, event, now);
    }
  }
  // waiting_ lets refresh re-judge the turn later.
  waiting_ = !done;
}

void CodexWatch::refresh(Time now) {
  const std::optional<state::Record> current = mine();
  if (!current) return;
  const auto touch = [this] {
    r_.record.AmendMine([this](state::Record& record) {
      record.Set(state::key::kUpdated, state::Stamp(r_.ctx.clock));
      return true;
    });
  };
  if (track.turn == "ended") {
    if (waiting_) {
      // Re-judged as "complete", so an interrupted turn's hint turns into "turn ended" at the
      // first refresh.
      waiting_ = !judge("complete");
    } else if (current->State() != state::kFinished && current->State() != state::kPROpen) {
      touch();
    }
    return;
  }
  std::vector<std::string> extra;
  if (!track.path.empty()) extra.push_back(track.path);
  // Activity covers the worktree plus the rollout file; CPU is summed over this process's tree.
  const bool stalled = stall_.Update(ActivityMark(r_.A.Worktree, extra),
                                     proc::TreeCPU(static_cast<int>(::getpid()), false), now);
  // Only running→stalled and stalled→running transitions are written; any other case just
  // refreshes Updated.
  if (current->State() == state::kRunning && stalled) {
    set(state::kStalled, StallReason());
  } else if (current->State() == state::kStalled && !stalled) {
    set(state::kRunning, "");
  } else {
    touch();
  }
}

bool CodexWatch::tick(Time now, const std::stop_token& done) {
  // The refresh clock starts at the first tick, so the first refresh comes kRefresh after it.
  if (!lastRefresh_) lastRefresh_ = now;
  // Searched on every tick until found, which lets a file that appears late still be followed.
  if (track.path.empty()) search(now);
  for (const std::string& word : track.update()) {
    if (word == "started") {
      // A new turn clears stall history, marks the slot busy, cancels any pending limit reopen and
      // clears the waiting state.
      stall_ = StallWatch{};
      r_.slot.Busy(capacity::kTurnStarted);
      if (limits_ != nullptr) limits_->cancel();
      set(state::kRunning, "");
      waiting_ = false;
    } else {
      turnEnded(word, now);
    }
  }
  // A reopen needs both a limit watch and a known Codex pid; once one starts, true ends the watch.
  if (limits_ != nullptr && toolPid_ > 0 && limits_->due(now)) {
    if (r_.reopenNow(*limits_, toolPid_, toolStart_, done)) return true;
  }
  // Between refreshes only the log and reopen checks run.
  if (now - *lastRefresh_ < kRefresh) return false;
  lastRefresh_ = now;
  refresh(now);
  return false;
}

void CodexWatch::run(std::stop_token done, std::chrono::nanoseconds poll) {
  // The first look comes at once: a resumed conversation's file is known
  // already, and a new one is searched for from the start.
  do {
    // Each pass uses a fresh clock reading; the loop ends when tick starts a reopen or Sleep
    // returns true.
    if (tick(r_.ctx.clock.Now(), done)) return;
  } while (!r_.ctx.clock.Sleep(poll, done));
}

}  // namespace trelvik::runner
