/*
 * Decides, for each session name, whether its brief under docs/briefs/ carries a Result on main.
 * It reads each local clone's origin/main with two git commands, and asks GitHub through gh for
 * repositories that have a slug but no clone. Check starts the gh reads, fetches the clone paths
 * meanwhile, then calls Evaluate. Evaluate reads the clones and waits for the gh answers, and
 * detail::verdict turns each repository into a find or a miss, summing the misses into one
 * verdict. The only shared state is the two process-wide limiters that bound how many git and gh
 * reads run at once.
 */
#include "gate/gate.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "benchfile/gitfacts.hpp"
#include "core/text.hpp"
#include "state/ending.hpp"

namespace trelvik::gate {

namespace {

// The patterns name only ASCII classes; reading bytes as Latin-1 keeps
// lines with stray non-UTF-8 bytes matchable.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

// At most this many reads of each kind run at once in this process. git
// and gh have a bound each, so slow GitHub reads of one check never hold
// up the local clone reads of another (the launcher's first menu).
constexpr std::size_t kParallelReads = 8;

// Never destroyed: reads still running may outlive their caller at exit.
nativecall::Limiter& GitReaders() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time.
  static auto* limiter = new nativecall::Limiter(kParallelReads);
  return *limiter;
}
nativecall::Limiter& GhReaders() {
  static auto* limiter = new nativecall::Limiter(kParallelReads);
  return *limiter;
}

// The literal owner "UNKNOWN" counts as no owner, so NewRepo and Clones never build a slug such as
// "UNKNOWN/app".
bool UsableOwner(const std::string& owner) { return !owner.empty() && owner != "UNKNOWN"; }

// The name is kept as written, case and all, because the gh contents path below uses this same
// spelling.
std::string BriefPath(const std::string& name) { return "docs/briefs/" + name + ".md"; }

// Finished stays false, so every verdict built here is a miss; only detail::verdict builds a find.
Verdict Miss(std::string code, std::string why, std::string phrase, std::string repo) {
  Verdict v;
  v.Code = std::move(code);
  v.Why = std::move(why);
  v.Short = std::move(phrase);
  v.Repo = std::move(repo);
  return v;
}

// The git reads of one fetched clone, under way.
struct pending {
  std::string path;
  nativecall::Pending listing;
  nativecall::Pending search;
};

// The git commands of one clone. Their output is parsed, so every format
// that the person's git configuration could change is pinned (line numbers,
// columns and colour of git grep).
nativecall::Args ListingArgs(const std::string& path) {
  // ls-tree exits nonzero when the clone has no origin/main ref, and readClones takes that to mean
  // HasMain is false.
  return {"-C", path, "ls-tree", "--name-only", "origin/main", "docs/briefs/"};
}
nativecall::Args SearchArgs(const std::string& path) {
  // The grep pattern also matches "## Results", so ReadSearch rechecks each hit's text with
  // state::ResultText; the test brief kPlural is expected to count as having no Result. Each
  // output line looks like "origin/main:docs/briefs/<name>.md:<line>".
  return {"-C", path, "grep", "--no-line-number", "--no-column", "--no-color",
          "-E", "^##[[:space:]]+Result", "origin/main", "--", "docs/briefs/*.md"};
}

void ReadListing(const nativecall::Result& r, detail::cloneRead& read) {
  // Only files directly in docs/briefs/ match. Names are lower-cased so lookups ignore case:
  // "docs/briefs/0104_ab_Mixed.md" is stored as "0104_ab_mixed".
  static const RE2 brief(R"(^docs/briefs/([^/]+)\.md$)", ByteOptions());
  std::string name;
  for (const std::string& line : r.Lines) {
    if (RE2::FullMatch(line, brief, &name)) read.Files.insert(core::Lower(name));
  }
}

void ReadSearch(const nativecall::Result& r, detail::cloneRead& read) {
  // The name excludes ':', so the colon after ".md" splits the name from the line text.
  // "origin/main:docs/briefs/x.md:## Result" gives name "x" and text "## Result".
  static const RE2 hit(R"(^origin/main:docs/briefs/([^/:]+)\.md:(.*)$)", ByteOptions());
  std::string name;
  std::string text;
  for (const std::string& line : r.Lines) {
    if (RE2::FullMatch(line, hit, &name, &text) && state::ResultText(text)) {
      read.Results.insert(core::Lower(name));
    }
  }
}

// The answer of one finished gh read.
detail::ghAnswer Answer(const nativecall::Result& r) {
  // Stdout is joined back with newlines so that it can serve as the raw file text.
  const std::string text = core::JoinWords(r.Lines, "\n");
  // Exit 0 means the file exists, and its body is the raw content because of the Accept header
  // StartGitHub sends.
  if (r.Code == 0) return {detail::ghKind::kFound, text, ""};

  std::string_view err = r.Err;
  // "gh: HTTP 502: bad gateway " becomes "HTTP 502: bad gateway" after the prefix is removed and
  // the text is trimmed.
  if (err.starts_with("gh: ")) err.remove_prefix(4);
  const std::string error(core::TrimSpace(err));

  static const RE2 notFound(R"(HTTP 404|"status"\s*:\s*"404")", ByteOptions());
  // A 404 found either on stderr or in the JSON body means the brief is missing, not that gh
  // failed.
  if (RE2::PartialMatch(error + "\n" + text, notFound)) return {detail::ghKind::kMissing, "", ""};

  // A stderr message takes precedence over any message in the body.
  if (!error.empty()) return {detail::ghKind::kError, "", error};
  // The status group is optional and lazily matched. {"message":"Bad
  // credentials",…,"status":"401"} gives "Bad credentials (HTTP 401)".
  static const RE2 message(R"re("message"\s*:\s*"([^"]*)"(?:.*?"status"\s*:\s*"(\d+)")?)re", ByteOptions());
  std::string msg;
  std::string status;
  if (RE2::PartialMatch(text, message, &msg, &status)) {
    if (!status.empty()) msg += " (HTTP " + status + ")";
    return {detail::ghKind::kError, "", msg};
  }
  // Used when there is no stderr and no JSON message, e.g. a silent exit 3 gives "exit code 3".
  return {detail::ghKind::kError, "", fmt::format("exit code {}", r.Code)};
}

// The miss (or the find, as nullopt) of one cloned repository.
std::optional<Verdict> FromClone(const gate::Repo& repo, const detail::cloneRead& read,
                                 const std::string& brief, const std::string& key) {
  const std::string& r = repo.Repo;
  // The fetch is checked first, so a clone whose fetch failed is reported as "fetch" even if its
  // stale origin/main holds the Result.
  if (!read.FetchOK) {
    std::string why = "git fetch failed in " + r;
    if (!read.FetchError.empty()) why += ": " + read.FetchError;
    return Miss("fetch", why, "fetch failed in " + r, r);
  }
  if (!read.HasMain || !read.Files.contains(key)) {
    return Miss("nofile", fmt::format("no {} on {}'s origin/main", brief, r), "no brief on origin/main", r);
  }
  // key is the lower-cased name, which matches how ReadListing and ReadSearch store names.
  if (read.Results.contains(key)) return std::nullopt;
  return Miss("noresult", fmt::format("{} on {}'s origin/main has no ## Result yet", brief, r), "no Result yet",
              r);
}

// The miss (or the find, as nullopt) of a repository without a clone.
std::optional<Verdict> FromGitHub(const gate::Repo& repo, const std::string& name, const std::string& brief,
                                  const std::map<std::string, detail::ghAnswer>& answers) {
  const std::string& r = repo.Repo;
  // The key must match StartGitHub's: slug, "|", and the name as written. With no slug, or with
  // NoGitHub's empty Calls, there is no answer and the verdict is "noclone".
  const auto it = repo.Slug.empty() ? answers.end() : answers.find(repo.Slug + "|" + name);
  if (it == answers.end()) {
    return Miss("noclone", r + " has no clone on this bench", "no clone of " + r, r);
  }
  const detail::ghAnswer& a = it->second;
  const std::string note = "read from GitHub; " + r + " has no clone on this bench";
  if (a.Kind == detail::ghKind::kError) {
    return Miss("gh", fmt::format("gh failed: {} - reading {} from {}", a.Error, brief, repo.Slug),
                "gh failed: " + a.Error, r);
  }
  if (a.Kind == detail::ghKind::kMissing) {
    return Miss("nofile", fmt::format("no {} on {}'s main ({})", brief, repo.Slug, note),
                "no brief on origin/main", r);
  }
  if (state::ResultText(a.Text)) return std::nullopt;
  return Miss("noresult", fmt::format("{} on {}'s main has no ## Result yet ({})", brief, repo.Slug, note),
              "no Result yet", r);
}

// Several misses summed up into one verdict.
Verdict SumUp(const std::vector<Verdict>& misses, const std::string& brief) {
  // Reached when a name has no repositories at all.
  if (misses.empty()) {
    return Miss("noclone", "no clone on this bench to look in", "no clone to look in", "");
  }
  // A single miss is returned unchanged, so its Repo survives.
  if (misses.size() == 1) return misses.front();

  // A brief without a Result says most; then failures to look.
  const std::vector<std::unordered_set<std::string>> groups = {{"noresult"}, {"fetch", "gh"}};
  for (const auto& group : groups) {
    const Verdict* first = nullptr;
    std::vector<std::string> whys;
    for (const Verdict& m : misses) {
      if (!group.contains(m.Code)) continue;
      if (!first) first = &m;
      whys.push_back(m.Why);
    }
    if (first) return Miss(first->Code, core::JoinWords(whys, "; "), first->Short, first->Repo);
  }

  // Only "nofile" and "noclone" misses remain at this point.
  std::size_t noclone = 0;
  for (const Verdict& m : misses) noclone += m.Code == "noclone" ? 1 : 0;
  if (noclone == misses.size()) {
    return Miss("noclone",
                fmt::format("none of the {} repos of the selected projects is cloned on this bench, and none "
                            "has a GitHub repo to ask",
                            noclone),
                "no clone to look in", "");
  }
  // With one nofile and two noclone misses, the sentence says "1 repos looked in" and adds "(2
  // repo(s) …)".
  const std::string unasked =
      noclone > 0 ? fmt::format(" ({} repo(s) with no clone and no GitHub repo to ask)", noclone) : "";
  return Miss("nofile",
              fmt::format("no {} on main in any of the {} repos looked in{}", brief, misses.size() - noclone,
                          unasked),
              "not on origin/main anywhere", "");
}

}  // namespace

// The empty check comes first, so no repository without a path is probed on disk.
bool Repo::Cloned() const { return !Path.empty() && benchfile::IsClone(Path); }

gate::Repo NewRepo(const benchfile::Config& bench, const benchfile::Repo& row) {
  // The row's own slug wins. Otherwise the slug comes from the clone at AbsPath, and last from
  // owner/repo when the owner is usable.
  gate::Repo repo{row.Repo, row.AbsPath, row.Slug};
  if (repo.Slug.empty() && !row.AbsPath.empty()) repo.Slug = benchfile::SlugForPath(row.AbsPath);
  if (repo.Slug.empty() && UsableOwner(bench.Owner) && !row.Repo.empty()) {
    repo.Slug = bench.Owner + "/" + row.Repo;
  }
  return repo;
}

std::vector<gate::Repo> Clones(const benchfile::Config& bench, const Target* target) {
  // A resolved Repos row becomes the only repository looked in.
  if (target && target->RepoCfg) return {NewRepo(bench, *target->RepoCfg)};
  if (target) {
    // An unresolved word has no path, so only GitHub can be asked. An empty word becomes "its
    // repo" with no slug, which leads to a "noclone" miss.
    gate::Repo repo{target->RepoToken.empty() ? "its repo" : target->RepoToken, "", ""};
    if (!target->RepoToken.empty() && UsableOwner(bench.Owner)) repo.Slug = bench.Owner + "/" + target->RepoToken;
    return {repo};
  }

  // The prerequisite's repository is unknown: look in every clone, each
  // path and each repository name once (the first row wins).
  std::vector<gate::Repo> repos;
  // Paths and "repo:"-prefixed names share one set, and the prefix keeps a name from colliding
  // with a path. In the rows (app,/p1), (dup-path,/p1), (app,/p3), only the first is kept.
  std::unordered_set<std::string> taken;
  for (const auto& row : bench.Repos) {
    if (!row || row->AbsPath.empty()) continue;
    const std::string byRepo = "repo:" + row->Repo;
    if (taken.contains(row->AbsPath) || taken.contains(byRepo)) continue;
    taken.insert(row->AbsPath);
    taken.insert(byRepo);
    repos.push_back(NewRepo(bench, *row));
  }
  return repos;
}

std::vector<std::string> Paths(const Need& need) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  // Each path is looked at once, also one that is no clone: most sessions
  // share a few repositories.
  for (const auto& [name, repos] : need) {
    for (const gate::Repo& repo : repos) {
      // The path goes into seen before IsClone is called, so a path that is not a clone is probed
      // only once.
      if (repo.Path.empty() || !seen.insert(repo.Path).second) continue;
      if (benchfile::IsClone(repo.Path)) paths.push_back(repo.Path);
    }
  }
  return paths;
}

Reads StartGitHub(const Need& need) {
  Reads reads;
  reads.HaveGh = nativecall::Have("gh");
  // All repositories without a path share the "" key, whose Cloned() is false.
  std::unordered_map<std::string, bool> cloned;  // by path: each is looked at once
  for (const auto& [name, repos] : need) {
    for (const gate::Repo& repo : repos) {
      if (repo.Slug.empty()) continue;
      auto known = cloned.find(repo.Path);
      if (known == cloned.end()) known = cloned.emplace(repo.Path, repo.Cloned()).first;
      // A repository with a clone is never asked on GitHub, even when it has a slug.
      if (known->second) continue;
      const std::string key = repo.Slug + "|" + name;
      // Listing the same slug twice under one name still starts a single call.
      if (reads.Calls.contains(key)) continue;
      if (!reads.HaveGh) {
        // A key with no call makes complete report "gh is not installed" for it.
        reads.Calls.emplace(key, std::nullopt);
        continue;
      }
      // ref=main reads the branch, and the raw Accept header makes the response the file body
      // rather than JSON.
      const std::string api = fmt::format("repos/{}/contents/docs/briefs/{}.md?ref=main", repo.Slug, name);
      // Start returns at once; GhReaders lets at most kParallelReads of these calls run together.
      reads.Calls.emplace(key, GhReaders().Start("gh", {"api", "-H", "Accept: application/vnd.github.raw", api}));
    }
  }
  return reads;
}

// Empty Calls: complete yields no answers, so FromGitHub gives "noclone" for every repository
// without a clone.
Reads NoGitHub() { return Reads{}; }

Fetches LocalFetched(const std::vector<std::string>& paths) {
  Fetches fetched;
  // OK with an empty error, so readClones reads every listed clone without any fetch having run.
  for (const std::string& path : paths) fetched[path] = effects::FetchResult{true, ""};
  return fetched;
}

Checked Evaluate(const Need& need, const Fetches& fetches, std::optional<Reads> reads) {
  // Reads started here overlap only with the clone reading, not with a fetch.
  if (!reads) reads = StartGitHub(need);

  // Unlike Paths, this list keeps paths that are not clones, so readClones records them with Clone
  // false.
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const auto& [name, repos] : need) {
    for (const gate::Repo& repo : repos) {
      if (repo.Path.empty() || !seen.insert(repo.Path).second) continue;
      paths.push_back(repo.Path);
    }
  }

