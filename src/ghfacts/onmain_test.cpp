#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/test_stubs.hpp"
#include "ghfacts/detail.hpp"
#include "ghfacts/fake_gh.hpp"
#include "ghfacts/ghfacts.hpp"

namespace trelvik::ghfacts {
namespace {

using testing::FakeGhTest;
using testing::Rule;

// Must equal the header that RawArgs puts before every contents path.
const nativecall::Args kRawPrefix = {"api", "-H", "Accept: application/vnd.github.raw"};

nativecall::Args Raw(const std::string& path) {
  nativecall::Args args = kRawPrefix;
  args.push_back(path);
  return args;
}

class OnMainTest : public FakeGhTest {};

// The test expects "##  Result" with two spaces to count as a result and "## Results" not to.
TEST_F(OnMainTest, ResultOnMainYesNoOrUndecided) {
  Gh({{"briefs/0101_a.md?ref=main", "# A\n\n##  Result\nDone.\n"},
      {"briefs/0102_b.md?ref=main", "# B\n\n## Results\n"},
      {"briefs/0103_c.md?ref=main", R"({"message":"Not Found","status":"404"})", 1, "gh: Not Found (HTTP 404)"},
      {"briefs/0104_d.md?ref=main", "", 1, "error connecting to api.github.com"}});
  EXPECT_EQ(ResultOnMain("o/a", "0101_a"), true);
  EXPECT_EQ(ResultOnMain("o/a", "0102_b"), false);
  // The read fails, but "404" in stderr turns the failure into a plain "no".
  EXPECT_EQ(ResultOnMain("o/a", "0103_c"), false);  // not on main
  // A failure without "404" leaves the answer open.
  EXPECT_EQ(ResultOnMain("o/a", "0104_d"), std::nullopt);
  EXPECT_EQ(ResultOnMain("", "0101_a"), std::nullopt);
  EXPECT_EQ(ResultOnMain("o/a", ""), std::nullopt);
  const auto calls = Calls();
  // An empty slug or name returns before gh, so only the four briefs are read.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], Raw("repos/o/a/contents/docs/briefs/0101_a.md?ref=main"));

  // With gh unavailable, Available() fails and no read is tried.
  NoGh();
  EXPECT_EQ(ResultOnMain("o/a", "0101_a"), std::nullopt);
}

TEST_F(OnMainTest, DefaultBranchFileReadsRawAndEscapesThePath) {
  // The second rule names the escaped form: space, "?", "=" and "#" become %20, %3F, %3D and %23.
  // The query-like text therefore stays part of the file name.
  Gh({{"contents/docs/x.md", "text\n"}, {"0101%20a%3Fref%3Dx%23y.md", "odd\n"}, {"missing", "", 1}});
  EXPECT_EQ(DefaultBranchFile("o/a", "docs/x.md"), "text\n");
  EXPECT_EQ(DefaultBranchFile("o/a", "docs/briefs/0101 a?ref=x#y.md"), "odd\n");
  EXPECT_EQ(DefaultBranchFile("o/a", "missing"), std::nullopt);
  // Dot segments would lead the request elsewhere: refused without asking.
  EXPECT_EQ(DefaultBranchFile("o/a", "docs/../../../user"), std::nullopt);
  EXPECT_EQ(DefaultBranchFile("o/..", "x"), std::nullopt);
  const auto calls = Calls();
  // Both dot-segment paths are refused before gh runs, leaving three calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], Raw("repos/o/a/contents/docs/x.md"));
  EXPECT_EQ(calls[1], Raw("repos/o/a/contents/docs/briefs/0101%20a%3Fref%3Dx%23y.md"));
}

TEST_F(OnMainTest, FinishedOnMainReadsEveryAskOnce) {
  // "##Result" with no space and a failed read do not count, while "## Result notes" does.
  Gh({{"0101_ops_Fix.md", "## Result\n"},
      {"0102_b.md", "##Result\n"},
      {"0103_c.md", "## Result notes\nok\n"},
      {"0104_d.md", "", 1, "HTTP 404"}});
  const std::set<std::string> finished = FinishedOnMain({{"0101_ops_Fix", "o/a"},
                                                        {"0102_b", "o/a"},
                                                        {"0103_c", "o/b"},
                                                        {"0104_d", "o/b"},
                                                        {"", "o/a"},
                                                        {"0105_e", ""}});
  // Names come back lowered, so "0101_ops_Fix" is found as "0101_ops_fix".
  EXPECT_EQ(finished, (std::set<std::string>{"0101_ops_fix", "0103_c"}));
  auto calls = Calls();
  // The reads run at once and finish in any order, so the calls are sorted before comparison.
  std::sort(calls.begin(), calls.end());
  // The asks with an empty name or an empty slug are skipped, so four of the six are read.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], Raw("repos/o/a/contents/docs/briefs/0101_ops_Fix.md"));

  EXPECT_TRUE(FinishedOnMain({}).empty());
  NoGh();
  EXPECT_TRUE(FinishedOnMain({{"0101_ops_Fix", "o/a"}}).empty());
}

TEST_F(OnMainTest, FinishedOnMainRunsConcurrentlyWithinTheBound) {
  const std::string running = Path("running");
  const std::string counts = Path("counts");
  ASSERT_TRUE(core::MakeDirs(running).has_value());
  // Each call notes how many calls run beside it (shell built-ins only, so
  // the count is cheap), then answers after 100 ms.
  const std::string mine = core::ShellQuote(running) + "/$$";
  effects::stubs::MakeStub(Path("bin"), "gh",
                           ": > " + mine + "\n"
                           "set -- " + core::ShellQuote(running) + "/*\n"
                           "echo $# >> " + core::ShellQuote(counts) + "\n"
                           "sleep 0.1\nrm -f " + mine + "\n"
                           "printf '## Result\\n'\n");
  std::vector<Ask> asks;
  // Sixteen asks, 0110_s to 0125_s, all in one repository.
  for (int i = 0; i < 16; ++i) asks.push_back({"01" + std::to_string(10 + i) + "_s", "o/a"});

  EXPECT_EQ(FinishedOnMain(asks).size(), 16u);
  int most = 0;
  const std::string noted = Read("counts");
  for (std::string_view line : core::Lines(noted)) most = std::max(most, std::stoi(std::string(core::TrimSpace(line))));
  // No run ever saw more neighbours than the gh bound allows.
  EXPECT_LE(most, static_cast<int>(kMaxConcurrent));
  // At least two runs overlapped, so the reads were not waited for one by one.
  EXPECT_GE(most, 2);
}

TEST(ResultNextLine, ParagraphOnOneLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A paragraph ends at a blank line and is joined with single spaces. Only "Next:" at a line
  // start counts, and the first one wins.
  const Case cases[] = {
      {"## Result\nDone.\n\nNext: wire the\n  settings page\nand test it\n\nLater text", "wire the settings page and test it"},
      {"## Result\nNext:   the end   ", "the end"},
      {"Next: one\r\ntwo\r\n\r\nthree", "one two"},
      {"Next: first\n\nNext: second", "first"},
      {"See Next: not at a line start", ""},
      {"No paragraph here", ""},
      {"Next:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultNextLine(c.text), c.want) << c.text;
}

TEST(ReviewReason, HoldAfterTheLastResultWithReviewCompletion) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Only the text after the last "## Result" is searched, and later headings stay inside it.
  // "Completion: review" must end its line, case is ignored, and "## Results" does not count as
  // the heading.
  const Case cases[] = {
      {"# T\n## Result\nCompletion: review\nHold: waiting for the design sign-off \n",
       "waiting for the design sign-off"},
      {"Completion: review\nHold: x\n## Result\nDone\n", ""},
      {"## Result\nCompletion: review\nHold: old\n## Result\nDone\n", ""},
      {"## Result\nCompletion: review now\nHold: x\n", ""},
      {"## Result\nCOMPLETION: REVIEW\nHOLD: shouting\n", "shouting"},
      {"## Result\nCompletion: review\r\nHold: windows\r\n", "windows"},
      {"## Result\nDone\n## Notes\nCompletion:\treview\t\nHold: in notes\n", "in notes"},
      {"## Result\nCompletion: review\n", ""},
      {"## Results\nCompletion: review\nHold: x\n", ""},
      {"Completion: review\nHold: x\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReviewReason(c.text), c.want) << c.text;
}

TEST_F(OnMainTest, ReviewHoldOfAnOpenPullRequest) {
  const std::string brief = "# T\n## Result\nCompletion: review\nHold: waiting for the design sign-off\n";
  // 0102_b is merged, so its brief is never read; the brief of 0103_c holds only before its Result
  // heading.
  Gh({{"pr view 0101_a --repo o/a", R"({"state":"OPEN","url":"https://github.com/o/a/pull/7","headRefOid":"abc123"})"},
      {"pr view 0102_b --repo o/a", R"({"state":"MERGED","url":"https://github.com/o/a/pull/8","headRefOid":"def"})"},
      {"pr view 0103_c --repo o/a", R"({"state":"OPEN","url":"https://github.com/o/a/pull/9","headRefOid":"fed"})"},
      {"0101_a.md?ref=abc123", brief},
      {"0102_b.md?ref=def", brief},
      {"0103_c.md?ref=fed", "Completion: review\nHold: above\n## Result\nDone\n"}});
  EXPECT_EQ(ReviewHold("o/a", "0101_a"),
            "awaiting explicit review: waiting for the design sign-off — https://github.com/o/a/pull/7");
  EXPECT_EQ(ReviewHold("o/a", "0102_b"), "");
  EXPECT_EQ(ReviewHold("o/a", "0103_c"), "");
  // gh finds no pull request, so the brief is never read.
  EXPECT_EQ(ReviewHold("o/a", "0104_none"), "");  // gh fails: no pull request
  EXPECT_EQ(ReviewHold("o/a", ""), "");
  EXPECT_EQ(ReviewHold("o/a", "--web"), "");  // never handed to gh as a switch
  const auto calls = Calls();
  // Four pr views (0101_a to 0104_none) and two brief reads; the empty name and "--web" never
  // reach gh.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (nativecall::Args{"pr", "view", "0101_a", "--repo", "o/a", "--json", "state,url,headRefOid"}));
  EXPECT_EQ(calls[1], Raw("repos/o/a/contents/docs/briefs/0101_a.md?ref=abc123"));
}

TEST_F(OnMainTest, PRForPrefersTheMergedPullRequest) {
  // One answer lists an open and a merged pull request on branch 0101_a, and the merged one is
  // expected to win.
  Gh({{"graphql",
       R"({"data":{"r0":{"pullRequests":{"nodes":[)"
       R"({"headRefName":"0101_a","state":"OPEN","url":"https://u/open","mergedAt":null},)"
       R"({"headRefName":"0101_a","state":"MERGED","url":"https://u/merged","mergedAt":"2024-01-01T00:00:00Z"},)"
       R"({"headRefName":"0102_b","state":"OPEN","url":"https://u/b","mergedAt":null}]}}}})"}});
  const RepoRef ref{"alpha", "o/a", "/dev/alpha"};
  EXPECT_EQ(PRFor(ref, "0101_a"), "https://u/merged");
  EXPECT_EQ(PRFor(ref, "0102_b"), "https://u/b");
  EXPECT_EQ(PRFor(ref, "0103_c"), "");
  // Each PRFor starts its own facts read, so three lookups mean three calls.
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_EQ(PRFor({"alpha", "", ""}, "0101_a"), "");
  // With an empty slug, PRFor returns before gh runs.
  EXPECT_EQ(Calls().size(), 3u);
}

}  // namespace
}  // namespace trelvik::ghfacts
