/*
 * Tests AskTool and detail::askArgs in both of its modes. With TRELVIK_TEST set, no tool runs: the
 * tests check the recorded question, the canned answer, the progress calls made during the fixture
 * delay and the forced time-out. Without it, each test writes a shell script into the temporary
 * folder to act as the tool. They then check its arguments, working folder, cleaned environment,
 * progress timing, the group kill on time-out, and how a failing run becomes Problem. SetUp clears
 * every fixture switch, so a test runs the real path unless it sets TRELVIK_TEST itself.
 */
#include "effects/ask.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/files.hpp"
#include "core/text.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AskTest : public testing::TempDirTest {
 protected:
  // The repo folder must exist because AskTool starts the tool inside it, and recording goes to
  // the rec folder under the temporary folder.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST")
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TEST_ASK")
        .Unset("TRELVIK_TEST_ASK_MS");
    ASSERT_TRUE(core::MakeDirs(Path("repo")).has_value());
  }

  // A stand-in coding tool: an executable script.
  std::string Tool(std::string_view body) {
    // Every call writes the same bin/tool path, so FailingTool replaces the script for each of its
    // cases; mode 0755 lets the shebang line run it.
    const std::string path = Write("bin/tool", "#!/bin/sh\n" + std::string(body) + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  testing::ScopedEnv env_;
};

TEST_F(AskTest, ArgumentsByTool) {
  const std::vector<std::string> claude = {
      "-p", "--tools", "Read,Grep,Glob", "--disallowedTools",
      "Bash,Edit,Write,NotebookEdit,WebFetch,WebSearch", "--permission-mode", "plan", "--effort",
      "medium", "--no-session-persistence"};
  const std::vector<std::string> codex = {"exec", "--sandbox", "read-only", "--skip-git-repo-check",
                                          "-c", "model_reasoning_effort=\"medium\"", "-C", "/r",
                                          "-"};
  EXPECT_EQ(detail::askArgs("codex", "/r"), codex);
  // Only the exact word "codex" selects Codex, so "Codex" gets the Claude Code arguments.
  EXPECT_EQ(detail::askArgs("Codex", "/r"), claude);
  EXPECT_EQ(detail::askArgs("claude", "/r"), claude);
  // The quotes belong to the argument itself: 23 characters for model_reasoning_effort= plus 8 for
  // "medium" in quotes gives 31.
  EXPECT_EQ(codex[5].size(), 31u);
}

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(AskTest, FixtureAnswersAfterTheDelay) {
  env_.Set("TRELVIK_TEST", "1")
      .Set("TRELVIK_TEST_ASK_MS", "100")
      .Set("TRELVIK_TEST_ASK", Write("answer.txt", "canned\n"));
  std::vector<double> calls;
  const auto before = std::chrono::system_clock::now();
  const AskResult r =
      AskTool("claude", "", "/repo", "why?\nreally", 5s, [&](double s) { calls.push_back(s); });
  EXPECT_EQ(r.Answer, "canned\n");  // untrimmed in this mode
  EXPECT_EQ(r.Problem, "");
  EXPECT_FALSE(r.TimedOut);
  // A 100 ms delay polled in 20 ms steps gives about five calls, at roughly 0, 20, 40, 60 and 80
  // ms; the bounds leave room for sleeps that run long.
  EXPECT_GE(calls.size(), 3u);
  EXPECT_LE(calls.size(), 6u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_LT(calls[i], 0.1);
    if (i > 0) {
      EXPECT_GT(calls[i], calls[i - 1]);
    }
  }
  // The question's newline shows up as a space in the recorded line.
  EXPECT_EQ(Read("rec/ask.log"), "claude\t/repo\twhy? really\n");
  const std::string returned = Read("rec/ask-returned.log");
  ASSERT_FALSE(returned.empty());
  const long long ns = std::stoll(returned);
  // The stamp is system-clock nanoseconds taken after the answer is read, so it cannot come before
  // `before`.
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(returned.back(), '\n');
}

TEST_F(AskTest, FixtureDefaultsAndTimeout) {
  // "soon" is not a number, so the delay is 0 and no progress call happens, and a missing answer
  // file falls back to the default text.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_ASK_MS", "soon").Set("TRELVIK_TEST_ASK", Path("missing"));
  int calls = 0;
  AskResult r = AskTool("codex", "/x/codex", "/repo", "q", 5s, [&](double) { ++calls; });
  EXPECT_EQ(r.Answer, "I read the brief. (test answer)");
  EXPECT_EQ(calls, 0);

  // With ask-timeout forced, AskInTest returns before waiting or recording ask-returned, so the
  // 100 ms delay adds no calls.
  env_.Set("TRELVIK_TEST_FAIL", "ask-timeout").Set("TRELVIK_TEST_ASK_MS", "100");
  r = AskTool("codex", "/x/codex", "/repo", "q2", 5s, [&](double) { ++calls; });
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Answer, "");
  EXPECT_EQ(r.Problem, "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Read("rec/ask.log"), "codex\t/repo\tq\ncodex\t/repo\tq2\n");
  // One line plus its trailing newline splits into two parts.
  EXPECT_EQ(core::Split(Read("rec/ask-returned.log"), '\n').size(), 2u);  // one line only
}

// ---- Running a tool ---------------------------------------------------------

TEST_F(AskTest, NotInstalled) {
  // An empty program is reported at once without spawning anything.
  const AskResult r = AskTool("claude", "", Path("repo"), "q", 5s, nullptr);
  EXPECT_EQ(r.Problem, "claude is not installed here");
  EXPECT_EQ(r.Answer, "");
  EXPECT_FALSE(r.TimedOut);
}

TEST_F(AskTest, ToolGetsQuestionFolderAndCleanEnvironment) {
  // CleanToolEnv drops CLAUDECODE but keeps CLAUDE_CONFIG_DIR; the script's leading empty echo and
  // trailing blank line check that the answer is trimmed.
  env_.Set("CLAUDECODE", "1").Set("CLAUDE_CONFIG_DIR", "/cfg");
  const std::string tool = Tool(
      "echo\n"
      "echo \"args: $*\"\n"
      "echo \"in: $(pwd)\"\n"
      "echo \"env: ${CLAUDECODE-unset} $CLAUDE_CONFIG_DIR\"\n"
      "echo \"question: $(cat)\"\n"
      "echo '   '");
  const AskResult r = AskTool("codex", tool, Path("repo"), "what\nnow", 5s, nullptr);
  EXPECT_EQ(r.Answer, "args: exec --sandbox read-only --skip-git-repo-check -c "
                      "model_reasoning_effort=\"medium\" -C " + Path("repo") + " -\n"
                      "in: " + Path("repo") + "\n"
                      "env: unset /cfg\n"
                      "question: what\nnow");
  EXPECT_EQ(r.Problem, "");
  EXPECT_FALSE(r.TimedOut);
  // The real path records nothing, so the rec folder is never created.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(AskTest, ProgressWhileTheToolWorks) {
  const std::string tool = Tool("sleep 0.4; echo done");
  std::vector<double> calls;
  const AskResult r = AskTool("claude", tool, Path("repo"), "q", 5s,
                              [&](double s) { calls.push_back(s); });
  EXPECT_EQ(r.Answer, "done");
  ASSERT_GE(calls.size(), 2u);
  // The first wait ends one 120 ms step after the start, so no progress call can report less than
  // that.
  EXPECT_GE(calls.front(), 0.1);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i], calls[i - 1]);
}

