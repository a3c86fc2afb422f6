#pragma once
// Following a Codex session that runs in a visible tab through the session
// log Codex writes (its "rollout" file under CODEX_HOME/sessions, one JSON
// object per line): turn starts and ends move the session slot and the
// state record, a turn end is judged against main, usage limits in the log
// go to the run's limit watch, and a due reopen ends Codex so the run opens
// the conversation again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/follow.hpp"
#include "core/timefmt.hpp"
#include "runner/heartbeat.hpp"
#include "state/state.hpp"

namespace trelvik::runner {

class R;
class LimitWatch;

using core::Time;

// The longest session-log line that is read; a longer one is skipped
// without being kept whole.
inline constexpr std::size_t kMaxLogLine = 4 << 20;

// The first line of `path` with its line feed (the whole file when it has
// none), read up to kMaxLogLine bytes; empty when the file cannot be opened
// or its first line is longer.
std::string firstLineOf(const std::string& path);

// The text up to the first line break, without surrounding white space.
std::string firstLineText(std::string_view text);

// A rollout file and the conversation it holds.
struct Rollout {
  std::string Path;
  std::string ID;

  bool operator==(const Rollout&) const = default;
};

// The rollout file of a Codex run. With `id`: the first "rollout-…<id>.jsonl"
// of the whole sessions tree, in name order. Without: among the day folders
// from the day before `since` to the day after `now`, the first file by name
// that was written since `since` less 5 s, whose header says an interactive
// session in `folder`. Empty when none.
Rollout findRollout(const std::string& folder, Time since, const std::string& id, Time now);

// The reading position in one rollout file.
class CodexTrack {
 public:
  std::string path;  // the rollout file; empty until it is found
  std::string turn;  // "", "active" or "ended"
  std::string err;   // the message of the last "error" event

  // Reads what was appended since the last call and returns its turn
  // events in file order: "started", "complete", "aborted". Only complete
  // lines count: a last line without its line feed waits for the next call.
  // A file that became shorter, or another file at the path, is read again
  // from its start.
  std::vector<std::string> update();
  // Follows `file` from its present end, so that what it holds now is not
  // read. False, with nothing changed, when it cannot be opened.
  bool followFromEnd(const std::string& file);
  // Bytes already read.
  std::int64_t offset() const { return reader_.Offset(); }

 private:
  void line(std::string_view text, std::vector<std::string>& events);

  core::LineFollower reader_{kMaxLogLine};
};

// The follower of one Codex start in a tab.
class CodexWatch {
 public:
  // `since` is the moment just before Codex starts; `resume_id` the
  // conversation carried on ("" for a new one); `limits` the run's limit
  // watch, shared by its starts (may be null).
  CodexWatch(R& r, Time since, std::string resume_id, LimitWatch* limits);

  CodexTrack track;

  // The Codex process, once it runs.
  void setTool(pid_t pid, std::optional<Time> start);

  // The note that the rollout file was not found; empty while there is none.
  std::string unknown() const;

  // Ticks every `poll` until `done` is given or a reopen was started.
  void run(std::stop_token done, std::chrono::nanoseconds poll);

  // One poll at `now`; true when it started a reopen (the watch is over).
  bool tick(Time now, const std::stop_token& done);

  // The stored record while it is still this runner's to write.
  std::optional<state::Record> mine();
  // Writes State and Reason of this runner's record.
  void set(std::string_view state, std::string_view reason);
  // Judges a turn end ("complete" or "aborted"): true when the session is
  // finished or its pull request holds for review.
  bool judge(std::string_view word);

 private:
  void search(Time now);
  void turnEnded(const std::string& word, Time now);
  void refresh(Time now);

  R& r_;
  Time since_;
  std::string resumeID_;
  LimitWatch* limits_;
  pid_t toolPid_ = 0;
  std::optional<Time> toolStart_;
  mutable std::mutex mu_;
  std::string unknown_;
  // The loop's own state.
  std::optional<Time> lastRefresh_;
  bool waiting_ = false;  // Codex waits at its prompt without a Result on main
  bool noted_ = false;
  StallWatch stall_;
};

// The Codex log poll: 3 s, or TRELVIK_TEST_CODEX_POLL seconds in test mode.
std::chrono::nanoseconds codexPoll();

}  // namespace trelvik::runner
