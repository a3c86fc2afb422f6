/*
 * Tests the git and gh effects in two settings. The fixture tests set TRELVIK_TEST and check the
 * canned answers, the record logs under "rec" and the order of precedence among forced failures.
 * The real tests use GitFixture to build bare origins and clones and run git. They also put a stub
 * gh script first on PATH to check the exit code, the last error line, a missing gh and the
 * time-out.
 */
#include "effects/git.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "effects/git_fixture.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An empty subclass, so the tests are named GitTest while using every GitFixture helper.
class GitTest : public GitFixture {};

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(GitTest, FixtureFetches) {
  env_.Set("TRELVIK_TEST", "1");
  EXPECT_TRUE(GitFetches({}).empty());
  EXPECT_EQ(GitFetches({"/a", "/b"}),
            (std::map<std::string, FetchResult>{{"/a", {true, ""}}, {"/b", {true, ""}}}));
  EXPECT_TRUE(GitFetchAll("/c"));

  // The fail list names "issue" and "fetch"; only "fetch" concerns these calls, so both paths fail
  // and GitFetchAll returns false.
  env_.Set("TRELVIK_TEST_FAIL", "issue fetch");
  EXPECT_EQ(GitFetches({"/a", "/b"}),
            (std::map<std::string, FetchResult>{{"/a", {false, "fetch failed (test)"}},
                                                {"/b", {false, "fetch failed (test)"}}}));
  EXPECT_FALSE(GitFetchAll("/c"));
  // Every call records, failed or not, so the log holds /a, /b, /c once per round, twice in all.
  EXPECT_EQ(Read("rec/fetch.log"), "/a\n/b\n/c\n/a\n/b\n/c\n");
}

