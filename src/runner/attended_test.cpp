#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/no_terminal.hpp"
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
  // Without a terminal on standard input the keeper must neither run stty
  // nor fail.
  ASSERT_FALSE(ui::StdinIsTerminal());
  env_.Set("PATH", bin_);
  FakeTool("stty", "echo called > " + Path("stty.txt"));
  keepConsole()();
  EXPECT_FALSE(core::Exists(Path("stty.txt")));
}

// Standard input on the far end of a pseudo-terminal of the test's own for
// the test's span; put back when it ends.
class PseudoTerminalInput {
 public:
  PseudoTerminalInput() {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    const char* name = ::ptsname(master_.get());
    if (name == nullptr) return;
    slave_.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave_) in_.emplace(STDIN_FILENO, slave_.get());
  }
  bool ok() const { return in_ && in_->ok(); }

 private:
  core::UniqueFd master_, slave_;
  std::optional<trelvik::testing::RedirectedStream> in_;
};

// A tool that puts the terminal into raw mode without echo, as a coding
// tool's screen does, and leaves without setting it back: the runner puts
// back what the terminal was before.
TEST_F(AttendedTest, TerminalSettingsTheToolChangedArePutBack) {
  PseudoTerminalInput tty;
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(ui::StdinIsTerminal());
  struct termios before {};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
  before.c_lflag |= ECHO | ICANON | ISIG;
  ASSERT_EQ(::tcsetattr(STDIN_FILENO, TCSANOW, &before), 0);

  const std::string during = Path("during.txt");
  const int status = runInteractive("sh", {"-c", "stty raw -echo && stty -a > '" + during + "'"}, Path("."), {},
                                    nullptr);
  EXPECT_EQ(status, 0);
  // The tool did change them...
  const std::string seen = core::ReadFile(during).value_or("");
  EXPECT_NE(seen.find("-echo "), std::string::npos) << seen;
  EXPECT_NE(seen.find("-icanon"), std::string::npos) << seen;
  // ...and they are as before once it has ended.
  struct termios after {};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(after.c_lflag & ICANON);
}

// Without stty the tool still runs; nothing is restored.
TEST_F(AttendedTest, WithoutSttyTheToolRunsAndNothingIsPutBack) {
  PseudoTerminalInput tty;
  ASSERT_TRUE(tty.ok());
  env_.Set("PATH", bin_);
  FakeTool("tool", "echo ran > '" + Path("ran.txt") + "'");
  EXPECT_EQ(runInteractive(Path("bin/tool"), {}, Path("."), {}, nullptr), 0);
  EXPECT_EQ(Read("ran.txt"), "ran\n");
}

}  // namespace
}  // namespace trelvik::runner
