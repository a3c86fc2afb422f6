/*
 * Tests the preflight checks, the remote reads and the two line builders against a fake bench from
 * PlanTest. A fake git on the path logs its arguments and any CLAUDE* variable names it sees. It
 * then sources the clone's ".git/answer" script, so a test can make the remote read fail, hang or
 * wait for another clone. TRELVIK_TEST_FREE_BYTES sets the free space the checks see, and a
 * "gh-auth.md" under the coding folder's ".bench" plays the GitHub sign-in cache. ReachLine and
 * SoftMessage are also tested directly through tables of cases, with no fixture.
 */
#include "plan/preflight.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "plan/test_plan.hpp"

namespace trelvik::plan {
namespace {

using Lines = std::vector<std::string>;

// These strings repeat the wording in preflight.cpp, so a change there must be made here as well.
const std::string kGhLine = "gh not signed in at the last check \u2014 reply setup to sign in";
const std::string kAuthHint = "run gh auth setup-git (or sign git in to GitHub), then try again";
const std::string kNetworkHint = "check the network, then try again";
const std::string kOtherHint = "run git ls-remote origin in that clone to see why";

class PreflightTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // The fake git gets "-C <clone> ..." as its arguments, so `$2` is the clone path, and the
    // sourced answer script can set git's exit status and stderr.
    gitLog_ = Path("git.log");
    // A git that records its arguments and the coding tools' variables it
    // was given, then does what the clone's ".git/answer" says (nothing
    // there: the remote reads fine).
    FakeProgram("git", "echo \"$*\" >> '" + gitLog_ + "'\n" +
                           "env | grep '^CLAUDE' | sed 's/=.*//' >> '" + gitLog_ + "'\n" +
                           "[ -f \"$2/.git/answer\" ] && . \"$2/.git/answer\"\nexit 0\n");
    // The slug "kelmora/web" in the expected lines comes from this origin URL.
    Origin(clone_, "https://github.com/kelmora/web.git");
    Write("home/.codex/auth.json", "{}");  // Codex looks signed in
  }

  // Overwrites the whole config, dropping any other section.
  void Origin(const std::string& clone, std::string_view url) const {
    ASSERT_TRUE(core::ReplaceFile(core::Join(clone, ".git/config"),
                                  "[remote \"origin\"]\n\turl = " + std::string(url) + "\n")
                    .has_value());
  }
  // What the fake git does in `clone`, as shell lines.
  void Answer(const std::string& clone, std::string_view lines) const {
    // The text is sourced by the fake git, so an "exit" in it ends git with that code.
    ASSERT_TRUE(core::ReplaceFile(core::Join(clone, ".git/answer"), lines).has_value());
  }
  // A missing log means git was never run and gives an empty list; blank lines are dropped.
  Lines GitCalls() const {
    Lines calls;
    auto text = core::ReadFile(gitLog_);
    if (!text) return calls;
    for (std::string_view line : core::Lines(*text))
      if (!line.empty()) calls.emplace_back(line);
    return calls;
  }

  // Every item made here shares clone_, so Reach asks git once for all of them.
  ItemPtr ItemFor(std::string_view name, std::string_view tool = "claude") const {
    auto item = std::make_shared<Item>();
    item->S = Row(name);
    item->Tool = std::string(tool);
    item->Repo = "web";
    item->RepoPath = clone_;
    return item;
  }

  // An item whose clone its runner makes later, so git is not asked.
  ItemPtr LocalItem(std::string_view name, std::string_view tool = "claude") const {
    ItemPtr item = ItemFor(name, tool);
    // Not a clone, so Reach skips it and these tests run only the other checks.
    item->RepoPath = Path("coding/cloned-later");
    return item;
  }

  Checked Run(const std::vector<ItemPtr>& items) const { return Preflight(MakeEnv(), items); }

  std::string gitLog_;
};

std::string DiskLine(std::string_view gigabytes, const std::string& coding) {
  return std::string(gigabytes) + " GB free under " + coding + " \u2014 1 GB is the least a worktree is started with";
}

// ---- The checks -----------------------------------------------------------------

