/*
 * Tests the sign-in checks on a fake machine from ToolMachineTest: a substitute home, programs
 * whose answers come from rules written to pkg.txt, captured console output and a record folder.
 * Each test starts with every token and provider variable cleared, so only the evidence a test
 * writes decides. The gh cases follow the order in which SignInProblem weighs its evidence: a
 * token variable, the bench cache's Status line, then the hosts file, and with probing, gh's own
 * answer alone. Other tests cover where gh and wrangler keep their configuration, reading the
 * account and numeric id from gh's output, the prompt in SignIn, and the SignIns step when it may
 * not ask.
 */
#include "machine/signin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <sstream>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/run.hpp"
#include "machine/tool_testing.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

class SignInTest : public ToolMachineTest {
 protected:
  void SetUp() override {
    ToolMachineTest::SetUp();
    for (const char* v : {"GH_TOKEN", "GITHUB_TOKEN", "GH_CONFIG_DIR", "XDG_CONFIG_HOME", "CLOUDFLARE_API_TOKEN",
                          "CLOUDFLARE_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                          "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                          "OPENAI_API_KEY", "CODEX_API_KEY"})
      env_.Unset(v);
    // Pointing both configuration folders at unwritten paths under the temp dir keeps the real
    // ~/.claude and ~/.codex out of every case; the SignIns test relies on claude's folder holding
    // no credentials file.
    env_.Set("CLAUDE_CONFIG_DIR", Path("claude-cfg")).Set("CODEX_HOME", Path("codex-home"));
  }
};

// The same hosts file stays in place throughout, so each rewrite of the cache file shows whether
// the cache overrides it; the last step shows GH_TOKEN outweighing a failed cache status.
TEST_F(SignInTest, GhEvidenceInOrder) {
  Program("bin/gh");
  const std::string coding = Path("dev");
  Write("home/.config/gh/hosts.yml", "github.com:\n  user: ann\n");
  Write("dev/.bench/gh-auth.md", "Checked: x\nStatus: failed\nDetail: no\n");
  EXPECT_EQ(SignInProblem("gh", coding, false), "not signed in");  // the cache wins over the hosts file
  Write("dev/.bench/gh-auth.md", "Checked: x\nStatus: OK\n");
  EXPECT_EQ(SignInProblem("gh", coding, false), "not signed in");  // compared exactly
  Write("dev/.bench/gh-auth.md", "Checked: x\n");
  EXPECT_EQ(SignInProblem("gh", coding, false), "");  // no status: the hosts file decides
  EXPECT_EQ(SignInProblem("gh", coding, true), "not signed in");  // the probe alone decides (no canned answer)
  Write("pkg.txt", "gh auth status => Logged in to github.com account ann\n");
  // With no coding folder there is no cache to read, and the probe goes by the canned `gh auth
  // status` answer now in pkg.txt.
  EXPECT_EQ(SignInProblem("gh", "", true), "");
  env_.Set("GH_TOKEN", "t");
  Write("dev/.bench/gh-auth.md", "Status: failed\n");
  EXPECT_EQ(SignInProblem("gh", coding, false), "");
}

// TRELVIK_HOME, set by the fixture, outranks XDG_CONFIG_HOME; only once it is unset does
// XDG_CONFIG_HOME/gh apply, and GH_CONFIG_DIR outranks both, here on Darwin.
TEST_F(SignInTest, GhConfigFolder) {
  env_.Set("XDG_CONFIG_HOME", Path("xdg"));
  EXPECT_EQ(GhConfigDir(Os::Linux), Path("home/.config/gh"));  // the substitute home wins
  env_.Unset("TRELVIK_HOME").Set("HOME", Path("real"));
  EXPECT_EQ(GhConfigDir(Os::Linux), Path("xdg/gh"));
  env_.Set("GH_CONFIG_DIR", Path("ghc"));
  EXPECT_EQ(GhConfigDir(Os::Darwin), Path("ghc"));
}

// On Darwin wrangler's file lies under Library/Preferences; an api_token line alone is not a
// sign-in, an oauth_token line is, and a tool with no account, such as node, reports no problem.
TEST_F(SignInTest, WranglerOnMac) {
  EXPECT_EQ(SignInProblem("wrangler", "", false, Os::Darwin), "not signed in");
  Write("home/Library/Preferences/.wrangler/config/default.toml", "api_token = \"x\"\n");
  EXPECT_EQ(SignInProblem("wrangler", "", false, Os::Darwin), "not signed in");
  Write("home/Library/Preferences/.wrangler/config/default.toml", "oauth_token = \"x\"\n");
  EXPECT_EQ(SignInProblem("wrangler", "", false, Os::Darwin), "");
  EXPECT_EQ(SignInProblem("node", "", false), "");
}

