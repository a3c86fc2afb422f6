/*
 * Exercises the readiness checks against a temporary HOME and a PATH of two scratch folders. Small
 * shell scripts serve as fake programs whose output and exit codes each case chooses. ReadyTest
 * builds on ToolcfgTest, which unsets the tools' variables, so every sign-in case starts with
 * nothing set. Table-driven cases pass each input through the public call and compare failure
 * texts, where an empty text means success. The detail helpers probe, firstLine and versionLess
 * are also checked directly.
 */
#include "toolcfg/ready.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/status.hpp"
#include "toolcfg/detail.hpp"
#include "toolcfg/test_fixture.hpp"

namespace trelvik::toolcfg {
namespace {

using namespace std::chrono_literals;

class ReadyTest : public ToolcfgTest {
 protected:
  void SetUp() override {
    ToolcfgTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("bin1")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("bin2")).has_value());
    // The empty entry between the two colons must be dropped by PathFolders, so every test here
    // also relies on that skipping.
    env_.Set("PATH", Path("bin1") + "::" + Path("bin2"));
  }

  void Link(const std::string& target, std::string_view rel) {
    // symlink stores `target` as given, so a relative target such as "folder" resolves against the
    // link's own folder.
    ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }

  // A fake codex: "--version" prints `version` and exits `version_code`;
  // "login status" prints `login` and exits `login_code`.
  std::string FakeCodex(const std::string& version, int version_code, const std::string& login,
                        int login_code) {
    // Each call rewrites bin2/codex. The login text goes to stderr to show that probe merges the
    // streams. Any other arguments exit 9. The texts are placed inside single quotes, so they must
    // not contain one.
    return WriteProgram("bin2/codex", "#!/bin/sh\n"
                                      "if [ \"$1\" = --version ]; then printf '%s' '" +
                                          version + "'; exit " + std::to_string(version_code) +
                                          "; fi\n"
                                          "if [ \"$1 $2\" = 'login status' ]; then printf '%s' '" +
                                          login + "' >&2; exit " + std::to_string(login_code) +
                                          "; fi\n"
                                          "exit 9\n");
  }
};

// ---- Finding the program ------------------------------------------------------

TEST_F(ReadyTest, BinaryTakesTheFirstPathEntryThatIsNoFolder) {
  // bin1/codex is a folder and is skipped, so bin2/codex wins although its mode 0644 has no
  // execute bit.
  ASSERT_TRUE(core::MakeDirs(Path("bin1/codex")).has_value());
  const std::string second = WriteProgram("bin2/codex", "#!/bin/sh\n", 0644);
  EXPECT_EQ(Binary("codex"), second);  // executability is not tested here
  EXPECT_EQ(Binary("gh"), "");
}

TEST_F(ReadyTest, DanglingLinkIsFoundAndThenNamedAsMissing) {
  // The dangling link in bin1 beats the real program in bin2, because Binary does not follow
  // links.
  Link(Path("nowhere/claude"), "bin1/claude");
  WriteProgram("bin2/claude", "#!/bin/sh\n");
  EXPECT_EQ(Binary("claude"), Path("bin1/claude"));
  EXPECT_EQ(testing::FailureText(CanStart("claude", Path("bin1/claude"))),
            "claude not found: " + Path("bin1/claude") + " -> " + Path("nowhere/claude") +
                " — reply fix to reinstall claude");
}

TEST_F(ReadyTest, RelativePathEntriesAreNotSearched) {
  WriteProgram("bin1/codex", "#!/bin/sh\n");
  // A relative PATH plus changing into the temporary folder would make bin1/codex reachable. The
  // folder is restored before the check, so a failed expectation does not leave the process
  // elsewhere.
  env_.Set("PATH", "bin1");
  const std::string before = core::Absolute(".");
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  const std::string found = Binary("codex");
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(found, "");
}

TEST_F(ReadyTest, ClaudeFallsBackToTheHomeLocalBin) {
  // HOME is the fixture's home folder, so the file is found for claude only. Codex has no home
  // fallback.
  const std::string local = WriteProgram("home/.local/bin/claude", "#!/bin/sh\n");
  WriteProgram("home/.local/bin/codex", "#!/bin/sh\n");
  EXPECT_EQ(Binary("claude"), local);
  EXPECT_EQ(Binary("codex"), "");
}

TEST_F(ReadyTest, MissingReasonMentionsALonePowerShellScript) {
  EXPECT_EQ(MissingReason("codex"), "codex not found on PATH — reply setup to install it");
  // codex.ps1 is not named codex, so Binary misses it while MissingReason mentions it.
  WriteProgram("bin2/codex.ps1", "Write-Host hi\n");
  EXPECT_EQ(Binary("codex"), "");
  EXPECT_EQ(MissingReason("codex"), "codex not found on PATH (only codex.ps1) — reply setup to install it");
}

