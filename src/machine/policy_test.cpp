/*
 * Tests the update policy on a temporary machine from ToolMachineTest. The tests write pkg.txt
 * with the answers package commands get, and read record/pkg.log for the commands that actually
 * ran. PolicyTest adds a bench whose DevRoot is the temporary dev folder, so the history, staged
 * list, settings and versions record all live under dev/.bench. The tests cover the order of hold
 * reasons, the history and staged files, the background job's updates and installs, and rollback's
 * refusals and success.
 */
#include "machine/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/tool_testing.hpp"
#include "maintain/settings.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// gh is kept through settings and node is pinned by the plan, while both are busy with fix-login.
// Each case therefore shows which earlier reason masks the busy one.
TEST(UpdateHolds, FirstReasonWins) {
  maintain::Settings keep;
  // The keep entry is written as upper-case GH, and the first case still expects gh to be held as
  // kept.
  keep.Keep = {"GH"};
  // Web's definition needs node >=20 <23, so node 23.0.0 is pinned while 22.2.0 is not.
  const require::Plan pinned = require::Resolve({"node"}, {}, "claude", {}, {{"Web", {"node >=20 <23"}}}, {});
  const std::map<std::string, std::string> busy = {{"gh", "fix-login"}, {"node", "fix-login"}};
  struct Case {
    const char* name;
    std::string tool, installed, latest;
    maintain::Settings settings;
    bool named;
    std::string reason;
    bool stage;
  } cases[] = {
      {"kept, even when named", "gh", "2.1", "2.2", keep, true,
       "you asked to keep its version (settings unkeep gh releases it)", false},
      {"pinned, even when named", "node", "22.1.0", "23.0.0", {}, true, "Web project definition pins it to >=20 <23",
       false},
      {"a major change when not named", "gh", "2.9", "3.0", {}, false, "a major version change; reply update gh to take it",
       false},
      {"a major change when named goes on to the busy test", "gh", "2.9", "3.0", {}, true,
       "fix-login is using it; it is applied when no session needs it", true},
      {"busy", "node", "22.1.0", "22.2.0", {}, false, "fix-login is using it; it is applied when no session needs it", true},
      {"free", "git", "2.1", "2.2", {}, false, "", false},
  };
  for (const Case& c : cases) {
    const Hold h = HoldOf(c.tool, c.installed, c.latest, pinned, c.settings, busy, c.named);
    EXPECT_EQ(h.reason, c.reason) << c.name;
    EXPECT_EQ(h.stage, c.stage) << c.name;
  }
}

class PolicyTest : public ToolMachineTest {
 protected:
  void SetUp() override {
    ToolMachineTest::SetUp();
    coding_ = Path("dev");
    Write("dev/BENCH.md", "Name: Ann\n");
    auto bench = benchfile::Read(Path("dev/BENCH.md"));
    (*bench)->DevRoot = coding_;
    e_.Bench = std::move(*bench);
    e_.BenchPath = Path("dev/BENCH.md");
  }
  // An npm-installed tool: the real file under node_modules.
  void NpmTool(const std::string& name) {
    const std::string real = Program("lib/node_modules/" + name + "/bin/" + name);
    // The bin entry is a symlink into lib/node_modules, so the tool is located as npm-installed,
    // as AutoTools and Rollback need here.
    EXPECT_EQ(::symlink(real.c_str(), Path("bin/" + name).c_str()), 0);
  }
  // Writes the settings file that ReadSettings loads for the coding folder.
  void Settings(const maintain::Settings& s) { Write("dev/.bench/maintenance.md", s.Text()); }

  std::string coding_;
  Env e_;
};

