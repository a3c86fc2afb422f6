/*
 * Tests the pull-request facts against a fake gh from FakeGhTest: Gh installs rules that match a
 * command's arguments to output, exit status, error text and delay in seconds, Calls lists the
 * commands received, and devRoot is a temporary coding folder. The pure steps (query, add,
 * parseAnswer, decodeCache) are checked directly; Pending is driven through Start, Complete and
 * CompleteBy, with SetNow fixing cache stamps. The deadline tests use the fake's delays to show
 * that cached answers return early, that background completions still reach Live and the cache,
 * and that each gh process is reaped.
 */
#include "ghfacts/ghfacts.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "ghfacts/detail.hpp"
#include "ghfacts/fake_gh.hpp"
#include "testing/clock.hpp"

namespace trelvik::ghfacts {
namespace {

using namespace std::chrono_literals;
using testing::FakeGhTest;
using testing::Rule;

// kA and kB fill one batch; kC starts a second.
const RepoRef kA{"alpha", "o/a", "/dev/alpha"};
const RepoRef kB{"beta", "o/b", "/dev/beta"};
const RepoRef kC{"gamma", "o/c", "/dev/gamma"};

using trelvik::testing::At;

// A GraphQL answer: alias -> JSON text of its "nodes" list.
std::string Answer(const std::vector<std::pair<std::string, std::string>>& aliases) {
  // Aliases are joined with commas in the given order, inside {"data":{…}}; an empty list gives
  // "data":{}.
  std::string data;
  for (const auto& [alias, nodes] : aliases) {
    if (!data.empty()) data += ",";
    data += "\"" + alias + "\":{\"pullRequests\":{\"nodes\":" + nodes + "}}";
  }
  return "{\"data\":{" + data + "}}";
}

std::string Node(std::string_view head, std::string_view state, std::string_view url,
                 std::string_view mergedAt = "") {
  // An empty mergedAt is written as JSON null rather than empty text.
  std::string merged = mergedAt.empty() ? "null" : "\"" + std::string(mergedAt) + "\"";
  return "{\"headRefName\":\"" + std::string(head) + "\",\"state\":\"" + std::string(state) +
         "\",\"url\":\"" + std::string(url) + "\",\"mergedAt\":" + merged + "}";
}

// ---- The query ----

TEST(Query, TwoRepositoriesUnderTheirAliases) {
  // The full text, with the 100 per repository and the update ordering, for r0 and r1.
  EXPECT_EQ(detail::query({kA, kB}),
            "query {"
            " r0: repository(owner: \"o\", name: \"a\") { pullRequests(first: 100, orderBy: {field: "
            "UPDATED_AT, direction: DESC}) { nodes { headRefName state url mergedAt } } }"
            " r1: repository(owner: \"o\", name: \"b\") { pullRequests(first: 100, orderBy: {field: "
            "UPDATED_AT, direction: DESC}) { nodes { headRefName state url mergedAt } } }"
            " }");
}

TEST(Query, SlugWithoutSlashKeepsItsPositionAndQuotesAreEscaped) {
  // "noslash" gets no r0, yet the next repository keeps r1, and the quote and backslash in owner
  // and name come out escaped.
  const std::string q = detail::query({{"x", "noslash", ""}, {"y", "o\"w/n\\m", ""}});
  EXPECT_EQ(q.find("r0:"), std::string::npos);
  EXPECT_NE(q.find(R"(r1: repository(owner: "o\"w", name: "n\\m"))"), std::string::npos) << q;
  // Only the first "/" splits owner from name.
  EXPECT_NE(detail::query({{"x", "o/n/m", ""}}).find(R"(owner: "o", name: "n/m")"), std::string::npos);
}

// ---- Reading answers ----

TEST(Add, MergesAndOpenPullRequests) {
  struct Case {
    const char* what;
    std::vector<detail::gqlPR> prs;
    std::map<std::string, Merge> merged;
    std::map<std::string, std::string> open;
  };
  // Later merges win, equal times keep the first, the first open address stays, lower-case
  // "merged" still counts, and closed or headless pull requests leave nothing.
  const Case cases[] = {
      {"later merge wins",
       {{"b", "MERGED", "u1", "2024-01-01T00:00:00Z"}, {"b", "MERGED", "u2", "2024-02-01T00:00:00Z"}},
       {{"b", {"u2", "2024-02-01T00:00:00Z"}}},
       {}},
      {"earlier merge seen second loses",
       {{"b", "MERGED", "u2", "2024-02-01T00:00:00Z"}, {"b", "MERGED", "u1", "2024-01-01T00:00:00Z"}},
       {{"b", {"u2", "2024-02-01T00:00:00Z"}}},
       {}},
      {"equal time keeps the first",
       {{"b", "MERGED", "u1", "2024-01-01T00:00:00Z"}, {"b", "MERGED", "u2", "2024-01-01T00:00:00Z"}},
       {{"b", {"u1", "2024-01-01T00:00:00Z"}}},
       {}},
      {"first open stays", {{"b", "OPEN", "u1", ""}, {"b", "OPEN", "u2", ""}}, {}, {{"b", "u1"}}},
      {"merged and open both kept",
       {{"b", "OPEN", "u1", ""}, {"b", "merged", "u2", "2024-01-01T00:00:00Z"}},
       {{"b", {"u2", "2024-01-01T00:00:00Z"}}},
       {{"b", "u1"}}},
      {"closed and headless ignored", {{"b", "CLOSED", "u1", ""}, {"", "OPEN", "u2", ""}}, {}, {}},
  };
  for (const Case& c : cases) {
    // Fresh facts per case, so no case sees another's pull requests.
    Facts f = detail::newFacts(kA);
    for (const auto& pr : c.prs) detail::add(f, pr);
    EXPECT_EQ(f.Merged, c.merged) << c.what;
    EXPECT_EQ(f.Open, c.open) << c.what;
  }
}

TEST(ParseAnswer, WhatCountsAndWhatIsReadable) {
  struct Case {
    const char* what;
    std::string answer;
    bool counts;
    std::vector<bool> readable;  // per repository, when it counts
  };
  const std::string nodes = "[" + Node("b", "OPEN", "u") + "]";
  // Null pullRequests still counts as readable with no pull requests, as in "errors beside data";
  // a missing or null alias makes only its repository unreadable; a wrong type anywhere discards
  // the whole answer.
  const Case cases[] = {
      {"both aliases", Answer({{"r0", nodes}, {"r1", "[]"}}), true, {true, true}},
      {"one alias missing", Answer({{"r0", nodes}}), true, {true, false}},
      {"alias null", R"({"data":{"r0":null,"r1":{"pullRequests":{"nodes":[]}}}})", true, {false, true}},
      {"errors beside data", R"({"data":{"r0":{"pullRequests":null}},"errors":[{"message":"x"}]})", true,
       {true, false}},
      {"not JSON", "gh: could not connect", false, {}},
      {"empty output", "", false, {}},
      {"no data", R"({"errors":[{"message":"bad"}]})", false, {}},
      {"data null", R"({"data":null})", false, {}},
      {"wrong type inside", R"({"data":{"r0":{"pullRequests":{"nodes":[{"state":7}]}}}})", false, {}},
  };
  for (const Case& c : cases) {
    const auto facts = detail::parseAnswer(c.answer, {kA, kB});
    ASSERT_EQ(facts.has_value(), c.counts) << c.what;
    if (!facts) continue;
    ASSERT_EQ(facts->size(), 2u) << c.what;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ((*facts)[i].Readable, c.readable[i]) << c.what << " #" << i;
  }
  // Only r0 answers; the facts still carry the ref's Path, which the answer never holds.
  const auto facts = detail::parseAnswer(Answer({{"r0", nodes}}), {kA, kB});
  EXPECT_EQ((*facts)[0].Open, (std::map<std::string, std::string>{{"b", "u"}}));
  EXPECT_EQ((*facts)[0].Path, "/dev/alpha");
}

// ---- Queries against a fake gh ----

class PendingTest : public FakeGhTest {};

TEST_F(PendingTest, ThreeRepositoriesMakeTwoQueries) {
  Gh({{"graphql", Answer({{"r0", "[]"}, {"r1", "[]"}})}});
  // The repository without a slug is dropped, so the batches are {kA, kB} and {kC}; the fake
  // answers both with r0 and r1.
  auto p = Start({kA, {"nobody", "", ""}, kB, kC});
  const FactsByRepo facts = p->Complete();
  // The queries run at once, so they may reach gh in either order.
  auto calls = Calls();
  // Sorted, the {kA, kB} query comes first: the first difference is name "a" against name "c".
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (nativecall::Args{"api", "graphql", "-f", "query=" + detail::query({kA, kB})}));
  EXPECT_EQ(calls[1], (nativecall::Args{"api", "graphql", "-f", "query=" + detail::query({kC})}));
  // The repository without a slug is never asked and gets no facts.
  EXPECT_EQ(facts.size(), 3u);
  EXPECT_FALSE(facts.contains("nobody"));
  EXPECT_TRUE(p->Asked(kC));
  // Asked matches on both Repo and Slug, so a known name under another slug does not count.
  EXPECT_FALSE(p->Asked({"gamma", "o/other", ""}));
  EXPECT_FALSE(p->Asked({"nobody", "", ""}));
}

TEST_F(PendingTest, AnswerThatDoesNotParseFallsBackToTheList) {
  // "upstream trouble" is not JSON, so each repository is listed: o/a's headless line and its line
  // cut short after CLOSED add nothing, and o/b's list fails with exit 1.
  Gh({{"graphql", "upstream trouble", 0},
      {"pr list --repo o/a",
       "0101_x\tMERGED\thttps://u/1\t2024-01-01T00:00:00Z\n"
       "0102_y\tOPEN\thttps://u/2\t\n"
       "\tOPEN\thttps://u/3\t\n"
       "0103_z\tCLOSED\n"},
      {"pr list --repo o/b", "", 1, "HTTP 502"}});
  const FactsByRepo facts = Start({kA, kB})->Complete();
  const Facts& a = facts.at("alpha");
  EXPECT_TRUE(a.Readable);
  EXPECT_EQ(a.Merged, (std::map<std::string, Merge>{{"0101_x", {"https://u/1", "2024-01-01T00:00:00Z"}}}));
  EXPECT_EQ(a.Open, (std::map<std::string, std::string>{{"0102_y", "https://u/2"}}));
  EXPECT_FALSE(facts.at("beta").Readable);
  EXPECT_TRUE(facts.at("beta").Open.empty());

  const auto calls = Calls();
  // One query, then the lists in batch order, so calls[1] is the list of o/a.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (nativecall::Args{"pr", "list", "--repo", "o/a", "--state", "all", "--limit", "200",
                                        "--json", "headRefName,state,url,mergedAt", "--jq",
                                        R"(.[] | [.headRefName, .state, (.url // ""), (.mergedAt // "")] | @tsv)"}));
}

