/*
 * Drives a tab launch of Codex through codexWatched against a fake codex script, then checks what
 * the launch passed and what it left behind: the argument list, TRELVIK_SESSION, the working
 * folder, the state record while the tool ran and after it, and the header lines printed to out_.
 * Each test builds a runner for session s1 in a fresh git worktree, points its binary at the
 * script, and reads back the files the script wrote. Fresh, resumed and unstartable launches are
 * covered.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "core/files.hpp"
#include "core/text.hpp"
#include "plan/words.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// The message a resumed launch sends when its note is empty or only white space; the resume test
// expects this text word for word.
constexpr std::string_view kInterrupted =
    "This session was interrupted - its terminal closed, its process ended or the machine restarted - "
    "and the bench has reopened it. Continue where you stopped: read git status, git log and any "
    "checkpoint file, keep that work, and carry on to the brief's end state. Before repeating any push, "
    "merge, tag, deploy or issue close, read back what already exists or is live and skip what is done.";

class CodexTabTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    wt_ = Path("dev/wt-s1");
    // The worktree is checked out on its own branch named after the session given to ArgsFor; the
    // fake later compares its pwd with this path once resolved.
    Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "s1", wt_});
  }

  // A fake codex that notes its arguments (NUL-separated), TRELVIK_SESSION,
  // its folder and the record as it stands while it runs, then exits `code`.
  std::string FakeCodex(int code) {
    // Each argument is written with a NUL after it, so a prompt holding line feeds comes back
    // whole through Argv. state_ is baked into the script when it is built, so Runner must be
    // called before FakeCodex.
    return FakeTool("codex", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + Path("args") +
                                 "'\nprintf '%s' \"$TRELVIK_SESSION\" > '" + Path("session") +
                                 "'\npwd -P > '" + Path("pwd") + "'\ncp '" + state_ + "' '" +
                                 Path("during.state") + "'\nexit " + std::to_string(code));
  }

  // Builds a non-headless codex runner for s1 in the worktree and keeps its StatePath in state_,
  // which the fake's copy and the later reads depend on.
  std::unique_ptr<R> Runner(const std::string& model, const std::string& effort,
                            const std::string& resume_id) {
    Args a = ArgsFor("s1");
    a.Tool = "codex";
    a.Headless = false;
    a.Worktree = wt_;
    a.Model = model;
    a.Effort = effort;
    a.ResumeID = resume_id;
    state_ = a.StatePath;
    auto r = MakeRunner(std::move(a));
    // A default binary; each test replaces Bin before launching.
    r->Bin = Path("bin/codex");
    return r;
  }

  // Splits the fake's output back into words: "a\0b c\0" gives {"a", "b c"}, and any text after
  // the last NUL is dropped.
  std::vector<std::string> Argv() {
    std::vector<std::string> words;
    std::string text = Read("args");
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
      words.push_back(text.substr(start, nul - start));
    return words;
  }

  static std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    // The fake records pwd -P, which resolves symlinks, so the worktree path is resolved the same
    // way; when realpath fails the path is returned unchanged.
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
  }

  std::string HeaderLine(std::string_view label) {
    const std::string text = out_.str();
    for (std::string_view line : core::Lines(text))
      if (line.starts_with(label)) return std::string(line);
    // A marker instead of an empty string, so a missing header line shows plainly in a failed
    // expectation.
    return "<none>";
  }

  std::string wt_, state_;
};

TEST_F(CodexTabTest, FreshRunPassesTheMessageLastAndRecordsRunningThenTheEnding) {
  auto r = Runner("gpt-5.4", "high", "");
  r->Bin = FakeCodex(3);

  // The call returns the tool's own exit status. The retry note appears nowhere in the expected
  // arguments, so a fresh launch does not send it.
  EXPECT_EQ(r->codexWatched("Do the work of s1.\n", "a retry note", std::chrono::system_clock::now()), 3);

  // The flags in the exact order expected; model and effort appear only because both are set here.
  const std::vector<std::string> fixed = {"--no-daemon", "--sandbox", "danger-full-access",
                                          "--ask-for-approval", "never", "-c",
                                          "check_for_update_on_startup=false", "-C", wt_, "--model",
                                          "gpt-5.4", "-c", "model_reasoning_effort=high"};
  std::vector<std::string> expected = fixed;
  // The prompt comes last, built from the message by CodexWatchedPrompt; the next check shows it
  // appends a bench-access section after the message.
  expected.push_back(plan::CodexWatchedPrompt("Do the work of s1.\n"));
  EXPECT_EQ(Argv(), expected);
  EXPECT_TRUE(expected.back().starts_with("Do the work of s1.\n\nCodex bench access:\n"));
  EXPECT_EQ(Read("session"), "s1");
  // TrimSpace drops the line feed that pwd writes.
  EXPECT_EQ(core::TrimSpace(Read("pwd")), RealPath(wt_));

  auto during = state::Read(Path("during.state"));
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->State(), "running");
  // While Codex runs the record is "running" and names no transcript.
  EXPECT_EQ(during->Get("Transcript"), "");

  auto after = state::Read(state_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->State(), "running");
  // Afterwards the record has left "running" and keeps the tool's status as ToolExit.
  EXPECT_EQ(after->Get("ToolExit"), "3");
  EXPECT_EQ(r->codexResume, "") << "a fresh conversation's thread is not known here";

  // Model and effort share one header line, joined by " · ".
  EXPECT_EQ(HeaderLine("model    : "), "model    : gpt-5.4 · high");
  EXPECT_EQ(HeaderLine("command  : "),
            "command  : " + r->Bin + " (interactive, unattended) " + core::PasteLine(fixed));
  EXPECT_EQ(HeaderLine("access   : "),
            "access   : full access, no approval prompts (--sandbox danger-full-access "
            "--ask-for-approval never), for this unattended launch only");
}

// Resumed launches: an empty or white-space note falls back to kInterrupted, while a real note is
// sent as the message itself.
TEST_F(CodexTabTest, ResumedRunCarriesTheConversationOn) {
  struct Case {
    const char* note;
    std::string message;
  } cases[] = {
      {"", std::string(kInterrupted)},
      {"  \n", std::string(kInterrupted)},
      {"The push failed; try again.", "The push failed; try again."},
  };
  // Pins the length of the fallback message, so any edit to its text fails here first.
  ASSERT_EQ(kInterrupted.size(), 386u);
  for (const auto& c : cases) {
    // Clears the captured output so HeaderLine sees only this launch's header.
    out_.Take();
    auto r = Runner("", "", "0199-thread");
    r->Bin = FakeCodex(0);
    r->codexWatched("Do the work of s1.\n", c.note, std::chrono::system_clock::now());

    // A resume puts "resume" first, omits --model and the effort setting because both are empty,
    // and ends with the thread id and then the message.
    EXPECT_EQ(Argv(), (std::vector<std::string>{"resume", "--no-daemon", "--sandbox",
                                                "danger-full-access", "--ask-for-approval", "never",
                                                "-c", "check_for_update_on_startup=false", "-C", wt_,
                                                "0199-thread", c.message}))
        << "note " << core::Quote(c.note);
    auto during = state::Read(Path("during.state"));
    ASSERT_TRUE(during.has_value());
    // The attempt names the carried-on thread while the tool is still running.
    EXPECT_EQ(during->Get("Attempt"), "codex:0199-thread");
    EXPECT_EQ(r->codexResume, plan::CodexResumeCommand("0199-thread", "", "", wt_));
    // An empty model is shown as "default".
    EXPECT_EQ(HeaderLine("model    : "), "model    : default");
    EXPECT_TRUE(HeaderLine("command  : ").starts_with("command  : " + r->Bin +
                                                      " (interactive, unattended, resumed) resume "))
        << HeaderLine("command  : ");
  }
}

TEST_F(CodexTabTest, CodexThatCannotStartEndsWithStatusOne) {
  auto r = Runner("", "", "");
  r->Bin = Path("bin/no-such-codex");
  // A binary that cannot be started yields status 1, stored as ToolExit, and the record does not
  // stay "running".
  EXPECT_EQ(r->codexWatched("Do the work of s1.\n", "", std::chrono::system_clock::now()), 1);
  auto after = state::Read(state_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Get("ToolExit"), "1");
  EXPECT_NE(after->State(), "running");
}

}  // namespace
}  // namespace trelvik::runner