TEST_F(PolicyTest, HistoryLastLineOfTheToolWins) {
  RecordChange(coding_, "gh", "2.1", "2.2", "brew", trelvik::testing::At("2025-01-01T00:00:00Z"));
  RecordChange(coding_, "codex", "0.4", "0.5", "npm", trelvik::testing::At("2025-01-02T00:00:00Z"));
  RecordChange(coding_, "codex", "", "0.6", "npm", trelvik::testing::At("2025-01-03T00:00:00Z"));  // no version before: not kept
  // The third change has no before version, so only two lines are written.
  EXPECT_EQ(Read("dev/.bench/maintenance/tool-history.md"),
            "2025-01-01T00:00:00Z\tgh\t2.1\t2.2\tbrew\n2025-01-02T00:00:00Z\tcodex\t0.4\t0.5\tnpm\n");
  // Two hand-written lines follow: one has four fields and the other six. Both are skipped, so
  // codex's last valid line is still 0.4 -> 0.5.
  core::AppendFile(HistoryFile(coding_), "x\tcodex\t0.9\t1.0\n\tcodex\t0.1\t0.2\tnpm\textra\n");
  EXPECT_EQ(PreviousOf(coding_, "codex").version, "0.4");
  // Tool names match case-sensitively, so "Codex" finds no line.
  EXPECT_EQ(PreviousOf(coding_, "Codex").version, "");
  EXPECT_EQ(PreviousOf(coding_, "gh").method, "brew");
}

TEST_F(PolicyTest, StagedListKeepsCatalogueOrderAndGoesWhenEmpty) {
  Stage(coding_, {"wrangler", "gh"});
  Stage(coding_, {"codex"});
  // Staged as wrangler, gh, then codex, but written in catalogue order gh, codex, wrangler.
  EXPECT_EQ(Read("dev/.bench/maintenance/staged-updates.md"),
            "# Tool updates waiting until no session uses the tool. Written by trelvik.\ngh\ncodex\nwrangler\n");
  EXPECT_EQ(Staged(coding_), (std::set<std::string>{"gh", "codex", "wrangler"}));
  // An empty set deletes the file.
  WriteStaged(coding_, {});
  EXPECT_FALSE(core::Exists(StagedFile(coding_)));
}