TEST_F(PendingTest, MissingAliasIsUnreadableWithoutTheList) {
  // A failing exit status does not matter when the answer has data.
  Gh({{"graphql", Answer({{"r0", "[" + Node("b", "OPEN", "u") + "]"}}), 1}});
  // beta's alias is missing, so it stays unreadable, and no list runs because the answer counted.
  const FactsByRepo facts = Start({kA, kB})->Complete();
  EXPECT_TRUE(facts.at("alpha").Readable);
  EXPECT_FALSE(facts.at("beta").Readable);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(PendingTest, NoGhGivesUnreadableFacts) {
  NoGh();
  EXPECT_FALSE(Available());
  // With no gh both the query and the list fail, leaving alpha unreadable.
  const FactsByRepo facts = Start({kA})->Complete();
  EXPECT_FALSE(facts.at("alpha").Readable);
}

TEST_F(PendingTest, AbsentOrFreshPendingHasNothing) {
  EXPECT_TRUE(Complete(nullptr).empty());
  EXPECT_TRUE(CompleteBy(nullptr, devRoot(), Clock::now()).empty());
  EXPECT_TRUE(Live(nullptr).Done);
  Pending fresh;
  const auto start = Clock::now();
  // A fresh Pending has no batches, so WaitLive returns at once instead of after 5 s.
  EXPECT_TRUE(fresh.WaitLive(5s).empty());
  EXPECT_LT(Clock::now() - start, 1s);
}

// ---- The cache file ----

TEST_F(PendingTest, RememberWritesTheExactFileForm) {
  SetNow([] { return At("2024-03-05T10:20:30.5Z"); });
  // An existing file: o/keep must survive and o/a must be replaced.
  Write("dev/.bench/pull-requests.json",
        R"({"o/keep":{"checked":"2023-01-01T00:00:00Z","merged":{},"open":{"x":"u"}},"o/a":{"checked":"2023-01-01T00:00:00Z","merged":{},"open":{}}})");
  Facts a = detail::newFacts(kA);
  a.Readable = true;
  a.Merged["0101_x"] = {"https://u/1", "2024-01-01T00:00:00Z"};
  a.Open["br\xff"] = "https://u/\xe2\x82";  // cut inside characters
  Facts upper = detail::newFacts({"upper", "O/z", ""});
  upper.Readable = true;
  Facts cachedOne = detail::newFacts({"cached", "o/cached", ""});
  cachedOne.Readable = cachedOne.FromCache = true;
  Facts unreadable = detail::newFacts({"gone", "o/gone", ""});

  // Only alpha and upper are stored: cachedOne came from the cache and gone is unreadable. The
  // file holds O/z ahead of o/a and o/keep, o/keep untouched, and the cut bytes come back
  // replaced.
  Remember(devRoot(), {{"alpha", a}, {"upper", upper}, {"cached", cachedOne}, {"gone", unreadable}});
  EXPECT_EQ(CacheText(),
            R"({"O/z":{"checked":"2024-03-05T10:20:30.5Z","merged":{},"open":{}},)"
            R"("o/a":{"checked":"2024-03-05T10:20:30.5Z","merged":{"0101_x":{"URL":"https://u/1","When":"2024-01-01T00:00:00Z"}},)"
            "\"open\":{\"br\xef\xbf\xbd\":\"https://u/\xef\xbf\xbd\"}},"
            R"("o/keep":{"checked":"2023-01-01T00:00:00Z","merged":{},"open":{"x":"u"}}})");

  // Read back: cached facts carry the entry and its time.
  const auto cache = detail::readCache(devRoot());
  EXPECT_EQ(cache.at("o/a").checked, At("2024-03-05T10:20:30.5Z"));
  EXPECT_EQ(cache.at("o/a").merged.at("0101_x").URL, "https://u/1");
}

TEST_F(PendingTest, RememberWithNothingLiveLeavesTheFileAlone) {
  Facts cachedOne = detail::newFacts(kA);
  cachedOne.Readable = cachedOne.FromCache = true;
  Remember(devRoot(), {{"alpha", cachedOne}, {"beta", detail::newFacts(kB)}});
  // Nothing live, so not even an empty file is made.
  EXPECT_FALSE(core::Exists(detail::cachePath(devRoot())));

  Write("dev/.bench/pull-requests.json", "not json");
  Remember(devRoot(), {{"alpha", cachedOne}});
  // Still nothing live, so the damaged text stays.
  EXPECT_EQ(CacheText(), "not json");

  // A damaged file reads as empty and is replaced by the next store.
  EXPECT_TRUE(detail::readCache(devRoot()).empty());
  Facts live = detail::newFacts(kA);
  live.Readable = true;
  Remember(devRoot(), {{"alpha", live}});
  // The first live store drops the damaged content and leaves one entry.
  EXPECT_EQ(detail::readCache(devRoot()).size(), 1u);
  Remember("", {{"alpha", live}});  // no coding folder: nothing happens
}

TEST(Cache, MalformedShapesReadAsNone) {
  // Each fails the whole file: a root that is an array, an entry that is an array, an unparseable
  // checked time, a merge given as text, an open address given as a number, and cut-off JSON.
  for (const char* text : {"[]", R"({"o/a":[]})", R"({"o/a":{"checked":"yesterday"}})",
                           R"({"o/a":{"merged":{"b":"u"}}})", R"({"o/a":{"open":{"b":1}}})", "{"}) {
    EXPECT_FALSE(detail::decodeCache(text).has_value()) << text;
  }
  const auto cache = detail::decodeCache(R"({"o/a":{"open":{"b":"u"}},"o/b":null})");
  ASSERT_TRUE(cache.has_value());
  // An entry without checked reads with the zero time, and a null entry stands in the cache as
  // empty.
  EXPECT_EQ(cache->at("o/a").checked, core::Time{});
  EXPECT_TRUE(cache->contains("o/b"));
}

// ---- Deadlines ----

class DeadlineTest : public FakeGhTest {
 protected:
  // Writes the cache file that CompleteBy reads.
  void Cache(const std::string& text) { Write("dev/.bench/pull-requests.json", text); }
  // Both repositories of the first batch: o/a with a fractional checked time and one merge, o/b
  // with one open pull request.
  static constexpr const char* kCachedAB =
      R"({"o/a":{"checked":"2024-01-01T08:00:00.25Z","merged":{"m":{"URL":"https://u/m","When":"2023-12-31T00:00:00Z"}},"open":{}},)"
      R"("o/b":{"checked":"2024-01-01T09:00:00Z","merged":{},"open":{"o":"https://u/o"}}})";

  // Whether the process `pid` is gone (reaped).
  static bool Gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }
  std::vector<int> GhPids() {
    std::vector<int> pids;
    // The fake records one pid per line for each gh it runs.
    auto text = core::ReadFile(Path("gh.pids"));
    if (!text) return pids;
    for (std::string_view line : core::Lines(*text)) {
      if (!line.empty()) pids.push_back(std::stoi(std::string(line)));
    }
    return pids;
  }
};

