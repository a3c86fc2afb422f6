/*
 * Tests the machine's banner helpers inside a temporary folder with a scoped environment. The
 * helpers covered are path shortening, the bench integration items, the setup, fix and update
 * lines that Banner builds from the search path and a versions record, and the order in which
 * bannerText joins its lines. SetUp points HOME, TRELVIK_HOME, the two tool configuration folders
 * and the user-path file into the temporary folder. The expected "~/..." strings therefore refer
 * to Path("home"), and no test depends on the real home.
 */
#include "machine/banner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/files.hpp"

#include "machine/shims.hpp"
#include "machine/skill.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class BannerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // HOME and TRELVIK_HOME both name the temporary home, so shortPaths turns Path("home/...")
    // into "~/..." in every expected string below.
    env_.Set("HOME", Path("home")).Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "/opt/trelvik");
    env_.Set("CLAUDE_CONFIG_DIR", Path("home/.claude")).Set("CODEX_HOME", Path("home/.codex"));
    // The PATH check in benchItems follows this file's content: the cases below write either both
    // wanted folders or "/usr/bin" into it.
    env_.Set("TRELVIK_USER_PATH_FILE", Path("user-path"));
    code_ = Path("code");
  }

  testing::ScopedEnv env_;
  std::string code_;
};

// The "%USERPROFILE%" path is returned untouched. A trailing slash, "." and ".." steps and doubled
// separators are cleaned away, then the home prefix becomes "~". "/opt//tools/" lies outside the
// home, so it is only cleaned.
TEST_F(BannerTest, ShortPathsCleanAndTildeButLeaveWindowsVariables) {
  EXPECT_EQ(shortPaths({"%USERPROFILE%\\.local\\bin", Path("home/.local/bin/"), Path("home/./x/../.local//bin"),
                        "/opt//tools/"}),
            (std::vector<std::string>{"%USERPROFILE%\\.local\\bin", "~/.local/bin", "~/.local/bin", "/opt/tools"}));
}

