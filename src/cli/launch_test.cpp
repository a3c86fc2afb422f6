/*
 * Checks how the `launch` words become launcher::Options and when the PowerShell launcher runs.
 * Each parse case goes through parse() and then launchOptions(), the path a real command line
 * takes. wantsLegacy() and legacy() are tested apart: one decides whether the switch is there, the
 * other finds and runs the bench's script or refuses. The legacy tests depend on environment
 * variables that point at a bench file and a record folder.
 */
#include "cli/launch.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

// Parses the words exactly as the command line does, so each case tests the flag parser and
// launchOptions() together.
std::expected<launcher::Options, std::string> OptionsOf(std::vector<std::string> words) {
  return launchOptions(parse(words));
}

// Tool, Visible and Notify are lowercased and Project keeps its case. --dev-root fills Coding. A
// negative --await-poll-seconds of -5 is kept as given, and AwaitMins stays 0 when it is not
// passed.
TEST(LaunchOptionsTest, SwitchesFillTheOptions) {
  auto opt = OptionsOf({"--tool", "Codex", "--visible", "TABS", "--tidy", "--bench-file", "/b/BENCH.md", "--dev-root",
                        "/d", "--notify", "None", "--all", "--expanded", "--menu-width", "90", "--dry-run",
                        "--no-color", "--no-pull", "--verbose", "--no-start", "--await-poll-seconds", "-5",
                        "--project-action", "pause", "--project", "Web", "--all-statuses"});
  ASSERT_TRUE(opt.has_value()) << opt.error();
  EXPECT_EQ(opt->Tool, "codex");
  EXPECT_EQ(opt->Visible, "tabs");
  EXPECT_TRUE(opt->Tidy);
  EXPECT_EQ(opt->BenchFile, "/b/BENCH.md");
  EXPECT_EQ(opt->Coding, "/d");
  EXPECT_EQ(opt->Notify, "none");
  EXPECT_TRUE(opt->All);
  EXPECT_TRUE(opt->Expanded);
  EXPECT_EQ(opt->Width, 90);
  EXPECT_TRUE(opt->DryRun);
  EXPECT_TRUE(opt->NoColor);
  EXPECT_TRUE(opt->NoPull);
  EXPECT_TRUE(opt->Verbose);
  EXPECT_TRUE(opt->NoStart);
  EXPECT_EQ(opt->AwaitPoll, -5);
  EXPECT_EQ(opt->AwaitMins, 0);
  EXPECT_EQ(opt->ProjectAct, "pause");
  EXPECT_EQ(opt->Project, "Web");
  EXPECT_TRUE(opt->AllStatuses);
  EXPECT_FALSE(opt->HasSelect);
  EXPECT_EQ(opt->Visible, "tabs");
}

// After the word `paste`, the remaining words, switches included, are joined with blanks into
// Select. With `paste --force` the result has two blanks. A later `paste` replaces a --select
// value. A zero --width lets --menu-width's 90 stand, a non-number gives 0, and 99999999999 is
// capped at 2147483647. --coding wins over --devroot unless it is empty.
TEST(LaunchOptionsTest, WordsAndSelect) {
  struct Case {
    std::vector<std::string> words;
    std::string tool;
    std::string select;
    bool hasSelect;
    int width;
    std::string coding;
  } cases[] = {
      {{"Claude"}, "claude", "", false, 0, ""},
      {{"--select"}, "", "", true, 0, ""},
      {{"--select", "2 anyway"}, "", "2 anyway", true, 0, ""},
      {{"paste", "a", "b", "--force"}, "", "paste a b --force", true, 0, ""},
      {{"paste", "--force"}, "", "paste  --force", true, 0, ""},
      {{"--select", "go", "paste"}, "", "paste", true, 0, ""},
      {{"codex", "paste", "whatever", "claude"}, "codex", "paste whatever claude", true, 0, ""},
      {{"--width", "0", "--menu-width", "90"}, "", "", false, 90, ""},
      {{"--width", "abc"}, "", "", false, 0, ""},
      {{"--width", "99999999999"}, "", "", false, 2147483647, ""},
      {{"--coding", "/c", "--devroot", "/d"}, "", "", false, 0, "/c"},
      {{"--coding=", "--devroot", "/d"}, "", "", false, 0, "/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto opt = OptionsOf(c.words);
    ASSERT_TRUE(opt.has_value()) << opt.error();
    EXPECT_EQ(opt->Tool, c.tool);
    EXPECT_EQ(opt->Select, c.select);
    EXPECT_EQ(opt->HasSelect, c.hasSelect);
    EXPECT_EQ(opt->Width, c.width);
    EXPECT_EQ(opt->Coding, c.coding);
  }
}

// A word is refused when it is unknown, when it is a second tool word, when it follows --tool, or
// when it is a negative number. Every refusal names the word and ends with "Nothing was started."
TEST(LaunchOptionsTest, RefusedWords) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"frobnicate", "--no-pull"}, "launch: 'frobnicate' is not claude, codex or paste. Nothing was started."},
      {{"claude", "codex"}, "launch: 'codex' is not claude, codex or paste. Nothing was started."},
      {{"--tool", "codex", "Claude"}, "launch: 'Claude' is not claude, codex or paste. Nothing was started."},
      {{"-3"}, "launch: '-3' is not claude, codex or paste. Nothing was started."},
  };
  for (const Case& c : cases) {
    auto opt = OptionsOf(c.words);
    ASSERT_FALSE(opt.has_value()) << ::testing::PrintToString(c.words);
    EXPECT_EQ(opt.error(), c.message);
  }
}

