#pragma once
// Inner pieces of the pull-request facts, open to the tests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.hpp"
#include "ghfacts/ghfacts.hpp"
#include "nativecall/limited.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::ghfacts::detail {

// One started query: one or two repositories, in the order of their aliases.
struct batch {
  std::vector<RepoRef> refs;
  nativecall::Pending call;
};

// What the background completions of a Pending share with it.
struct shared {
  std::mutex mu;
  FactsByRepo live;  // guarded by mu
  int pending = 0;   // completions still running; guarded by mu
};

// One pull request as an answer lists it.
struct gqlPR {
  std::string headRefName;
  std::string state;
  std::string url;
  std::string mergedAt;
};

// One repository in the cache file.
struct cached {
  core::Time checked{};
  std::map<std::string, Merge> merged;
  std::map<std::string, std::string> open;

  bool operator==(const cached&) const = default;
};
using Cache = std::map<std::string, cached>;  // by slug

// The GraphQL query for the repositories of one batch (aliases r0, r1).
std::string query(const std::vector<RepoRef>& refs);

// Adds one pull request to the facts (latest merge wins, first open stays).
void add(Facts& facts, const gqlPR& pr);

// Empty facts of one repository (not readable).
Facts newFacts(const RepoRef& ref);

// The facts of a batch read from gh's GraphQL answer; nullopt when the
// answer does not count (does not parse, or has no "data").
std::optional<std::vector<Facts>> parseAnswer(const std::string& stdout_text,
                                              const std::vector<RepoRef>& refs);

// The facts of one repository from the output of the fallback list.
Facts parseList(const RepoRef& ref, const nativecall::Result& result);

// The fallback list of one repository (runs gh and waits).
Facts listOne(const RepoRef& ref);

// Completes one batch: waits for its call, falls back to the list when the
// answer does not count.
std::vector<Facts> completeBatch(const batch& b);

// The cache file of a coding folder.
std::string cachePath(const std::string& devRoot);
// The cache as the file holds it; empty when missing, unreadable or malformed.
Cache readCache(const std::string& devRoot);
// The cache file's text for `cache` (one line, compact, keys in byte order).
std::string encodeCache(const Cache& cache);
// The cache read from a text; nullopt when malformed.
std::optional<Cache> decodeCache(const std::string& text);

// gh arguments, built here so the tests see exactly what is run.
nativecall::Args queryArgs(const std::vector<RepoRef>& refs);
nativecall::Args listArgs(const std::string& slug);

// A repository path for gh api ("repos/<slug>/contents/<path>"), each
// segment percent-escaped; nullopt when the slug or the path holds a "." or
// ".." segment or is empty.
std::optional<std::string> contentsPath(const std::string& slug, const std::string& path);
// "Text" percent-escaped for a URL query value.
std::string queryEscape(const std::string& text);

// Starts gh in the background; at most kMaxConcurrent gh commands of this
// process run at once, the rest wait their turn.
nativecall::Pending startGh(const nativecall::Args& args);
// startGh, waited for.
nativecall::Result runGh(const nativecall::Args& args);

}  // namespace trelvik::ghfacts::detail
