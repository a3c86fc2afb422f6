#pragma once
// The After-gate: whether a session's Result is on `main`, and what a
// prerequisite named in a row's After: line is doing.
//
// A session is finished when its brief, committed as
// "docs/briefs/<name>.md", carries a "## Result" heading on `main`. A clone
// on this bench is read from its `origin/main` (two git commands per clone,
// whatever the number of names); a repository without a clone but with a
// GitHub owner/name is asked through gh. No call here returns an error:
// every failure is carried by a verdict's Code, Why and Short.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "effects/git.hpp"
#include "nativecall/limited.hpp"
#include "state/state.hpp"

namespace trelvik::gate {

// One repository the gate looks in.
struct Repo {
  std::string Repo;  // name as the Repos table writes it, the brief's word, or "its repo"
  std::string Path;  // absolute clone path on this bench; empty when none
  std::string Slug;  // "owner/name" on GitHub; empty when unknown

  // Path is set and names a git clone.
  bool Cloned() const;

  bool operator==(const gate::Repo&) const = default;
};

// What a caller knows of a prerequisite's repository when it asks Clones.
struct Target {
  std::string RepoToken;                     // the prerequisite brief's repository word
  std::shared_ptr<benchfile::Repo> RepoCfg;  // the Repos row it resolved to, or null
};

// Whether one session's Result is on main.
struct Verdict {
  bool Finished = false;
  std::string Code;   // "" when finished; else "nofile", "noresult", "fetch", "gh" or "noclone"
  std::string Why;    // the sentence for the person ("; " between several)
  std::string Short;  // the phrase for a menu line
  std::string Repo;   // the repository spoken of; empty when several are summed up

  bool operator==(const Verdict&) const = default;
};

// Session name (as written in After: lines) -> repositories to look in.
using Need = std::map<std::string, std::vector<gate::Repo>>;
// Clone path -> outcome of its fetch.
using Fetches = std::map<std::string, effects::FetchResult>;

// The GitHub side of one check: the gh reads started in the background
// (a few at a time), keyed by slug, "|" and the session name as written. A
// key without a call means gh is not on PATH. Made by StartGitHub or
// NoGitHub, completed once.
struct Reads {
  std::map<std::string, std::optional<nativecall::Pending>> Calls;
  bool HaveGh = false;
};

// The result of a check: a verdict per asked name (as written) and every
// session name known to be finished (lower-cased), asked for or not.
struct Checked {
  std::map<std::string, Verdict> Verdicts;
  std::set<std::string> Finished;
};

// The repository of one Repos row, its slug completed from the clone's
// origin or from the bench's owner.
gate::Repo NewRepo(const benchfile::Config& bench, const benchfile::Repo& row);

// The repositories to look in for one prerequisite. Without a target: every
// Repos row with a clone path, each repository and path once.
std::vector<gate::Repo> Clones(const benchfile::Config& bench, const Target* target);

// The clone paths to fetch before a check, first seen first.
std::vector<std::string> Paths(const Need& need);

// Starts the gh reads for every repository of the need that has a slug and
// no clone; returns at once.
Reads StartGitHub(const Need& need);
// Reads that ask GitHub nothing: repositories without a clone get "noclone".
Reads NoGitHub();

// Every path reported as freshly fetched, so Evaluate reads each clone's
// origin/main as it was last fetched.
Fetches LocalFetched(const std::vector<std::string>& paths);

// Reads the clones and completes the GitHub reads (started here when
// `reads` is empty), then judges every name of the need.
Checked Evaluate(const Need& need, const Fetches& fetches, std::optional<Reads> reads = std::nullopt);

// The full check: GitHub reads started, clones fetched meanwhile, then
// Evaluate.
Checked Check(const Need& need);

// Whether a verdict that is not finished (no brief, or no Result yet on
// main) belongs to a prerequisite whose record shows a pull request held for
// review.
bool HeldForReview(const Verdict& verdict, const state::Record* record);

// A verdict HeldForReview says so; any other verdict is unchanged.
Verdict WithReview(Verdict verdict, const state::Record* record);

// The session names (lower-cased) kept in ".bench/gate-finished.md" of the
// coding folder; empty when the file is missing or unreadable.
std::set<std::string> CachedFinished(const std::string& devRoot);
// Adds the names not yet kept, with the clock's time, keeping the header and
// the 500 most recent lines. Failures are ignored.
void SaveFinished(const std::string& devRoot, const std::set<std::string>& finished, const context::Clock& clock);

// What a prerequisite is doing.
struct Outcome {
  // "completed", "needs-person", "superseded", "review", "running",
  // "missing", "not-started" or "unknown".
  std::string Kind;
  std::string Short;  // phrase for the waiting row's menu line; "" when completed
  std::string Why;    // sentence for the person; "" when completed
  std::string Via;    // the replacement that satisfied a superseded prerequisite

  // Anything but "completed" holds the waiting row back.
  bool Blocking() const { return Kind != "completed"; }

  bool operator==(const Outcome&) const = default;
};

// What the caller knows of a prerequisite besides its verdict. When the
// caller does not know it, Staged is false and everything else is empty.
struct Prereq {
  bool Staged = false;                     // its session file is loaded
  const state::Record* Record = nullptr;   // its state record, or null (not owned)
  std::string Bench;                       // this bench's name
  bool Superseded = false;                 // its brief says it was superseded
  std::string Replacement;                 // the session named as its replacement
  Verdict ReplacementGate;                 // the replacement's verdict, when checked
  bool ReplacementChecked = false;         // ReplacementGate is meaningful
  std::string Row;                         // the waiting row's session name; may be empty
};

// The outcome of prerequisite `name` (as written in the After: line) from
// its verdict and what the caller knows of it; whether its record is kept
// up to date is judged at the clock's time. Writes nothing.
Outcome Classify(const std::string& name, const Verdict& verdict, const Prereq& prereq, const context::Clock& clock);

namespace detail {

// What one GitHub read found: the file, no file, or a failure.
enum class ghKind { kFound, kMissing, kError };

// One completed GitHub read.
struct ghAnswer {
  ghKind Kind = ghKind::kError;
  std::string Text;   // the file's content, for kFound
  std::string Error;  // the message, for kError

  bool operator==(const ghAnswer&) const = default;
};

// What one clone path yielded.
struct cloneRead {
  bool Clone = false;
  bool FetchOK = false;
  std::string FetchError;
  bool HasMain = false;
  std::set<std::string> Files;    // lower-cased names with a brief on origin/main
  std::set<std::string> Results;  // lower-cased names whose brief has a Result there
};

// Waits for every read; no reads gives no answers.
std::map<std::string, ghAnswer> complete(const Reads* reads);
// Reads each distinct clone path's origin/main (all git commands started
// before any is waited for).
std::map<std::string, cloneRead> readClones(const std::vector<std::string>& paths, const Fetches& fetches);
// The verdict of one name over its repositories.
Verdict verdict(const std::string& name, const std::vector<gate::Repo>& repos,
                const std::map<std::string, cloneRead>& clones,
                const std::map<std::string, ghAnswer>& answers);

}  // namespace detail

}  // namespace trelvik::gate
