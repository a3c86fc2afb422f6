/*
 * Tests the update command on a fake bench whose PATH holds npm, git of unknown origin and two
 * tools installed through npm. Canned answers in pkg.txt stand for the version queries and the
 * install commands, and every command that ran is logged under record, which Updates filters down
 * to the installs. UpdateLine is checked case by case as a table. Update is checked through its
 * output, the history and staged files, and the version record, at a fixed time so the stamps can
 * be compared.
 */
#include "machine/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/tool_testing.hpp"
#include "maintain/settings.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// Each case is built to reach one branch of UpdateLine, in the order the function tests them.
TEST(UpdateLineTest, FirstMatchingCaseNamesWhatUpdateWouldDo) {
  const Spec* codex = SpecOf("codex");
  const Spec* gh = SpecOf("gh");
  struct Case {
    const char* name;
    VersionRow row;
    Found found;
    std::string want;
  } cases[] = {
      {"not installed", {"codex", "", "", ""}, {.spec = codex}, "not installed - reply setup to install it"},
      {"a dead link", {"codex", "", "", ""}, {.spec = codex, .Broken = "/u/bin/codex"},
       "its link /u/bin/codex points at a missing file - reply fix to reinstall it"},
      {"from the Store", {"gh", "2.1.0", "", "store"}, {.spec = gh, .Path = "C:\\Apps\\gh.exe", .Method = "store"},
       "2.1.0, from the Microsoft Store at C:\\Apps\\gh.exe, which keeps it current - update leaves it"},
      {"no method", {"gh", "2.1.0", "", ""}, {.spec = gh, .Path = "/opt/gh"},
       "installed at /opt/gh, not by a method update knows (winget, Homebrew, npm, apt, its own installer) - update "
       "leaves it"},
      {"latest unknown, version unknown", {"codex", "", "", "npm"}, {.spec = codex, .Path = "/n/codex", .Method = "npm"},
       "version unknown - could not ask npm for the latest version"},
      {"current", {"codex", "0.6.0", "0.6.0", "npm"}, {.spec = codex, .Path = "/n/codex", .Method = "npm"},
       "0.6.0, current"},
      {"newer than the latest", {"codex", "0.7.0", "0.6.0", "npm"}, {.spec = codex, .Path = "/n/codex", .Method = "npm"},
       "0.7.0, current"},
      {"no command here", {"gh", "2.1.0", "2.2.0", "brew"}, {.spec = gh, .Path = "/x/gh", .Method = "brew"},
       "2.1.0, 2.2.0 is out (brew cannot be run here)"},
      {"behind", {"codex", "0.5.0", "0.6.0", "npm"}, {.spec = codex, .Path = "/n/codex", .Method = "npm"},
       "would update 0.5.0 -> 0.6.0: npm install -g @openai/codex@latest"},
  };
  testing::ScopedEnv env;
  // With nothing on PATH the brew case has no command, which gives the "cannot be run here" line.
  env.Set("PATH", "/nonexistent");  // no brew anywhere
  for (const Case& c : cases) EXPECT_EQ(UpdateLine(c.row, c.found, Os::Linux), c.want) << c.name;
}

// A bench whose PATH holds npm, git of unknown origin, and codex and
// wrangler installed by npm; gh, node and claude are missing.
class UpdateTest : public ToolMachineTest {
 protected:
  // Program makes an executable under bin; the two npm tools are links into lib/node_modules,
  // which makes their method npm. The bench file is read and its dev root set, so the record and
  // history are written under dev.
  void SetUp() override {
    ToolMachineTest::SetUp();
    Program("bin/npm");
    Program("bin/git");
    NpmTool("codex", "@openai/codex");
    NpmTool("wrangler", "wrangler");
    Answers("");
    Write("dev/BENCH.md", "Name: Ann\nPlanningFolder: " + Path("plan") + "\n");
    auto bench = benchfile::Read(Path("dev/BENCH.md"));
    ASSERT_TRUE(bench.has_value());
    (*bench)->DevRoot = Path("dev");
    e_.Bench = std::move(*bench);
    e_.BenchPath = Path("dev/BENCH.md");
    e_.Known = true;
  }
  void NpmTool(const std::string& name, const std::string& package) {
    const std::string real = Program("lib/node_modules/" + package + "/bin/" + name + ".js");
    // A link, not a copy; the test fails at once if it cannot be made.
    EXPECT_EQ(::symlink(real.c_str(), Path("bin/" + name).c_str()), 0);
  }
  // The canned answers of `more` (the first answer to a command wins), then
  // the installed versions and the newest ones: codex and wrangler behind.
  void Answers(const std::string& more) {
    // The extra answers come first, since the first answer to a command wins. No install is
    // answered by default, and an unanswered install exits 1 with no output, as the failing case
    // shows.
    Write("pkg.txt", more +
                         "codex --version => codex-cli 0.5.0\n"
                         "wrangler --version => 3.1.0\n"
                         "git --version => git version 2.40.0\n"
                         "npm view @openai/codex version => 0.6.0\n"
                         "npm view wrangler version => 3.2.0\n");
  }
  int Run(const std::string& words, bool dryRun = false) {
    e_.Args = words;
    // A fixed time, so the history and record stamps are known in advance.
    return Update(e_, dryRun, *benchfile::ParseStamp("2026-03-01T10:00:00Z"));
  }
  // The update commands that ran, in order (the newest versions are asked
  // side by side, so their order is not kept).
  std::string Updates() {
    // The log may be missing when nothing ran; that reads as empty.
    const std::string ran = core::ReadFile(Path("record/pkg.log")).value_or("");
    std::string out;
    for (std::string_view line : core::Split(ran, '\n'))
      if (line.starts_with("npm install")) out += std::string(line) + "\n";
    return out;
  }

