#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "machine/resume.hpp"
#include "machine/run.hpp"
#include "machine/shims.hpp"
#include "machine/tool_testing.hpp"

namespace trelvik::machine {
namespace {

// The integration steps on a machine where one of their files cannot be
// written (a folder stands where the file belongs, which stops root too):
// each failure is counted, named under "Still to do" and ends the run with
// status 1, and the step's other items are still done.
class IntegrationStepsTest : public ToolMachineTest {
 protected:
  void SetUp() override {
    ToolMachineTest::SetUp();
    env_.Set("HOME", Path("home"))
        .Set("TRELVIK_EXE", "/opt/trelvik/bin/trelvik")
        .Set("TRELVIK_USER_PATH_FILE", Path("user-path"))
        .Unset("CLAUDE_CONFIG_DIR")
        .Unset("CODEX_HOME");
    Folder("code");
    Folder("home/.claude");
  }
  void Folder(const std::string& rel) { ASSERT_TRUE(core::MakeDirs(Path(rel)).has_value()); }
};

TEST_F(IntegrationStepsTest, EachFailedWriteIsCountedNamedAndEndsTheRunWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void()> block;  // makes the one write fail
    std::function<void(machine::Run&)> step;
    std::string printed;  // what the step prints
    std::string unfinished;
    std::vector<std::string> written;
  };
  const std::string code = Path("code");
  const std::vector<Case> cases = {
      {"a shim",
       [&] {
         Folder("code/launch");
         Write("code/bench", "#!/bin/sh\n# an older bench\n");
       },
       ShimStep,
       "could not write " + code + "/launch: ",
       "launch shim",
       {code + "/bench   (replaced an older shim; bench -Legacy still runs the PowerShell launcher)"}},
      {"PATH",
       [&] { Folder("user-path"); },
       PathStep,
       "\nPATH - so launch, bench and the tools setup installs work from any prompt\n  could not change PATH: ",
       "PATH",
       {}},
      {"a pointer file", [&] { Folder("code/CLAUDE.md"); }, PointerStep, "", "CLAUDE.md", {code + "/AGENTS.md"}},
      {"resume at sign-in",
       [&] { Folder(resumeAutostartFile(Os::Linux).substr(dir().size() + 1)); },
       ResumeStep,
       "could not register the resume task: ",
       "resume task",
       {}},
      {"the skill", [&] { Folder("home/.claude/skills/trelvik/SKILL.md"); }, SkillStep, "", "skill for claude", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    machine::Run r;
    r.codingFolder = code;
    c.step(r);
    const std::string printed = Output();
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_TRUE(printed.starts_with(c.printed)) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'),
                std::count(c.printed.begin(), c.printed.end(), '\n') + 1)
          << printed;
    }
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.unfinished, std::vector<std::string>{c.unfinished});
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.finish(), 1);
    const std::string summary = Output();
    EXPECT_TRUE(summary.ends_with("\n\nStill to do: " + c.unfinished + " — reply setup to finish\n")) << summary;
  }
}

}  // namespace
}  // namespace trelvik::machine
