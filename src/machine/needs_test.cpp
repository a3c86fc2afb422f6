/*
 * Tests of PlanOf, Requirements, PinLines and BusyTools in a temporary folder. The home folder and
 * PATH are pointed inside that folder, so only stub programs written under bin/ are found. Benches
 * are built from text written to dev/BENCH.md.
 */
#include "machine/needs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class NeedsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TRELVIK_HOME moves HomeDir into the temp folder; PATH is only bin/, so no program of the
    // real machine is found.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_HOME", Path("home")).Set("PATH", Path("bin"));
  }
  std::string Program(std::string_view rel) {
    // A shell script with mode 0755 is enough for the tool to count as located.
    const std::string p = Write(rel, "#!/bin/sh\n");
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p;
  }
  // The bench of dev/BENCH.md with `text`.
  Env Bench(const std::string& text) {
    // Repo paths are resolved against dev/ so IsClone can check the real folders. Known = true
    // keeps PlanOf from reading project definitions.
    Write("dev/BENCH.md", text);
    auto read = benchfile::Read(Path("dev/BENCH.md"));
    EXPECT_TRUE(read.has_value());
    (*read)->DevRoot = Path("dev");
    (*read)->ResolveRepoPaths();
    Env e;
    e.Bench = std::move(*read);
    e.BenchPath = Path("dev/BENCH.md");
    e.Known = true;
    return e;
  }
  testing::ScopedEnv env_;
};

// The expectations show claude as the default coding tool when none is set, and node coming along
// with codex.
TEST_F(NeedsTest, WithoutABenchEveryBenchNeedsAndTheDefaultTool) {
  Env e;
  EXPECT_EQ(PlanOf(e).Tools, (std::vector<std::string>{"git", "gh", "claude"}));
  e.DefaultTool = "codex";
  EXPECT_EQ(PlanOf(e).Tools, (std::vector<std::string>{"git", "gh", "node", "codex"}));
}

// The web and api clones pin node through .nvmrc, while "gone" has no clone and gives nothing.
// Selecting "WEB" keeps only web's pin of 20; clearing the selection counts both clones.
TEST_F(NeedsTest, ClonesOfSelectedProjectsOnly) {
  Write("dev/web/.git/HEAD", "ref: refs/heads/main\n");
  Write("dev/web/.nvmrc", "20\n");
  Write("dev/api/.git/HEAD", "ref: refs/heads/main\n");
  Write("dev/api/.nvmrc", "18\n");
  const std::string repos =
      "## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| Web | web | web |\n| Api | api | api |\n"
      "| Web | gone | gone |\n";
  Env e = Bench(repos);
  e.Projects = {"WEB"};
  require::Plan plan = PlanOf(e);
  ASSERT_TRUE(plan.ByTool.contains("node"));
  ASSERT_EQ(plan.ByTool["node"].size(), 1u);
  EXPECT_NE(plan.ByTool["node"][0].Constraint.find("20"), std::string::npos);
  e.Projects.clear();  // no selection: every clone counts
  plan = PlanOf(e);
  EXPECT_EQ(plan.ByTool["node"].size(), 2u);
}

// node is not on PATH yet has 18.2.0 in the record, so it reads MISSING and still gets its unmet
// line. make is outside the catalogue and not found; wrangler is unneeded but found.
TEST_F(NeedsTest, RequirementsTable) {
  Program("bin/git");
  Program("bin/gh");
  Program("bin/wrangler");
  Env e = Bench("Name: Ann\n");
  e.Declared = {{"Web", {"make >=4", "node >=20"}}};
  Write("dev/.bench/tool-versions.md", "Checked: 2025-01-01T00:00:00Z\ngit: 2.45.1 - -\nnode: 18.2.0 - brew\n");
  const std::vector<std::string> lines = Requirements(e);
  const std::vector<std::string> want = {
      "Tools your selected work needs",
      "  git        2.45.1                 every bench",
      "  gh         installed              every bench",
      "  node       MISSING - reply setup  Web project definition",
      "                                    Web project definition wants >=20; the installed one is left as it is",
      "  claude     MISSING - reply setup  the coding tool sessions run in",
      "  make       not found              Web project definition >=4 - not one setup installs; its project's "
      "instructions say how",
      "  Available, not needed by your selected work: codex, wrangler (installed)",
  };
  EXPECT_EQ(lines, want);
  const std::vector<std::string> pins = PinLines(PlanOf(e), Path("dev"));
  EXPECT_EQ(pins, std::vector<std::string>{"node 18.2.0 does not meet Web project definition (>=20) — reply health"});
  EXPECT_TRUE(PinLines(PlanOf(e), "").empty());  // no record, no known version
}

