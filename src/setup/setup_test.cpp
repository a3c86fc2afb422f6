// `trelvik setup` run as a real program in a sealed environment: test-fixture
// mode, every per-user location inside the test's folder.

#include "setup/setup.hpp"

#include <gtest/gtest.h>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::setup {
namespace {

class SetupBinary : public testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    Write("plan/Alpha/PROJECT-INSTRUCTIONS.md", "# Alpha\n");
    env()["TRELVIK_HOME"] = home();
    env()["TRELVIK_POINTER"] = Path("config/trelvik.md");
    env()["TRELVIK_EXE"] = "/opt/trelvik/bin/trelvik";
    env()["TRELVIK_LOG_DIR"] = Path("log");
    env()["TRELVIK_TEST_PKG"] = Path("pkg.txt");
    Write("pkg.txt", "");
  }

  // A run of setup; a test that dropped the test-fixture mode fails here
  // before anything runs.
  testing::BinaryOutcome RunSetup(std::vector<std::string> words) {
    if (env()["TRELVIK_TEST"] != "1") {
      ADD_FAILURE() << "setup runs only in test-fixture mode in tests";
      return {};
    }
    words.insert(words.begin(), "setup");
    return Run(words);
  }
};

TEST_F(SetupBinary, CopyTakesEveryField) {
  launcher::Env e;
  e.BenchPath = "/d/BENCH.md";
  e.Bench = std::make_shared<benchfile::Config>();
  e.DevRoot = "/d";
  e.Interactive = e.DryRun = e.Relayed = e.Known = true;
  e.Read = [](std::string_view) -> std::optional<std::string> { return "answer"; };
  e.Briefs = {{"s1", "codex"}};
  e.Declared = {{"Alpha", {"node >=20"}}};
  e.DefaultTool = "codex";
  e.Args = "gh";
  e.Projects = {"Alpha"};
  const machine::Env m = Copy(e);
  EXPECT_EQ(m.BenchPath, e.BenchPath);
  EXPECT_EQ(m.Bench, e.Bench);
  EXPECT_EQ(m.DevRoot, "/d");
  EXPECT_TRUE(m.Interactive && m.DryRun && m.Relayed && m.Known);
  ASSERT_TRUE(m.Read);
  EXPECT_EQ(m.Read("x"), "answer");
  ASSERT_EQ(m.Briefs.size(), 1u);
  EXPECT_EQ(m.Briefs[0].Tool, "codex");
  ASSERT_EQ(m.Declared.size(), 1u);
  EXPECT_EQ(m.Declared[0].Tools[0], "node >=20");
  EXPECT_EQ(m.DefaultTool, "codex");
  EXPECT_EQ(m.Args, "gh");
  EXPECT_EQ(m.Projects, std::vector<std::string>{"Alpha"});
}

TEST_F(SetupBinary, UnknownSwitchIsStatusTwo) {
  const testing::BinaryOutcome got = RunSetup({"--colour"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "setup does not know --colour\n" + std::string(machine::kUsage) + "\n");
}

TEST_F(SetupBinary, NewMachineThenASecondRunThatSkipsEverything) {
  const std::string coding = Path("dev");
  const std::string plan = Path("plan");
  const std::string host = machine::HostName();
  const std::string steps =
      "\nPATH for new terminals - skipped: not in this build yet\n"
      "\nTools - skipped: not in this build yet\n"
      "\nSign-ins - skipped: not in this build yet\n"
      "\nPersonal profile - skipped: not in this build yet\n"
      "\nShims - skipped: not in this build yet\n"
      "\nCLAUDE.md and AGENTS.md - skipped: not in this build yet\n"
      "\nLauncher app - skipped: not in this build yet\n"
      "\nResume at sign-in - skipped: not in this build yet\n"
      "\nMenu bar - skipped: not in this build yet\n"
      "\nSkill file - skipped: not in this build yet\n"
      "\nClones - skipped: not in this build yet\n";
  const std::string header = "\ntrelvik setup — " + host + "   (what is already done is skipped)\n" +
                             "  coding folder    " + coding + "\n" + "  planning folder  " + plan + "\n";

  const testing::BinaryOutcome first = RunSetup({"--coding", coding, "--planning", plan, "--non-interactive"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, header + steps +
                           "\nWritten in the coding folder\n"
                           "  " + coding + "/BENCH.md\n"
                           "Changed outside the coding folder\n"
                           "  wrote " + Path("config/trelvik.md") +
                           " (where trelvik finds this bench from any folder)\n"
                           "\nThis bench is ready.\n");
  auto bench = benchfile::Read(core::Join(coding, "BENCH.md"));
  ASSERT_TRUE(bench.has_value());
  EXPECT_EQ((*bench)->PlanningFolder, plan);
  EXPECT_EQ((*bench)->DevRoot, coding);

  const testing::BinaryOutcome second = RunSetup({"--non-interactive"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, header + steps + "\nEverything was already set up. Nothing was changed.\n\nThis bench is ready.\n");
}

}  // namespace
}  // namespace trelvik::setup
