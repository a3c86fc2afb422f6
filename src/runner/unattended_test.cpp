/*
 * Tests the unattended run's pieces: folding arguments for .cmd and .bat programs, starting a tool
 * on the inherited terminal, building the first message, reading prompt and note files, a watched
 * Claude Code run driven through unattended(), and recording a started tool. The plain tests call
 * the free functions directly. InteractiveTest runs small shell scripts in a temporary folder.
 * UnattendedTest reuses RunnerTest, so each case gets a bench, a clone of an origin and fake tools
 * on PATH, and builds its runner with MakeRunner.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// ---- argsFor -------------------------------------------------------------

TEST(ArgsForTest, FoldsMultiLineArgumentsOnlyForCmdAndBat) {
  struct Case {
    std::string program;
    std::string arg;
    std::string want;
  };
  // The program name is lowercased before its ending is checked, so "CLAUDE.CMD" folds: CRLF
  // becomes LF, the text splits on any whitespace into "a", "b" and "c", and these are joined with
  // single spaces. "claude.cmd.sh" ends in .sh and keeps its line breaks.
  const Case cases[] = {
      {"CLAUDE.CMD", "a\r\nb  c", "a b c"},
      {"C:/tools/claude.Bat", "one\n\n  two\tthree\n", "one two three"},
      {"claude.cmd", "a  b", "a  b"},  // no line feed: unchanged
      {"claude", "a\r\nb  c", "a\r\nb  c"},
      {"claude.cmd.sh", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arg);
    EXPECT_EQ(argsFor(c.program, {"--x", c.arg}), (std::vector<std::string>{"--x", c.want}));
  }
}

// ---- runInteractive --------------------------------------------------------

class InteractiveTest : public testing::TempDirTest {
 protected:
  // The script is made executable because runInteractive resolves the path and spawns it directly,
  // with no shell in front.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = Write(name, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  testing::CapturedOut out_;
};

TEST_F(InteractiveTest, StatusOfTheTool) {
  struct Case {
    std::string body;
    int want;
  };
  // The script signals its own shell through $$, and the tool's status is then expected to be -1
  // for both TERM and KILL.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", -1}, {"kill -KILL $$", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string tool = Script("tool", c.body);
    int calls = 0;
    bool ended_at_call = true;
    std::stop_token seen;
    // The callback records whether a stop was already requested when it was called, and keeps the
    // token so the test can check afterwards that the stop was requested once Wait returned.
    const int status = runInteractive(tool, {}, dir(), {}, [&](pid_t pid, std::stop_token done) {
      ++calls;
      EXPECT_GT(pid, 0);
      ended_at_call = done.stop_requested();
      seen = done;
    });
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ended_at_call);      // called while the tool runs
    EXPECT_TRUE(seen.stop_requested());  // and told when it ended
  }
}

// The program cannot be resolved, so the spawn never happens: the error is printed on one line,
// the status is 1 and the started callback is never called.
TEST_F(InteractiveTest, MissingProgramIsReportedAndNotStarted) {
  bool called = false;
  const int status = runInteractive(Path("no-such-tool"), {"x"}, dir(), {},
                                    [&](pid_t, std::stop_token) { called = true; });
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(called);
  EXPECT_TRUE(out_.str().starts_with("could not start: ")) << out_.str();
  EXPECT_TRUE(out_.str().ends_with("\n"));
}

TEST_F(InteractiveTest, FolderArgumentsAndEnvironment) {
  testing::ScopedEnv env;
  // By the expected last line, KEEP_ME passes through unchanged, OVERRIDE_ME takes its value from
  // extra_env, and CLAUDECODE is removed from the tool's environment.
  env.Set("KEEP_ME", "inherited").Set("OVERRIDE_ME", "inherited").Set("CLAUDECODE", "1");
  const std::string out = Path("seen");
  const std::string tool = Script(
      "tool", "{ pwd; printf '%s|' \"$@\"; echo; echo \"$KEEP_ME $OVERRIDE_ME ${CLAUDECODE-gone}\"; } > '" + out + "'");
  ASSERT_TRUE(core::MakeDirs(Path("work")).has_value());
  // Each argument arrives intact, even the empty one, so printing them with '|' after each gives
  // "a b||c|". A null started callback is allowed.
  EXPECT_EQ(runInteractive(tool, {"a b", "", "c"}, Path("work"), {"OVERRIDE_ME=added"}, nullptr), 0);
  const std::string seen = Read("seen");
  const std::vector<std::string_view> lines = core::Lines(seen);
  ASSERT_EQ(lines.size(), 3u);
  // The folder is compared in its canonical form, so links in the temporary path do not make the
  // check fail.
  EXPECT_EQ(std::filesystem::path(lines[0]), std::filesystem::canonical(Path("work")));
  EXPECT_EQ(lines[1], "a b||c|");
  EXPECT_EQ(lines[2], "inherited added gone");
}

// ---- The first message -------------------------------------------------------

TEST(BriefLauncherTest, CodexGetsTheAccessParagraph) {
  // The launcher line has spaces around it. For claude it comes back trimmed and with nothing
  // appended.
  const std::string brief = "# s\n\nRepo: app\n\n## Launcher\n\n  Do the work.  \n";
  EXPECT_EQ(briefLauncher(brief, "claude"), "Do the work.");
  const std::string codex = briefLauncher(brief, "codex");
  EXPECT_TRUE(codex.starts_with("Do the work.\n\nCodex bench access recovery:\nThis launch uses workspace writes"))
      << codex;
  EXPECT_NE(codex.find("sandbox_permissions=\"require_escalated\""), std::string::npos);
  EXPECT_TRUE(codex.ends_with("Preserve any previous failed Result as history and append the new outcome."));
  // Every character after "recovery:\n" sits on one line: the access paragraph contains no line
  // break of its own.
  EXPECT_EQ(codex.find('\n', codex.find("recovery:\n") + 10), std::string::npos);  // one line
  // A brief with no Launcher section gives empty text, and codex does not get the suffix added to
  // it.
  EXPECT_EQ(briefLauncher("# s\n\nRepo: app\n", "codex"), "");
}

using UnattendedTest = RunnerTest;

TEST_F(UnattendedTest, ReadPromptFallbacks) {
  const std::string session_file = SessionFile("p1");  // launcher "Do the work of p1."
  const std::string prompt = Write("logs/p1.prompt", "From the prompt file.\n");
  const std::string empty = Write("logs/empty", "");
  const std::string note = Write("logs/p1.note", "The note.\n");
  const std::string missing = Path("logs/missing");
  struct Case {
    std::string name, prompt_file, session_file, note_file, tool;
    std::string first, note;
  };
  // The prompt file, when it reads as non-empty, wins and is kept with its trailing newline. A
  // missing or empty prompt file falls back to the session file's launcher. The note file is read
  // on its own, and a missing note gives an empty note.
  const Case cases[] = {
      {"prompt file wins", prompt, session_file, note, "claude", "From the prompt file.\n", "The note.\n"},
      {"missing prompt file", missing, session_file, "", "claude", "Do the work of p1.", ""},
      {"empty prompt file", empty, session_file, missing, "claude", "Do the work of p1.", ""},
      {"no prompt file, codex", "", session_file, "", "codex", briefLauncher(Read("plan/app/Code-Sessions/p1.md"), "codex"), ""},
      {"nothing readable", missing, missing, missing, "claude", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args a = ArgsFor("p1");
    a.PromptFile = c.prompt_file;
    a.SessionFile = c.session_file;
    a.NoteFile = c.note_file;
    a.Tool = c.tool;
    auto r = MakeRunner(std::move(a));
    const auto [first, got_note] = r->readPrompt();
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(got_note, c.note);
  }
}

// The whole unattended road of a watched Claude Code run whose prompt and
// session files are both gone: the tool starts without a message argument.
TEST_F(UnattendedTest, WatchedRunWithoutAMessage) {
  const std::string argv = Path("argv");
  FakeTool("claude", "printf '%s\\n' \"$@\" > '" + argv + "'");
  Args a = ArgsFor("u1");
  // Claude with Headless off takes the watched branch of unattended().
  a.Headless = false;
  a.Notify = "none";
  // The prompt file is unset and the session file does not exist, so readPrompt returns an empty
  // first message.
  a.SessionFile = Path("gone.md");
  auto r = MakeRunner(std::move(a));
  r->Bin = "claude";
  r->Self = Path("trelvik");
  Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "u1", r->A.Worktree});
  {
    testing::CapturedOut out;
    r->unattended();
  }

  const std::string text = Read("argv");
  ASSERT_FALSE(text.empty());
  const std::vector<std::string_view> lines = core::Lines(text);
  ASSERT_GE(lines.size(), 2u);
  // The arguments end with "--name u1". No message follows the name.
  EXPECT_EQ(lines[lines.size() - 2], "--name");
  EXPECT_EQ(lines.back(), "u1");
}

// recordTool always updates the runner's own view, but stores the tool in
// the record only while the record says "running".
TEST_F(UnattendedTest, RecordToolTouchesOnlyARunningRecord) {
  // A real sleeping child gives a live pid whose start time can be read.
  auto tool = core::Child::Spawn({.program = "/bin/sleep", .args = {"5"}});
  ASSERT_TRUE(tool.has_value());
  const pid_t pid = tool->pid();
  const std::optional<Time> start = proc::StartTime(pid);
  ASSERT_TRUE(start.has_value());

  for (const std::string state : {"running", "waiting"}) {
    SCOPED_TRACE(state);
    auto r = MakeRunner(ArgsFor("t-" + state));
    // Attempt is set only on the runner's own record. A running stored record must then show it,
    // because recordTool copies it along with ToolPid and ToolStart.
    r->record.Set("Attempt", "claude:t-" + state);
    state::Record stored = state::New();
    stored.Set("Session", "t-" + state);
    stored.Set("State", state);
    stored.Set("Reason", "as it was");
    ASSERT_TRUE(state::Write(r->A.StatePath, stored, {}));
    // The stored text is kept byte for byte, so the waiting case can prove that nothing was
    // written.
    const std::string before = core::ReadFile(r->A.StatePath).value_or("");

    r->recordTool(pid);

    EXPECT_EQ(r->record.Get("ToolPid"), std::to_string(pid));
    EXPECT_EQ(r->record.Get("ToolStart"), proc::FormatStamp(*start));
    const auto after = state::Read(r->A.StatePath);
    ASSERT_TRUE(after.has_value());
    if (state == "running") {
      EXPECT_EQ(after->Get("ToolPid"), std::to_string(pid));
      EXPECT_EQ(after->Get("ToolStart"), proc::FormatStamp(*start));
      EXPECT_EQ(after->Get("Attempt"), "claude:t-running");
      // Reason keeps its stored value, because only the listed keys are copied into the running
      // record.
      EXPECT_EQ(after->Get("Reason"), "as it was");
    } else {
      EXPECT_EQ(core::ReadFile(r->A.StatePath).value_or(""), before);
    }
  }

  auto r = MakeRunner(ArgsFor("t-none"));
  // A pid of 0 makes recordTool return at once, before anything is set.
  r->recordTool(0);
  EXPECT_FALSE(r->record.Has("ToolPid"));
}

}  // namespace
}  // namespace trelvik::runner