// The account is read even when gh wraps it in parentheses, and an id that is not a number, or an
// empty gh path, gives an empty identity.
TEST_F(SignInTest, IdentityAndAccount) {
  const std::string gh = Program("bin/gh");
  Write("pkg.txt",
        "gh api user --jq .id => 123\\n\n"
        "gh auth status => github.com\\n  ✓ Logged in to github.com account (ann) (keyring)\n");
  EXPECT_EQ(VerifiedIdentity(gh), "github:123");
  EXPECT_EQ(GhAccount(gh), "ann");
  Write("pkg.txt", "gh api user --jq .id => ann\n");
  EXPECT_EQ(VerifiedIdentity(gh), "");
  EXPECT_EQ(VerifiedIdentity(""), "");
}

// GhAccount names an account only when gh reports success and names one: a failed login that still
// mentions ann, a failure with another code, a success without an account, no matching rule and an
// empty gh path all give "".
TEST_F(SignInTest, AccountOnlyFromASuccessfulStatus) {
  const std::string gh = Program("bin/gh");
  struct Case {
    const char* name;
    const char* rule;
    const char* want;
  } cases[] = {
      {"signed in", "gh auth status => github.com\\n  Logged in to github.com account ann (keyring)\n", "ann"},
      {"expired token",
       "gh auth status =1> github.com\\n  X Failed to log in to github.com account ann (keyring)\\n"
       "  - The token in keyring is invalid.\n",
       ""},
      {"status fails with another code", "gh auth status =4> Logged in to github.com account ann\n", ""},
      {"success without an account", "gh auth status => You are not logged into any GitHub hosts.\n", ""},
      {"no answer", "", ""},
  };
  for (const Case& c : cases) {
    Write("pkg.txt", c.rule);
    EXPECT_EQ(GhAccount(gh), c.want) << c.name;
  }
  EXPECT_EQ(GhAccount(""), "");
}

// Each case answers the one prompt through the Ask callback, whose second member is false at end
// of input; the intro line is printed first in every case, and only the last line says how the
// offer ended.
TEST_F(SignInTest, AnswersAtThePrompt) {
  Program("bin/gh");
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool fail;
    bool want;
    const char* tail;
  } cases[] = {
      {"Enter signs in", "", false, true, "  gh signed in\n"},
      {"yes signs in", "yes", false, true, "  gh signed in\n"},
      {"Skip with blanks", " Skip ", false, false, "  skipped\n"},
      {"S", "S", false, false, "  skipped\n"},
      {"end of input", std::nullopt, false, false, "  skipped\n"},
      {"the sign-in fails", "", true, false, "  gh sign-in did not finish\n"},
  };
  for (const Case& c : cases) {
    // The variable makes the sign-in command fail; it is unset at the end of each pass so no later
    // case sees it.
    if (c.fail) env_.Set("TRELVIK_TEST_FAIL", "signin");
    const bool got = SignIn(
        *SpecOf("gh"),
        [&](std::string_view) { return std::make_pair(c.answer.value_or(""), c.answer.has_value()); },
        [](std::string_view t) { ui::Println("  " + std::string(t)); });
    EXPECT_EQ(got, c.want) << c.name;
    const std::string out = Output();
    EXPECT_TRUE(out.starts_with("  GitHub: sessions push their branches")) << c.name;
    EXPECT_TRUE(out.ends_with(c.tail)) << c.name << ": " << out;
    env_.Unset("TRELVIK_TEST_FAIL");
  }
  // Three logins are recorded, from Enter, yes and the failing case; the skipping answers never
  // ran gh.
  EXPECT_EQ(Read("record/signin.log"),
            "gh auth login --hostname github.com --git-protocol https --web\n"
            "gh auth login --hostname github.com --git-protocol https --web\n"
            "gh auth login --hostname github.com --git-protocol https --web\n");
}

// Without interaction SignIns prints and asks nothing: each tool lacking evidence goes to
// unfinished and no failure is counted. With its second argument true, only gh is listed, although
// claude is still installed and signed out.
TEST_F(SignInTest, TheStepOnlyListsOpenSignInsWhenItMayNotAsk) {
  Program("bin/gh");
  Program("bin/claude");
  Program("bin/git");
  machine::Run r;
  r.codingFolder = Path("dev");
  r.interactive = false;
  SignIns(r, false);
  // Neither has evidence: gh no token, cache or hosts file, claude no
  // credentials file in its configuration folder.
  EXPECT_EQ(r.unfinished, (std::vector<std::string>{"gh sign-in", "claude sign-in"}));
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(Output(), "");
  machine::Run onlyGh;
  onlyGh.interactive = false;
  SignIns(onlyGh, true);
  EXPECT_EQ(onlyGh.unfinished, std::vector<std::string>{"gh sign-in"});
}

}  // namespace
}  // namespace trelvik::machine
