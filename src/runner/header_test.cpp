// The session header block, line by line and word for word.

#include "runner/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using Lines = std::vector<std::string>;

// The base facts every test starts from: a claude session with no model, effort, preflight note or
// resume id. This gives the shortest watched block of eight lines.
HeaderFacts Facts() {
  HeaderFacts f;
  f.Session = "250301_ab_fix-login";
  f.Tool = "claude";
  f.RepoPath = "/dev/app";
  f.Worktree = "/dev/wt-250301_ab_fix-login";
  f.Bin = "/usr/local/bin/claude";
  f.Transcript = "/logs/250301_ab_fix-login-20250301-101500.log";
  return f;
}

// Colour is reset before and after each test, so the colour that OnlyTheWarningLineIsPainted turns
// on cannot leak into the other tests.
class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::InitColor(true); }
  void TearDown() override { ui::InitColor(true); }
};

// With no note and no resume id, the watched block is the two empty lines around session, repo,
// worktree, model, command and reopen, which makes eight lines.
TEST_F(HeaderTest, WatchedRunWithNothingOptionalHasEightLines) {
  EXPECT_EQ(HeaderLines(Facts(), HeaderRun::kWatchedTab, ""),
            (Lines{"",
                   "SESSION  : 250301_ab_fix-login",
                   "repo     : /dev/app",
                   "worktree : /dev/wt-250301_ab_fix-login   branch 250301_ab_fix-login",
                   "model    : default",
                   "command  : /usr/local/bin/claude (interactive, unattended)",
                   "reopen   : claude --resume 250301_ab_fix-login",
                   ""}));
}

// Every optional line appears here, making ten lines in all. The warning and resume lines come
// before the command line, and the headless command carries the model and effort as switches.
TEST_F(HeaderTest, HeadlessRunWithNoteAndResumeHasEveryLine) {
  HeaderFacts f = Facts();
  f.Model = "opus";
  f.Effort = "high";
  f.PreflightNote = "low disk space";
  EXPECT_EQ(HeaderLines(f, HeaderRun::kHeadless, "0b6f3c1e-conv"),
            (Lines{"",
                   "SESSION  : 250301_ab_fix-login",
                   "repo     : /dev/app",
                   "worktree : /dev/wt-250301_ab_fix-login   branch 250301_ab_fix-login",
                   "model    : opus · high",
                   "warning  : low disk space",
                   "resume   : the same conversation (0b6f3c1e-conv)",
                   "command  : /usr/local/bin/claude -p --permission-mode bypassPermissions --name "
                   "250301_ab_fix-login --model opus --effort high",
                   "transcript: /logs/250301_ab_fix-login-20250301-101500.log",
                   ""}));
}

// In a watched block with nothing optional, index 4 is the model line and index 6 is the reopen
// line. The "default"/"default" case shows both words in the model line but neither in the reopen
// command.
TEST_F(HeaderTest, ModelLineAndReopenCommand) {
  struct Case {
    std::string model, effort, model_line, reopen;
  } cases[] = {
      {"", "", "model    : default", "claude --resume 250301_ab_fix-login"},
      {"", "high", "model    : default · high", "claude --resume 250301_ab_fix-login --effort high"},
      {"default", "default", "model    : default · default", "claude --resume 250301_ab_fix-login"},
      {"sonnet", "", "model    : sonnet", "claude --resume 250301_ab_fix-login --model sonnet"},
      {"opus", "max", "model    : opus · max",
       "claude --resume 250301_ab_fix-login --model opus --effort max"},
  };
  for (const Case& c : cases) {
    HeaderFacts f = Facts();
    f.Model = c.model;
    f.Effort = c.effort;
    const Lines lines = HeaderLines(f, HeaderRun::kWatchedTab, "");
    // The size check comes first so that the indexed reads below cannot go out of range if a line
    // is added or lost.
    ASSERT_EQ(lines.size(), 8u) << c.model << "/" << c.effort;
    EXPECT_EQ(lines[4], c.model_line) << c.model << "/" << c.effort;
    EXPECT_EQ(lines[6], "reopen   : " + c.reopen) << c.model << "/" << c.effort;
    EXPECT_EQ(ReopenCommand(f.Session, c.model, c.effort), c.reopen);
  }
}

