#pragma once
// Admission entries: the record a process offers for a session slot or a
// heavy-check lease, its file format, and the one admission try both use.
//
// An entry is one small file, <folder>/<key>.json, holding one compact JSON
// object with the keys in field order (optional ones left out when empty)
// and a line feed. Slot entries are keyed by the session's safe name, heavy
// entries by the holder's pid. Writers replace a file whole by a rename, so
// readers without the lock see either the old or the new entry.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::capacity {

using core::Time;

class Machine;

// Phase words.
inline constexpr std::string_view kActive = "active";    // holds a slot or lease
inline constexpr std::string_view kWaiting = "waiting";  // queued for one
inline constexpr std::string_view kIdle = "idle";        // holds none, not queued

// Reasons a runner gives its slot entry while it holds the slot. Other
// benches' runners and status readers see them as written.
inline constexpr std::string_view kNeedsPerson = "needs a person";            // idle: a person must act
inline constexpr std::string_view kChildWork = "child work after its turn";   // active: the tool's children work
inline constexpr std::string_view kAtPrompt = "waiting at its prompt";        // idle: the tool waits for its turn
inline constexpr std::string_view kTurnStarted = "a turn started";            // active: the tool works on a turn
// The idle reason of a holder that waits on a limit: "waiting: " and `what`.
std::string WaitingReason(std::string_view what);

// What a slot entry's Reason means for the CPU watch.
enum class HoldReason {
  kOther,
  kOnPurpose,  // idle on purpose (a limit or a person): leftover CPU use is not work
  kChildWork,  // made active by its children's CPU use
};
HoldReason HoldReasonKind(std::string_view reason);

// One admission record (slot or heavy lease).
struct Entry {
  std::string Session;  // "session", always written
  std::string Tool;     // "tool", left out when empty
  std::string Command;  // "command", heavy entries only; left out when empty
  int Pid = 0;          // "pid", always written: the holder process
  std::string Start;    // "start", always written: the holder's start stamp
  std::string Phase;    // "phase", always written: active, waiting or idle
  std::string Since;    // "since", always written: when the phase or reason began
  std::string Queued;   // "queued", left out when empty: the first request
  std::string Reason;   // "reason", left out when empty
  int Child = 0;        // "child", left out when 0: the coding tool's pid
  std::string ChildStart;  // "child_start", left out when empty

  // Whether the holder is still the same live process, or, when it is gone,
  // whether its recorded child is. Always false for a pid that is not
  // positive. Readers ask the machine they were handed (Machine::Alive),
  // whose real one asks this.
  bool Live() const;

  bool operator==(const Entry&) const = default;
};

// The outcome of one admission try (in memory only).
struct Verdict {
  bool Granted = false;         // the slot or lease is held
  int Limit = 0;                // the limit the try used
  std::vector<Entry> Holders;   // the other live "active" entries, file-name order
  int Ahead = 0;                // live waiting entries queued before this one
  std::string Pressure;         // set only when pressure alone held the try back

  // The wait reason for the kind word ("session slot", "heavy-check lease");
  // empty when granted.
  std::string Reason(std::string_view kind) const;
};

// A child process's pid and start stamp; 0 and "" when it cannot be found.
struct ChildRef {
  int pid = 0;
  std::string start;
};

// The pid and start ("2006-01-02T15:04:05.0000000Z", UTC) of a positive pid
// whose process is found with a known start; otherwise 0 and "".
ChildRef ChildStamp(int pid);

namespace detail {

// A key function: the file stem of an entry in its folder.
using KeyFn = std::function<std::string(const Entry&)>;

// A time as a capacity stamp: UTC, "2006-01-02T15:04:05Z07:00" (so whole
// seconds and a trailing "Z").
std::string stamp(Time t);
// Reads a capacity stamp; Time{} (earlier than every real time) when the
// text does not parse.
Time parseStamp(std::string_view text);

// `name` with each of / \ : * ? " < > | replaced by "_".
std::string safeName(std::string_view name);
// The key of a slot entry: the safe form of its session name.
std::string slotKey(const Entry& e);
// The key of a heavy entry: its pid in decimal.
std::string heavyKey(const Entry& e);

// Compact JSON with the keys in field order and a trailing line feed.
// Invalid UTF-8 in a text is replaced, never a reason to fail.
std::string encode(const Entry& e);
// An entry from a file's text; nullopt when it is not a JSON object or a
// known key holds a value of the wrong type.
std::optional<Entry> decode(std::string_view text);

// The entries of a folder in file-name order: only "*.json" regular files
// that read and decode; a folder that cannot be listed gives none. Liveness
// is not tested.
std::vector<Entry> readDir(const std::string& folder);

// Writes an entry file (creating its folder 0755, mode 0644) through a
// uniquely named temporary file beside it and a rename.
trelvik::Status writeEntry(const std::string& path, const Entry& e);

// The entries of a folder that live on `machine`, in file-name order. The
// file named by each dead entry's key is removed (a failed removal is
// ignored). Call under the lock.
std::vector<Entry> prune(const Machine& machine, const std::string& folder, const KeyFn& key);

// One admission try under the capacity lock: prune `folder` (liveness read
// on `machine`), decide for `asking` against `limit` and `pressure` at
// `now`, write the asking entry as "active" (granted) or "waiting", and
// return the verdict. `kind` names what is asked for in the wait reason. Errors are the lock's or the
// write's; when the lock was not had no verdict comes back.
Result<Verdict> try_(const Machine& machine, const std::string& coding_folder, const std::string& folder,
                     std::string_view kind, const KeyFn& key, int limit, Entry asking,
                     const std::string& pressure, Time now);

// Rewrites one entry under the capacity lock: nothing happens (and no error)
// when the file is missing or does not decode, or when `pid` is positive and
// differs from the entry's; otherwise `change` is applied and the entry is
// written, even when nothing changed.
trelvik::Status updateEntry(const std::string& coding_folder, const std::string& path, int pid,
                   const std::function<void(Entry&)>& change);

// The file of the entry with `key` in `folder`: <folder>/<key>.json.
std::string entryPath(const std::string& folder, const std::string& key);

}  // namespace detail
}  // namespace trelvik::capacity