TEST_F(PreflightTest, ReadyItemsPassEveryCheck) {
  const ItemPtr first = ItemFor("w1");
  const ItemPtr second = ItemFor("w2", "codex");
  const Checked got = Run({first, second});
  EXPECT_EQ(got.Ready, (std::vector<ItemPtr>{first, second}));
  EXPECT_TRUE(got.Blocked.empty());
}

TEST_F(PreflightTest, EveryFailedCheckInCheckOrder) {
  // 536870912 bytes is half the floor and shows as "0.5".
  env_.Set("TRELVIK_TEST_FREE_BYTES", "536870912");
  Write("coding/.bench/gh-auth.md", "Checked: 2025-06-01T10:00:00Z\nStatus: failed\nDetail: token expired\n");
  // Exit 128 with "Repository not found" is taken as a sign-in problem and gets the authentication
  // hint.
  Answer(clone_, "echo 'fatal: Repository not found.' >&2\nexit 128\n");
  ::unlink(Path("home/.codex/auth.json").c_str());

  const ItemPtr item = ItemFor("w1", "codex");
  item->S->Fit.Blocked = "needs Windows - this bench is macOS";
  item->S->Fit.Better = "windows";
  item->S->Folder = Path("plan/gone/sessions");
  const ItemPtr ready = ItemFor("w2");
  // Not a clone yet, so this item gets only the start-wide lines: GitHub sign-in and disk space.
  ready->RepoPath = Path("coding/not-cloned-yet");
  const Checked got = Run({item, ready});

  ASSERT_EQ(got.Blocked.size(), 2u);
  EXPECT_EQ(got.Blocked[0].It, item);
  EXPECT_EQ(got.Blocked[0].Lines,
            (Lines{"codex probably not signed in \u2014 reply setup to sign in", kGhLine, DiskLine("0.5", coding_),
                   "cannot run on this bench: needs Windows - this bench is macOS - start it on a Windows bench",
                   "the planning folder is not reachable (" + Path("plan/gone/sessions") + ")",
                   "git cannot read kelmora/web here: Repository not found. \u2014 " + kAuthHint}));
  // The start-wide checks apply to every item; the others are its own.
  EXPECT_EQ(got.Blocked[1].It, ready);
  EXPECT_EQ(got.Blocked[1].Lines, (Lines{kGhLine, DiskLine("0.5", coding_)}));
  EXPECT_TRUE(got.Ready.empty());
}

TEST_F(PreflightTest, ClaudeSignInProblemComesFirst) {
  // An empty config folder makes Claude look signed out; 1000 bytes rounds to "0.0" GB.
  env_.Set("CLAUDE_CONFIG_DIR", Path("claude-config"));  // no credentials there
  env_.Set("TRELVIK_TEST_FREE_BYTES", "1000");
  const Checked got = Run({LocalItem("w1")});
  ASSERT_EQ(got.Blocked.size(), 1u);
  EXPECT_EQ(got.Blocked[0].Lines,
            (Lines{"claude probably not signed in \u2014 reply setup to sign in", DiskLine("0.0", coding_)}));
}

// The floor itself passes, and one byte under it is refused even though it prints as "1.0".
TEST_F(PreflightTest, FreeSpaceFloor) {
  struct Case {
    const char* value;
    const char* shown;  // nullptr: no line
  } cases[] = {
      {"1073741824", nullptr},
      {"5000000000000", nullptr},
      {"1073741823", "1.0"},
      {"536870912", "0.5"},
      {"0", "0.0"},
      {"plenty", "0.0"},  // not a number reads as 0
  };
  for (const Case& c : cases) {
    env_.Set("TRELVIK_TEST_FREE_BYTES", c.value);
    const Checked got = Run({LocalItem("w1")});
    if (c.shown) {
      ASSERT_EQ(got.Blocked.size(), 1u) << c.value;
      EXPECT_EQ(got.Blocked[0].Lines, Lines{DiskLine(c.shown, coding_)}) << c.value;
    } else {
      EXPECT_TRUE(got.Blocked.empty()) << c.value;
    }
  }
}