TEST_F(ReadyTest, StartProblemFollowsLinks) {
  ASSERT_TRUE(core::MakeDirs(Path("tools/folder")).has_value());
  WriteProgram("tools/plain", "#!/bin/sh\n", 0644);
  WriteProgram("tools/owner-only", "#!/bin/sh\n", 0744);
  // The links are to-folder -> folder, hop1 -> hop2 -> owner-only (two hops to a 0744 file), and
  // loop -> itself, which exhausts the hop limit.
  Link("folder", "tools/to-folder");
  Link("owner-only", "tools/hop2");
  Link("hop2", "tools/hop1");
  Link("loop", "tools/loop");
  const std::string hint = " — reply fix to reinstall claude";

  struct Case {
    std::string path;
    std::string want;
  } const cases[] = {
      {Path("tools/none"), "claude not found: " + Path("tools/none") + hint},
      {Path("tools/to-folder"),
       "claude not found: " + Path("tools/folder") + " is a folder" + hint},
      {Path("tools/plain"), "claude is not executable: " + Path("tools/plain") + hint},
      {Path("tools/owner-only"), ""},
      {Path("tools/hop1"), ""},
      {Path("tools/loop"), ""},  // gives up after 40 links
  };
  for (const Case& c : cases) EXPECT_EQ(testing::FailureText(CanStart("claude", c.path)), c.want) << c.path;
}

// ---- Sign-in ----------------------------------------------------------------

TEST_F(ReadyTest, ClaudeSignInIsJudgedByVariablesAndTheCredentialsFile) {
  const std::string missing = "claude probably not signed in — reply setup to sign in";
  // With no variables and no CLAUDE_CONFIG_DIR, claude passes because the keychain is assumed.
  EXPECT_EQ(testing::FailureText(SignedIn("claude")), "");  // the keychain is not examined
  env_.Set("CLAUDE_CONFIG_DIR", Path("claude-cfg"));
  EXPECT_EQ(testing::FailureText(SignedIn("claude")), missing);
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    // The inner empty value overrides "1" until both scopes end with the iteration, showing that
    // an empty variable counts as unset.
    testing::ScopedEnv set(name, "1");
    EXPECT_EQ(testing::FailureText(SignedIn("claude")), "") << name;
    testing::ScopedEnv empty(name, "");
    EXPECT_EQ(testing::FailureText(SignedIn("claude")), missing) << name;
  }
  // The credentials file is written last, since it would make every earlier expectation pass.
  Write("claude-cfg/.credentials.json", "{}");
  EXPECT_EQ(testing::FailureText(SignedIn("claude")), "");
}

TEST_F(ReadyTest, CodexSignInIsJudgedByVariablesAuthFileAndKeychainSetting) {
  const std::string missing = "codex probably not signed in — reply setup to sign in";
  // CODEX_HOME points into the temporary folder, which holds no auth.json or config yet.
  env_.Set("CODEX_HOME", Path("codex"));
  EXPECT_EQ(testing::FailureText(SignedIn("codex")), missing);
  {
    testing::ScopedEnv key("OPENAI_API_KEY", "sk-x");
    EXPECT_EQ(testing::FailureText(SignedIn("codex")), "");
  }
  {
    testing::ScopedEnv key("CODEX_API_KEY", "k");
    EXPECT_EQ(testing::FailureText(SignedIn("codex")), "");
  }
  // Passing cases use double quotes at a line start, even indented or after other keys. A file
  // store, single quotes or a leading # fail.
  struct Case {
    const char* config;
    bool signed_in;
  } const cases[] = {
      {"cli_auth_credentials_store = \"keyring\"\n", true},
      {"model = \"o3\"\n   cli_auth_credentials_store=\"auto\"\n", true},
      {"cli_auth_credentials_store = \"file\"\n", false},
      {"cli_auth_credentials_store = 'keyring'\n", false},
      {"# cli_auth_credentials_store = \"keyring\"\n", false},
  };
  for (const Case& c : cases) {
    Write("codex/config.toml", c.config);
    EXPECT_EQ(testing::FailureText(SignedIn("codex")), c.signed_in ? "" : missing) << c.config;
  }
  // auth.json comes last, after the final config ("# ...") has left the check failing.
  Write("codex/auth.json", "{}");
  EXPECT_EQ(testing::FailureText(SignedIn("codex")), "");
}

// ---- Codex before an unattended interactive run -----------------------------

