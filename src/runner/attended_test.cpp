#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

class AttendedTest : public RunnerTest {
 protected:

  // A runner at the hand-over: worktree made, tool found, base record built.
  std::unique_ptr<R> Ready(const std::string& session, const std::string& tool, const std::string& tool_body) {
    Args a = ArgsFor(session);
    a.Tool = tool;
    a.Headless = false;
    a.Attended = true;
    auto r = MakeRunner(std::move(a));
    r->Bin = FakeTool(tool, tool_body);
    r->record.Set("Transcript", Path("logs/some.log"));
    EXPECT_TRUE(core::MakeDirs(r->A.Worktree).has_value());
    return r;
  }

  // A fake tool body that writes each argument on a line of argv.txt.
  std::string ArgvWriter() const {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + Path("argv.txt");
  }

};

TEST_F(AttendedTest, ShowsTheCommandAndRunsItWithTheLauncherText) {
  const std::string s = "0101_ab_att";
  auto r = Ready(s, "claude", ArgvWriter());
  r->A.Model = "opus";
  EXPECT_EQ(r->attended(), 0);

  const std::string words = "--permission-mode bypassPermissions --name " + s + " --model opus";
  EXPECT_EQ(out_.str(), "\nATTENDED : " + s + "\nfile     : " + r->A.SessionFile + "\nworktree : " +
                            r->A.Worktree + "   branch " + s + "\ncommand  : " + r->Bin +
                            " (interactive, attended) " + words + "\nmodel    : opus\n\n" +
                            "--- launcher text ---\nDo the work of " + s +
                            ".\n--- end launcher text ---\n\n");
  EXPECT_EQ(Read("argv.txt"), "--permission-mode\nbypassPermissions\n--name\n" + s +
                                  "\n--model\nopus\nDo the work of " + s + ".\n");

  auto record = state::Read(r->A.StatePath);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "attended");
  EXPECT_EQ(record->Get("Transcript"), "");
  EXPECT_NE(record->Get("Updated"), "");
  // The empty worktree is removed once the person is done.
  EXPECT_FALSE(core::Exists(r->A.Worktree));
}

TEST_F(AttendedTest, CodexGetsItsEffortAndTheRecoveryParagraph) {
  auto r = Ready("0101_ab_attcx", "codex", ArgvWriter());
  r->A.Effort = "high";
  EXPECT_EQ(r->attended(), 0);
  const std::string argv = Read("argv.txt");
  EXPECT_NE(argv.find("\n-c\nmodel_reasoning_effort=high\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("Do the work of 0101_ab_attcx.\n\nCodex bench access recovery:\n"), std::string::npos)
      << argv;
  EXPECT_NE(out_.str().find("model    : default \u00B7 high\n"), std::string::npos) << out_.str();
}

TEST_F(AttendedTest, EmptyLauncherTextAddsNoArgument) {
  auto r = Ready("0101_ab_attempty", "claude", ArgvWriter());
  Write("plan/app/Code-Sessions/0101_ab_attempty.md", "tool: claude\nrepo: app\n");
  EXPECT_EQ(r->attended(), 0);
  EXPECT_NE(out_.str().find("--- launcher text ---\n--- end launcher text ---\n"), std::string::npos);
  EXPECT_EQ(Read("argv.txt"), "--permission-mode\nbypassPermissions\n--name\n0101_ab_attempty\n");
}

TEST_F(AttendedTest, ExitStatusPassesThroughAndTheRecordStaysAttended) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -9 $$", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto r = Ready("0101_ab_attexit" + std::to_string(n++), "claude", c.body);
    EXPECT_EQ(r->attended(), c.status) << c.body;
    auto record = state::Read(r->A.StatePath);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Get("State"), "attended") << c.body;
  }
}

TEST_F(AttendedTest, ConsoleKeeperDoesNothingWithoutATerminal) {
  // Test runs have no terminal on standard input (or a pipe); the keeper
  // must then neither run stty nor fail.
  if (ui::StdinIsTerminal()) GTEST_SKIP() << "standard input is a terminal";
  env_.Set("PATH", bin_);
  FakeTool("stty", "echo called > " + Path("stty.txt"));
  keepConsole()();
  EXPECT_FALSE(core::Exists(Path("stty.txt")));
}

}  // namespace
}  // namespace trelvik::runner
