/*
 * Reads pull-request facts from GitHub by running gh, two repositories to a GraphQL query, and
 * keeps the last readable answers in a JSON cache file under the coding folder. Pending::Add
 * starts each batch's gh call at once through a process-wide limiter. Complete waits for each call
 * and parses it, falling back to one `gh pr list` per repository when the answer does not parse.
 * CompleteBy hands each batch to a background completion that stores its facts in the cache, then
 * in the shared live map, then hands them over. It takes each batch's result by the deadline, else
 * from the cache, else by waiting. Live and WaitLive read the shared map under its lock, and
 * Remember serialises this process's cache rewrites through one mutex.
 */
#include "ghfacts/ghfacts.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ghfacts/detail.hpp"

namespace trelvik::ghfacts {

namespace {

namespace json = core::json;

// Only the 100 most recently updated pull requests of a repository are asked, so branches of older
// ones get no facts; the pr list fallback asks for up to 200.
constexpr int kPerQuery = 100;   // pull requests asked per repository
// With 2, three slugged repositories give one query of two and one of one.
constexpr int kBatchSize = 2;    // repositories per GraphQL query
// `checked` is written with fractional seconds and read back with the shorter layout; the tests
// show a written "…30.5Z" reading back as the same time.
constexpr std::string_view kCheckedLayout = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kReadLayout = "2006-01-02T15:04:05Z07:00";
// WaitLive sleeps this long between looks, so it may return up to one poll after the last
// completion ends.
constexpr std::chrono::milliseconds kLivePoll{25};

// ---- Seams and process-wide state ----
// Never destroyed: background completions may still use them while the
// process exits.

struct Seams {
  std::mutex mu;
  // Empty until SetNow installs a clock; Now then uses the system clock.
  std::function<core::Time()> now;
};

Seams& seams() {
  // Leaked on purpose, as the note above says, so a detached completion calling Now during exit
  // finds it still there.
  static Seams* s = new Seams;
  return *s;
}

core::Time Now() {
  // The function is copied under the lock and called outside it, so a slow test clock never holds
  // the lock against SetNow.
  std::function<core::Time()> now;
  {
    std::lock_guard lock(seams().mu);
    now = seams().now;
  }
  if (now) return now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Bounds how many gh commands of this process run at once.
nativecall::Limiter& ghLimiter() {
  // Shared by the batch queries and the list fallbacks alike, so both count against the same cap.
  static auto* limiter = new nativecall::Limiter(kMaxConcurrent);
  return *limiter;
}

// Serialises the stores of every Pending of this process.
std::mutex& cacheLock() {
  // Remember holds it across read, merge and write, so two completions of this process do not drop
  // each other's entries.
  static auto* mu = new std::mutex;
  return *mu;
}

// ---- JSON reading (strict about types, like a typed decoder) ----

Result<detail::gqlPR> ReadPR(const json::Value& node) {
  detail::gqlPR pr;
  // A null node gives an empty pull request, which add then drops because its head branch is
  // empty.
  if (node.IsNull()) return pr;
  if (!node.IsObject()) return Fail("a pull request is not an object");
  // A field of the wrong type, such as a number for state, fails the read and with it the whole
  // answer.
  TRY(node.Read("headRefName", pr.headRefName));
  TRY(node.Read("state", pr.state));
  TRY(node.Read("url", pr.url));
  TRY(node.Read("mergedAt", pr.mergedAt));
  return pr;
}

// The pull requests of one alias's entry (known not to be null).
Result<std::vector<detail::gqlPR>> ReadNodes(const json::Value& repo) {
  if (!repo.IsObject()) return Fail("a repository is not an object");
  std::vector<detail::gqlPR> out;
  // A missing or null pullRequests or nodes gives no pull requests; parseAnswer still counts the
  // repository as readable.
  const auto prs = TRY(repo.Object("pullRequests"));
  if (!prs) return out;
  const auto nodes = TRY(prs->List("nodes"));
  if (!nodes) return out;
  for (const json::Value& node : nodes->Items()) out.push_back(TRY(ReadPR(node)));
  return out;
}

// The text of `s` as a JSON string: double-quoted with backslash escapes,
// which GraphQL reads the same way. Invalid UTF-8 is replaced.
std::string Quote(const std::string& s) { return json::Node(s).Dump(); }

}  // namespace

// ---- Availability, seams ----

bool Available() { return nativecall::Have("gh"); }

void SetNow(std::function<core::Time()> now) {
  std::lock_guard lock(seams().mu);
  seams().now = std::move(now);
}

namespace detail {

// Every gh command of this file starts here, so none bypasses the limiter.
nativecall::Pending startGh(const nativecall::Args& args) { return ghLimiter().Start("gh", args); }

nativecall::Result runGh(const nativecall::Args& args) { return startGh(args).Wait(); }

// ---- Queries ----

std::string query(const std::vector<RepoRef>& refs) {
  // Each position i in refs becomes the alias "r" + i; parseAnswer maps alias rN back to refs[N].
  // For {"o/a", "o/b"} this gives r0 with owner "o", name "a" and r1 with name "b". Only the first
  // slash splits, so "o/n/m" gives owner "o" and name "n/m".
  std::string q = "query {";
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string& slug = refs[i].Slug;
    const size_t slash = slug.find('/');
    // Such a repository gets no alias, so parseAnswer finds nothing for it and it stays
    // unreadable.
    if (slash == std::string::npos) continue;  // the position still counts
    q += " r" + std::to_string(i) + ": repository(owner: " + Quote(slug.substr(0, slash)) +
         ", name: " + Quote(slug.substr(slash + 1)) + ") { pullRequests(first: " +
         std::to_string(kPerQuery) +
         ", orderBy: {field: UPDATED_AT, direction: DESC}) { nodes { headRefName state url mergedAt } } }";
  }
  q += " }";
  return q;
}

nativecall::Args queryArgs(const std::vector<RepoRef>& refs) {
  return {"api", "graphql", "-f", "query=" + query(refs)};
}

nativecall::Args listArgs(const std::string& slug) {
  // The jq filter prints each pull request as one tab-separated line of head branch, state,
  // address and merge time, with a null address or time as empty text; parseList splits it back.
  return {"pr",     "list", "--repo", slug,   "--state", "all", "--limit", "200", "--json",
          "headRefName,state,url,mergedAt", "--jq",
          R"(.[] | [.headRefName, .state, (.url // ""), (.mergedAt // "")] | @tsv)"};
}

Facts newFacts(const RepoRef& ref) {
  // Starts unreadable with empty maps; each caller decides Readable.
  Facts f;
  f.Repo = ref.Repo;
  f.Slug = ref.Slug;
  f.Path = ref.Path;
  return f;
}

void add(Facts& facts, const gqlPR& pr) {
  // A head branch is needed as the map key.
  if (pr.headRefName.empty()) return;
  // States compare upper-cased, so "merged" counts as a merge.
  const std::string state = core::AsciiUpper(pr.state);
  if (state == "OPEN") {
    facts.Open.try_emplace(pr.headRefName, pr.url);  // the first seen is the latest updated
  } else if (state == "MERGED") {
    auto it = facts.Merged.find(pr.headRefName);
    if (it == facts.Merged.end()) {
      facts.Merged.emplace(pr.headRefName, Merge{pr.url, pr.mergedAt});
    } else if (it->second.When < pr.mergedAt) {
      it->second = Merge{pr.url, pr.mergedAt};
    }
  }
  // Closed without merging: nothing to say.
}

// Returns nullopt when the batch must go to the per-repository list: output that is not JSON, data
// absent, null or not an object, or any non-null alias of the wrong shape. The gh exit status is
// never looked at, so an answer with data counts even when gh failed.
std::optional<std::vector<Facts>> parseAnswer(const std::string& stdout_text,
                                              const std::vector<RepoRef>& refs) {
  std::map<std::string, std::vector<gqlPR>> byAlias;  // present, non-null aliases
  const auto answer = json::Document::Parse(stdout_text);
  if (!answer) return std::nullopt;
  const auto data = answer->Root().Object("data");
  if (!answer->Root().IsObject() || !data || !*data) return std::nullopt;
  for (const auto& [alias, repo] : (*data)->Members()) {
    // A null alias is left out of byAlias, so its repository stays unreadable.
    if (repo.IsNull()) continue;
    auto nodes = ReadNodes(repo);
    if (!nodes) return std::nullopt;
    byAlias[alias] = std::move(*nodes);
  }

  std::vector<Facts> out;
  // One Facts per ref in the order of refs; ref i is readable only when alias "r" + i came back
  // non-null.
  for (size_t i = 0; i < refs.size(); ++i) {
    Facts f = newFacts(refs[i]);
    auto it = byAlias.find("r" + std::to_string(i));
    if (it != byAlias.end()) {
      f.Readable = true;
      for (const gqlPR& pr : it->second) add(f, pr);
    }
    out.push_back(std::move(f));
  }
  return out;
}

Facts parseList(const RepoRef& ref, const nativecall::Result& result) {
  Facts f = newFacts(ref);
  // A failing list leaves the repository unreadable; any exit of zero makes it readable, even with
  // no lines.
  if (result.Code != 0) return f;
  f.Readable = true;
  for (const std::string& line : result.Lines) {
    const auto fields = core::Split(line, '\t');
    // Missing trailing fields read as empty text, so "0103_z\tCLOSED" is still read, then dropped
    // by add as closed.
    auto field = [&](size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    add(f, gqlPR{field(0), field(1), field(2), field(3)});
  }
  return f;
}

Facts listOne(const RepoRef& ref) { return parseList(ref, runGh(listArgs(ref.Slug))); }

// When the batch answer does not count, each repository is listed in turn, each with its own
// blocking gh call.
std::vector<Facts> completeBatch(const batch& b) {
  const nativecall::Result& res = b.call.Wait();
  if (auto facts = parseAnswer(res.Stdout, b.refs)) return std::move(*facts);
  std::vector<Facts> out;
  for (const RepoRef& ref : b.refs) out.push_back(listOne(ref));
  return out;
}

// ---- Cache file ----

std::string cachePath(const std::string& devRoot) {
  return benchfile::Layout(devRoot).PullRequests();
}

std::string encodeCache(const Cache& cache) {
  json::Node root = json::Node::Object();
  for (const auto& [slug, entry] : cache) {
    json::Node merged = json::Node::Object();
    for (const auto& [branch, m] : entry.merged) {
      merged.Set(branch, json::Node::Object().Set("URL", m.URL).Set("When", m.When));
    }
    json::Node open = json::Node::Object();
    for (const auto& [branch, url] : entry.open) open.Set(branch, url);
    // checked is stamped with fractional seconds, e.g. "2024-03-05T10:20:30.5Z".
    root.Set(slug, json::Node::Object()
                       .Set("checked", core::Format(entry.checked, kCheckedLayout))
                       .Set("merged", std::move(merged))
                       .Set("open", std::move(open)));
  }
  // An address or branch cut inside a character must not lose the file.
  return root.Dump();
}

// One repository's entry; null reads as an empty one.
Result<cached> decodeEntry(const json::Value& value) {
  cached entry;
  // A missing checked leaves the zero time; one that does not parse fails the entry.
  if (value.IsNull()) return entry;
  if (!value.IsObject()) return Fail("a repository is not an object");
  std::optional<std::string> checked;
  TRY(value.Read("checked", checked));
  if (checked) entry.checked = TRY(core::Parse(kReadLayout, *checked));
  if (const auto merged = TRY(value.Object("merged"))) {
    for (const auto& [branch, m] : merged->Members()) {
      // The entry for the branch is made before the null check, so a null merge leaves an empty
      // Merge under its branch.
      Merge& into = entry.merged[branch];
      if (m.IsNull()) continue;
      if (!m.IsObject()) return Fail("a merge is not an object");
      TRY(m.Read("URL", into.URL));
      TRY(m.Read("When", into.When));
    }
  }
  TRY(value.Read("open", entry.open));
  return entry;
}

// One bad entry discards the whole file; a null root reads as an empty cache.
std::optional<Cache> decodeCache(const std::string& text) {
  const auto doc = json::Document::Parse(text);
  if (!doc) return std::nullopt;
  const json::Value root = doc->Root();
  if (root.IsNull()) return Cache{};
  if (!root.IsObject()) return std::nullopt;
  Cache cache;
  for (const auto& [slug, value] : root.Members()) {
    auto entry = decodeEntry(value);
    if (!entry) return std::nullopt;
    cache[slug] = std::move(*entry);
  }
  return cache;
}

Cache readCache(const std::string& devRoot) {
  auto text = core::ReadFile(cachePath(devRoot));
  // A missing or damaged file reads as empty, so the next Remember rewrites the file with only the
  // new entries.
  if (!text) return {};
  return decodeCache(*text).value_or(Cache{});
}

}  // namespace detail

// ---- Storing ----

void Remember(const std::string& devRoot, const FactsByRepo& facts) {
  if (devRoot.empty()) return;
  // Held across read, merge and write of the file.
  std::lock_guard lock(cacheLock());
  detail::Cache cache = detail::readCache(devRoot);
  bool changed = false;
  for (const auto& [repo, f] : facts) {
    // Facts that came from the cache are skipped, so restoring them never renews their checked
    // time.
    if (!f.Readable || f.FromCache) continue;
    // Stamped by the Now seam, which tests fix with SetNow.
    cache[f.Slug] = detail::cached{Now(), f.Merged, f.Open};
    changed = true;
  }
  // With nothing live the file is not touched, so a damaged file stays as it is until a live
  // store.
  if (!changed) return;
  const std::string path = detail::cachePath(devRoot);
  if (!core::MakeDirs(core::Dir(path), 0755)) return;
  // Each store writes its own temporary file and renames it over the cache,
  // so between processes the last store wins whole.
  (void)core::ReplaceFile(path, detail::encodeCache(cache));
}

// ---- Pending ----

Pending::Pending() : shared_(std::make_shared<detail::shared>()) {}
Pending::~Pending() = default;
Pending::Pending(Pending&&) noexcept = default;
Pending& Pending::operator=(Pending&&) noexcept = default;

// Repositories without a slug are dropped, the rest are cut into groups of kBatchSize in order,
// and each group's gh call starts at once. Example: {A, nobody, B, C} gives the batches {A, B} and
// {C}. Batches are held by shared_ptr so background completions keep theirs alive after the
// Pending is gone.
void Pending::Add(const std::vector<RepoRef>& refs) {
  std::vector<RepoRef> asked;
  for (const RepoRef& ref : refs) {
    if (!ref.Slug.empty()) asked.push_back(ref);
  }
  for (size_t start = 0; start < asked.size(); start += kBatchSize) {
    const size_t end = std::min(asked.size(), start + kBatchSize);
    std::vector<RepoRef> group(asked.begin() + static_cast<std::ptrdiff_t>(start),
                               asked.begin() + static_cast<std::ptrdiff_t>(end));
    nativecall::Pending call = detail::startGh(detail::queryArgs(group));
    batches_.push_back(std::make_shared<detail::batch>(detail::batch{std::move(group), std::move(call)}));
  }
}

bool Pending::Asked(const RepoRef& ref) const {
  for (const auto& b : batches_) {
    for (const RepoRef& r : b->refs) {
      if (r.Repo == ref.Repo && r.Slug == ref.Slug) return true;
    }
  }
  return false;
}

// Waits batch by batch in the order added; it writes neither the cache nor the live facts, and a
// later batch with the same Repo replaces an earlier one in the map.
FactsByRepo Pending::Complete() const {
  FactsByRepo out;
  for (const auto& b : batches_) {
    for (Facts& f : detail::completeBatch(*b)) out[f.Repo] = std::move(f);
  }
  return out;
}

namespace {

// A one-place hand-over from a background completion to the waiting caller.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<Facts>> facts;

