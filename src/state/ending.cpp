/*
 * Records how a coding session ended and keeps the small side files that the bench's launcher and
 * upkeep read. Before an ending is written, the stored record is read back, and OwnerOf decides
 * whether this run may overwrite it; a record owned by another run is never replaced.
 * WriteEndingPatiently retries only failed writes, until kEndingPatience has passed. A
 * tab-separated stopped log is appended to one line per stop and read back into the latest moment
 * per session. EndedByStoppedLog uses those moments to treat a record not updated since its stop
 * as ended.
 */
#include "state/ending.hpp"

#include <re2/re2.h>

#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::state {
namespace {

// The patterns only name ASCII classes; reading bytes as Latin-1 keeps
// lines with stray non-UTF-8 bytes matchable.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

// The lines of a small file written on any platform: "\r\n" counts as "\n".
std::vector<std::string> FileLines(std::string_view data) {
  const std::string text = core::CrLfToLf(data);
  std::vector<std::string> lines;
  for (std::string_view line : core::Split(text, '\n')) lines.emplace_back(line);
  return lines;
}

// Used for both the stopped log and instant files, so ParseStamp reads back what is written here.
std::string NowInstant(const context::Clock& clock) {
  return core::Format(clock.Now(), kInstantLayout, core::Zone::Utc());
}

// Whether `stored` is a record that the run of `ours` wrote itself.
bool OwnRecord(const Record& stored, const Record& ours) {
  const std::string& pid = ours.Get(key::kRunnerPid);
  const std::string& start = ours.Get(key::kRunnerStart);
  return !pid.empty() && !start.empty() && stored.Get(key::kRunnerPid) == pid &&
         stored.Get(key::kRunnerStart) == start;
}

// Whether `stored` is `known` unchanged; false without a `known` record.
bool Unchanged(const Record& stored, const std::optional<Record>& known) {
  return known && stored.Text() == known->Text();
}

// A missing or unreadable stored record does not block the write. The new record is built from
// base rather than from what is stored, with one stamp shared by Updated and Ended and Waiting
// cleared. Only a failed write returns kFailed, which is what the patient variant retries.
EndingWrite storeEnding(const std::string& path, const Record& base, std::string_view state, std::string_view reason,
                        const context::Clock& clock, const Observer& observer, const std::optional<Record>& known) {
  if (path.empty()) return EndingWrite::kRefused;
  if (auto stored = Read(path); stored && OwnerOf(*stored, base, known) == Owner::kOther) return EndingWrite::kRefused;
  Record ended = base.Clone();
  const std::string stamp = Stamp(clock);
  ended.Set(key::kState, std::string(state));
  ended.Set(key::kReason, std::string(reason));
  ended.Set(key::kUpdated, stamp);
  ended.Set(key::kEnded, stamp);
  ended.Set(key::kWaiting, "");
  return Write(path, ended, observer) ? EndingWrite::kStored : EndingWrite::kFailed;
}

}  // namespace

// \b keeps "## Results" from counting; (?m) lets the heading sit on any line.
bool ResultText(std::string_view text) {
  static const RE2 heading(R"((?m)^##\s+Result\b)", ByteOptions());
  return !text.empty() && RE2::PartialMatch(text, heading);
}

// A Result on main always means finished. A PR-open ending needs onMain to be known false, a clean
// exit, a clean worktree and a non-empty first hold, which becomes the reason.
Ending SessionEnding(std::optional<bool> onMain, std::optional<int> toolExit, bool dirty,
                     const std::vector<std::string>& holds) {
  if (onMain == true) return {kFinished, ""};
  // A missing exit code counts as clean.
  const bool cleanExit = !toolExit || *toolExit == 0;
  if (onMain == false && cleanExit && !dirty && !holds.empty() && !holds.front().empty()) {
    return {kPROpen, holds.front()};
  }
  // An optional tests true whenever it holds a value, so a false onMain still gets the plain
  // wording and only an unknown one gets the gh variant. For example, false with exit 3 and a
  // dirty tree gives "no Result on main; tool exited with code 3; worktree left dirty".
  std::string reason = onMain ? "no Result on main" : "no Result on main (gh could not be asked)";
  if (!cleanExit) reason += "; tool exited with code " + std::to_string(*toolExit);
  if (dirty) reason += "; worktree left dirty";
  return {kFailed, reason};
}

// The order decides the result. Attended records belong to others, and a record unchanged since
// this run read it is kRunBehind. This run's own record counts as kRun unless it is still queued.
// Others' queued records are kOther, and otherwise any of the four identity keys set on both sides
// with different values means kOther.
Owner OwnerOf(const Record& stored, const Record& ours, const std::optional<Record>& found) {
  const std::string word = stored.State();
  if (word == kAttended) return Owner::kOther;
  if (Unchanged(stored, found)) return Owner::kRunBehind;
  if (OwnRecord(stored, ours)) return word == kQueued ? Owner::kRunBehind : Owner::kRun;
  if (word == kQueued) return Owner::kOther;
  for (std::string_view key : {key::kStarted, key::kRunnerPid, key::kRunnerStart, key::kAttempt}) {
    const std::string& theirs = stored.Get(key);
    const std::string& mine = ours.Get(key);
    if (!theirs.empty() && !mine.empty() && theirs != mine) return Owner::kOther;
  }
  // A stored record lacking those keys is taken as this run's.
  return Owner::kRun;
}

bool WriteEnding(const std::string& path, const Record& base, std::string_view state, std::string_view reason,
                 const context::Clock& clock, const Observer& observer, const std::optional<Record>& known) {
  return storeEnding(path, base, state, reason, clock, observer, known) == EndingWrite::kStored;
}

