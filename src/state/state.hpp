#pragma once
// A session's state record: the small ".state.md" file beside the session
// file that says which bench runs the session, which processes do the work,
// what state the run is in and why. Every reader and writer of these files
// goes through this package.
//
// The file is one "Key: value" line per canonical key, in a fixed order,
// without a heading. Reading is lenient (keys ignore case, blanks, "_" and
// "-"; several fields may share a line); writing is canonical and atomic.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "proc/proc.hpp"
#include "state/keys.hpp"
#include "tool/tool.hpp"

namespace trelvik::state {

// The canonical keys, in the order they are written.
inline constexpr std::string_view kKeys[] = {
    key::kSession, key::kRepo, key::kTool, key::kState, key::kBench, key::kStarted, key::kUpdated,
    key::kEnded, key::kBranch, key::kPR, key::kMirror, key::kWorktree, key::kTranscript, key::kCommand,
    key::kModel, key::kEffort, key::kEffortSource, key::kModelNote, key::kWaiting, key::kReason,
    key::kRecovery, key::kAttempt, key::kRuntime, key::kRunnerPid, key::kRunnerStart, key::kHistory,
    key::kCheckpoint, key::kLastActivity, key::kToolPid, key::kToolStart, key::kToolExit, key::kLimit,
};

inline constexpr size_t kKeyCount = std::size(kKeys);

class Record {
 public:
  // The file the record was read from (set by Read, Add and Clone); Write
  // takes its target as an argument and ignores this.
  std::string Path;

  // The value under exactly `key`, or "".
  const std::string& Get(std::string_view key) const;
  // Stores `value` under exactly `key`, unchanged. A key that is not one of
  // the canonical keys is kept in memory but never written.
  void Set(std::string_view key, std::string value);
  // Whether a value was stored under exactly `key`.
  bool Has(std::string_view key) const;
  // How many keys hold a value.
  size_t Size() const;
  // Every stored key with its value.
  std::map<std::string, std::string> Fields() const;
  // A copy with the same fields and Path.
  Record Clone() const { return *this; }
  // The State value trimmed and lower-cased.
  std::string State() const;
  // The canonical text: 32 lines "Key: value\n" in key order, each value on
  // one line (line breaks become one blank) and trimmed.
  std::string Text() const;

 private:
  // Records are read by the thousand for every menu: the canonical keys
  // live in a fixed array indexed like kKeys, other keys in a small map.
  std::array<std::string, kKeyCount> values_;
  std::uint32_t present_ = 0;
  std::map<std::string, std::string, std::less<>> others_;
};

// Called by Write with the path and the record after every stored record;
// the context a writer runs in carries it (context::Context::on_record).
using Observer = context::RecordObserver;

// A new, empty record.
Record New();

// The record file of `session` in `sessionsFolder`, or "" when either is empty.
std::string PathFor(std::string_view sessionsFolder, std::string_view session);

// Parses record text; nullopt when no canonical key is found.
std::optional<Record> Parse(std::string_view text);

// Reads and parses the file at `path` (Path set to it); nullopt when the
// file cannot be read, is empty or holds no canonical key.
std::optional<Record> Read(const std::string& path);

// Stores the record's canonical text at `path`, replacing the file in one
// rename from a uniquely named temporary file beside it, so concurrent
// writers and readers never see a torn record. The parent folder must exist
// (it is never created). Returns true when stored; then offers the record to
// `observer` (when not empty), whose failures never reach the caller. On
// failure the file on disk is left as it was.
bool Write(const std::string& path, const Record& record, const Observer& observer);

// Every regular entry of `folder` whose name ends in ".state.md", read and
// added in name order; an unlistable folder gives an empty map.
std::map<std::string, Record> ReadFolder(const std::string& folder);

// Stores `record` in `records` under its Session value, or the file name of
// `path` without ".state.md" when that is empty; sets its Path. An absent
// record is ignored.
void Add(std::map<std::string, Record>& records, const std::string& path, std::optional<Record> record);

// The clock's time as a bench stamp (UTC, whole seconds, "Z").
std::string Stamp(const context::Clock& clock);

// Whether the record is absent, its Updated stamp unreadable, or more than
// 900 seconds older than the clock's time.
bool Stale(const Record* record, const context::Clock& clock);
inline bool Stale(const std::optional<Record>& record, const context::Clock& clock) {
  return Stale(record ? &*record : nullptr, clock);
}

// Liveness of a recorded process (proc::Liveness): `known` is false when
// there was nothing to ask. The questions below are asked only when the
// record belongs to `bench` (its Bench compared under Unicode case folding).

// The runner's liveness, from RunnerPid and RunnerStart.
proc::Liveness RunnerAlive(const Record* record, std::string_view bench);
// The coding tool's liveness, from ToolPid and ToolStart.
proc::Liveness ToolAlive(const Record* record, std::string_view bench);
// True only when the runner is known to be dead and the tool is not known
// to be alive. A record of another bench or without a usable runner pid is
// never gone.
bool ProcessesGone(const Record* record, std::string_view bench);
// "its runner (pid N)" or "its tool (pid N)" for the first live process of
// the record, or nullopt when neither is alive.
std::optional<std::string> AnyProcessAlive(const Record* record, std::string_view bench);

inline proc::Liveness RunnerAlive(const std::optional<Record>& r, std::string_view bench) {
  return RunnerAlive(r ? &*r : nullptr, bench);
}
inline proc::Liveness ToolAlive(const std::optional<Record>& r, std::string_view bench) {
  return ToolAlive(r ? &*r : nullptr, bench);
}
inline bool ProcessesGone(const std::optional<Record>& r, std::string_view bench) {
  return ProcessesGone(r ? &*r : nullptr, bench);
}
inline std::optional<std::string> AnyProcessAlive(const std::optional<Record>& r, std::string_view bench) {
  return AnyProcessAlive(r ? &*r : nullptr, bench);
}

// Whether a runner keeps the machine awake in this state: "queued",
// "running" or "stalled", ignoring blanks around and letter case.
bool AwakeState(std::string_view state);

// An Attempt value names the tool conversation a run is in: the tool's word,
// a colon and the conversation's id ("claude:<id>", "codex:<id>").
std::string AttemptOf(tool::Tool t, std::string_view id);
// The tool an Attempt value was written for; nullopt when it names none.
std::optional<tool::Tool> AttemptTool(std::string_view attempt);
// The conversation id an Attempt value names for `t`; a value without `t`'s
// prefix is taken as it is.
std::string AttemptID(std::string_view attempt, tool::Tool t);

// The Reason of a run that stopped because the account is out of credits.
inline constexpr std::string_view kOutOfCreditsReason = "out of credits — add credits, then retry";

// What a stored Reason tells the code that reads it. Reasons are text for
// the person, written by this and other benches' runners, old ones
// included; their leading words are the only sign of what they mean, and
// this is the one place that reads them.
enum class Reason {
  kOther,
  kOutOfCredits,    // "out of credits..."
  kWaitingForTurn,  // "waiting for a session slot - ...": queued for capacity
};
Reason ReasonKind(std::string_view reason);

namespace detail {

// Cuts one record line into field pieces where a run of two or more white
// space characters is followed by a key-like word and a colon.
std::vector<std::string_view> splitLine(std::string_view line);

}  // namespace detail

}  // namespace trelvik::state