TEST_F(ReadyTest, CodexInteractiveReadyChecksVersionThenSignIn) {
  const std::string no_version_tail = ") — check the install with bench check";
  const std::string not_signed_tail = ") — run codex login in a terminal, then select the row again";
  // The cases cover a missing patch number ("0.165"), which fails the three-number pattern. They
  // also cover a non-zero --version exit with valid text, and a login whose text says "Logged in"
  // but exits 1. The quoted part is always the trimmed first line, such as "Not Logged In".
  struct Case {
    std::string version;
    int version_code;
    std::string login;
    int login_code;
    std::string want;
  } const cases[] = {
      {"codex-cli 0.165.0\n", 0, "Logged in using ChatGPT\n", 0, ""},
      {"CODEX v0.170.2", 0, "Logged in using an API key", 0, ""},
      {"Codex-CLI   1.0.0", 0, "logged in", 0, ""},
      {"codex-cli 0.99.9\n", 0, "Logged in", 0,
       "codex-cli 0.99.9 is older than 0.165.0, the first version this bench verified for an unattended "
       "interactive launch — update Codex, then select the row again"},
      {"codex v0.164.12", 0, "Logged in", 0,
       "codex-cli 0.164.12 is older than 0.165.0, the first version this bench verified for an unattended "
       "interactive launch — update Codex, then select the row again"},
      {"codex-cli 0.165\nmore", 0, "", 0, "codex --version did not name a version (codex-cli 0.165" + no_version_tail},
      {"  \n\n", 0, "", 0, "codex --version did not name a version (" + no_version_tail},
      {"codex-cli 0.200.0", 2, "", 0, "codex --version did not name a version (codex-cli 0.200.0" + no_version_tail},
      {"codex-cli 0.200.0", 0, "  Not Logged In  \r\nrun codex login", 0,
       "codex is not signed in (Not Logged In" + not_signed_tail},
      {"codex-cli 0.200.0", 0, "You are not signed in.", 0, "codex is not signed in (You are not signed in." + not_signed_tail},
      {"codex-cli 0.200.0", 0, "Logged in", 1, "codex is not signed in (Logged in" + not_signed_tail},
  };
  for (const Case& c : cases) {
    const std::string program = FakeCodex(c.version, c.version_code, c.login, c.login_code);
    EXPECT_EQ(testing::FailureText(CodexInteractiveReady(program)), c.want) << c.version << " / " << c.login;
  }
}

TEST_F(ReadyTest, CodexInteractiveReadyPassesLeadingArguments) {
  // Without "exec" as its first argument, the wrapper exits 5 with no output, so the call without
  // leading arguments quotes an empty line.
  const std::string program = WriteProgram(
      "bin2/wrapper", "#!/bin/sh\n[ \"$1\" = exec ] || exit 5\nshift\n"
                      "case \"$1\" in --version) echo 'codex-cli 0.165.1';; login) echo 'Logged in';; esac\n");
  EXPECT_EQ(testing::FailureText(CodexInteractiveReady(program, {"exec"})), "");
  EXPECT_EQ(testing::FailureText(CodexInteractiveReady(program)),
            "codex --version did not name a version () — check the install with bench check");
}

TEST_F(ReadyTest, CodexThatCannotStartNamesTheFailure) {
  // The program does not exist, so the spawn error text fills the quotes and the message is longer
  // than the empty-quote form.
  const std::string answer = testing::FailureText(CodexInteractiveReady(Path("bin1/absent")));
  EXPECT_TRUE(answer.starts_with("codex --version did not name a version (")) << answer;
  EXPECT_GT(answer.size(), std::string("codex --version did not name a version () — check the install with bench check").size());
}

TEST_F(ReadyTest, ProbeGivesOutputCodeAndLimits) {
  // stderr lands in the same pipe after stdout, giving "out\nerr\n", and the exit code 3 is passed
  // through.
  const std::string both = WriteProgram("bin1/both", "#!/bin/sh\necho out\necho err >&2\nexit 3\n");
  const detail::ProbeResult ran = detail::probe(both, {});
  EXPECT_EQ(ran.output, "out\nerr\n");
  EXPECT_EQ(ran.code, 3);

  const std::string killed = WriteProgram("bin1/killed", "#!/bin/sh\nkill -9 $$\n");
  // A program killed by a signal has no exit code and reports -1.
  EXPECT_EQ(detail::probe(killed, {}).code, -1);

  const detail::ProbeResult missing = detail::probe(Path("bin1/absent"), {});
  EXPECT_EQ(missing.code, -1);
  EXPECT_FALSE(missing.output.empty());

  // exec replaces the shell with sleep. The 20 s bound shows the 1 s limit stopped it well before
  // its 60 s.
  const std::string slow = WriteProgram("bin1/slow", "#!/bin/sh\nexec /bin/sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  const detail::ProbeResult late = detail::probe(slow, {}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the program's 60 s
  EXPECT_EQ(late.output, "did not answer within 1s");
  EXPECT_EQ(late.code, -1);
}

TEST(FirstLine, TrimsAndCutsAtTheFirstBreak) {
  EXPECT_EQ(detail::firstLine("  \n  one two \r\nthree"), "one two");
  EXPECT_EQ(detail::firstLine("a\rb"), "a");
  EXPECT_EQ(detail::firstLine(" \t "), "");
}

TEST(VersionLess, ComparesPartsAsNumbers) {
  struct Case {
    const char *major, *minor, *patch, *minimum;
    bool less;
  } const cases[] = {
      {"0", "165", "0", "0.165.0", false}, {"0", "99", "9", "0.165.0", true},
      {"0", "164", "99", "0.165.0", true}, {"0", "165", "1", "0.165.0", false},
      {"1", "0", "0", "0.165.0", false},   {"0", "165", "0", "0.165", false},
      {"0", "0", "0", "x.1.0", true},      {"0", "1", "0", "0.1.0.9", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::versionLess(c.major, c.minor, c.patch, c.minimum), c.less)
        << c.major << "." << c.minor << "." << c.patch << " vs " << c.minimum;
}

}  // namespace
}  // namespace trelvik::toolcfg