// A refusal or a successful store is returned at once. The deadline is checked only after an
// attempt, so at least one attempt is always made.
EndingWrite WriteEndingPatiently(const std::string& path, const Record& base, std::string_view state,
                                 std::string_view reason, const context::Clock& clock, const Observer& observer,
                                 const std::optional<Record>& known) {
  const core::Time until = clock.Now() + kEndingPatience;
  while (true) {
    const EndingWrite stored = storeEnding(path, base, state, reason, clock, observer, known);
    if (stored != EndingWrite::kFailed || clock.Now() >= until) return stored;
    clock.Sleep(kEndingRetry);
  }
}

// A bench without a state folder skips logging, and append errors are ignored. The line layout is
// instant, session and transcript, joined by tabs.
void AppendStopped(const std::string& codingFolder, std::string_view session, std::string_view transcript,
                   const context::Clock& clock) {
  const std::string dir = benchfile::StateDir(codingFolder);
  if (dir.empty()) return;
  std::string line = NowInstant(clock);
  line += '\t';
  line += session;
  line += '\t';
  line += transcript;
  line += '\n';
  // One appending write per line, so lines of several processes never mix.
  (void)core::AppendFile(benchfile::Layout(codingFolder).Stopped(), line, 0644);
}

// Skips lines with fewer than two fields, an empty session or an unparsable stamp; the transcript
// field is optional and defaults to empty.
std::vector<StoppedLine> ReadStopped(const std::string& codingFolder) {
  std::vector<StoppedLine> lines;
  if (codingFolder.empty()) return lines;
  const auto data = core::ReadFile(benchfile::Layout(codingFolder).Stopped());
  if (!data) return lines;
  for (const std::string& line : FileLines(*data)) {
    const std::vector<std::string_view> fields = core::Split(line, '\t');
    if (fields.size() < 2 || fields[1].empty()) continue;
    const auto when = benchfile::ParseStamp(fields[0]);
    if (!when) continue;
    lines.push_back({*when, std::string(fields[1]), fields.size() >= 3 ? std::string(fields[2]) : std::string()});
  }
  return lines;
}

std::map<std::string, core::Time> StoppedMoments(const std::string& codingFolder) {
  std::map<std::string, core::Time> moments;
  for (const StoppedLine& line : ReadStopped(codingFolder)) {
    // Keeps the latest stop when one session appears several times.
    auto [it, added] = moments.try_emplace(line.Session, line.When);
    if (!added && it->second < line.When) it->second = line.When;
  }
  return moments;
}

// Only running or queued records with no Ended stamp qualify. They count as ended when Updated
// parses and is at or before the session's latest stop. For example, updated at 10:00 and stopped
// at 10:05 counts as ended, while an update at 10:06 does not.
bool EndedByStoppedLog(const Record& record, std::string_view session,
                       const std::map<std::string, core::Time>& stopped) {
  const std::string word = record.State();
  if ((word != kRunning && word != kQueued) || !record.Get(key::kEnded).empty()) return false;
  const auto line = stopped.find(std::string(session));
  if (line == stopped.end()) return false;
  const auto updated = benchfile::ParseStamp(record.Get(key::kUpdated));
  return updated && *updated <= line->second;
}

std::string MirroredCommit(const std::string& codingFolder, std::string_view session, std::string_view since) {
  if (codingFolder.empty() || session.empty()) return {};
  const std::string path = benchfile::Layout(codingFolder).Mirror(session);
  auto data = core::ReadFile(path);
  if (!data) return {};

  // The lazy value with trailing \s* drops trailing blanks; keys are word characters only.
  static const RE2 line(R"(^(\w+):\s*(.*?)\s*$)", ByteOptions());
  std::map<std::string, std::string> fields;
  std::string key;
  std::string value;
  for (const std::string& text : FileLines(*data)) {
    // A repeated key keeps its last value.
    if (RE2::PartialMatch(text, line, &key, &value)) fields[key] = value;
  }

  const std::string commit = fields["Commit"];
  if (commit.empty()) return {};
  // With since given, an unparsable stamp on either side refuses the commit, as does a Published
  // stamp earlier than since.
  if (!since.empty()) {
    const auto published = benchfile::ParseStamp(fields["Published"]);
    const auto from = benchfile::ParseStamp(since);
    if (!published || !from || *published < *from) return {};
  }
  return commit;
}

// Returns nullopt both for a missing file and for a stamp that does not parse.
std::optional<core::Time> ReadInstantFile(const std::string& codingFolder, std::string_view name) {
  auto data = core::ReadFile(benchfile::Layout(codingFolder).File(name));
  if (!data) return std::nullopt;
  return benchfile::ParseStamp(core::TrimSpace(*data));
}

void WriteInstantFile(const std::string& codingFolder, std::string_view name, const context::Clock& clock) {
  const std::string dir = benchfile::StateDir(codingFolder);
  if (dir.empty()) return;
  // Replaced whole, so a launcher reading it meanwhile never sees half a stamp.
  (void)core::ReplaceFile(benchfile::Layout(codingFolder).File(name), NowInstant(clock) + "\n");
}

// Keys may contain hyphens, and values are trimmed. Only an unreadable file gives nullopt; a file
// with no matching lines gives an empty map.
std::optional<std::map<std::string, std::string>> ReadKeyFile(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  static const RE2 line(R"(^([\w-]+):\s*(.*)$)", ByteOptions());
  std::map<std::string, std::string> fields;
  std::string key;
  std::string value;
  for (const std::string& text : FileLines(*data)) {
    if (RE2::PartialMatch(text, line, &key, &value)) fields[key] = std::string(core::TrimSpace(value));
  }
  return fields;
}

}  // namespace trelvik::state
