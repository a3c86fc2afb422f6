/*
 * Tests the body of `run` with a runner lambda that keeps the Args it receives and answers 7. It
 * checks that a missing session name is refused, how each switch lands in runner::Args, and what
 * happens when the runner throws. A throw must end the process with status 70 and leave a panic
 * line under the session's guard name in the bench log.
 */
#include "cli/run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "launcher/launcher.hpp"
#include "testing/captured_out.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {
namespace {

class RunCommandTest : public testing::TempDirTest {
 protected:
  // Runs `run` with the words and a runner that keeps what it was handed
  // and answers 7.
  int Run(const std::vector<std::string>& words) {
    // Cleared first so that a refused call reads as "no record" rather than as one left over from
    // the previous call.
    given_.reset();
    return runRunner(context::Context{}, parse(words), [this](runner::Args args) {
      given_ = std::move(args);
      return 7;
    });
  }

  testing::CapturedOut out_;
  std::optional<runner::Args> given_;
};

TEST_F(RunCommandTest, ASessionNameIsRequired) {
  // None of these yields a session name: no words, a bare --session with no value, an empty value,
  // and switches with no session at all.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"--session"}, {"--session", ""}, {"--tool", "codex", "--headless"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // Take empties the captured output so each case's message is compared on its own.
    out_.Take();
    EXPECT_EQ(Run(words), 2);
    EXPECT_EQ(out_.str(), "trelvik run needs a session name.\n");
    EXPECT_FALSE(given_.has_value());
  }
}

TEST_F(RunCommandTest, TheSwitchesReachTheRunner) {
  // Traced: the plain word becomes Session; " a, ,b " splits on commas with blanks trimmed and
  // empties dropped, giving {"a","b"}; "-5" is taken as the value of --wait-poll; the trailing
  // --model with no value sets HasModel and leaves Model empty.
  EXPECT_EQ(Run({"260101_ab_demo", "--tool", "codex", "--wait-for", " a, ,b ", "--headless", "--wait-poll", "-5",
                 "--bench-file=/b/BENCH.md", "--model"}),
            7);
  ASSERT_TRUE(given_.has_value());
  EXPECT_EQ(given_->Session, "260101_ab_demo");
  EXPECT_EQ(given_->Tool, "codex");
  EXPECT_EQ(given_->WaitFor, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(given_->Headless);
  EXPECT_FALSE(given_->Attended);
  EXPECT_EQ(given_->WaitPoll, -5);
  EXPECT_EQ(given_->BenchFile, "/b/BENCH.md");
  EXPECT_TRUE(given_->HasModel);
  EXPECT_EQ(given_->Model, "");
  EXPECT_FALSE(given_->HasEffort);
  EXPECT_EQ(out_.str(), "");

  // --session wins over a plain word.
  Run({"plain", "--session", "named"});
  EXPECT_EQ(given_->Session, "named");
}

TEST_F(RunCommandTest, AnUnexpectedFailureEndsWithStatus70UnderTheSessionsGuard) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(core::MakeDirs(Path("dev/.bench")).has_value());
  EXPECT_EXIT(
      {
        launcher::Log(Path("dev"), "a launcher line");  // the log folder the guard writes to
        runRunner(context::Context{}, parse(std::vector<std::string>{"--session", "260101_ab_boom"}),
                  [](runner::Args) -> int { throw std::runtime_error("the disk vanished"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(70), "trelvik hit an unexpected error \\(the disk vanished\\); nothing else was changed");
  // The child process wrote the log before it exited; the parent reads it afterwards from the
  // shared temporary folder.
  const auto log = core::ReadFile(Path("dev/.bench/trelvik.log"));
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(" panic in run 260101_ab_boom: the disk vanished\n"), std::string::npos) << *log;
}

}  // namespace
}  // namespace trelvik::cli::detail
