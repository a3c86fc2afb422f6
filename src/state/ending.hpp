#pragma once
// The end of a run and the bench's small files: deciding and writing a
// session's ending without overwriting a newer run, the log of stopped runs,
// mirrored commits, instant files (one moment each) and simple key files.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.hpp"
#include "state/state.hpp"

namespace trelvik::state {

// The form of moments in the stopped log and in instant files.
inline constexpr std::string_view kInstantLayout = "2006-01-02T15:04:05.0000000Z";

// How a run ended: "finished", "pr-open" or "failed" (callers also write
// "stopped"), and a one-line reason.
struct Ending {
  std::string State;
  std::string Reason;

  bool operator==(const Ending&) const = default;
};

// Whether the text holds a "## Result" heading line ("## Results" does not
// count, "## Result:" does).
bool ResultText(std::string_view text);

// Decides how a run ended. `onMain`: whether the session's Result is on the
// main branch (nullopt when GitHub could not be asked); `toolExit`: the
// coding tool's exit code, when known; `dirty`: uncommitted changes left in
// the worktree; `holds`: review-hold texts, of which only the first counts.
Ending SessionEnding(std::optional<bool> onMain, std::optional<int> toolExit, bool dirty,
                     const std::vector<std::string>& holds);

// Whose a session's stored record is, as a run that has left the queue sees
// it (its tool has started, or it ends).
enum class Owner {
  // Another run's (a newer start), another waiter's (queued again by the
  // launcher) or a person's (attended): the run leaves it alone.
  kOther,
  // The run's, as the run stored it last; also a record that names no
  // other run and neither waits nor is attended.
  kRun,
  // The run's, from before its "running" write, which failed (a full
  // disk): the record it found when it started, unchanged, or its own
  // "queued" record, whatever Started it holds (the run stamps its start
  // anew when a wait ends). The run's next store makes it the run's
  // running record again.
  kRunBehind,
};

// The one test every writer of a run (the runner's own stores after its
// first, its ending, the heartbeat, the tool's pid, the Claude Code hook and
// the Codex watch) asks before it stores over `stored`. `ours` is the record as this run writes it (its
// RunnerPid, RunnerStart, Started and Attempt); `found` the record the run
// found when it started, none when it found none. An attended record is a
// person's, whoever wrote it. A record the run wrote itself (its RunnerPid
// and RunnerStart are set and are the run's) or the one it found, unchanged
// (nobody has written it since: a write stamps Updated anew), is the run's.
// Any other record is another's when it is queued, or when it names
// another run: a Started, RunnerPid, RunnerStart or Attempt set both there
// and in `ours` that differs.
Owner OwnerOf(const Record& stored, const Record& ours, const std::optional<Record>& found);

// Stores the ending into the record at `path`, built from `base` (the record
// as this run wrote it). The stored record takes it unless it is another's
// (OwnerOf, with `known` as the record the run found when it started):
// then nothing is written and false returned. Updated and Ended are the
// clock's time; the stored record is offered to `observer`.
bool WriteEnding(const std::string& path, const Record& base, std::string_view state, std::string_view reason,
                 const context::Clock& clock, const Observer& observer,
                 const std::optional<Record>& known = std::nullopt);

// How long a runner keeps trying to store its ending while the write fails
// (a full disk frees up within seconds or minutes), and how often it tries.
inline constexpr std::chrono::seconds kEndingPatience{120};
inline constexpr std::chrono::seconds kEndingRetry{2};

// What became of an ending: stored; refused, with nothing written (no
// record path, or the record is another run's or waits); or not stored
// because the write failed.
enum class EndingWrite { kStored, kRefused, kFailed };

// WriteEnding for a runner, which must not leave without its ending stored:
// while the write itself fails it tries again every kEndingRetry, waiting on
// the clock, until kEndingPatience has passed. A refusal comes back at once;
// kFailed only after the patience (the caller then leaves its line in the
// stopped log).
EndingWrite WriteEndingPatiently(const std::string& path, const Record& base, std::string_view state,
                                 std::string_view reason, const context::Clock& clock, const Observer& observer,
                                 const std::optional<Record>& known = std::nullopt);

// Appends "moment<TAB>session<TAB>transcript\n" to stopped.log in the
// bench's private folder, the moment read from `clock`. Failures are not
// reported.
void AppendStopped(const std::string& codingFolder, std::string_view session, std::string_view transcript,
                   const context::Clock& clock);

// One line of the stopped log: when a run stopped, its session, and its
// transcript (empty when the run's conversation is to be found elsewhere).
struct StoppedLine {
  core::Time When;
  std::string Session;
  std::string Transcript;
};

// The stopped log of the coding folder, line by line as written; a line
// without a readable moment or a session is passed over. Empty when the log
// cannot be read.
std::vector<StoppedLine> ReadStopped(const std::string& codingFolder);

// The latest moment the stopped log of the coding folder names each session
// at, by the name as written; empty when the log cannot be read.
std::map<std::string, core::Time> StoppedMoments(const std::string& codingFolder);

// Whether the run an open record shows ("running" or "queued", no Ended) has
// ended by the stopped log: it names `session` at or after the record's
// Updated stamp. A runner that could not store its ending leaves that line,
// so its run is neither shown as cut off nor resumed.
bool EndedByStoppedLog(const Record& record, std::string_view session,
                       const std::map<std::string, core::Time>& stopped);

// The commit the mirror file of `session` names, or "". With `since` given,
// only a commit published at or after that stamp counts.
std::string MirroredCommit(const std::string& codingFolder, std::string_view session, std::string_view since);

// The moment stored in the instant file `name` of the bench's private
// folder; nullopt when the file is missing or does not hold a stamp.
std::optional<core::Time> ReadInstantFile(const std::string& codingFolder, std::string_view name);

// Stores the clock's current moment in the instant file `name`. Failures
// are not reported.
void WriteInstantFile(const std::string& codingFolder, std::string_view name, const context::Clock& clock);

// The "key: value" lines of a file (keys of letters, digits, "_" and "-",
// exactly as written; values trimmed; the last line of a key wins). nullopt
// when the file cannot be read.
std::optional<std::map<std::string, std::string>> ReadKeyFile(const std::string& path);

}  // namespace trelvik::state
