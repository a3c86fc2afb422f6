#pragma once
// The sessions board: the model behind the launcher's numbered menu.
//
// A board holds one row per session file found in the sessions folders of
// the bench's projects, each with the session's state record from the same
// folder and the values of its brief header. Completing the board fills in
// what the bench knows about the repositories (origin branches, pull-request
// facts, After-gate verdicts) and works every row out again: its state word
// and label, its unmet prerequisites, its number and its reply hint.
//
// The state word is never stored: it is derived afresh on every
// re-derivation from the record, the facts and whether the recorded
// processes still live.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "benchfile/bench.hpp"
#include "brief/brief.hpp"
#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "fit/fit.hpp"
#include "gate/gate.hpp"
#include "ghfacts/ghfacts.hpp"
#include "state/state.hpp"

namespace trelvik::projects {
struct Context;
}

namespace trelvik::board {

// One prerequisite of a row that is not yet completed.
struct Unmet {
  std::string Name;   // the prerequisite as the row's After: line gives it
  int Row = 0;        // the prerequisite's row number, 0 when it has none
  std::string Why;    // the sentence for the person
  std::string Short;  // the phrase for the menu line
  std::string Kind;   // the outcome's kind, never "completed"

  bool operator==(const Unmet&) const = default;
};

// One row of the board.
struct Session {
  std::string Name;       // the session file's name without its extension
  std::string Path;       // the session file
  std::string Folder;     // the sessions folder that holds it
  std::string StatePath;  // where its state record lives ("" when unknown)
  std::string Project;    // the project whose folder holds it
  std::optional<state::Record> Record;  // its state record, or none
  std::string Raw;        // the file's whole text
  std::string Summary;    // one line saying what the session is for
  std::string Size;
  std::string Tool;       // "claude", "codex" or "either"
  std::string ModelRaw;
  std::string EffortRaw;
  bool Attended = false;  // a person is meant to work in it
  std::vector<std::string> AfterNames;
  std::string RepoToken;                     // the repository word of its Repo: value
  std::shared_ptr<benchfile::Repo> RepoCfg;  // the Repos row that word resolves to, or null

  // Derived on every re-derivation.
  std::string State = "staged";
  std::string Label = "staged";
  std::string Hint;
  std::string PRURL;
  std::string MergedAt;
  int Number = 0;  // 0 when the row has no number
  std::vector<board::Unmet> Unmet;
  bool InCycle = false;

  std::string Owns;
  std::string HandsOff;
  std::string DoneWhen;
  std::string AttendedRaw;
  std::string AfterRaw;
  std::string RepoRaw;
  std::string Unreadable;  // why the file is not a readable brief; "" when it is

  // Flags of the derived state.
  bool Interrupted = false;   // its runner and tool went away while it was live
  bool OutOfCredits = false;  // it failed for lack of credits
  bool PRNoResult = false;    // its pull request is open but its run stopped first
  bool Branch = false;        // staged, and its branch already exists on origin

  bool Superseded = false;
  std::string Replacement;
  std::string Requires;
  std::string Prefers;
  fit::Result Fit;

  // Whether the launcher may start the row as it stands.
  bool Startable() const;
  // A queued wait whose waiter has gone.
  bool StoppedWait() const;
  // The record, or null.
  const state::Record* RecordPtr() const { return Record ? &*Record : nullptr; }
};

using SessionPtr = std::shared_ptr<Session>;

// The board of one launch. Rows are shared between Sessions, ByName and
// Rows; the board owns them.
struct Board {
  std::shared_ptr<const benchfile::Config> Bench;
  std::shared_ptr<const projects::Context> Ctx;  // may be null
  std::vector<SessionPtr> Sessions;              // every row, in load order
  std::map<std::string, SessionPtr> ByName;      // by exact name
  std::vector<std::string> Missing;              // "<project> unavailable" per unreadable folder or file
  ghfacts::FactsByRepo Facts;                    // pull-request facts by repository name
  bool GhAvailable = false;
  std::map<std::string, gate::Verdict> Gate;  // After-gate verdicts by session name
  std::set<std::string> Finished;             // lower-cased names known finished
  // The latest moment the bench's stopped log names each session at: a run
  // whose runner could not store its ending left its line there.
  std::map<std::string, core::Time> Stopped;
  std::vector<SessionPtr> Rows;               // numbered rows in number order
  std::string Tool;                           // the tool the launcher was asked to use
  std::shared_ptr<benchfile::Repo> HereRepo;  // the clone the launcher runs in, or null
  std::map<std::string, std::set<std::string>> Branches;  // origin branches by repository name
  std::string ConflictNote;                               // always empty: nothing fills it
  // The clock that a row's age and a record's staleness are judged by: the
  // one handed to Load, in tests a clock they set.
  const context::Clock* Clock = &context::SystemClock();