TEST_F(DeadlineTest, SlowGhIsAnsweredFromTheCacheAndStillReaped) {
  SetNow([] { return At("2024-05-01T12:00:00Z"); });
  // The answer comes after 0.4 s, while the deadline below is now.
  Gh({{"graphql", Answer({{"r0", "[" + Node("0101_x", "OPEN", "https://u/1") + "]"}, {"r1", "[]"}}), 0, "", 0.4}});
  Cache(kCachedAB);
  auto p = Start({kA, kB});

  // Cached facts prove the caller was not held: the live answer comes
  // 400 ms later and is not marked as cached.
  const FactsByRepo facts = p->CompleteBy(devRoot(), Clock::now());
  ASSERT_EQ(facts.size(), 2u);
  const Facts& a = facts.at("alpha");
  EXPECT_TRUE(a.Readable && a.FromCache);
  EXPECT_EQ(a.Path, "/dev/alpha");
  EXPECT_EQ(a.AsOf, At("2024-01-01T08:00:00.25Z"));
  EXPECT_EQ(a.Merged.at("m").URL, "https://u/m");
  EXPECT_TRUE(a.Open.empty());
  EXPECT_EQ(facts.at("beta").Open.at("o"), "https://u/o");
  EXPECT_FALSE(p->Live().Done);

  // The background completion goes on: its facts reach Live and the cache,
  // and its gh is reaped.
  const FactsByRepo live = p->WaitLive(10s);
  EXPECT_TRUE(p->Live().Done);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_FALSE(live.at("alpha").FromCache);
  EXPECT_EQ(live.at("alpha").Open.at("0101_x"), "https://u/1");
  const auto cache = detail::readCache(devRoot());
  // The background store is stamped by SetNow, and o/b's entry is replaced by the live answer,
  // which has no open pull requests.
  EXPECT_EQ(cache.at("o/a").checked, At("2024-05-01T12:00:00Z"));
  EXPECT_TRUE(cache.at("o/b").open.empty());
  const auto pids = GhPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(Gone(pids[0]));
}