class InstructionTest : public testing::TempDirTest {};

// Surrounding blank lines, spaces and the CR are trimmed from the file's text. An unreadable file
// is refused with the reason between a fixed prefix and suffix, and an empty --instruction-file=
// gives no instruction.
TEST_F(InstructionTest, FileTextTrimmedOrRefusal) {
  const std::string file = Write("note.txt", "\n  keep the diff small \r\n\n");
  auto opt = OptionsOf({"--instruction-file", file});
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->Instruction, "keep the diff small");

  auto missing = OptionsOf({"--instruction-file", Path("missing.txt")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("launch: the instruction could not be read: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(". Nothing was started.")) << missing.error();

  auto none = OptionsOf({"--instruction-file="});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Instruction, "");
}

// The switch counts with any number of dashes, with a value, in any case, or as the value of
// --tool. The bare word `legacy` does not count, and neither does the value of --select.
TEST(LegacyTest, SwitchOrWordSelectsIt) {
  struct Case {
    std::vector<std::string> words;
    bool legacy;
  } cases[] = {
      {{"--legacy"}, true},     {{"---legacy"}, true},          {{"--legacy=yes"}, true},
      {{"-LEGACY"}, true},      {{"--tool", "-Legacy"}, true},  {{"legacy"}, false},
      {{"--tool", "x"}, false}, {{"--select", "--legacy"}, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>& words = c.words;
    EXPECT_EQ(wantsLegacy(parse(words), words), c.legacy) << ::testing::PrintToString(c.words);
  }
}

// The PowerShell launcher of the bench's coding folder runs with the words
// that are not the legacy switch; without the script nothing runs.
class LegacyLauncherTest : public trelvik::testing::TempDirTest {
 protected:
  // CodingFolder in the bench file decides where the script is looked for. The record folder
  // receives the foreground log of the command that would run.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Set("TRELVIK_BENCH", Write("bench/BENCH.md", "# Bench\n\nCodingFolder: " + Path("code") + "\n"))
        .Set("TRELVIK_POINTER", Path("no-pointer.md"));
  }
  trelvik::testing::ScopedEnv env_;
  trelvik::testing::CapturedOut out_;
};

TEST_F(LegacyLauncherTest, RunsTheBenchsScriptWithTheOtherWordsOrRefuses) {
  // The script is looked for at the CodingFolder joined with Trel-Vik/bench/launch.ps1.
  const std::string script = Path("code/Trel-Vik/bench/launch.ps1");
  const std::vector<std::string> words = {"--legacy", "a", "-LEGACY", "---legacy", "b"};
  EXPECT_EQ(legacy(words), 1);
  EXPECT_EQ(out_.Take(),
            "The PowerShell launcher is not on this bench (" + script + "). Reply launch to use trelvik.\n");
  EXPECT_FALSE(core::Exists(Path("record/foreground.log")));

  Write("code/Trel-Vik/bench/launch.ps1", "Write-Host launch\n");
  // Once the script exists, pwsh runs it with -NoLogo -NoProfile. Only --legacy and -LEGACY are
  // dropped from the words, so ---legacy is passed on to the script.
  EXPECT_EQ(legacy(words), 0);
  EXPECT_EQ(out_.Take(), "");
  EXPECT_EQ(Read("record/foreground.log"), "pwsh -NoLogo -NoProfile -File " + script + " a ---legacy b\n");
}

}  // namespace
}  // namespace trelvik::cli::detail
