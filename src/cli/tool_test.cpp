/*
 * Tests toolCommand through rows whose Tool keeps the ToolCall, notes whether colour was on, and
 * answers 3. The tests cover which word fills Text, Words or Args and when DryRun is set, and the
 * colour and interactivity switches. They also cover bench discovery and the logged command, the
 * redaction of report text in the log, and the answer for a row with an empty Tool.
 */
#include "cli/tool.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "menu/screen_testing.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/color.hpp"

namespace trelvik::cli::detail {
namespace {

class ToolCommandTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The bench path points at a file the word-mapping cases never write, and those cases expect
    // an empty DevRoot.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_BENCH", Path("none/BENCH.md")).Set("TRELVIK_POINTER", Path("pointer.md"));
  }
  // Runs `word` with `words` through a row that notes its call.
  int Run(std::string_view word, std::vector<std::string> words) {
    launcher::Entry row{.Word = word, .Where = launcher::kCommandLine, .Run = launcher::Tool([this](const launcher::ToolCall& c) {
                          got.emplace(c);
                          // The check reads "was colour on": Act returns its text changed only
                          // when colour is on, and it is evaluated at call time, after toolCommand
                          // has set colour from the words.
                          colour = ui::Act("x") != "x";
                          return 3;
                        })};
    return toolCommand(context::Context{}, row, words);
  }
  std::optional<launcher::ToolCall> got;
  bool colour = false;
  trelvik::testing::ScopedEnv env_;
};

TEST_F(ToolCommandTest, WhatEachWordHandsOn) {
  // Each case gives the name for the trace, the word and its words, then the expected Text, the
  // raw Words passed on, the record's Args and its DryRun.
  struct Case {
    const char* name;
    const char* word;
    std::vector<std::string> words;
    std::string text;
    std::vector<std::string> passed;
    std::string args;
    bool dry;
  };
  const Case cases[] = {
      {"update --what-if", "update", {"--what-if"}, "", {}, "", true},
      {"update --whatif", "update", {"--whatif"}, "", {}, "", true},
      {"update --dry-run", "update", {"--dry-run"}, "", {}, "", true},
      {"update -WhatIf", "update", {"-WhatIf"}, "", {}, "", true},
      {"--what-if as a value", "update", {"--bench-file", "--what-if"}, "", {}, "", true},
      {"update with tools", "update", {"claude", "codex"}, "", {}, "claude codex", false},
      {"channel beta", "channel", {"beta"}, "beta", {}, "", false},
      {"bare channel", "channel", {}, "", {}, "", false},
      {"report text", "report", {"the", "menu", "froze"}, "the menu froze", {}, "", false},
      {"setup words unparsed", "setup", {"--planning", "/p", "--no-color"}, "", {"--planning", "/p", "--no-color"}, "", false},
      {"rollback dry run", "rollback", {"--dry-run"}, "", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.reset();
    EXPECT_EQ(Run(c.word, c.words), 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(got->Words, c.passed);
    EXPECT_EQ(got->Record.Args, c.args);
    EXPECT_EQ(got->Record.DryRun, c.dry);
    EXPECT_EQ(got->Record.DevRoot, "");
  }
}

TEST_F(ToolCommandTest, ColourAndInteractivity) {
  trelvik::testing::ScopedEnv env;
  // With these settings colour would be on unless a recognised no-colour word is given.
  env.Unset("NO_COLOR").Set("TRELVIK_COLOR", "always").Set("TERM", "xterm").Set("TRELVIK_TEST_CONSOLE", "1");
  Run("setup", {"--planning", "/p", "--no-color"});
  EXPECT_FALSE(colour);
  // "--nocolor" is neither of the two spellings toolCommand checks, so colour stays on.
  Run("setup", {"--nocolor"});
  EXPECT_TRUE(colour) << "other spellings leave colour to the usual rules";
  // "-NOCOLOR" matches "-nocolor" because the comparison ignores case.
  Run("check", {"-NOCOLOR"});
  EXPECT_FALSE(colour);
  EXPECT_TRUE(got->Record.Interactive);
  // This spelling reaches the noninteractive switch, so the record comes out non-interactive.
  Run("check", {"--non-interactive"});
  EXPECT_FALSE(got->Record.Interactive);
  // Leaves colour switched off, as a no-colour word would, so later tests do not inherit the
  // coloured settings.
  ui::InitColor(true);
}

TEST_F(ToolCommandTest, ABenchIsFoundAndTheCommandLogged) {
  // The bench file names its own folder as the coding folder, so DevRoot resolves to Path("bench")
  // and the log lands under bench/.bench.
  Write("bench/BENCH.md", "# Bench\nName: b\nCodingFolder: " + Path("bench") + "\n");
  Run("channel", {"--bench-file", Path("bench/BENCH.md"), "beta"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Record.DevRoot, Path("bench"));
  EXPECT_EQ(got->Text, "beta");
  const std::string log = core::ReadFile(Path("bench/.bench/trelvik.log")).value_or("");
  // The logged line is the word followed by the raw words joined by spaces, switches included.
  EXPECT_NE(log.find(" channel --bench-file " + Path("bench/BENCH.md") + " beta\n"), std::string::npos) << log;
}

TEST_F(ToolCommandTest, AReportsTextIsLoggedRedacted) {
  Write("bench/BENCH.md", "# Bench\nName: b\nCodingFolder: " + Path("bench") + "\n");
  const std::string token = "ghp_" + std::string(36, 'a');
  Run("report", {"--bench-file", Path("bench/BENCH.md"), "pasted", token, "password=hunter22"});
  ASSERT_TRUE(got);
  // The report gets the text as typed, and redacts it itself.
  EXPECT_EQ(got->Text, "pasted " + token + " password=hunter22");
  const std::string log = core::ReadFile(Path("bench/.bench/trelvik.log")).value_or("");
  // Both the token and the value after "password=" become [redacted], while the other words stay
  // as typed.
  EXPECT_NE(log.find(" pasted [redacted] password=[redacted]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter22"), std::string::npos) << log;
}

TEST_F(ToolCommandTest, AnOperationNotInThisBuild) {
  // Screen captures what the console prints so it can be compared.
  menu::testing::Screen screen;
  // A default-constructed Tool is empty, which is what makes the operation unavailable.
  launcher::Entry row{.Word = "fix", .Where = launcher::kCommandLine, .Run = launcher::Tool{}};
  EXPECT_EQ(toolCommand(context::Context{}, row, std::vector<std::string>{"--dry-run"}), 1);
  EXPECT_EQ(screen.Text(), "fix is not available in this build of trelvik.\n");
}

}  // namespace
}  // namespace trelvik::cli::detail