  const std::map<std::string, detail::cloneRead> clones = detail::readClones(paths, fetches);
  // Blocks until every gh call has finished.
  const std::map<std::string, detail::ghAnswer> answers = detail::complete(&*reads);

  Checked out;
  for (const auto& [name, repos] : need) {
    Verdict v = detail::verdict(name, repos, clones, answers);
    // Finished names are stored lower-cased, the same form readClones uses.
    if (v.Finished) out.Finished.insert(core::Lower(name));
    out.Verdicts.emplace(name, std::move(v));
  }
  // A clone's search finds every brief with a Result, asked for or not.
  for (const auto& [path, read] : clones) out.Finished.insert(read.Results.begin(), read.Results.end());
  return out;
}

Checked Check(const Need& need) {
  Reads reads = StartGitHub(need);  // GitHub is read while the clones fetch
  const std::vector<std::string> paths = Paths(need);
  // The fetch results, keyed by path, decide which clones readClones will read at all.
  const Fetches fetches = effects::GitFetches(paths);
  return Evaluate(need, fetches, std::move(reads));
}

bool HeldForReview(const Verdict& verdict, const state::Record* record) {
  // A finished verdict, or a missing record, is never treated as held.
  if (verdict.Finished || !record) return false;
  // Only a missing brief or a missing Result can be held; fetch, gh and noclone failures are
  // reported as they are.
  if (verdict.Code != "nofile" && verdict.Code != "noresult") return false;
  return record->State() == state::kPROpen && !record->Get(state::key::kPR).empty();
}