TEST_F(AskTest, TimeoutKillsTheTool) {
  // The tool leaves a grandchild behind too; the whole group goes.
  const std::string tool = Tool("echo partial; sleep 30 & sleep 30");
  const auto start = Clock::now();
  const AskResult r = AskTool("claude", tool, Path("repo"), "q", 300ms, nullptr);
  EXPECT_LT(Clock::now() - start, 10s);  // not the tool's 30 s, however busy the machine
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Answer, "");
  EXPECT_EQ(r.Problem, "");
}

TEST_F(AskTest, FailingTool) {
  const struct {
    const char* name;
    const char* body;
    AskResult want;
  } cases[] = {
      {"error lines only", "echo '  first problem' >&2; echo second >&2; exit 1",
       {"", "first problem", false}},
      {"no output at all", "exit 2", {"", "", false}},
      {"an answer despite failing", "echo answer; echo oops >&2; exit 1", {"answer", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AskResult r = AskTool("claude", Tool(c.body), Path("repo"), "q", 5s, nullptr);
    EXPECT_EQ(r.Answer, c.want.Answer);
    EXPECT_EQ(r.Problem, c.want.Problem);
    EXPECT_EQ(r.TimedOut, c.want.TimedOut);
  }
}

TEST_F(AskTest, ToolThatCannotStart) {
  int calls = 0;
  // A program that cannot start never triggers on_start, so progress is never called, and the
  // problem names the path.
  const AskResult r =
      AskTool("claude", Path("bin/missing-claude"), Path("repo"), "q", 5s, [&](double) { ++calls; });
  EXPECT_NE(r.Problem.find("missing-claude"), std::string::npos) << r.Problem;
  EXPECT_EQ(r.Answer, "");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace trelvik::effects