  Env e_;
};

// Only the first install is answered, so the second exits 1 and the result is 1. Both history
// lines exist because each is written before its command runs, and only the updated tool's row
// carries its new version.
TEST_F(UpdateTest, OneUpdateFailsAndAnotherSucceeds) {
  Answers("npm install -g @openai/codex@latest => changed 1 package\n");
  EXPECT_EQ(Run(""), 1);
  EXPECT_EQ(Output(),
            "codex     updating 0.5.0 -> 0.6.0: npm install -g @openai/codex@latest\n"
            "codex     0.5.0 -> 0.6.0\n"
            "wrangler  updating 3.1.0 -> 3.2.0: npm install -g wrangler@latest\n"
            "wrangler  update failed (npm install -g wrangler@latest exited 1): \n");
  // Both changes are in the history, written before each command ran; the
  // record carries the new version of codex only.
  EXPECT_EQ(Read("dev/.bench/maintenance/tool-history.md"),
            "2026-03-01T10:00:00Z\tcodex\t0.5.0\t0.6.0\tnpm\n"
            "2026-03-01T10:00:00Z\twrangler\t3.1.0\t3.2.0\tnpm\n");
  EXPECT_EQ(Read("dev/.bench/tool-versions.md"),
            "Checked: 2026-03-01T10:00:00Z\n"
            "git: 2.40.0 - -\n"
            "gh: - - -\n"
            "node: - - -\n"
            "claude: - - -\n"
            "codex: 0.6.0 0.6.0 npm\n"
            "wrangler: 3.1.0 3.2.0 npm\n");
}

// Only a single word narrows the pass. Two tool names, or rollback with two more words, leave no
// target, so both installs run.
TEST_F(UpdateTest, WordsChooseTheTarget) {
  Answers("npm install -g @openai/codex@latest => ok\nnpm install -g wrangler@latest => ok\n");
  struct Case {
    const char* name;
    std::string words;
    std::string ran;  // the update commands
  } cases[] = {
      {"one tool, in any case", "  CODEX ", "npm install -g @openai/codex@latest\n"},
      {"two tool names name no target", "codex wrangler",
       "npm install -g @openai/codex@latest\nnpm install -g wrangler@latest\n"},
      {"three words with rollback name no target", "rollback codex now",
       "npm install -g @openai/codex@latest\nnpm install -g wrangler@latest\n"},
  };
  for (const Case& c : cases) {
    (void)::unlink(Path("record/pkg.log").c_str());
    EXPECT_EQ(Run(c.words), 0) << c.name;
    EXPECT_EQ(Updates(), c.ran) << c.name;
    Output();
  }
}

// A lone "rollback" is one word and names no tool, so it is refused before any version is asked or
// record written.
TEST_F(UpdateTest, AWordThatNamesNoToolChangesNothing) {
  for (const char* words : {"foo", "rollback", "ROLLBACK"}) {
    EXPECT_EQ(Run(words), 1) << words;
    EXPECT_EQ(Output(),
              "update takes a tool setup knows - git, gh, node, claude, codex or wrangler - or rollback <tool>. Nothing "
              "was changed.\n")
        << words;
  }
  EXPECT_FALSE(core::Exists(Path("dev/.bench/tool-versions.md")));
  EXPECT_FALSE(core::Exists(Path("record/pkg.log")));
}

TEST_F(UpdateTest, ANamedCurrentToolUpdatesNothingElse) {
  EXPECT_EQ(Run("git"), 0);
  // git is current, but other tools are behind, so the summary is "Nothing was updated"; the
  // missing list holds only the required tools with no path.
  EXPECT_EQ(Output(), "Nothing was updated. Not installed, and needed: gh, claude - reply setup to install them.\n");
  EXPECT_EQ(Updates(), "");
}

