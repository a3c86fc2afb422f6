/*
 * Tests of the tools step and of NpmUserPrefix. Each test puts stub programs under bin/, which is
 * the only PATH folder, and sets what stubbed commands answer by writing rules to pkg.txt. It then
 * builds a Run with chosen declarations and calls ToolsStep for a given Os. The checks cover the
 * console output, the run's notes, outside, failed and unfinished fields, and record/install.log,
 * where the commands that ran are written in order.
 */
#include "machine/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/run.hpp"
#include "machine/tool_testing.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// The tools step on a machine whose only PATH folder is bin/, with the
// selected work given by the caller.
class ToolsStepTest : public ToolMachineTest {
 protected:
  // Each name becomes an executable bin/<name>, so the step locates that tool on PATH.
  void Programs(std::initializer_list<const char*> names) {
    for (const char* name : names) Program("bin/" + std::string(name));
  }

  // A run whose selected projects declare `declared`.
  static machine::Run RunNeeding(std::vector<require::Decl> declared) {
    // An empty bench plus Known = true makes PlanOf use only `declared` and read no project
    // definitions; with no Projects selected, no selection filters anything.
    machine::Run r;
    r.env.Bench = std::make_shared<benchfile::Config>();
    r.env.Known = true;
    r.env.Declared = std::move(declared);
    return r;
  }
};

// git, gh and claude are found, so nothing is installed and nothing is printed. rustc is outside
// the catalogue, so it gets its own note instead of an install.
TEST_F(ToolsStepTest, InstalledToolsAreSilentAndTheRestAreNamedInNotes) {
  Programs({"git", "gh", "claude"});
  machine::Run r = RunNeeding({{"Alpha", {"rustc >=1.80"}}});
  ToolsStep(r, Os::Darwin);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "Not installed, because nothing you have selected needs them: node, codex, wrangler. Setup "
                         "installs one when a brief or project asks for it.",
                         "rustc is needed by Alpha project definition but is not one setup installs; that project's "
                         "instructions say how to set it up."}));
  EXPECT_TRUE(r.outside.empty());
  EXPECT_EQ(r.failed, 0);

  // One tool skipped is "it"; a tool from outside the catalogue that is
  // there is not mentioned.
  Programs({"node", "npm", "wrangler", "rustc"});
  machine::Run again = RunNeeding({{"Alpha", {"rustc >=1.80"}}});
  ToolsStep(again, Os::Darwin);
  EXPECT_EQ(again.notes, (std::vector<std::string>{"Not installed, because nothing you have selected needs it: "
                                                   "codex. Setup installs one when a brief or project asks for it."}));
  EXPECT_EQ(Read("record/install.log"), "<missing>");
}

// No brew program is stubbed, so git's install is refused before any command runs. The
// expectations show that failure counts once, puts git in unfinished, and leaves the later codex
// install to go ahead through npm.
TEST_F(ToolsStepTest, ARefusedInstallFailsThatToolAndTheOthersGoOn) {
  // A Mac without Homebrew: git cannot be installed, codex still can with
  // the npm that is there.
  Programs({"gh", "claude", "node", "npm"});
  machine::Run r = RunNeeding({{"Alpha", {"codex"}}});
  ToolsStep(r, Os::Darwin);
  EXPECT_EQ(Output(),
            "\nInstalling git - git holds every repo and worktree a session works in.\n"
            "  git was not installed: Homebrew is not on this Mac - install it from https://brew.sh, then reply "
            "setup\n"
            "\nInstalling codex - Codex runs the sessions whose brief says Tool: codex.\n"
            "  npm install -g @openai/codex@latest\n"
            "  codex is installed; a terminal opened from now on finds it\n");
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.unfinished, std::vector<std::string>{"git"});
  EXPECT_EQ(r.outside, std::vector<std::string>{"installed codex (npm install -g @openai/codex@latest)"});
  EXPECT_EQ(Read("record/install.log"), "npm install -g @openai/codex@latest\n");
}

// The link points at a version folder that does not exist. Its removal must be printed, and listed
// in outside, before the installer line.
TEST_F(ToolsStepTest, ADeadLinkLeftByAnEarlierInstallIsRemovedFirst) {
  Programs({"git", "gh"});
  ASSERT_TRUE(core::MakeDirs(Path("home/.local/bin")).has_value());
  const std::string link = Path("home/.local/bin/claude");
  ASSERT_EQ(::symlink(Path("home/.local/share/claude/versions/1.0.0").c_str(), link.c_str()), 0);
  machine::Run r = RunNeeding({});
  ToolsStep(r, Os::Darwin);
  const std::string out = Output();
  EXPECT_TRUE(out.starts_with("\nInstalling claude - Claude Code runs the sessions whose brief says Tool: claude.\n"
                              "  removed the dead link " +
                              link + "\n  the installer from https://claude.ai/install.sh\n"))
      << out;
  EXPECT_EQ(r.outside, (std::vector<std::string>{"removed the dead link " + link,
                                                 "installed claude (the installer from https://claude.ai/install.sh)"}));
  // lstat checks the link itself rather than its target, so this proves the dead link is gone.
  struct stat st{};
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(r.failed, 0);
}