TEST_F(PreflightTest, UnmeasurableFreeSpacePasses) {
  // With the fake free-space variable switched off and a coding folder that does not exist, the
  // space can't be measured, and no disk line appears.
  env_.Set("TRELVIK_TEST", "0");
  bench_->DevRoot = Path("no/such/coding");
  const Checked got = Run({LocalItem("w1")});
  EXPECT_TRUE(got.Blocked.empty()) << got.Blocked[0].Lines.front();
}

// The cache uses CRLF line ends; padded "failed" still counts as failed, while "Failed", "ok" and
// an empty status don't.
TEST_F(PreflightTest, GitHubSignInCache) {
  struct Case {
    const char* status;  // nullptr: no cache file
    bool line;
  } cases[] = {
      {"failed", true}, {"   failed   ", true}, {"Failed", false}, {"ok", false}, {"", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    ::unlink(Path("coding/.bench/gh-auth.md").c_str());
    if (c.status)
      Write("coding/.bench/gh-auth.md",
            "Checked: 2025-06-01T10:00:00Z\r\nStatus: " + std::string(c.status) + "\r\nDetail: x\r\n");
    const Checked got = Run({LocalItem("w1"), LocalItem("w2")});
    if (c.line) {
      ASSERT_EQ(got.Blocked.size(), 2u) << c.status;
      EXPECT_EQ(got.Blocked[0].Lines, Lines{kGhLine});
      EXPECT_EQ(got.Blocked[1].Lines, Lines{kGhLine});
    } else {
      EXPECT_TRUE(got.Blocked.empty()) << (c.status ? c.status : "no file");
    }
  }
  // A cache that cannot be read passes too.
  ::unlink(Path("coding/.bench/gh-auth.md").c_str());
  // A folder in place of the cache file can't be read as a key file, so GitHub's sign-in is not
  // held against the start.
  ASSERT_TRUE(core::MakeDirs(Path("coding/.bench/gh-auth.md")).has_value());
  EXPECT_TRUE(Run({LocalItem("w1")}).Blocked.empty());
}

TEST_F(PreflightTest, PlatformFitLine) {
  const ItemPtr alone = LocalItem("w1");
  alone->S->Fit.Blocked = "needs xcodebuild";
  const ItemPtr better = LocalItem("w2");
  better->S->Fit.Blocked = "needs macOS - this bench is Linux";
  better->S->Fit.Better = "macos";
  const ItemPtr soft = LocalItem("w3");
  // A soft fit word alone does not block the item; only Blocked does.
  soft->S->Fit.Soft = "prefers docker";
  const Checked got = Run({alone, better, soft});
  ASSERT_EQ(got.Blocked.size(), 2u);
  EXPECT_EQ(got.Blocked[0].Lines, Lines{"cannot run on this bench: needs xcodebuild"});
  EXPECT_EQ(got.Blocked[1].Lines,
            Lines{"cannot run on this bench: needs macOS - this bench is Linux - start it on a macOS bench"});
  EXPECT_EQ(got.Ready, std::vector<ItemPtr>{soft});
}

TEST_F(PreflightTest, PlanningFolderMustBeAFolder) {
  const ItemPtr missing = LocalItem("w1");
  missing->S->Folder = Path("plan/unmounted");
  const ItemPtr file = LocalItem("w2");
  file->S->Folder = Write("plan/not-a-folder", "x");
  const Checked got = Run({missing, file});
  ASSERT_EQ(got.Blocked.size(), 2u);
  EXPECT_EQ(got.Blocked[0].Lines, Lines{"the planning folder is not reachable (" + Path("plan/unmounted") + ")"});
  EXPECT_EQ(got.Blocked[1].Lines, Lines{"the planning folder is not reachable (" + Path("plan/not-a-folder") + ")"});
}

// ---- Reachability ---------------------------------------------------------------

TEST_F(PreflightTest, OneGitRunPerCloneAndTheSameLineForEachItemOnIt) {
  // first and second share clone_, so git runs once and both get the same line; uncloned and none
  // are never asked and pass.
  Answer(clone_,
         "echo \"fatal: could not read Username for 'https://github.com': terminal prompts disabled\" >&2\n"
         "exit 128\n");
  const ItemPtr first = ItemFor("w1");
  const ItemPtr second = ItemFor("w2");
  const ItemPtr uncloned = ItemFor("w3");
  uncloned->RepoPath = Path("coding/later");
  const ItemPtr none = ItemFor("w4");
  none->RepoPath.clear();
  const Checked got = Run({first, uncloned, second, none});

  const std::string line = "git cannot read kelmora/web here: could not read Username for 'https://github.com': "
                           "terminal prompts disabled \u2014 " + kAuthHint;
  ASSERT_EQ(got.Blocked.size(), 2u);
  EXPECT_EQ(got.Blocked[0].Lines, Lines{line});
  EXPECT_EQ(got.Blocked[1].Lines, Lines{line});
  EXPECT_EQ(got.Ready, (std::vector<ItemPtr>{uncloned, none}));
  // A single call, and no CLAUDE* names were logged, since none were set.
  EXPECT_EQ(GitCalls(), Lines{"-C " + clone_ + " ls-remote --quiet origin HEAD"});
}

TEST_F(PreflightTest, ClonesAreAskedAtTheSameTime) {
  // Each fake git waits (up to 5 s) until the other one has started too;
  // asked one after the other, the first would give up and fail.
  const std::string api = MakeClone("api");
  Origin(api, "git@github.com:kelmora/api.git");
  // Each script marks itself started, then polls up to 100 times at 0.05 s (5 s) for the other
  // clone's mark, and fails if it never appears.
  auto waitFor = [](const std::string& other) {
    return "touch \"$2/.git/started\"\ni=0\nwhile [ ! -f '" + other + "/.git/started' ] && [ $i -lt 100 ]; do\n"
           "  sleep 0.05; i=$((i+1))\ndone\n[ -f '" + other + "/.git/started' ] || { echo 'fatal: alone' >&2; exit 2; }\n";
  };
  Answer(clone_, waitFor(api));
  Answer(api, waitFor(clone_));
  const ItemPtr web = ItemFor("w1");
  const ItemPtr apiItem = ItemFor("w2");
  apiItem->RepoPath = api;
  const auto lines = Reach({web, apiItem});
  EXPECT_TRUE(lines.empty()) << lines.begin()->second;
}

TEST_F(PreflightTest, GitGetsNoCodingToolSessionVariables) {
  // CLAUDECODE and CLAUDE_CODE_ENTRYPOINT must not reach git, while CLAUDE_CONFIG_DIR is still
  // passed, as the expected log shows.
  env_.Set("CLAUDECODE", "1").Set("CLAUDE_CODE_ENTRYPOINT", "cli").Set("CLAUDE_CONFIG_DIR", Path("cfg"));
  Write("cfg/.credentials.json", "{}");
  EXPECT_TRUE(Reach({ItemFor("w1")}).empty());
  EXPECT_EQ(GitCalls(), (Lines{"-C " + clone_ + " ls-remote --quiet origin HEAD", "CLAUDE_CONFIG_DIR"}));
}

TEST_F(PreflightTest, GitThatDoesNotAnswerInTime) {
  // Sleeps far past the 1000 ms limit given below, so RunBounded must time it out.
  Answer(clone_, "exec sleep 10\n");
  const auto lines = detail::reach({ItemFor("w1")}, std::chrono::milliseconds(1000));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.at(clone_),
            "git did not answer for kelmora/web within 1 s \u2014 check the network, then gh auth status");
}