// With every installed tool current nothing is recorded, so no history file appears.
TEST_F(UpdateTest, EveryToolCurrent) {
  Answers("codex --version => 0.6.0\nwrangler --version => 3.2.0\ngh --version => gh version 2.1.0\n");
  Program("bin/gh");
  EXPECT_EQ(Run(""), 0);
  EXPECT_EQ(Output(), "Every installed tool is current. Not installed, and needed: claude - reply setup to install them.\n");
  EXPECT_FALSE(core::Exists(Path("dev/.bench/maintenance/tool-history.md")));
}

// A major version change is held unless the tool is named, and a tool the settings keep is held
// even when named.
TEST_F(UpdateTest, AMajorChangeIsTakenOnlyWhenNamedAndAKeptToolNever) {
  Write("pkg.txt",
        "codex --version => 0.5.0\nwrangler --version => 3.2.0\ngit --version => 2.40.0\n"
        "npm view @openai/codex version => 1.0.0\nnpm view wrangler version => 3.2.0\n"
        "npm install -g @openai/codex@latest => ok\n");
  EXPECT_EQ(Run(""), 0);
  EXPECT_EQ(Output(),
            "codex     0.5.0 -> 1.0.0 held: a major version change; reply update codex to take it\n"
            "Nothing was updated. Not installed, and needed: gh, claude - reply setup to install them.\n");

  EXPECT_EQ(Run("codex"), 0);
  EXPECT_EQ(Output(),
            "codex     updating 0.5.0 -> 1.0.0: npm install -g @openai/codex@latest\n"
            "codex     0.5.0 -> 1.0.0\n");

  Write("dev/.bench/maintenance.md", "Keep: codex\n");
  EXPECT_EQ(Run("codex"), 0);
  EXPECT_EQ(Output(),
            "codex     0.5.0 -> 1.0.0 held: you asked to keep its version (settings unkeep codex releases it)\n"
            "Nothing was updated. Not installed, and needed: gh, claude - reply setup to install them.\n");
}

TEST_F(UpdateTest, ABusyToolIsStaged) {
  // A queued session naming the tool makes it busy, so it is held and staged while the other tool
  // updates.
  Write("plan/Web/Code-Sessions/deploy.state.md", "Session: deploy\nState: queued\nBench: ann\nTool: codex\n");
  Answers("npm install -g wrangler@latest => ok\n");
  EXPECT_EQ(Run(""), 0);
  EXPECT_EQ(Output(),
            "codex     0.5.0 -> 0.6.0 held: deploy is using it; it is applied when no session needs it\n"
            "wrangler  updating 3.1.0 -> 3.2.0: npm install -g wrangler@latest\n"
            "wrangler  3.1.0 -> 3.2.0\n"
            "Staged: codex - the background job applies it once no session is using it.\n");
  EXPECT_EQ(Read("dev/.bench/maintenance/staged-updates.md"),
            "# Tool updates waiting until no session uses the tool. Written by trelvik.\ncodex\n");
}

// A target does not narrow a dry run's listing, and a busy tool shows its held line there. Nothing
// runs, and neither the history nor the staged list is written.
TEST_F(UpdateTest, ADryRunWithATargetListsEveryToolAndRunsNothing) {
  Write("plan/Web/Code-Sessions/deploy.state.md", "Session: deploy\nState: queued\nBench: ann\nTool: codex\n");
  EXPECT_EQ(Run("wrangler", true), 0);
  EXPECT_EQ(Output(),
            "git       installed at " + Path("bin/git") +
                ", not by a method update knows (winget, Homebrew, npm, apt, its own installer) - update leaves it\n"
                "gh        not installed - reply setup to install it\n"
                "node      not installed - reply setup to install it\n"
                "claude    not installed - reply setup to install it\n"
                "codex     0.5.0, 0.6.0 is out - held: deploy is using it; it is applied when no session needs it\n"
                "wrangler  would update 3.1.0 -> 3.2.0: npm install -g wrangler@latest\n"
                "That was a dry run: nothing was changed.\n");
  EXPECT_EQ(Updates(), "");
  EXPECT_FALSE(core::Exists(Path("dev/.bench/maintenance/tool-history.md")));
  EXPECT_FALSE(core::Exists(Path("dev/.bench/maintenance/staged-updates.md")));
  // The record is still written: 9 characters of "Checked: ", a 20-character stamp and a newline
  // make 30, so the 31st is the first row's "g".
  EXPECT_EQ(Read("dev/.bench/tool-versions.md").substr(0, 31), "Checked: 2026-03-01T10:00:00Z\ng");
}

}  // namespace
}  // namespace trelvik::machine
