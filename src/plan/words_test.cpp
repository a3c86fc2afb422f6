/*
 * Pins the exact words of every builder in words.cpp by assembling the expected lists from fixed
 * pieces, so any change in order or spelling fails here. It also runs a resume command through
 * /bin/sh to prove that hostile folder and id text comes back unchanged. It checks that
 * CodexWatchedPrompt replaces the access suffix only when the suffix ends the text.
 */
#include "plan/words.hpp"

#include <gtest/gtest.h>

#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "plan/plan.hpp"

namespace trelvik::plan {
namespace {

// Mirrors CodexAccessArgs; the headless and attended Codex expectations are built from it.
const Words kCodexAccess = {"--approve-for-me", "-c", "sandbox_workspace_write.network_access=true"};
// The words CodexWatchedArgs always emits, between the optional "resume" and the optional -C pair.
const Words kWatchedFixed = {"--no-daemon", "--sandbox", "danger-full-access", "--ask-for-approval",
                             "never",       "-c",        "check_for_update_on_startup=false"};
// Must equal kUnattendedNote in words.cpp exactly, because WatchedArgs passes that text as a
// single word.
const std::string kUnattended =
    "This session is unattended: nobody is watching it live or will answer a question. Do not stop to ask "
    "for confirmation. Make the call, record it as the method says, and carry on to the end state the brief "
    "names.";

// Joins the lists in order, for building expected word lists out of shared pieces.
Words Cat(std::initializer_list<Words> parts) {
  Words out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One tool, model and effort with the headless and attended lists expected for session "s".
struct ToolCase {
  const char* tool;
  const char* model;
  const char* effort;
  Words headless;
  Words attended;
};

TEST(WordsTest, HeadlessAndAttendedWordsPerTool) {
  // The last case uses an empty tool word, which takes the Codex branch and carries both model and
  // effort in that order.
  const ToolCase cases[] = {
      {"claude", "", "high",
       {"-p", "--permission-mode", "bypassPermissions", "--name", "s", "--effort", "high"},
       {"--permission-mode", "bypassPermissions", "--name", "s", "--effort", "high"}},
      {"claude", "opus", "",
       {"-p", "--permission-mode", "bypassPermissions", "--name", "s", "--model", "opus"},
       {"--permission-mode", "bypassPermissions", "--name", "s", "--model", "opus"}},
      {"codex", "m", "", Cat({{"exec"}, kCodexAccess, {"--model", "m"}}), Cat({kCodexAccess, {"--model", "m"}})},
      {"codex", "", "low", Cat({{"exec"}, kCodexAccess, {"-c", "model_reasoning_effort=low"}}),
       Cat({kCodexAccess, {"-c", "model_reasoning_effort=low"}})},
      // The tool word is compared exactly: anything but "claude" is Codex.
      {"Claude", "", "", Cat({{"exec"}, kCodexAccess}), kCodexAccess},
      {"", "m", "x", Cat({{"exec"}, kCodexAccess, {"--model", "m", "-c", "model_reasoning_effort=x"}}),
       Cat({kCodexAccess, {"--model", "m", "-c", "model_reasoning_effort=x"}})},
  };
  for (const auto& c : cases) {
    // Labels a failure with the case's tool, model and effort.
    SCOPED_TRACE(std::string(c.tool) + "/" + c.model + "/" + c.effort);
    EXPECT_EQ(HeadlessArgs(c.tool, "s", c.model, c.effort), c.headless);
    EXPECT_EQ(AttendedArgs(c.tool, "s", c.model, c.effort), c.attended);
  }
  EXPECT_EQ(CodexAccessArgs(), kCodexAccess);
}

TEST(WordsTest, CodexWatchedArgsResumeOnlyWithAnId) {
  // With every input empty there is no "resume", no -C pair and no id: only the fixed words.
  EXPECT_EQ(CodexWatchedArgs("", "", "", ""), kWatchedFixed);
  // The order is resume, fixed words, -C folder, model, effort, then the id; "/w t" stays a single
  // word despite its space.
  EXPECT_EQ(CodexWatchedArgs("abc", "m", "high", "/w t"),
            Cat({{"resume"}, kWatchedFixed,
                 {"-C", "/w t", "--model", "m", "-c", "model_reasoning_effort=high", "abc"}}));
}

TEST(WordsTest, WatchedArgsNameTheSessionOnlyWithoutAnId) {
  const Words fixed = {"--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion",
                       "EnterPlanMode",     "--settings",        "/l/s.settings.json", "--append-system-prompt",
                       kUnattended};
  // Without an id the session is named after the fixed words, and an empty opening adds nothing.
  EXPECT_EQ(WatchedArgs("", "s", "opus", "high", "/l/s.settings.json", ""),
            Cat({fixed, {"--name", "s", "--model", "opus", "--effort", "high"}}));
  // With an id, --resume leads, --name is left out and the opening message is last.
  EXPECT_EQ(WatchedArgs("conv", "s", "", "", "/l/s.settings.json", "carry on"),
            Cat({{"--resume", "conv"}, fixed, {"carry on"}}));
}

TEST(WordsTest, CodexResumeCommandTexts) {
  struct Case {
    const char* id;
    const char* model;
    const char* effort;
    const char* folder;
    const char* want;
  };
  // Case one drops "default" values and quotes the placeholder; case two shows that plain words
  // stay unquoted.
  const Case cases[] = {
      {"", "default", "default", "",
       "codex resume --no-daemon --sandbox danger-full-access --ask-for-approval never -c "
       "check_for_update_on_startup=false '<session id>'"},
      {"0199a-th", "gpt-5", "high", "/Users/a/dev/wt-s",
       "codex resume --no-daemon --sandbox danger-full-access --ask-for-approval never -c "
       "check_for_update_on_startup=false -C /Users/a/dev/wt-s --model gpt-5 -c model_reasoning_effort=high "
       "0199a-th"},
      // A folder the shell would split or expand is single-quoted, a quote
      // inside written as '\''.
      {"t", "", "", "/dev/wt-it's $x",
       "codex resume --no-daemon --sandbox danger-full-access --ask-for-approval never -c "
       "check_for_update_on_startup=false -C '/dev/wt-it'\\''s $x' t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CodexResumeCommand(c.id, c.model, c.effort, c.folder), c.want);
  }
}

// The resume command is pasted into a shell: every word must arrive as it
// was, whatever the session name in the folder holds.
TEST(WordsTest, CodexResumeCommandSurvivesTheShell) {
  // Holds a quote, $, backticks, double quotes, a backslash and ; | & < > * ?, each of which sh
  // would act on.
  const std::string folder = "/dev/wt-it's a $HOME `id` \"q\" \\ test;|&<>*?";
  // Command substitution in the id would run id if it were left unquoted.
  const std::string id = "th$(id)";
  std::string line = CodexResumeCommand(id, "m", "", folder);
  ASSERT_TRUE(line.starts_with("codex "));
  // Stand in for codex: print every argument on a line of its own.
  line = "printf '%s\\n'" + line.substr(5);
  core::RunOptions opts;
  opts.spawn.program = "/bin/sh";
  opts.spawn.args = {"-c", line};
  opts.spawn.out = core::StdStream::Pipe();
  // The timeout stops a hung shell from stalling the whole suite.
  opts.timeout = std::chrono::milliseconds(5000);
  auto run = core::Run(opts);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->status.Success());
  std::string want;
  // The expectation comes from CodexWatchedArgs itself, so only the quoting is under test here.
  for (const auto& w : CodexWatchedArgs(id, "m", "", folder)) want += w + "\n";
  EXPECT_EQ(run->out, want);
}

TEST(WordsTest, CodexWatchedPromptSwapsTheAccessParagraph) {
  const std::string access =
      "\n\nCodex bench access:\nThis is an unattended launch in a visible terminal. The owner authorized full "
      "access for it: commands run without a sandbox and never wait for approval. That authority covers this "
      "brief only; it is not a global setting and does not override centrally enforced restrictions. Do not "
      "change Codex preferences or account settings, copy credentials, sign in on anyone's behalf or bypass "
      "hook trust. Nobody is watching live and nobody will answer a question: do not stop to ask for "
      "confirmation; make the call, record it as the method says, and carry on to the end state the brief "
      "names. A person may type follow-up instructions into this terminal; treat those as the operator's. Keep "
      "GitHub checks separate from unrelated commands and never print credential files or tokens. Preserve "
      "any previous failed Result as history and append the new outcome.";
  // Windows line ends and the recovery paragraph at the end.
  std::string with_recovery = "Do it.\r\nThen stop.\r\n";
  with_recovery += std::string(kCodexAccessSuffix);
  std::string crlf;
  // Turns each bare "\n", including those in the suffix, into "\r\n"; the check on '\r' stops "Do
  // it.\r\n" from becoming "\r\r\n".
  for (char c : with_recovery) crlf += c == '\n' && !crlf.ends_with('\r') ? std::string("\r\n") : std::string(1, c);
  // Passes only because normalisation runs before the suffix match.
  EXPECT_EQ(CodexWatchedPrompt(crlf), "Do it.\nThen stop." + access);
  // Without the paragraph: only line ends and the trailing white space change.
  EXPECT_EQ(CodexWatchedPrompt("a\r\nb \t\n\n"), "a\nb" + access);
  // The paragraph followed by a retry note is not at the end: it stays.
  const std::string noted = "x" + std::string(kCodexAccessSuffix) + "\n\nnote";
  // The note after the suffix has no trailing white space, so the output is the input plus the
  // paragraph.
  EXPECT_EQ(CodexWatchedPrompt(noted), noted + access);
}

}  // namespace
}  // namespace trelvik::plan