// The prefix folder does not exist, so NpmUserPrefix moves the prefix. The record shows "npm
// config set prefix" running before the npm install, in that order.
TEST_F(ToolsStepTest, OnLinuxAnUnwritableNpmPrefixMovesToTheHomeFolderOnce) {
  Programs({"git", "gh", "claude", "node", "npm"});
  const std::string user = Path("home/.local");
  // A prefix this process cannot write into (it does not exist, so not even
  // root can).
  Write("pkg.txt", "npm prefix -g => " + Path("no-such/usr") + "\n");
  machine::Run first = RunNeeding({{"Alpha", {"codex"}}});
  ToolsStep(first, Os::Linux);
  const std::string change = "set npm's global prefix to " + user + " in ~/.npmrc, so global installs need no sudo";
  EXPECT_EQ(first.outside, (std::vector<std::string>{change, "installed codex (npm install -g @openai/codex@latest)"}));
  EXPECT_NE(Output().find("\n  " + change + "\n  npm install -g @openai/codex@latest\n"), std::string::npos);
  EXPECT_EQ(Read("record/install.log"),
            "npm config set prefix " + user + "\nnpm install -g @openai/codex@latest\n");

  // npm now names the home folder's prefix: nothing to change.
  Write("pkg.txt", "npm prefix -g => " + user + "/\n");
  machine::Run second = RunNeeding({{"Alpha", {"codex"}}});
  ToolsStep(second, Os::Linux);
  EXPECT_EQ(second.outside, std::vector<std::string>{"installed codex (npm install -g @openai/codex@latest)"});
}

// Each case sets npm's answer for `npm prefix -g` and checks both the returned change text and the
// commands recorded. A failing npm, a missing answer and an empty answer all lead to the same move
// as an unwritable prefix.
TEST_F(ToolsStepTest, NpmsPrefixMovesUnlessNpmNamesOneThatIsWritableOrTheUsers) {
  Programs({"npm"});
  ASSERT_TRUE(core::MakeDirs(Path("prefix")).has_value());
  const std::string user = Path("home/.local");
  const std::string moved = "set npm's global prefix to " + user + " in ~/.npmrc, so global installs need no sudo";
  struct Case {
    const char* name;
    std::string rule;
    std::string want;
    std::string record;
  } cases[] = {
      {"npm fails", "npm prefix -g =1> " + Path("prefix") + "\n", moved, "npm config set prefix " + user + "\n"},
      {"npm does not answer", "", moved, "npm config set prefix " + user + "\n"},
      {"npm names no folder", "npm prefix -g => \\n\n", moved, "npm config set prefix " + user + "\n"},
      {"a writable prefix", "npm prefix -g => " + Path("prefix") + "\n", "", ""},
      {"already the home folder's", "npm prefix -g => " + user + "/\n", "", ""},
      {"an unwritable prefix", "npm prefix -g => " + Path("no-such/usr") + "\n", moved,
       "npm config set prefix " + user + "\n"},
  };
  // The record is removed before each case so it holds only that case's commands. A missing record
  // then reads as "" through value_or.
  for (const Case& c : cases) {
    Write("pkg.txt", c.rule);
    (void)::unlink(Path("record/install.log").c_str());
    EXPECT_EQ(NpmUserPrefix(), c.want) << c.name;
    EXPECT_EQ(core::ReadFile(Path("record/install.log")).value_or(""), c.record) << c.name;
  }
}

// TRELVIK_TEST_FAIL=install makes the stubbed installer exit with code 1. The failure counts once,
// leaves claude unfinished, and records no change in outside.
TEST_F(ToolsStepTest, AFailedInstallerCountsOnceAndLeavesTheToolToDo) {
  Programs({"git", "gh"});
  env_.Set("TRELVIK_TEST_FAIL", "install");
  machine::Run r = RunNeeding({});
  ToolsStep(r, Os::Darwin);
  EXPECT_TRUE(Output().ends_with("  claude was not installed: the installer from https://claude.ai/install.sh exited "
                                 "with code 1\n"));
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.unfinished, std::vector<std::string>{"claude"});
  EXPECT_TRUE(r.outside.empty());
}

}  // namespace
}  // namespace trelvik::machine