  // ---- Completion ----------------------------------------------------------

  // Which repositories the After-gate looks in for each prerequisite
  // (prerequisite name as written -> repositories).
  gate::Need GateInputs() const;
  // Fills Branches, Gate, Facts and Finished (pull-request facts waited for
  // until `deadline`, then answered from the cache where it can), then
  // re-derives. `prs` may be null; `reads` empty starts the gate's GitHub
  // reads now.
  void Resolve(ghfacts::Pending* prs, ghfacts::Deadline deadline, std::optional<gate::Reads> reads,
               const gate::Fetches& fetches, const gate::Need& inputs);
  // Works every row out again from the board's current facts.
  void Rederive();

  // ---- Derived states ------------------------------------------------------

  // The outcome of one After: name of a waiting row.
  gate::Outcome Prerequisite(const Session& row, const std::string& name) const;
  // Rows that are "merged" or known finished: what `tidy` can clear.
  int ClearableCount() const;

  // ---- Numbering -----------------------------------------------------------

  // Numbers the rows in run order; fills Number, InCycle, Rows and Unmet rows.
  void Number();
  // Whether the launcher's tool choice makes the row foreign.
  bool Foreign(const Session& row) const;

  // ---- Retry sets ----------------------------------------------------------

  // Whether the `retry` reply applies to the row.
  bool Retryable(const Session& row) const;
  // Numbered rows `retry` applies to, in number order.
  std::vector<SessionPtr> RetryableRows() const;
  // Numbered, retryable rows that were interrupted, ran out of credits,
  // stopped before their Result or lost their heartbeat.
  std::vector<SessionPtr> InterruptedRows() const;

  // ---- Used inside the package (and by its tests) --------------------------

  void deriveState(Session& row) const;
  std::string waitWords(const Session& row, const state::Record& record) const;
  void hints();
};

// Loads the board of a bench: every sessions folder of its projects and
// every session file in them, read a few at a time, with the state records of
// the same folders. `tool` is the launcher's tool choice (may be empty);
// with `all` set the launcher's working folder does not restrict the rows.
// Runs no outside command. Fails only on two different session files of
// one name. The board judges ages and staleness by `clock`, which must
// outlive it.
Result<Board> Load(std::shared_ptr<const benchfile::Config> bench,
                   std::shared_ptr<const projects::Context> ctx, std::string_view tool, bool all,
                   const context::Clock& clock);

// The repositories to ask GitHub about, in Repos order.
std::vector<ghfacts::RepoRef> QueryRepos(const benchfile::Config& bench);

// The moment until which a record says it waits for a usage limit.
std::optional<core::Time> UsageLimitUntil(const state::Record* record);

// A stamp for the person: "ever" when empty, the display-zone time when it
// reads, else the text as written.
std::string whenOr(std::string_view stamp);

// A row's repository group: its Repos row's name, or "no repo".
std::string RepoGroup(const Session& row);

// Orders rows inside their run groups; the result maps each row's name to
// its position in its group. Sets InCycle on rows left in a circle.
std::map<std::string, int> runOrder(const std::vector<SessionPtr>& rows,
                                    const std::function<std::string(const Session&)>& group);

namespace detail {

// Builds one row, or null when it does not belong on this board.
SessionPtr newSession(const benchfile::Config& bench, const projects::Context* ctx,
                      const std::string& project, const std::string& folder, const std::string& path,
                      const brief::Fields& fields, const std::string& name, std::string text,
                      const std::string& unreadable, const fit::Facts* here);

}  // namespace detail

}  // namespace trelvik::board
