/*
 * Tests the gate against real git repositories that stand for remotes, bench clones made from
 * them, and a shell stub named gh placed first on PATH that logs its arguments. GateGitTest builds
 * each remote "<name>-src" with briefs committed to main and clones it to "bench/<name>".
 * GateGitHubTest adds the stub and reads back its log. The remaining tests feed hand-built
 * cloneRead maps to detail::verdict, and benchfile configurations to NewRepo, Clones and Paths.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/git_fixture.hpp"
#include "gate/gate.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::gate {
namespace {

// Matches what detail::verdict returns on a find: Finished and Repo set, everything else empty.
Verdict Found(std::string repo) {
  Verdict v;
  v.Finished = true;
  v.Repo = std::move(repo);
  return v;
}

// Builds expected misses in the same field order as gate.cpp's own helper.
Verdict Miss(std::string code, std::string why, std::string phrase, std::string repo) {
  Verdict v;
  v.Code = std::move(code);
  v.Why = std::move(why);
  v.Short = std::move(phrase);
  v.Repo = std::move(repo);
  return v;
}

// ---- Clones read with real git: a repository standing in for the
// remote, whose main the briefs are committed to, and the bench's clone. ----

class GateGitTest : public effects::GitFixture {
 protected:
  using BriefFiles = std::vector<std::pair<std::string, std::string>>;

  // The remote "<name>-src" with one commit of the briefs on main (file name
  // without ".md" -> text).
  void Origin(const std::string& name, const BriefFiles& briefs = {}) {
    // The initial branch is main, so every clone made from this remote has origin/main.
    Git({"init", "--quiet", "--initial-branch=main", Path(name + "-src")});
    // The README makes the first commit non-empty even when no briefs are given, as in
    // Origin("app").
    Write(name + "-src/README.md", "# " + name + "\n");
    Briefs(name, briefs);
  }

  // Commits briefs to the remote's main.
  void Briefs(const std::string& name, const BriefFiles& briefs) {
    for (const auto& [file, text] : briefs) Write(name + "-src/docs/briefs/" + file + ".md", text);
    Git({"-C", Path(name + "-src"), "add", "--all"});
    // Commits only on the remote; an existing bench clone sees the change only after a fetch.
    Git({"-C", Path(name + "-src"), "commit", "--quiet", "-m", "briefs"});
  }

  // The bench's clone of the remote at "bench/<name>".
  std::string BenchClone(const std::string& name) {
    // Cloning from a local path sets origin to the remote, which gives the clone its origin/main.
    Git({"clone", "--quiet", Path(name + "-src"), Path("bench/" + name)});
    return Path("bench/" + name);
  }

  // The person's git configuration, global and in the clone, set to change
  // what git grep prints: line numbers, columns, colour, full names.
  void NoisyGitConfig(const std::string& repo) {
    // lineNumber, column, fullName and colour "always" would each change the format of git grep's
    // output lines if ListingArgs or SearchArgs left them unpinned.
    const std::string noisy =
        "[grep]\n\tlineNumber = true\n\tcolumn = true\n\tfullName = true\n"
        "[color]\n\tui = always\n\tgrep = always\n";
    Write("home/.gitconfig", noisy);
    // The same settings are appended to the clone's own config, so they apply whichever
    // configuration git reads.
    ASSERT_TRUE(core::AppendFile(core::Join(repo, ".git", "config"), noisy).has_value());
  }
};

// A brief with a "## Result" heading, which should count as finished.
const std::string kResult = "# Brief\n\n## Brief\nRepo: app\n\n## Result\nDone.\n";
// A brief without any Result heading.
const std::string kNoResult = "# Brief\n\n## Brief\nRepo: app\n\n## Launcher\nGo.\n";
// "## Results" matches the grep pattern but is expected to count as no Result.
const std::string kPlural = "# Brief\n\n## Results\nAlmost.\n";

// The bool parameter chooses between the person's plain and noisy git configuration.
class GateReadTest : public GateGitTest, public ::testing::WithParamInterface<bool> {};

// The verdicts of a clone's origin/main, with and without a person's git
// configuration that adds line numbers, columns and colour to git grep.
TEST_P(GateReadTest, VerdictsFromOriginMain) {
  // 0104's file name is mixed case. 0105 uses two spaces after "##" and is never asked for, yet
  // must still appear in Finished.
  Origin("app", {{"0101_ab_done", kResult},
                 {"0102_ab_open", kNoResult},
                 {"0103_ab_plural", kPlural},
                 {"0104_ab_Mixed", kResult},
                 {"0105_ab_unasked", "intro\n##  Result\n"}});
  const std::string clone = BenchClone("app");
  if (GetParam()) {
    NoisyGitConfig(clone);
    // The configuration really does change git grep's output here.
    const nativecall::Result raw =
        nativecall::Git(clone, {"grep", "-E", "^##[[:space:]]+Result", "origin/main", "--", "docs/briefs/*.md"});
    ASSERT_FALSE(raw.Lines.empty());
    // "\x1b[" opens an ANSI colour sequence, so its presence proves colour was on.
    EXPECT_NE(raw.Stdout.find("\x1b["), std::string::npos) << raw.Stdout;
  }

  // An empty slug keeps every name on the clone side, so gh is never asked.
  const gate::Repo app{"app", clone, ""};
  // "0104_AB_mixed" differs in case from the file name, and 0106 has no file at all.
  const Need need = {{"0101_ab_done", {app}},
                     {"0102_ab_open", {app}},
                     {"0103_ab_plural", {app}},
                     {"0104_AB_mixed", {app}},
                     {"0106_ab_absent", {app}}};
  // LocalFetched skips a real fetch, and NoGitHub keeps gh out of the test.
  const Checked got = Evaluate(need, LocalFetched(Paths(need)), NoGitHub());

  EXPECT_EQ(got.Verdicts.at("0101_ab_done"), Found("app"));
  EXPECT_EQ(got.Verdicts.at("0104_AB_mixed"), Found("app"));
  EXPECT_EQ(got.Verdicts.at("0102_ab_open"),
            Miss("noresult", "docs/briefs/0102_ab_open.md on app's origin/main has no ## Result yet", "no Result yet",
                 "app"));
  EXPECT_EQ(got.Verdicts.at("0103_ab_plural"),
            Miss("noresult", "docs/briefs/0103_ab_plural.md on app's origin/main has no ## Result yet",
                 "no Result yet", "app"));
  EXPECT_EQ(got.Verdicts.at("0106_ab_absent"),
            Miss("nofile", "no docs/briefs/0106_ab_absent.md on app's origin/main", "no brief on origin/main", "app"));
  // Names are lower-cased. 0105 is included although it was not asked for, and 0103 is left out
  // because "## Results" does not count.
  EXPECT_EQ(got.Finished, (std::set<std::string>{"0101_ab_done", "0104_ab_mixed", "0105_ab_unasked"}));
}

// The generator names the two instances after the configuration they use.
INSTANTIATE_TEST_SUITE_P(GitConfig, GateReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoisyConfig" : "PlainConfig"; });

TEST_F(GateGitTest, CheckFetchesBeforeItReads) {
  Origin("app", {{"0101_ab_late", kNoResult}});
  const std::string clone = BenchClone("app");
  // The clone's origin/main now lags behind the remote by one commit.
  Briefs("app", {{"0101_ab_late", kResult}});  // the Result lands after the clone was made

  const Need need = {{"0101_ab_late", {gate::Repo{"app", clone, ""}}}};
  // Without a fetch the stale origin/main still says "noresult"; Check fetches first and finds the
  // Result.
  EXPECT_EQ(Evaluate(need, LocalFetched(Paths(need)), NoGitHub()).Verdicts.at("0101_ab_late").Code, "noresult");
  const Checked fresh = Check(need);
  EXPECT_EQ(fresh.Verdicts.at("0101_ab_late"), Found("app"));
  EXPECT_EQ(fresh.Finished, std::set<std::string>{"0101_ab_late"});
}

TEST_F(GateGitTest, ResultInTheSecondCloneWins) {
  Origin("app", {{"0101_ab_x", kNoResult}});
  Origin("lib", {{"0101_ab_x", kResult}});
  const gate::Repo app{"app", BenchClone("app"), ""};
  const gate::Repo lib{"lib", BenchClone("lib"), ""};
  const Need need = {{"0101_ab_x", {app, lib}}};
  // app comes first and misses, and the loop goes on to lib, whose find becomes the verdict.
  EXPECT_EQ(Evaluate(need, LocalFetched(Paths(need)), NoGitHub()).Verdicts.at("0101_ab_x"), Found("lib"));
}

TEST_F(GateGitTest, ClonesThatCannotBeRead) {
  Origin("app", {{"0101_ab_x", kResult}});
  const std::string fetched = BenchClone("app");
  // app2's origin/main does hold the Result, but its fetch is reported as failed below.
  Git({"clone", "--quiet", Path("app-src"), Path("bench/app2")});
  // A repository with no remote has no origin/main, so ls-tree fails and the verdict is "nofile".
  Git({"init", "--quiet", "--initial-branch=main", Path("bench/bare-init")});  // no origin/main
  // A plain directory is no clone, and with no slug either, the verdict is "noclone".
  ASSERT_TRUE(core::MakeDirs(Path("bench/plain")).has_value());                // not a clone

  struct Row {
    gate::Repo repo;
    Fetches fetches;
    Verdict want;
  };
  // The first row passes empty Fetches, so the clone has no fetch entry and fails without error
  // text.
  const std::vector<Row> rows = {
      {{"app", fetched, ""}, {}, Miss("fetch", "git fetch failed in app", "fetch failed in app", "app")},
      {{"app", fetched, ""},
       {{fetched, {false, "fatal: unreachable"}}},
       Miss("fetch", "git fetch failed in app: fatal: unreachable", "fetch failed in app", "app")},
      // A failed fetch is not read at all, even though origin/main holds the Result.
      {{"app2", Path("bench/app2"), ""},
       {{Path("bench/app2"), {false, ""}}},
       Miss("fetch", "git fetch failed in app2", "fetch failed in app2", "app2")},
      {{"solo", Path("bench/bare-init"), ""},
       LocalFetched({Path("bench/bare-init")}),
       Miss("nofile", "no docs/briefs/0101_ab_x.md on solo's origin/main", "no brief on origin/main", "solo")},
      {{"plain", Path("bench/plain"), ""},
       LocalFetched({Path("bench/plain")}),
       Miss("noclone", "plain has no clone on this bench", "no clone of plain", "plain")},
  };
  for (const Row& r : rows) {
    const Need need = {{"0101_ab_x", {r.repo}}};
    // The repository name labels a failing row in the test output.
    EXPECT_EQ(Evaluate(need, r.fetches, NoGitHub()).Verdicts.at("0101_ab_x"), r.want) << r.repo.Repo;
  }
}

// ---- GitHub reads through a fake gh on PATH. ----

class GateGitHubTest : public GateGitTest {
 protected:
  void SetUp() override {
    // The stub picks its answer by $4, the contents path, since gh is called as api, -H, Accept
    // header, path. "has" answers with CRLF lines, "missing" gives 404 on both stdout and stderr,
    // "json404" only in the body, "creds" a 401 body, "stderr" only a stderr message, and "silent"
    // exits 3 with no output.
    GateGitTest::SetUp();
    // The fake answers by the slug in the contents path and logs each call.
    // One write per call, so calls running at once never share a line.
    Stub("bin/gh", "line=$(printf '%s|' \"$@\"); printf '%s\\n' \"$line\" >> '" + Path("gh.log") + "'\n" +
                       R"(case "$4" in
  repos/o/has/*) printf '# Brief\r\n\r\n## Result\r\nDone.\r\n' ;;
  repos/o/none/*) printf '# Brief\n## Launcher\n' ;;
  repos/o/missing/*) echo '{"message":"Not Found","status":"404"}'; echo 'gh: Not Found (HTTP 404)' >&2; exit 1 ;;
  repos/o/json404/*) echo '{"message":"Not Found","documentation_url":"x","status":"404"}'; exit 1 ;;
  repos/o/creds/*) echo '{"message":"Bad credentials","documentation_url":"x","status":"401"}'; exit 1 ;;
  repos/o/stderr/*) echo 'gh: HTTP 502: bad gateway ' >&2; exit 1 ;;
  repos/o/silent/*) exit 3 ;;
esac)");
    // bin goes first on PATH, so both nativecall::Have("gh") and the started calls find the stub.
    path_.Set("PATH", Path("bin") + ":" + std::string(std::getenv("PATH")));
  }

  // Each log line holds one call's arguments, each followed by "|".
  std::vector<std::string> Calls() {
    const std::string log = Read("gh.log");
    std::vector<std::string> calls;
    for (std::string_view line : core::Lines(log)) calls.emplace_back(line);
    return calls;
  }

  testing::ScopedEnv path_;
};

TEST_F(GateGitHubTest, AnswersBecomeVerdicts) {
  // No path, so every name is asked on GitHub through its "o/<name>" slug.
  const auto repo = [](const std::string& name) { return gate::Repo{name, "", "o/" + name}; };
  const Need need = {{"0101_ab_has", {repo("has")}},         {"0102_ab_none", {repo("none")}},
                     {"0103_ab_missing", {repo("missing")}}, {"0104_ab_json404", {repo("json404")}},
                     {"0105_ab_creds", {repo("creds")}},     {"0106_ab_stderr", {repo("stderr")}},
                     {"0107_ab_silent", {repo("silent")}}};
  // std::nullopt makes Evaluate start the gh reads itself.
  const Checked got = Evaluate(need, {}, std::nullopt);

  const auto note = [](const std::string& r) { return "read from GitHub; " + r + " has no clone on this bench"; };
  EXPECT_EQ(got.Verdicts.at("0101_ab_has"), Found("has"));
  EXPECT_EQ(got.Verdicts.at("0102_ab_none"),
            Miss("noresult", "docs/briefs/0102_ab_none.md on o/none's main has no ## Result yet (" + note("none") + ")",
                 "no Result yet", "none"));
  EXPECT_EQ(got.Verdicts.at("0103_ab_missing"),
            Miss("nofile", "no docs/briefs/0103_ab_missing.md on o/missing's main (" + note("missing") + ")",
                 "no brief on origin/main", "missing"));
  // No stderr output, but the body's "status":"404" still means the brief is missing.
  EXPECT_EQ(got.Verdicts.at("0104_ab_json404").Code, "nofile");
  EXPECT_EQ(got.Verdicts.at("0105_ab_creds"),
            Miss("gh", "gh failed: Bad credentials (HTTP 401) - reading docs/briefs/0105_ab_creds.md from o/creds",
                 "gh failed: Bad credentials (HTTP 401)", "creds"));
  // The trailing space and the "gh: " prefix are gone from the message.
  EXPECT_EQ(got.Verdicts.at("0106_ab_stderr").Short, "gh failed: HTTP 502: bad gateway");
  EXPECT_EQ(got.Verdicts.at("0107_ab_silent").Short, "gh failed: exit code 3");
  // The CRLF line endings of "has" still count as a Result.
  EXPECT_EQ(got.Finished, std::set<std::string>{"0101_ab_has"});

  const std::vector<std::string> calls = Calls();
  // Seven names with seven distinct slugs give exactly seven calls.
  EXPECT_EQ(calls.size(), 7u);
  const std::string hasCall =
      "api|-H|Accept: application/vnd.github.raw|repos/o/has/contents/docs/briefs/0101_ab_has.md?ref=main|";
  EXPECT_NE(std::find(calls.begin(), calls.end(), hasCall), calls.end());
}

TEST_F(GateGitHubTest, AsksOncePerSlugAndNameAndNeverForAClone) {
  Origin("app");
  const std::string clone = BenchClone("app");
  const gate::Repo cloned{"app", clone, "o/app"};
  const gate::Repo remote{"has", "", "o/has"};
  // "0101_AB_x" and "0101_ab_x" differ as written, so each gets its own call, and listing remote
  // twice under one name still gives one call. 0102 misses in the clone, which has no briefs, and
  // is then asked on GitHub.
  const Need need = {{"0101_AB_x", {remote, remote}}, {"0101_ab_x", {remote}}, {"0102_ab_y", {cloned, remote}}};
  Check(need);

  std::multiset<std::string> calls;
  // Keeps what follows the second-to-last "|", which is the contents path plus its trailing "|".
  for (const std::string& c : Calls()) calls.insert(c.substr(c.rfind('|', c.size() - 2) + 1));
  EXPECT_EQ(calls, (std::multiset<std::string>{"repos/o/has/contents/docs/briefs/0101_AB_x.md?ref=main|",
                                               "repos/o/has/contents/docs/briefs/0101_ab_x.md?ref=main|",
                                               "repos/o/has/contents/docs/briefs/0102_ab_y.md?ref=main|"}));
}

TEST_F(GateGitHubTest, ReadsRunAFewAtATime) {
  const std::string log = Path("busy.log");
  // Each call logs "+" when it starts and "-" when it ends, 0.1 s apart, then exits 1 with no
  // output.
  Stub("slow/gh", "echo + >> '" + log + "'; sleep 0.1; echo - >> '" + log + "'; exit 1");
  path_.Set("PATH", Path("slow") + ":" + std::string(std::getenv("PATH")));
  Need need;
  // Twenty names on the same slug give twenty distinct keys, so twenty calls are made.
  for (int i = 0; i < 20; ++i) need[fmt::format("01{:02}_ab_x", i)] = {gate::Repo{"r", "", "o/r"}};
  const Checked got = Evaluate(need, {}, std::nullopt);
  EXPECT_EQ(got.Verdicts.size(), 20u);

  const std::string text = Read("busy.log");
  int running = 0;
  int most = 0;
  for (std::string_view line : core::Lines(text)) {
    // The running sum is the number of calls in flight after each log line.
    running += line == "+" ? 1 : -1;
    most = std::max(most, running);
  }
  // At most kParallelReads calls run at once; more than one shows the calls overlap.
  EXPECT_LE(most, 8);
  EXPECT_GT(most, 1);
  // Twenty starts plus twenty ends.
  EXPECT_EQ(core::Lines(text).size(), 40u);
}

TEST_F(GateGitHubTest, WithoutGh) {
  // A PATH holding only an empty directory means nativecall::Have("gh") finds nothing.
  path_.Set("PATH", Path("empty"));
  const Need need = {{"0101_ab_x", {gate::Repo{"has", "", "o/has"}}}};
  // StartGitHub records a key with no call, which complete turns into "gh is not installed".
  EXPECT_EQ(Evaluate(need, {}, std::nullopt).Verdicts.at("0101_ab_x"),
            Miss("gh", "gh failed: gh is not installed - reading docs/briefs/0101_ab_x.md from o/has",
                 "gh failed: gh is not installed", "has"));
  // With NoGitHub nothing is asked, so the verdict is "noclone" instead of a gh failure.
  EXPECT_EQ(Evaluate(need, {}, NoGitHub()).Verdicts.at("0101_ab_x"),
            Miss("noclone", "has has no clone on this bench", "no clone of has", "has"));
}

// ---- How misses in several repositories are summed up. ----

TEST(GateVerdictTest, MissesSummedUp) {
  const std::string n = "0101_ab_x";
  std::map<std::string, detail::cloneRead> clones;
  // Aggregate order is Clone, FetchOK, FetchError, HasMain, Files, Results. res has the file but
  // no Result, fetch failed its fetch, nofile has main but no file, and nofile2 has no main.
  clones["/c/res"] = {true, true, "", true, {n}, {}};
  clones["/c/fetch"] = {true, false, "", false, {}, {}};
  clones["/c/nofile"] = {true, true, "", true, {}, {}};
  clones["/c/nofile2"] = {true, true, "", false, {}, {}};
  // The key is slug, "|" and the name, as StartGitHub builds it.
  const std::map<std::string, detail::ghAnswer> answers = {{"o/gh|" + n, {detail::ghKind::kError, "", "boom"}}};

  // bare1 has neither path nor slug. bare2's path is absent from clones. Both become "noclone".
  const gate::Repo res{"res", "/c/res", ""}, fetch{"fetch", "/c/fetch", ""}, nofile{"nofile", "/c/nofile", ""},
      nofile2{"nofile2", "/c/nofile2", ""}, gh{"gh", "", "o/gh"}, bare1{"bare1", "", ""},
      bare2{"bare2", "/nowhere", ""}, its{"its repo", "", ""};
  const std::string resWhy = "docs/briefs/0101_ab_x.md on res's origin/main has no ## Result yet";
  const std::string ghWhy = "gh failed: boom - reading docs/briefs/0101_ab_x.md from o/gh";

  struct Row {
    std::string label;
    std::vector<gate::Repo> repos;
    Verdict want;
  };
  const std::vector<Row> rows = {
      {"empty list", {}, Miss("noclone", "no clone on this bench to look in", "no clone to look in", "")},
      {"one miss is the verdict", {gh}, Miss("gh", ghWhy, "gh failed: boom", "gh")},
      {"noresult beats fetch", {fetch, res}, Miss("noresult", resWhy, "no Result yet", "res")},
      {"fetch and gh: first decides, both sentences",
       {fetch, gh},
       Miss("fetch", "git fetch failed in fetch; " + ghWhy, "fetch failed in fetch", "fetch")},
      {"gh and fetch: order kept",
       {gh, fetch},
       Miss("gh", ghWhy + "; git fetch failed in fetch", "gh failed: boom", "gh")},
      {"one nofile and two noclone",
       {nofile, bare1, bare2},
       Miss("nofile",
            "no docs/briefs/0101_ab_x.md on main in any of the 1 repos looked in (2 repo(s) with no clone and no "
            "GitHub repo to ask)",
            "not on origin/main anywhere", "")},
      {"two nofile",
       {nofile, nofile2},
       Miss("nofile", "no docs/briefs/0101_ab_x.md on main in any of the 2 repos looked in",
            "not on origin/main anywhere", "")},
      {"all noclone",
       {bare1, bare2},
       Miss("noclone",
            "none of the 2 repos of the selected projects is cloned on this bench, and none has a GitHub repo to ask",
            "no clone to look in", "")},
      {"its repo", {its}, Miss("noclone", "its repo has no clone on this bench", "no clone of its repo", "its repo")},
  };
  // Calls detail::verdict directly, so no git or gh is involved.
  for (const Row& r : rows) EXPECT_EQ(detail::verdict(n, r.repos, clones, answers), r.want) << r.label;
}

// ---- Which repositories to look in. ----

class GateReposTest : public testing::TempDirTest {
 protected:
  // Project is fixed to "p"; only Repo, AbsPath and Slug are varied by the tests.
  std::shared_ptr<benchfile::Repo> Row(std::string repo, std::string abs, std::string slug = "") {
    auto row = std::make_shared<benchfile::Repo>();
    row->Project = "p";
    row->Repo = std::move(repo);
    row->AbsPath = std::move(abs);
    row->Slug = std::move(slug);
    return row;
  }
};

TEST_F(GateReposTest, NewRepoCompletesTheSlug) {
  const std::string clone = Path("widget");
  // The origin URL is expected to give the slug "acme/widget" through the clone path.
  Write("widget/.git/config", "[remote \"origin\"]\n\turl = https://github.com/acme/widget.git\n");
  benchfile::Config bench;
  bench.Owner = "me";
  benchfile::Config unknown;
  unknown.Owner = "UNKNOWN";

  // The slug from the clone wins over the owner. An explicit row slug wins over both. Without a
  // clone the owner is used, and "UNKNOWN" or no owner gives no slug.
  EXPECT_EQ(NewRepo(bench, *Row("widget", clone)), (gate::Repo{"widget", clone, "acme/widget"}));
  EXPECT_EQ(NewRepo(bench, *Row("widget", clone, "x/y")), (gate::Repo{"widget", clone, "x/y"}));
  EXPECT_EQ(NewRepo(bench, *Row("app", Path("none"))), (gate::Repo{"app", Path("none"), "me/app"}));
  EXPECT_EQ(NewRepo(unknown, *Row("app", Path("none"))), (gate::Repo{"app", Path("none"), ""}));
  EXPECT_EQ(NewRepo(benchfile::Config{}, *Row("app", "")), (gate::Repo{"app", "", ""}));
}

TEST_F(GateReposTest, ClonesForATarget) {
  benchfile::Config bench;
  bench.Owner = "me";
  // dup-path repeats /p1, the second app repeats the name, and nopath has no path; all three are
  // expected to be skipped.
  bench.Repos = {Row("app", "/p1"), Row("dup-path", "/p1"), Row("app", "/p3"), Row("nopath", ""), Row("lib", "/p4")};

  EXPECT_EQ(Clones(bench, nullptr), (std::vector<gate::Repo>{{"app", "/p1", "me/app"}, {"lib", "/p4", "me/lib"}}));

  const Target configured{"lib", bench.Repos[4]};
  EXPECT_EQ(Clones(bench, &configured), std::vector<gate::Repo>{(gate::Repo{"lib", "/p4", "me/lib"})});
  const Target word{"tools", nullptr};
  // An unresolved word gets the owner's slug but no path.
  EXPECT_EQ(Clones(bench, &word), std::vector<gate::Repo>{(gate::Repo{"tools", "", "me/tools"})});
  const Target none{"", nullptr};
  EXPECT_EQ(Clones(bench, &none), std::vector<gate::Repo>{(gate::Repo{"its repo", "", ""})});
  bench.Owner = "UNKNOWN";
  EXPECT_EQ(Clones(bench, &word), std::vector<gate::Repo>{(gate::Repo{"tools", "", ""})});
}

TEST_F(GateReposTest, PathsInNameOrderOnceAndOnlyClones) {
  // A .git/HEAD file is enough for the test to expect IsClone to accept the directory.
  Write("one/.git/HEAD", "ref: refs/heads/main\n");
  Write("two/.git/HEAD", "ref: refs/heads/main\n");
  const gate::Repo one{"one", Path("one"), ""}, two{"two", Path("two"), ""}, plain{"plain", Path("plain"), ""},
      none{"none", "", ""};
  // Need is an ordered map, so it visits "B", then "a", then "b". That yields two, then one; plain
  // is no clone and none has no path.
  const Need need = {{"b", {two, one}}, {"a", {one, plain, none}}, {"B", {two}}};
  EXPECT_EQ(Paths(need), (std::vector<std::string>{Path("two"), Path("one")}));
}

}  // namespace
}  // namespace trelvik::gate
