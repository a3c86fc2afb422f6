#pragma once
// Pull-request and main-branch facts read from GitHub through gh.
//
// For every repository of the bench: which head branches have a merged pull
// request (with its address and merge time) and which have an open one,
// asked two repositories to a GraphQL query in the background; the answers
// are kept in ".bench/pull-requests.json" of the coding folder so that a
// board that cannot wait for GitHub is answered from the last known facts.
// Besides: single reads of a brief on a repository's default branch or on
// `main`, a session's pull request, and the review hold of an open one.
//
// No call here returns an error: a failure gives facts that are not
// readable, an undecided answer, false or the empty text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/timefmt.hpp"

namespace trelvik::ghfacts {

// A repository to ask GitHub about.
struct RepoRef {
  std::string Repo;  // the repository name as the bench's Repos table gives it
  std::string Slug;  // "owner/name"
  std::string Path;  // its clone path

  bool operator==(const RepoRef&) const = default;
};

// A merged pull request.
struct Merge {
  std::string URL;   // its web address
  std::string When;  // its merge time as GitHub writes it (RFC 3339, UTC)

  bool operator==(const Merge&) const = default;
};

// The pull-request facts of one repository.
struct Facts {
  std::string Repo;  // copied from the RepoRef
  std::string Slug;
  std::string Path;
  std::map<std::string, Merge> Merged;      // head branch -> latest merge
  std::map<std::string, std::string> Open;  // head branch -> open pull request's address
  // The facts come from an answer of GitHub or from the cache; when false,
  // nothing could be read and both maps are empty.
  bool Readable = false;
  bool FromCache = false;  // taken from the cache file instead of a live answer
  core::Time AsOf{};       // for cached facts, when they were last read live

  bool operator==(const Facts&) const = default;
};

// Facts by repository name (RepoRef::Repo).
using FactsByRepo = std::map<std::string, Facts>;

// Deadlines are points of the monotonic clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Whether gh is found on the search path. Without it no facts are read.
bool Available();

// What Pending::Live hands back.
struct LiveFacts {
  FactsByRepo Facts;  // the facts completed in the background so far
  bool Done = true;   // no background completion is still running
};

namespace detail {
struct batch;
struct shared;
}  // namespace detail

// The pull-request queries under way. A default-made one is ready to use and
// behaves as if no query was asked. Lives for one launch; owned by one task
// (Add, Asked, Complete and CompleteBy are called from that task), while
// Live and WaitLive may be called from any. The background completions of
// CompleteBy keep what they need alive, so a Pending may be dropped while
// they still run.
class Pending {
 public:
  Pending();
  ~Pending();
  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Starts the queries of `refs` in the background (repositories without a
  // slug are left out; two to a query); never waits.
  void Add(const std::vector<RepoRef>& refs);
  // Whether a started query already holds a repository with the same Repo
  // and Slug.
  bool Asked(const RepoRef& ref) const;
  // Waits for every started query and returns the facts by repository name.
  FactsByRepo Complete() const;
  // The facts by repository name: live answers, or, for a batch still
  // unanswered at `deadline` whose repositories all stand in the cache of
  // `devRoot`, the cached facts (FromCache). A batch with a repository
  // missing from the cache is waited for however long it takes. Background
  // completions go on after the return: their facts reach Live and the cache.
  FactsByRepo CompleteBy(const std::string& devRoot, Deadline deadline);
  // A copy of the facts completed in the background so far, and whether
  // none of those completions is still running.
  LiveFacts Live() const;
  // The live facts once every background completion has finished or
  // `wait` has passed, whichever is first (polled every 25 ms).
  FactsByRepo WaitLive(std::chrono::milliseconds wait) const;

 private:
  std::vector<std::shared_ptr<detail::batch>> batches_;  // in the order added
  std::shared_ptr<detail::shared> shared_;               // live facts, under its lock
};

// A new Pending to which `refs` were added.
std::unique_ptr<Pending> Start(const std::vector<RepoRef>& refs);

// The same calls on a Pending that may be absent (null): Complete and
// CompleteBy give an empty map, Live no facts and done, WaitLive no facts.
FactsByRepo Complete(const Pending* pending);
FactsByRepo CompleteBy(Pending* pending, const std::string& devRoot, Deadline deadline);
LiveFacts Live(const Pending* pending);
FactsByRepo WaitLive(const Pending* pending, std::chrono::milliseconds wait);

// Stores the live, readable facts among `facts` in the cache file of the
// coding folder `devRoot` (by slug; other entries are kept). Writes nothing
// when there is none; failures are not reported.
void Remember(const std::string& devRoot, const FactsByRepo& facts);

// ---- Main-branch and review facts ----

// One session to look up.
struct Ask {
  std::string Name;  // the session name
  std::string Slug;  // its repository's owner/name

  bool operator==(const Ask&) const = default;
};

// The text of the file at `path` on the default branch of repository `slug`;
// nullopt when it could not be read.
std::optional<std::string> DefaultBranchFile(const std::string& slug, const std::string& path);

// Whether the brief "docs/briefs/<name>.md" on the branch `main` of `slug`
// has a Result heading: true, false (also when the brief is not on main), or
// nullopt when that could not be decided (no gh, no network, no access).
std::optional<bool> ResultOnMain(const std::string& slug, const std::string& name);

// The lower-cased names of the asks whose brief on the default branch has a
// Result heading. Asks with an empty name or slug are skipped.
std::set<std::string> FinishedOnMain(const std::vector<Ask>& asks);

// The "Next:" paragraph of a brief on one line, or the empty text.
std::string ResultNextLine(const std::string& text);

// The address of the branch's merged pull request, else of its open one,
// else the empty text (also without a slug or without gh). Waits for GitHub.
std::string PRFor(const RepoRef& ref, const std::string& branch);

// "awaiting explicit review: <reason> — <address>" when the session's open
// pull request's brief asks for an explicit review; else the empty text.
std::string ReviewHold(const std::string& slug, const std::string& name);

// The hold reason of a brief whose last Result section asks for a review
// completion; else the empty text.
std::string ReviewReason(const std::string& text);

// ---- Replaceable for tests ----

// The wall clock that stamps cache entries; an empty function restores the
// real one.
void SetNow(std::function<core::Time()> now);

// At most this many gh commands of this process run at once.
inline constexpr std::size_t kMaxConcurrent = 8;

}  // namespace trelvik::ghfacts