TEST_F(GitTest, FixtureIssueAnswers) {
  env_.Set("TRELVIK_TEST", "1");
  const std::string listing = Write("issues.json", "[{\"number\":7}]\n");
  // In the first three rows two failures are forced at once, separated by a space or a comma, to
  // show precedence: nogh beats auth, auth beats issue, and timeout beats issue.
  const struct {
    const char* fail;
    const char* issues;
    std::vector<std::string> args;
    IssueResult want;
  } cases[] = {
      {"issue-nogh issue-auth", "", {"list"}, {127, "", "", false}},
      {"issue issue-auth", "", {"list"}, {4, "", "To get started with GitHub CLI, please run:  gh auth login", false}},
      {"issue,issue-timeout", "", {"list"}, {-1, "", "", true}},
      {"issue", "", {"create"}, {1, "", "HTTP 502 (test)", false}},
      {"", "", {"list", "--repo", "o/r"}, {0, "[]", "", false}},
      {"", "missing", {"list"}, {0, "[]", "", false}},
      {"", "listing", {"list"}, {0, "[{\"number\":7}]\n", "", false}},
      {"", "", {"create", "--title", "T"}, {0, "https://github.com/Kelmora/Trelvik/issues/9999\n", "", false}},
      {"", "", {"comment", "7"}, {0, "", "", false}},
      {"", "", {}, {0, "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " / " + c.issues);
    env_.Set("TRELVIK_TEST_FAIL", c.fail);
    const std::string issues = c.issues;
    // "listing" selects the written file, "missing" a path that never exists, and anything else an
    // empty switch, which falls back to "[]".
    env_.Set("TRELVIK_TEST_ISSUES", issues == "listing" ? listing : issues == "missing" ? Path("nope") : "");
    EXPECT_EQ(GhIssue(1s, c.args), c.want);
  }
  // Ten calls write ten record lines; the extra one counts the empty piece after the log's final
  // line feed.
  EXPECT_EQ(core::Split(Read("rec/issue.log"), '\n').size(), std::size(cases) + 1);
}

TEST_F(GitTest, IssueRecordLine) {
  env_.Set("TRELVIK_TEST", "1");
  const std::string body = Write("body.md", "line one\nline two\n");
  // Writes three record lines: a readable body file is inlined with escaped line feeds, a missing
  // file gives an empty body, and a trailing --body-file with no path stays verbatim.
  GhIssue(1s, {"create", "--title", "T", "--body-file", body});
  GhIssue(1s, {"comment", "3", "--body-file", Path("missing.md")});
  GhIssue(1s, {"create", "--body-file"});
  EXPECT_EQ(Read("rec/issue.log"),
            "create\t--title\tT\t--body\tline one\\nline two\\n\n"
            "comment\t3\t--body\t\n"
            "create\t--body-file\n");
}

// ---- Real git ---------------------------------------------------------------

TEST_F(GitTest, FetchesBringMainUpToDate) {
  MakeOrigin();
  const std::string a = Clone("a");
  const std::string b = Clone("b");
  Commit("second");
  const std::string head = Rev(Path("author"), "HEAD");
  // Checks that the clone does not already have the new commit, so the fetch is what brings it in.
  ASSERT_NE(Rev(a, "origin/main"), head);

  // A clone whose origin has no main fails on its own, the others go on.
  const std::string other_origin = Path("other.git");
  // other.git has no commits, so fetching its main fails for the lonely clone while the other two
  // still succeed.
  Git({"init", "--quiet", "--bare", other_origin});
  Git({"init", "--quiet", Path("lonely")});
  Git({"-C", Path("lonely"), "remote", "add", "origin", other_origin});

  const auto results = GitFetches({a, b, Path("lonely")});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at(a), (FetchResult{true, ""}));
  EXPECT_EQ(results.at(b), (FetchResult{true, ""}));
  EXPECT_FALSE(results.at(Path("lonely")).OK);
  EXPECT_NE(results.at(Path("lonely")).Error.find("main"), std::string::npos)
      << results.at(Path("lonely")).Error;
  EXPECT_EQ(Rev(a, "origin/main"), head);
  EXPECT_EQ(Rev(b, "origin/main"), head);
  // Real mode writes no record folder.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(GitTest, FetchAllPrunesDeletedBranches) {
  MakeOrigin();
  // Pushes main under the name side, so the clone starts with an origin/side ref to be pruned
  // later.
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main:side"});
  const std::string clone = Clone("c");
  ASSERT_FALSE(Rev(clone, "origin/side").empty());
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "--delete", "side"});
  Commit("third");

  EXPECT_TRUE(GitFetchAll(clone));
  EXPECT_EQ(Rev(clone, "origin/main"), Rev(Path("author"), "HEAD"));
  // rev-parse --verify --quiet exits non-zero once the pruned ref is gone.
  EXPECT_NE(nativecall::Git(clone, {"rev-parse", "--verify", "--quiet", "origin/side"}).Code, 0);
  // The folder was never created, so git fails and the result is false.
  EXPECT_FALSE(GitFetchAll(Path("not-a-clone")));
}

// ---- Real gh ----------------------------------------------------------------

TEST_F(GitTest, IssueRunsGh) {
  // The stub echoes its arguments, writes two error lines and exits 3. The expected Err holds only
  // the last line, and Stdout shows that gh received "issue" before the given arguments.
  Stub("bin/gh", "echo \"$*\"; echo 'warn' >&2; echo 'last words' >&2; exit 3");
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(GhIssue(5s, {"list", "--json", "number"}),
            (IssueResult{3, "issue list --json number\n", "last words", false}));
}

TEST_F(GitTest, IssueWithoutGh) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  // PATH names only an empty folder, so gh cannot be found; the result is 127 and not a time-out.
  env_.Set("PATH", Path("empty"));
  EXPECT_EQ(GhIssue(5s, {"list"}), (IssueResult{127, "", "", false}));
}

TEST_F(GitTest, IssueGivesUpAtItsTimeout) {
  Stub("bin/gh", "sleep 1; echo late");
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  const auto start = Clock::now();
  // The stub sleeps one second, far past 150 ms; the 900 ms bound shows the call returned without
  // waiting for gh to finish.
  EXPECT_EQ(GhIssue(150ms, {"list"}), (IssueResult{-1, "", "", true}));
  EXPECT_LT(Clock::now() - start, 900ms);
}

}  // namespace
}  // namespace trelvik::effects