Verdict WithReview(Verdict verdict, const state::Record* record) {
  if (!HeldForReview(verdict, record)) return verdict;
  // The hold replaces both Why and Short; Code stays and Finished stays false.
  const std::string hold =
      "recorded review hold: " + record->Get(state::key::kReason) + " — " + record->Get(state::key::kPR) +
      "; merged Result still required";
  verdict.Why = hold;
  verdict.Short = hold;
  return verdict;
}

namespace detail {

std::map<std::string, ghAnswer> complete(const Reads* reads) {
  std::map<std::string, ghAnswer> answers;
  // A null pointer gives an empty map, which is the same outcome as NoGitHub.
  if (!reads) return answers;
  for (const auto& [key, call] : reads->Calls) {
    // Waits happen in key order, but every call is already running, so the total wait is set by
    // the slowest call.
    answers[key] = call ? Answer(call->Wait()) : ghAnswer{ghKind::kError, "", "gh is not installed"};
  }
  return answers;
}

std::map<std::string, cloneRead> readClones(const std::vector<std::string>& paths, const Fetches& fetches) {
  std::map<std::string, cloneRead> reads;
  std::vector<pending> started;
  for (const std::string& path : paths) {
    // reads[path] creates an entry even for a path that is not a clone, so detail::verdict finds
    // it with Clone false and turns to GitHub.
    if (path.empty() || reads.contains(path)) continue;
    cloneRead& read = reads[path];
    if (!benchfile::IsClone(path)) continue;
    read.Clone = true;
    // A clone with no fetch entry keeps FetchOK false and becomes a "fetch" miss with no error
    // text.
    if (const auto it = fetches.find(path); it != fetches.end()) {
      read.FetchOK = it->second.OK;
      read.FetchError = it->second.Error;
    }
    if (!read.FetchOK) continue;
    // Every command of every clone is started before any is waited for.
    nativecall::Limiter& git = GitReaders();
    // Each clone's two commands start together under the shared git limiter.
    started.push_back({path, git.Start("git", ListingArgs(path)), git.Start("git", SearchArgs(path))});
  }

  for (const pending& p : started) {
    cloneRead& read = reads[p.path];
    const nativecall::Result& listing = p.listing.Wait();
    const nativecall::Result& search = p.search.Wait();
    // The search result is discarded as well, so Files and Results stay empty and every name
    // becomes "nofile".
    if (listing.Code != 0) continue;  // no origin/main in this clone
    read.HasMain = true;
    ReadListing(listing, read);
    // git grep exits 1 when nothing matches: its status says nothing here.
    ReadSearch(search, read);
  }
  return reads;
}

Verdict verdict(const std::string& name, const std::vector<gate::Repo>& repos,
                const std::map<std::string, cloneRead>& clones, const std::map<std::string, ghAnswer>& answers) {
  const std::string brief = BriefPath(name);
  const std::string key = core::Lower(name);
  std::vector<Verdict> misses;
  for (const gate::Repo& repo : repos) {
    // A repository with an empty path is never looked up among the clones.
    const auto read = repo.Path.empty() ? clones.end() : clones.find(repo.Path);
    const bool cloned = read != clones.end() && read->second.Clone;
    std::optional<Verdict> miss =
        cloned ? FromClone(repo, read->second, brief, key) : FromGitHub(repo, name, brief, answers);
    // The first find ends the loop, so later repositories are never judged; the found verdict
    // carries only Finished and Repo.
    if (!miss) {
      Verdict found;
      found.Finished = true;
      found.Repo = repo.Repo;
      return found;
    }
    misses.push_back(std::move(*miss));
  }
  return SumUp(misses, brief);
}

}  // namespace detail

}  // namespace trelvik::gate