// In a headless block with nothing optional, index 5 is the command and index 6 is the transcript.
// The claude "default" case shows that a headless run passes "default" through.
TEST_F(HeaderTest, HeadlessArgumentsByTool) {
  struct Case {
    std::string tool, model, effort, command;
  } cases[] = {
      {"claude", "", "",
       "command  : /bin/t -p --permission-mode bypassPermissions --name 250301_ab_fix-login"},
      {"claude", "default", "",
       "command  : /bin/t -p --permission-mode bypassPermissions --name 250301_ab_fix-login "
       "--model default"},
      {"codex", "", "",
       "command  : /bin/t exec --approve-for-me -c sandbox_workspace_write.network_access=true"},
      {"codex", "gpt-5.1-codex", "medium",
       "command  : /bin/t exec --approve-for-me -c sandbox_workspace_write.network_access=true "
       "--model gpt-5.1-codex -c model_reasoning_effort=medium"},
  };
  for (const Case& c : cases) {
    HeaderFacts f = Facts();
    f.Tool = c.tool;
    f.Bin = "/bin/t";
    f.Model = c.model;
    f.Effort = c.effort;
    const Lines lines = HeaderLines(f, HeaderRun::kHeadless, "");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5], c.command) << c.tool << "/" << c.model << "/" << c.effort;
    EXPECT_EQ(lines[6], "transcript: " + f.Transcript);
  }
}

// A quote, "$(...)", square brackets and a space in a path would all change meaning in a shell, so
// each affected word must be wrapped in single quotes.
TEST_F(HeaderTest, WordsAShellWouldReadDifferentlyAreSingleQuoted) {
  HeaderFacts f = Facts();
  f.Session = "250301_ab_it's $(date)";
  f.Model = "opus[1m]";
  f.Bin = "/Applications/Tool Folder/claude";
  const Lines tab = HeaderLines(f, HeaderRun::kWatchedTab, "");
  EXPECT_EQ(tab[5], "command  : '/Applications/Tool Folder/claude' (interactive, unattended)");
  // The embedded single quote is written as '\'', which closes the quoting, adds an escaped quote
  // and reopens it.
  EXPECT_EQ(tab[6], R"(reopen   : claude --resume '250301_ab_it'\''s $(date)' --model 'opus[1m]')");
  const Lines headless = HeaderLines(f, HeaderRun::kHeadless, "");
  EXPECT_EQ(headless[5],
            R"(command  : '/Applications/Tool Folder/claude' -p --permission-mode bypassPermissions )"
            R"(--name '250301_ab_it'\''s $(date)' --model 'opus[1m]')");
  // The informational lines show the name as it is.
  EXPECT_EQ(tab[1], "SESSION  : 250301_ab_it's $(date)");
}

// Colour is forced on through the environment before InitColor(false). With a note and no resume
// id the block has nine lines, and the warning sits at index 5.
TEST_F(HeaderTest, OnlyTheWarningLineIsPainted) {
  testing::ScopedEnv env;
  env.Set("TRELVIK_COLOR", "always").Unset("NO_COLOR");
  ui::InitColor(false);
  HeaderFacts f = Facts();
  f.PreflightNote = "codex probably not signed in";
  const Lines lines = HeaderLines(f, HeaderRun::kWatchedTab, "");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[5], "\x1b[93mwarning  : codex probably not signed in\x1b[39m");
  // Every line other than the warning must contain no escape byte at all.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 5) continue;
    EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];
  }
}

// The empty first line gives the output its leading line feed, and the empty last line gives the
// doubled line feed at the end.
TEST_F(HeaderTest, PrintWritesEachLineWithALineFeed) {
  testing::CapturedOut captured;
  PrintHeader(Facts(), HeaderRun::kWatchedTab, "");
  EXPECT_EQ(captured.str(),
            "\nSESSION  : 250301_ab_fix-login\nrepo     : /dev/app\n"
            "worktree : /dev/wt-250301_ab_fix-login   branch 250301_ab_fix-login\n"
            "model    : default\n"
            "command  : /usr/local/bin/claude (interactive, unattended)\n"
            "reopen   : claude --resume 250301_ab_fix-login\n\n");
}

}  // namespace
}  // namespace trelvik::runner