  void Put(std::vector<Facts> f) {
    {
      std::lock_guard lock(mu);
      facts = std::move(f);
    }
    cv.notify_all();
  }
  // The facts, when they arrive by `deadline`.
  std::optional<std::vector<Facts>> TakeBy(Deadline deadline) {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so a past deadline still returns facts that have
    // already arrived.
    if (!cv.wait_until(lock, deadline, [&] { return facts.has_value(); })) return std::nullopt;
    return std::move(facts);
  }
  std::vector<Facts> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return facts.has_value(); });
    return std::move(*facts);
  }
};

// Completes one batch in the background: stores its facts in the cache and
// among the live facts, then hands them to the caller.
void CompleteInBackground(std::shared_ptr<detail::batch> b, std::shared_ptr<detail::shared> sh,
                          std::string devRoot, std::shared_ptr<Handover> handover) {
  // Owns its batch, the live state, the hand-over and its own copy of devRoot, so it runs on after
  // the Pending and the caller are gone.
  auto work = [b = std::move(b), sh = std::move(sh), devRoot = std::move(devRoot), handover] {
    std::vector<Facts> facts = detail::completeBatch(*b);
    FactsByRepo byRepo;
    for (const Facts& f : facts) byRepo[f.Repo] = f;
    // Stored before the live update and the hand-over, so a caller that receives the facts finds
    // them already in the cache.
    Remember(devRoot, byRepo);
    {
      std::lock_guard lock(sh->mu);
      for (auto& [repo, f] : byRepo) sh->live[repo] = std::move(f);
      // Live reports Done once this count reaches zero.
      --sh->pending;
    }
    handover->Put(std::move(facts));
  };
  try {
    std::thread(work).detach();  // a copy: `work` stays whole for the fallback
  } catch (const std::system_error&) {
    // On the caller's thread, so CompleteBy waits for this batch before starting the next.
    work();  // no thread to spare: complete it here
  }
}