TEST_F(PolicyTest, AutomaticUpdatesApplyWhatIsFreeAndHoldAMajorChange) {
  NpmTool("codex");
  NpmTool("wrangler");
  Program("bin/npm");
  Write("pkg.txt",
        "npm install -g wrangler@latest => changed 1 package\n"
        "npm install -g @openai/codex@latest => changed 1 package\n");
  // wrangler is staged beforehand so the test can show that a successful update removes the entry.
  // With nothing else staged, the file goes.
  Stage(coding_, {"wrangler"});
  const std::vector<VersionRow> rows = {
      {"wrangler", "3.1.0", "3.2.0", "npm"},
      {"codex", "0.5.0", "1.0.0", "npm"},  // a major change: held, not staged
      {"git", "2.1", "2.2", "apt"},        // not updated automatically
  };
  const std::vector<std::string> lines = AutoTools(e_, rows, trelvik::testing::At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(lines, std::vector<std::string>{"updated wrangler 3.1.0 -> 3.2.0 (no session was using it)"});
  EXPECT_FALSE(core::Exists(StagedFile(coding_)));  // wrangler was applied
  EXPECT_EQ(Read("dev/.bench/maintenance/tool-history.md"), "2025-01-01T00:00:00Z\twrangler\t3.1.0\t3.2.0\tnpm\n");
  // Only wrangler's command ran: codex was held as a major change, and git's apt method is never
  // updated automatically.
  EXPECT_EQ(Read("record/pkg.log"), "npm install -g wrangler@latest\n");
}

TEST_F(PolicyTest, AFailedUpdateIsReportedAndKeepsItsStagedEntry) {
  NpmTool("wrangler");
  Program("bin/npm");
  Stage(coding_, {"wrangler"});
  Write("pkg.txt", "");  // no canned answer: the update fails
  const std::vector<std::string> lines = AutoTools(e_, {{"wrangler", "3.1.0", "3.2.0", "npm"}}, trelvik::testing::At("2025-01-01T00:00:00Z"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update of wrangler failed: ")) << lines[0];
  // The failed update leaves wrangler in the staged list.
  EXPECT_EQ(Staged(coding_), std::set<std::string>{"wrangler"});
}

TEST_F(PolicyTest, NotifyModeAndPauseDoNothing) {
  NpmTool("wrangler");
  const std::vector<VersionRow> rows = {{"wrangler", "3.1.0", "3.2.0", "npm"}};
  maintain::Settings notify;
  notify.ToolUpdates = "notify";
  Settings(notify);
  EXPECT_TRUE(AutoTools(e_, rows, trelvik::testing::At("2025-01-01T00:00:00Z")).empty());
  maintain::Settings paused;
  paused.Paused = true;
  Settings(paused);
  EXPECT_TRUE(AutoTools(e_, rows, trelvik::testing::At("2025-01-01T00:00:00Z")).empty());
  // Neither mode ran a package command.
  EXPECT_EQ(Read("record/pkg.log"), "<missing>");
}

TEST_F(PolicyTest, NeededNpmToolsAreInstalledOnlyWithNodeAndAWritablePrefix) {
  // A brief needing codex makes it required, and codex has no bin entry, so it is missing and can
  // be installed.
  e_.Briefs = {{"s1", "codex"}};
  Program("bin/npm");
  Write("pkg.txt", "npm install -g @openai/codex@latest => added 1 package\n");
  // No node: nothing is installed.
  EXPECT_TRUE(AutoTools(e_, {}, trelvik::testing::At("2025-01-01T00:00:00Z")).empty());
  Program("bin/node");
  ASSERT_TRUE(core::MakeDirs(Path("prefix")).has_value());
  // npm prefix -g answers with a folder that exists and is writable, and node is now present, so
  // the install goes ahead.
  Write("pkg.txt",
        "npm prefix -g => " + Path("prefix") + "\\n\n"
        "npm install -g @openai/codex@latest => added 1 package\n");
  const std::vector<std::string> lines = AutoTools(e_, {}, trelvik::testing::At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(lines, std::vector<std::string>{"installed codex, which brief s1 (Tool: codex) needs; it may still need its "
                                            "sign-in - reply setup"});
  EXPECT_EQ(Read("dev/.bench/maintenance/tool-history.md"), "<missing>");  // installs are not history
}

TEST_F(PolicyTest, RollbackRefusals) {
  NpmTool("codex");
  const std::string brewReal = Program("usr/local/Cellar/gh/2/bin/gh");
  // gh is a symlink into a Cellar folder, so it is located as a brew install and refused. codex is
  // npm both in its history and now, so it reaches the dry run.
  ASSERT_EQ(::symlink(brewReal.c_str(), Path("bin/gh").c_str()), 0);
  RecordChange(coding_, "gh", "2.1", "2.2", "brew", trelvik::testing::At("2025-01-01T00:00:00Z"));
  RecordChange(coding_, "codex", "0.4.0", "0.5.0", "npm", trelvik::testing::At("2025-01-01T00:00:00Z"));
  struct Case {
    const char* name;
    const char* tool;
    bool dry;
    int status;
    std::string out;
  } cases[] = {
      {"unknown tool", "npm", false, 1,
       "update rollback takes a tool setup knows: git, gh, node, claude, codex or wrangler. Nothing was changed.\n"},
      {"nothing recorded", "wrangler", false, 1,
       "No earlier version of wrangler is recorded on this bench, so there is nothing to roll back to.\n"},
      {"Homebrew cannot install a named version", "gh", false, 1,
       "gh was 2.1 before its last update, but brew cannot install a named version from here; its own installer can. "
       "Nothing was changed.\n"},
      {"a dry run", "codex", true, 0, "would roll codex back to 0.4.0: npm install -g @openai/codex@0.4.0\n"},
  };
  for (const Case& c : cases) {
    // Each case works on a copy of e_ with its own DryRun value.
    Env e = e_;
    e.DryRun = c.dry;
    EXPECT_EQ(Rollback(c.tool, e, trelvik::testing::At("2025-02-01T00:00:00Z")), c.status) << c.name;
    EXPECT_EQ(Output(), c.out) << c.name;
  }
  // No case ran a package command, the dry run included.
  EXPECT_EQ(Read("record/pkg.log"), "<missing>");
}

// A session of this bench that waits to run with codex holds codex for
// rollback and for the background job.
TEST_F(PolicyTest, RollbackIsRefusedWhileASessionUsesTheTool) {
  NpmTool("codex");
  Write("dev/BENCH.md", "Name: Ann\nPlanningFolder: " + Path("plan") + "\n");
  auto bench = benchfile::Read(Path("dev/BENCH.md"));
  ASSERT_TRUE(bench.has_value());
  (*bench)->DevRoot = coding_;
  e_.Bench = std::move(*bench);
  // A queued session state of this bench naming Tool codex is enough to make codex busy.
  Write("plan/P/Code-Sessions/fix-login.state.md", "Session: fix-login\nState: queued\nBench: Ann\nTool: codex\n");
  RecordChange(coding_, "codex", "0.4.0", "0.5.0", "npm", trelvik::testing::At("2025-01-01T00:00:00Z"));
  // A canned answer exists, so it is the refusal, not a failing install, that leaves pkg.log
  // missing.
  Write("pkg.txt", "npm install -g @openai/codex@0.4.0 => ok\n");
  EXPECT_EQ(Rollback("codex", e_, trelvik::testing::At("2025-02-01T00:00:00Z")), 1);
  EXPECT_EQ(Output(),
            "fix-login is using codex now; reply update rollback codex once it has finished. Nothing was "
            "changed.\n");
  EXPECT_EQ(Read("record/pkg.log"), "<missing>");
  // The refusal leaves the history as it was.
  EXPECT_EQ(PreviousOf(coding_, "codex").version, "0.4.0");
}

// The background job installs a needed npm tool but never Claude Code, and a
// failed install gives its line.
TEST_F(PolicyTest, TheBackgroundJobNeverInstallsClaudeAndSaysWhenAnInstallFails) {
  // s1 requires claude, but the install loop skips it; only codex's install runs.
  e_.Briefs = {{"s1", "claude"}, {"s2", "codex"}};
  Program("bin/npm");
  Program("bin/node");
  ASSERT_TRUE(core::MakeDirs(Path("prefix")).has_value());
  // The =1> answer gives codex's install a failing result with two lines of output.
  Write("pkg.txt", "npm prefix -g => " + Path("prefix") +
                       "\\n\n"
                       "npm install -g @openai/codex@latest =1> npm ERR! code E404\\nnpm ERR! 404 Not Found\\n\n"
                       "npm install -g @anthropic-ai/claude-code@latest => added 1 package\n");
  const std::vector<std::string> lines = AutoTools(e_, {}, trelvik::testing::At("2025-01-01T00:00:00Z"));
  // The failure line quotes only the last non-empty line of the output.
  EXPECT_EQ(lines, std::vector<std::string>{"could not install codex: npm ERR! 404 Not Found"});
  EXPECT_EQ(Read("record/pkg.log"), "npm install -g @openai/codex@latest\n");
}

TEST_F(PolicyTest, RollbackIsItselfRecordedAndLeavesTheVersionsRecord) {
  NpmTool("codex");
  // A record with two rows for codex: the last one counts.
  const std::string record =
      "Checked: 2025-01-01T00:00:00Z\ngh: 2.2 2.2 brew\ncodex: 0.4.9 0.5.0 npm\ncodex: 0.5.0 0.5.0 npm\n"
      "node: - 22.1.0 -\n";
  Write("dev/.bench/tool-versions.md", record);
  RecordChange(coding_, "codex", "0.4.0", "0.5.0", "npm", trelvik::testing::At("2025-01-01T00:00:00Z"));
  Write("pkg.txt", "npm install -g @openai/codex@0.4.0 => ok\n");
  // The last codex row's installed version, 0.5.0, becomes the before of the new history line.
  EXPECT_EQ(Rollback("codex", e_, trelvik::testing::At("2025-02-01T00:00:00Z")), 0);
  EXPECT_EQ(Output(), "rolling codex back to 0.4.0: npm install -g @openai/codex@0.4.0\ncodex is 0.4.0 again.\n");
  // The record is not rewritten, so the automatic updates do not take the
  // tool straight back before the next refresh.
  EXPECT_EQ(Read("dev/.bench/tool-versions.md"), record);
  // A second rollback returns to the version before the first one.
  const Previous back = PreviousOf(coding_, "codex");
  EXPECT_EQ(back.version, "0.5.0");
  EXPECT_EQ(back.method, "npm");
}

}  // namespace
}  // namespace trelvik::machine