TEST_F(NeedsTest, PinsThatDisagreeAreNamedOnceAndNotAsUnmet) {
  Program("bin/git");
  Program("bin/gh");
  Program("bin/node");
  Env e = Bench("Name: Ann\n");
  e.DefaultTool = "claude";
  e.Declared = {{"Web", {"node >=22"}}, {"Api", {"node <20"}}, {"Cli", {"git >=3"}}};
  Write("dev/.bench/tool-versions.md", "Checked: 2025-01-01T00:00:00Z\ngit: 2.45.1 - -\nnode: 18.2.0 - brew\n");
  const require::Plan plan = PlanOf(e);
  EXPECT_EQ(PinLines(plan, Path("dev")),
            (std::vector<std::string>{
                "node pins disagree: Web project definition wants >=22; Api project definition wants <20 — reply health",
                "git 2.45.1 does not meet Cli project definition (>=3) — reply health"}));
  const std::vector<std::string> lines = Requirements(e);
  const std::vector<std::string> want = {
      "Tools your selected work needs",
      "  git        2.45.1                 Cli project definition and 1 more",
      "                                    Cli project definition wants >=3; the installed one is left as it is",
      "  gh         installed              every bench",
      "  node       18.2.0                 Web project definition and 1 more",
      "                                    Web project definition wants >=22; the installed one is left as it is",
      "  claude     MISSING - reply setup  the coding tool sessions run in",
      "  node: these pins cannot all be met by one installed version; setup changes nothing for it:",
      "    Web project definition wants >=22",
      "    Api project definition wants <20",
      "  Available, not needed by your selected work: codex, wrangler",
  };
  EXPECT_EQ(lines, want);
}

// The record for bench "elsewhere" is ignored; the codex session of bench "ann" (from Name: Ann)
// brings git, gh and node with it.
TEST_F(NeedsTest, BusyToolsFromQueuedSessionsOfThisBench) {
  Env e = Bench("Name: Ann\nPlanningFolder: " + Path("plan") + "\n");
  Write("plan/Web/Code-Sessions/fix-login.state.md", "Session: fix-login\nState: queued\nBench: ann\nTool: codex\n");
  Write("plan/Web/Code-Sessions/other.state.md", "Session: other\nState: queued\nBench: elsewhere\nTool: claude\n");
  const std::map<std::string, std::string> busy = BusyTools(e);
  EXPECT_EQ(busy, (std::map<std::string, std::string>{
                      {"codex", "fix-login"}, {"git", "fix-login"}, {"gh", "fix-login"}, {"node", "fix-login"}}));
  EXPECT_TRUE(BusyTools(Env{}).empty());
}

// A record without a Session line is known by its file's name.
TEST_F(NeedsTest, BusyToolsNameAnUnnamedRecordByItsFile) {
  // The record has no Tool line, so claude is counted. The session name comes from the file name
  // without ".state.md".
  Env e = Bench("Name: Ann\nPlanningFolder: " + Path("plan") + "\n");
  Write("plan/Web/Code-Sessions/0301_web_fix.state.md", "State: queued\nBench: ann\n");
  const std::map<std::string, std::string> busy = BusyTools(e);
  EXPECT_EQ(busy, (std::map<std::string, std::string>{
                      {"claude", "0301_web_fix"}, {"git", "0301_web_fix"}, {"gh", "0301_web_fix"}}));
}

}  // namespace
}  // namespace trelvik::machine