TEST_F(DeadlineTest, RepositoryMissingFromTheCacheIsWaitedFor) {
  SetNow([] { return At("2024-05-01T12:00:00Z"); });
  // Only o/a is cached, so the batch cannot be answered from the cache and is waited for through
  // the 0.3 s delay.
  Gh({{"graphql", Answer({{"r0", "[" + Node("0101_x", "OPEN", "https://u/1") + "]"}, {"r1", "[]"}}), 0, "", 0.3}});
  Cache(R"({"o/a":{"checked":"2024-01-01T00:00:00Z","merged":{},"open":{}}})");  // o/b is missing
  auto p = Start({kA, kB});

  const auto start = Clock::now();
  const FactsByRepo facts = p->CompleteBy(devRoot(), start);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_FALSE(facts.at("alpha").FromCache);
  EXPECT_EQ(facts.at("alpha").Open.at("0101_x"), "https://u/1");
  EXPECT_TRUE(facts.at("beta").Readable);
  // The live answer reached the cache before it was handed over.
  const auto cache = detail::readCache(devRoot());
  EXPECT_EQ(cache.at("o/a").checked, At("2024-05-01T12:00:00Z"));
  EXPECT_EQ(cache.at("o/a").open.at("0101_x"), "https://u/1");
  EXPECT_TRUE(cache.contains("o/b"));
  EXPECT_EQ(p->WaitLive(5s).size(), 2u);
}