TEST_F(BannerTest, BenchItemsNameMissingShimsSkillsAndPath) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::vector<std::string> setup;
    std::vector<std::string> fix;
  };
  // Both folders benchItems wants on PATH, joined with ':' as on Linux. Every case that must not
  // report PATH writes this value.
  const std::string onPath = code_ + ":" + Path("home/.local/bin");
  // Writes every shim for Linux so the shim item drops out. A failing ASSERT inside the lambda
  // returns only from the lambda, not from the test.
  auto shims = [&] {
    for (const std::string& name : shimNames()) ASSERT_TRUE(writeShim(code_, name, Os::Linux).status.has_value());
  };
  const std::vector<Case> cases = {
      {"both shims missing are one item naming both",
       [&] { Write("user-path", onPath); },
       {"launch and bench shim missing"},
       {}},
      {"an outdated shim adds nothing",
       [&] {
         shims();
         // An overwritten bench shim that execs another program still counts as present, because
         // the expected setup list stays empty.
         Write("code/bench", "#!/bin/sh\n# Written by trelvik setup.\nexec /old/trelvik\n");
         Write("user-path", onPath);
       },
       {},
       {}},
      {"a skill missing for a tool that is here",
       [&] {
         shims();
         Write("user-path", onPath);
         // Creating the codex home makes codex count as installed, and only its skill is reported.
         // No folder is made for claude, so no claude skill item appears.
         ASSERT_TRUE(core::MakeDirs(Path("home/.codex")).has_value());
       },
       {"trelvik skill missing for codex"},
       {}},
      {"PATH lacking the coding folder and the local bin",
       [&] {
         shims();
         Write("user-path", "/usr/bin");
       },
       {},
       {"not on PATH: " + code_ + ", ~/.local/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty code and home folders, because earlier cases leave shims and
    // folders behind.
    std::filesystem::remove_all(Path("code"));
    std::filesystem::remove_all(Path("home"));
    c.arrange();
    std::vector<std::string> setup, fix;
    // The located map is empty and both lists start empty, so the expectations are exactly what
    // benchItems appended.
    benchItems(code_, {}, setup, fix, Os::Linux);
    EXPECT_EQ(setup, c.setup);
    EXPECT_EQ(fix, c.fix);
  }
}

// The tools: a required tool missing or not signed in is for setup, a dead
// link for fix and never also missing; the update line comes from the
// versions record alone.
TEST_F(BannerTest, ToolsAndUpdatesFromTheSearchPathAndTheRecord) {
  // The search path is only the temporary bin. The final check looks for the file named by
  // TRELVIK_TEST_RECORD to show that no tool was run.
  env_.Set("PATH", Path("bin")).Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record"));
  // Without these tokens and keys, sign-in state can come only from files under the temporary
  // home.
  env_.Unset("GH_TOKEN").Unset("GITHUB_TOKEN").Unset("ANTHROPIC_API_KEY").Unset("GH_CONFIG_DIR");
  // git, claude and wrangler become executable stubs, while gh is left out of bin.
  for (const char* tool : {"bin/git", "bin/claude", "bin/wrangler"}) {
    Write(tool, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(Path(tool).c_str(), 0755), 0);
  }
  ASSERT_TRUE(core::MakeDirs(Path("home/.local/bin")).has_value());
  // A gh link to a missing file shows up only as a fix item, never also as "gh missing" in the
  // setup line.
  ASSERT_EQ(::symlink(Path("gone/gh").c_str(), Path("home/.local/bin/gh").c_str()), 0);
  Env e;
  e.DevRoot = code_;
  e.Known = true;
  // claude is found but has no credentials, so it is reported as not signed in. No update line
  // appears because no versions record exists yet.
  EXPECT_EQ(Banner(e, Os::Linux),
            (std::vector<std::string>{
                "setup needed: claude not signed in — reply setup",
                "a tool link points at a missing file: ~/.local/bin/gh — reply fix",
            }));
  EXPECT_EQ(updatesLine(code_), "");

  // Numbers past every integer type are compared exactly.
  Write("code/.bench/tool-versions.md",
        "Checked: 2020-01-01T00:00:00Z\ngit: 2.40.0 2.43.0 apt\nclaude: 18446744073709551617.0.0 2.0.1 native\n"
        "gh: 2.1.0 2.2.0 -\nwrangler: 3.1.0 3.18446744073709551616.0 npm\n");
  // Once the dead link is gone, gh counts as plainly missing and moves to the setup line.
  std::filesystem::remove(Path("home/.local/bin/gh"));
  Write("home/.claude/.credentials.json", "{}");
  // With the credentials file and the API key both present, claude drops out of the setup line.
  env_.Set("ANTHROPIC_API_KEY", "sk-test");
  EXPECT_EQ(Banner(e, Os::Linux), (std::vector<std::string>{
                                      "setup needed: gh missing — reply setup",
                                      "updates available: git 2.43.0, wrangler 3.18446744073709551616.0 — reply update",
                                  }));
  EXPECT_FALSE(core::Exists(Path("record")));  // nothing was started
}

TEST_F(BannerTest, LinesComeInTheirOrderAndFixItemsJoinWithSemicolons) {
  // No input gives no lines at all, not empty strings.
  EXPECT_TRUE(bannerText({}, {}, "", {}).empty());
  // Setup items share one line joined with ", ", pins pass through as given, and fix items are
  // joined with "; " before the reply word.
  EXPECT_EQ(bannerText({"gh not signed in", "launch shim missing"}, {"node pinned to 20 by web"},
                       "updates available: gh 2.60.0 — reply update",
                       {"a tool link points at a missing file: ~/.local/bin/gh", "not on PATH: ~/.local/bin"}),
            (std::vector<std::string>{
                "setup needed: gh not signed in, launch shim missing — reply setup",
                "node pinned to 20 by web",
                "updates available: gh 2.60.0 — reply update",
                "a tool link points at a missing file: ~/.local/bin/gh; not on PATH: ~/.local/bin — reply fix",
            }));
}

}  // namespace
}  // namespace trelvik::machine