TEST_F(PreflightTest, GitMissingAndACloneWithoutOrigin) {
  ::unlink(core::Join(bin_, "git").c_str());
  // With only bin_ on the path and the fake git removed, git can't be found, and the empty stderr
  // takes the code-127 wording.
  env_.Set("PATH", bin_);
  // A config without an origin gives an empty slug, hence the two spaces in the expected line.
  ASSERT_TRUE(core::ReplaceFile(core::Join(clone_, ".git/config"), "[core]\n\tbare = false\n").has_value());
  const auto lines = Reach({ItemFor("w1")});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.at(clone_), "git cannot read  here: git is not installed \u2014 " + kOtherHint);
}

// Covers success despite stderr, timeouts whatever the code, prefix trimming order, case-sensitive
// prefixes, each hint pattern including 401/403 as whole words, and the fallbacks for empty
// stderr.
TEST(ReachLineTest, Wording) {
  struct Case {
    int code;
    bool timedOut;
    const char* err;
    std::string line;
  } cases[] = {
      {0, false, "warning: ignored", ""},
      {-1, true, "", "git did not answer for o/n within 20 s \u2014 check the network, then gh auth status"},
      {0, true, "", "git did not answer for o/n within 20 s \u2014 check the network, then gh auth status"},
      {128, false, "fatal: Authentication failed for 'https://github.com/o/n/'",
       "git cannot read o/n here: Authentication failed for 'https://github.com/o/n/' \u2014 " + kAuthHint},
      {128, false, "fatal: unable to access 'https://github.com/o/n/': Could not resolve host: github.com",
       "git cannot read o/n here: unable to access 'https://github.com/o/n/': Could not resolve host: github.com "
       "\u2014 " + kNetworkHint},
      {128, false, "fatal: unable to access 'https://github.com/o/n/': The requested URL returned error: 403",
       "git cannot read o/n here: unable to access 'https://github.com/o/n/': The requested URL returned error: 403 "
       "\u2014 " + kAuthHint},
      {128, false, "  fatal: error: both prefixes  ", "git cannot read o/n here: both prefixes \u2014 " + kOtherHint},
      {128, false, "error: fatal: in the wrong order",
       "git cannot read o/n here: fatal: in the wrong order \u2014 " + kOtherHint},
      {128, false, "Fatal: other case", "git cannot read o/n here: Fatal: other case \u2014 " + kOtherHint},
      {255, false, "git@github.com: Permission denied (publickey).",
       "git cannot read o/n here: git@github.com: Permission denied (publickey). \u2014 " + kAuthHint},
      {128, false, "ssh: connect to host github.com port 22: Connection refused",
       "git cannot read o/n here: ssh: connect to host github.com port 22: Connection refused \u2014 " +
           kNetworkHint},
      {128, false, "fatal: PACK 4030 bytes short", "git cannot read o/n here: PACK 4030 bytes short \u2014 " + kOtherHint},
      {128, false, "fatal: HTTP 401 from the server",
       "git cannot read o/n here: HTTP 401 from the server \u2014 " + kAuthHint},
      {2, false, "", "git cannot read o/n here: git ls-remote exited with code 2 \u2014 " + kOtherHint},
      {1, false, "fatal: ", "git cannot read o/n here: fatal: \u2014 " + kOtherHint},  // trimmed first
      {127, false, "", "git cannot read o/n here: git is not installed \u2014 " + kOtherHint},
  };
  for (const Case& c : cases) {
    nativecall::Result result;
    result.Code = c.code;
    result.TimedOut = c.timedOut;
    result.Err = c.err;
    EXPECT_EQ(ReachLine("o/n", kReachLimit, result), c.line) << c.err;
  }
}