TEST_F(DeadlineTest, EachBatchIsDecidedOnItsOwn) {
  // The {kA, kB} batch is slow and its lists fail; the {kC} batch answers after 150 ms, past the
  // 50 ms deadline, and c is not cached.
  Gh({{R"(name: "a")", "trouble", 0, "", 0.4},  // the batch of o/a and o/b is slow, then fails
      {R"(name: "c")", Answer({{"r0", "[" + Node("0103_z", "OPEN", "https://u/z") + "]"}}), 0, "", 0.15},
      {"pr list", "", 1}});
  Cache(kCachedAB);
  auto p = Start({kA, kB, kC});

  // The first batch misses the deadline and is fully cached; gamma is not cached, so its batch is
  // waited for although the deadline has passed.
  const FactsByRepo facts = p->CompleteBy(devRoot(), Clock::now() + 50ms);
  EXPECT_TRUE(facts.at("alpha").FromCache);
  EXPECT_TRUE(facts.at("beta").FromCache);
  EXPECT_FALSE(facts.at("gamma").FromCache);
  EXPECT_EQ(facts.at("gamma").Open.at("0103_z"), "https://u/z");
  p->WaitLive(10s);
  EXPECT_TRUE(p->Live().Done);
}

TEST_F(DeadlineTest, LiveAnswersBeforeTheDeadlineWin) {
  Gh({{"graphql", Answer({{"r0", "[]"}, {"r1", "[]"}})}});
  Cache(kCachedAB);
  auto p = Start({kA, kB});
  // A deadline far off lets the live answer win, and the same facts reach Live.
  const FactsByRepo facts = p->CompleteBy(devRoot(), Clock::now() + 10s);
  EXPECT_FALSE(facts.at("alpha").FromCache);
  EXPECT_TRUE(facts.at("alpha").Merged.empty());
  const LiveFacts live = p->Live();
  EXPECT_TRUE(live.Done);
  EXPECT_EQ(live.Facts, facts);
}

TEST_F(DeadlineTest, PendingMayBeDroppedWhileItsCompletionsRun) {
  // Empty output fails the query and both lists, so three gh processes run and nothing readable is
  // stored.
  Gh({{"graphql", "", 0, "", 0.2}, {"pr list", "", 1}});
  Cache(kCachedAB);
  {
    auto p = Start({kA, kB});
    EXPECT_TRUE(p->CompleteBy(devRoot(), Clock::now()).at("alpha").FromCache);
  }
  // The background completion goes on without its Pending; wait for its gh
  // processes to be gone before the folder is removed.
  const auto until = Clock::now() + 5s;
  auto allGone = [&] {
    const auto pids = GhPids();
    // All three gh processes, the query and both lists, must have been recorded.
    if (pids.size() < 3) return false;
    for (int pid : pids) if (!Gone(pid)) return false;
    return true;
  };
  while (!allGone() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(allGone());
  std::this_thread::sleep_for(50ms);  // its last store attempt (nothing readable: no write)
  EXPECT_EQ(CacheText(), kCachedAB);
}

}  // namespace
}  // namespace trelvik::ghfacts