// Cached facts for every repository of the batch, or nullopt when one of
// them has no entry.
std::optional<std::vector<Facts>> FromCache(const detail::batch& b, const detail::Cache& cache) {
  std::vector<Facts> out;
  for (const RepoRef& ref : b.refs) {
    auto it = cache.find(ref.Slug);
    if (it == cache.end()) return std::nullopt;
    Facts f = detail::newFacts(ref);
    f.Merged = it->second.merged;
    f.Open = it->second.open;
    f.Readable = true;
    f.FromCache = true;
    // AsOf is the entry's checked time; Path comes from the ref, not the cache.
    f.AsOf = it->second.checked;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

FactsByRepo Pending::CompleteBy(const std::string& devRoot, Deadline deadline) {
  // Read once before any completion stores, so cached facts are those on disk when the call began.
  const detail::Cache cache = detail::readCache(devRoot);
  {
    std::lock_guard lock(shared_->mu);
    // Reset before any completion starts, so Live reports not done until every batch of this call
    // has finished.
    shared_->live.clear();
    shared_->pending = static_cast<int>(batches_.size());
  }
  std::vector<std::shared_ptr<Handover>> handovers;
  for (const auto& b : batches_) {
    handovers.push_back(std::make_shared<Handover>());
    CompleteInBackground(b, shared_, devRoot, handovers.back());
  }

  // Every batch is weighed against the same deadline; once it has passed,
  // each further batch is decided at once.
  FactsByRepo out;
  for (size_t i = 0; i < batches_.size(); ++i) {
    std::optional<std::vector<Facts>> facts = handovers[i]->TakeBy(deadline);
    if (!facts) facts = FromCache(*batches_[i], cache);
    // No limit here: a batch with a repository missing from the cache is waited for, and its
    // completion has already stored its facts.
    if (!facts) facts = handovers[i]->Take();
    for (Facts& f : *facts) out[f.Repo] = std::move(f);
  }
  return out;
}

LiveFacts Pending::Live() const {
  std::lock_guard lock(shared_->mu);
  return LiveFacts{shared_->live, shared_->pending == 0};
}

// Timed on the steady clock, so SetNow does not affect it; when time runs out the facts so far are
// returned, possibly incomplete.
FactsByRepo Pending::WaitLive(std::chrono::milliseconds wait) const {
  const Deadline end = Clock::now() + wait;
  for (;;) {
    LiveFacts live = Live();
    if (live.Done || Clock::now() >= end) return std::move(live.Facts);
    std::this_thread::sleep_for(kLivePoll);
  }
}

std::unique_ptr<Pending> Start(const std::vector<RepoRef>& refs) {
  auto p = std::make_unique<Pending>();
  p->Add(refs);
  return p;
}

FactsByRepo Complete(const Pending* pending) { return pending ? pending->Complete() : FactsByRepo{}; }

FactsByRepo CompleteBy(Pending* pending, const std::string& devRoot, Deadline deadline) {
  return pending ? pending->CompleteBy(devRoot, deadline) : FactsByRepo{};
}

LiveFacts Live(const Pending* pending) { return pending ? pending->Live() : LiveFacts{}; }

FactsByRepo WaitLive(const Pending* pending, std::chrono::milliseconds wait) {
  return pending ? pending->WaitLive(wait) : FactsByRepo{};
}

}  // namespace trelvik::ghfacts