// ---- The soft-refusal countdown -------------------------------------------------

TEST(SoftMessageTest, FirstEffortRefusal) {
  struct Case {
    const char* tool;
    const char* effort;
    std::vector<models::Soft> soft;
    std::string line;
  } cases[] = {
      {"claude", "", {}, ""},
      {"claude", "", {{"model", "x"}}, ""},
      {"claude", "high", {{"model", "x"}, {"effort", "turbo"}, {"effort", "later"}},
       "Effort 'turbo' isn't an effort claude takes. Starting at high"},
      {"codex", "", {{"effort", "ludicrous"}},
       "Effort 'ludicrous' isn't an effort codex takes. Starting at codex's default effort"},
      {"claude", "", {{"effort", "ultra"}},
       "Effort 'ultra' isn't an effort claude takes. Starting at claude's default effort"},
      {"", "", {{"effort", "ultra"}}, "Effort 'ultra' isn't an effort  takes. Starting at claude's default effort"},
      {"codex", "", {{"Effort", "x"}}, ""},
  };
  for (const Case& c : cases) {
    Item item;
    item.Tool = c.tool;
    item.Effort = c.effort;
    item.Soft = c.soft;
    EXPECT_EQ(SoftMessage(item), c.line) << c.tool << " " << c.effort;
  }
}

}  // namespace
}  // namespace trelvik::plan
