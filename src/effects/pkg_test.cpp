/*
 * Tests Package, Probe, Attached and detail::capture, first in test-fixture mode against a canned
 * rules file and the record logs, then for real with sh scripts. SetUp clears the test switches,
 * so each test opts into fixture mode itself. It also points the record folder into the temporary
 * folder, so the real-mode tests can check that nothing was recorded.
 */
#include "effects/pkg.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "effects/effects.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

class PkgTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset("TRELVIK_TEST")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TEST_PKG");
  }
  trelvik::testing::ScopedEnv env_;
};

TEST_F(PkgTest, FixtureModeAnswersFromCannedRulesAndRecords) {
  // The rules file shows the canned format: spaces around a rule are ignored, a literal
  // backslash-n in an answer becomes a line feed, and the CR LF ending is dropped.
  env_.Set("TRELVIK_TEST", "1")
      .Set("TRELVIK_TEST_PKG", Write("canned.txt", "  brew install gh    => ok\\nnext\r\n"
                                                   "node --version => v22.1.0\n"));
  // The program is matched and recorded by its base name, so the full path still hits the rule; a
  // command with no rule answers code 1 with no output.
  EXPECT_EQ(Package("/opt/homebrew/bin/brew", {"install", "gh"}), (Captured{0, "ok\nnext"}));
  EXPECT_EQ(Package("npm", {"install", "-g", "x"}), (Captured{1, ""}));
  EXPECT_EQ(Probe("node", {"--version"}), (Captured{0, "v22.1.0"}));
  EXPECT_EQ(Probe("gh", {"--version"}), (Captured{1, ""}));
  EXPECT_EQ(Read("rec/pkg.log"), "brew install gh\nnpm install -g x\n");
  EXPECT_EQ(Read("rec/probe.log"), "node --version\ngh --version\n");
}

TEST_F(PkgTest, FixtureModeAttachedRecordsUnderItsKindAndFailsWhenForced) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FAIL", "install");
  // The forced "install" failure gives 1 even though the script would exit 0; "signin" is not
  // forced and succeeds.
  EXPECT_EQ(Attached("install", "/bin/bash", {"-c", "exit 0"}), 1);
  EXPECT_EQ(Attached("signin", "claude", {"login"}), 0);
  env_.Unset("TRELVIK_TEST_FAIL");
  EXPECT_EQ(Attached("install", "npm.cmd", {"i"}), 0);
  // The display form drops the folder and the ".cmd" ending: /bin/bash records as bash and npm.cmd
  // as npm.
  EXPECT_EQ(Read("rec/install.log"), "bash -c exit 0\nnpm i\n");
  EXPECT_EQ(Read("rec/signin.log"), "claude login\n");
}

TEST_F(PkgTest, CaptureCollectsBothStreamsInOrder) {
  const struct {
    const char* script;
    Captured want;
  } cases[] = {
      {"echo v1.2 >&2", {0, "v1.2\n"}},
      {"echo one; echo two >&2; echo three", {0, "one\ntwo\nthree\n"}},
      {"printf 'a\\r\\nb\\r\\n\\r'; exit 3", {3, "a\nb\n\r"}},
      {"cat; echo input was empty", {0, "input was empty\n"}},
      {"kill -TERM $$", {-1, ""}},
      {"printf '%s %s %s %s' \"$NO_UPDATE_NOTIFIER\" \"$npm_config_update_notifier\" \"$NO_COLOR\" "
       "\"$GIT_TERMINAL_PROMPT\"",
       {0, "1 false 1 0"}},
  };
  // The rows check that stderr is merged into stdout in order, that CR LF becomes LF while a lone
  // CR stays, that input comes from the null device, that a signal gives -1, and that all four
  // quiet-environment entries are set.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::capture(10s, "sh", {"-c", c.script}), c.want) << c.script;
  }
}

TEST_F(PkgTest, ProbeRunsForRealOutsideFixtureMode) {
  EXPECT_EQ(Probe("sh", {"-c", "echo 1.0 >&2"}), (Captured{0, "1.0\n"}));
  // Outside fixture mode nothing is recorded.
  EXPECT_FALSE(core::Exists(Path("rec/probe.log")));
}

TEST_F(PkgTest, CaptureKillsAtTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild sleep holds the pipe too: the whole group must go.
  const Captured got = detail::capture(200ms, "sh", {"-c", "sleep 30 & sleep 30; echo never"});
  EXPECT_EQ(got.code, -1);
  EXPECT_EQ(got.output, "");
  // Far less than the 30-second sleeps, so the kill reached the whole group instead of waiting for
  // the pipe to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PkgTest, CaptureOfAMissingProgramIsCodeOneWithTheReason) {
  const Captured got = detail::capture(1s, "trelvik-no-such-program", {"x"});
  EXPECT_EQ(got.code, 1);
  EXPECT_NE(got.output.find("trelvik-no-such-program"), std::string::npos) << got.output;
}

TEST_F(PkgTest, AttachedReturnsTheExitStatus) {
  // NO_COLOR is removed from this process, so the check below shows that Attached does not add it.
  env_.Unset("NO_COLOR");
  const std::string out = Path("env.txt");
  EXPECT_EQ(Attached("install", "sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(Attached("install", "sh", {"-c", "kill -TERM $$"}), -1);
  EXPECT_EQ(Attached("install", "trelvik-no-such-program", {}), 127);
  // Only the update-notice entries are added, not the captured runs' others.
  EXPECT_EQ(Attached("install", "sh",
                     {"-c", "printf '%s %s %s' \"$NO_UPDATE_NOTIFIER\" \"$npm_config_update_notifier\" "
                            "\"${NO_COLOR-unset}\" > " + out}),
            0);
  EXPECT_EQ(Read("env.txt"), "1 false unset");
  EXPECT_FALSE(core::Exists(Path("rec/install.log")));
}

}  // namespace
}  // namespace trelvik::effects
