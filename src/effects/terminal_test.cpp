/*
 * Tests the terminal effects against stub programs placed in a temporary bin folder that makes up
 * the whole PATH. Test mode is on by default, so actions write record files under rec. RealMode
 * turns it off, which lets the stubs actually run, and their recorded Calls are then checked. Two
 * helpers check quoting end to end: one decodes the AppleScript literal that the script embeds,
 * and the other runs a shell line through /bin/sh to see which words come out.
 */
#include "core/text.hpp"
#include "effects/terminal.hpp"

#include <gtest/gtest.h>

#include "core/subprocess.hpp"
#include "effects/test_stubs.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using stubs::MakeStub;
using stubs::Say;
using Calls = std::vector<std::vector<std::string>>;

class TerminalTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Only the test's own bin folder is searched, so no real osascript,
    // pbpaste or terminal program is ever found.
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Set("PATH", Path("bin"))
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TERMINAL")
        .Unset("TRELVIK_TEST_CLIPBOARD");
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
  }
  // With TRELVIK_TEST unset, each effect runs its real program, which here is always a stub from
  // bin or nothing at all.
  void RealMode() { env_.Unset("TRELVIK_TEST"); }
  // Every stub lives in the bin folder that PATH points to, so LookPath finds it by name.
  stubs::Stub Stub(const std::string& name, const std::string& tail = Say("")) {
    return MakeStub(Path("bin"), name, tail);
  }

  trelvik::testing::ScopedEnv env_;
};

// Decodes the AppleScript string literal at the start of `text` and returns
// it with what follows the closing quote.
std::pair<std::string, std::string> ParseAppleScriptString(std::string_view text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '"');
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    // A backslash takes the next character literally, matching appleScriptString's escaping, and
    // the first unescaped quote ends the literal.
    if (text[i] == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else if (text[i] == '"') {
      return {value, std::string(text.substr(i + 1))};
    } else {
      value += text[i];
    }
  }
  // Reaching the end with no closing quote fails the test but still returns what was read.
  ADD_FAILURE() << "unterminated literal: " << text;
  return {value, ""};
}

// What /bin/sh makes of `line`: runs it in `dir` and returns standard output.
std::string RunShellLine(const std::string& line, const std::string& dir) {
  core::RunOptions opts;
  opts.spawn.dir = dir;
  opts.spawn.program = "/bin/sh";
  opts.spawn.args = {"-c", line};
  opts.spawn.out = core::StdStream::Pipe();
  auto run = core::Run(opts);
  EXPECT_TRUE(run.has_value());
  return run ? run->out : "";
}

TEST_F(TerminalTest, FindHostPrefersTheCustomTerminal) {
  const auto term = Stub("myterm");
  Stub("osascript");
  ASSERT_TRUE(core::MakeDirs(Path("afolder")).has_value());
  const std::string plain = Write("plain-file", "not executable");

  // myterm is a bare name found through PATH, so Command is the stub's full path while Name stays
  // as set.
  env_.Set("TRELVIK_TERMINAL", "myterm");
  auto host = FindHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Kind, "custom");
  EXPECT_EQ(host->Command, term.path);
  EXPECT_EQ(host->Name, "myterm");
  EXPECT_EQ(host->Profile, "");

  // A file that exists but is not runnable is still taken as named.
  env_.Set("TRELVIK_TERMINAL", plain);
  host = FindHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Kind, "custom");
  EXPECT_EQ(host->Command, plain);
  EXPECT_EQ(host->Name, plain);

  // A folder or a missing program gives no host, although osascript is there.
  for (const std::string& unusable : {Path("afolder"), Path("missing"), std::string("nosuchterm")}) {
    env_.Set("TRELVIK_TERMINAL", unusable);
    EXPECT_FALSE(FindHost()) << unusable;
  }
}

TEST_F(TerminalTest, FindHostFallsBackToTerminalAppWhenOsascriptIsOnPath) {
  EXPECT_FALSE(FindHost());
  const auto osascript = Stub("osascript");
  auto host = FindHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Kind, "terminal-app");
  EXPECT_EQ(host->Command, osascript.path);
  EXPECT_EQ(host->Name, "Terminal.app");
  EXPECT_EQ(host->Profile, "");
}

TEST_F(TerminalTest, OpenTabRecordsInTestMode) {
  // In test mode the host is never run; the record line holds Name, the title, the program and the
  // args, but not the folder.
  env_.Set("TRELVIK_TERMINAL", "/bin/true");
  const auto host = FindHost();
  ASSERT_TRUE(host);
  EXPECT_TRUE(OpenTab(host, "T", "/x/trelvik", {"run", "--session", "s1"}, "/w"));
  env_.Set("TRELVIK_TEST_FAIL", "tab");
  EXPECT_FALSE(OpenTab(host, "T", "/x/trelvik", {"run", "--session", "s1"}, "/w"));
  // Both calls are recorded, the failing one too, so the log holds two identical lines.
  EXPECT_EQ(Read("rec/tab.log"),
            "/bin/true T /x/trelvik run --session s1\n"
            "/bin/true T /x/trelvik run --session s1\n");

  // Without a host nothing opens and nothing is recorded.
  EXPECT_FALSE(OpenTab(std::nullopt, "T", "/x/trelvik", {}, ""));
  EXPECT_EQ(Read("rec/tab.log"),
            "/bin/true T /x/trelvik run --session s1\n"
            "/bin/true T /x/trelvik run --session s1\n");
}

TEST_F(TerminalTest, CustomTerminalGetsTheCommandOnly) {
  RealMode();
  const auto term = Stub("myterm");
  env_.Set("TRELVIK_TERMINAL", "myterm");
  EXPECT_TRUE(OpenTab(FindHost(), "Title", "/x/trelvik", {"run", "a b"}, "/w"));
  // The title and folder never reach the custom terminal, and "a b" arrives as one argument.
  EXPECT_EQ(term.Calls(), (Calls{{"/x/trelvik", "run", "a b"}}));

  Stub("failterm", Say("", 1));
  env_.Set("TRELVIK_TERMINAL", "failterm");
  EXPECT_FALSE(OpenTab(FindHost(), "Title", "/x/trelvik", {}, ""));

  // A named file that cannot be run opens nothing.
  env_.Set("TRELVIK_TERMINAL", Write("plain", "x"));
  // FindHost accepts the plain file as a host, but it cannot be started, so OpenTab returns false.
  EXPECT_FALSE(OpenTab(FindHost(), "Title", "/x/trelvik", {}, ""));
}

TEST_F(TerminalTest, TerminalAppTabRunsTheQuotedLineThroughOsascript) {
  RealMode();
  const auto osascript = Stub("osascript");
  EXPECT_TRUE(OpenTab(FindHost(), "ignored title", "/x/trelvik", {"run", "a b"}, "/w"));
  EXPECT_TRUE(OpenTab(FindHost(), "ignored title", "/x/trelvik", {"run"}, ""));
  // Folder "/w" becomes a quoted cd joined with &&; with an empty folder the line is just the
  // quoted command, and the title appears nowhere.
  EXPECT_EQ(osascript.Calls(),
            (Calls{{"-e", AppleScript("'cd' '/w' && '/x/trelvik' 'run' 'a b'")},
                   {"-e", AppleScript("'/x/trelvik' 'run'")}}));

  Stub("osascript", Say("execution error", 1));
  EXPECT_FALSE(OpenTab(FindHost(), "t", "/x/trelvik", {}, ""));
}

TEST_F(TerminalTest, AppleScriptOpensTheTabWithTheProfile) {
  // The input holds a double quote and a lone backslash: each quote gains a backslash and the
  // backslash is doubled.
  EXPECT_EQ(AppleScript("'a' \"q\" \\"),
            "tell application \"Terminal\"\n"
            "  set trelvikTab to do script \"'a' \\\"q\\\" \\\\\"\n"
            "  try\n"
            "    set current settings of trelvikTab to settings set \"Kelmora\"\n"
            "  end try\n"
            "  activate\n"
            "end tell");
}

// Hostile words reach the shell as the very words given, and the shell line
// reaches the script as one intact string literal.
TEST_F(TerminalTest, HostileWordsStayWords) {
  // The words cover quotes, substitution, a newline, an empty word and a glob; printf's [%s]
  // brackets each one so that empty and spaced words stay visible.
  const std::vector<std::string> words = {
      "it's", "a b", "$(touch pwned)", "`id`", "x\"; do shell script \"rm -rf ~",
      "back\\slash\\", "new\nline", "'", "", "*"};
  const std::string line = core::ShellLine("printf", [&] {
    std::vector<std::string> args = {"[%s]"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }());
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]";
  EXPECT_EQ(RunShellLine(line, dir()), expected);
  EXPECT_FALSE(core::Exists(Path("pwned")));

  const std::string script = AppleScript(line);
  const std::string_view lead = "\n  set trelvikTab to do script ";
  const size_t at = script.find(lead);
  ASSERT_NE(at, std::string::npos);
  auto [value, rest] = ParseAppleScriptString(std::string_view(script).substr(at + lead.size()));
  EXPECT_EQ(value, line);
  // Nothing may follow the closing quote on that line, which shows the literal did not end early
  // and leak text into the script.
  EXPECT_EQ(rest.substr(0, rest.find('\n')), "");
}

TEST_F(TerminalTest, PosixLineQuotesEveryWord) {
  EXPECT_EQ(core::ShellLine("/x/trelvik", {"run", "a b"}), "'/x/trelvik' 'run' 'a b'");
  // A single quote inside a word closes the quoting, adds an escaped quote and then reopens it.
  EXPECT_EQ(core::ShellLine("echo", {"it's"}), "'echo' 'it'\\''s'");
  EXPECT_EQ(core::ShellLine("true", {}), "'true'");
}

TEST_F(TerminalTest, NotifyRecordsInTestMode) {
  EXPECT_EQ(Notify("A", "B"), "toast recorded (test)");
  env_.Set("TRELVIK_TEST_FAIL", "toast");
  EXPECT_EQ(Notify("A", "B\nC"), "toast failed: (test)");
  // The newline in the message shows as a space in the log, keeping one line per record; the
  // failing call is still recorded.
  EXPECT_EQ(Read("rec/toast.log"), "A\tB\nA\tB C\n");
}

TEST_F(TerminalTest, NotifyRunsOsascriptWithQuotedTexts) {
  RealMode();
  EXPECT_EQ(Notify("T", "M"), "notification failed");  // no osascript on PATH

  const auto osascript = Stub("osascript");
  EXPECT_EQ(Notify("Session \"x\" done", "needs you \\ now"), "notification sent");
  // The message comes first in the script and the title follows "with title"; the backslash is
  // doubled and the quotes are escaped.
  EXPECT_EQ(osascript.Calls(),
            (Calls{{"-e",
                    "display notification \"needs you \\\\ now\" with title \"Session \\\"x\\\" done\""}}));

  Stub("osascript", Say("", 1));
  EXPECT_EQ(Notify("T", "M"), "notification failed");
}

TEST_F(TerminalTest, ClipboardInTestModeReadsTheFixtureUnchanged) {
  // With no TRELVIK_TEST_CLIPBOARD both fields are empty, yet each call still logs a read.
  EXPECT_EQ(Clipboard().Text, "");
  EXPECT_EQ(Clipboard().Problem, "");
  env_.Set("TRELVIK_TEST_CLIPBOARD", Write("clip.txt", "one\r\ntwo\r\n"));
  const auto clip = Clipboard();
  EXPECT_EQ(clip.Text, "one\r\ntwo\r\n");
  EXPECT_EQ(clip.Problem, "");
  env_.Set("TRELVIK_TEST_CLIPBOARD", Path("missing.txt"));
  EXPECT_EQ(Clipboard().Text, "");
  // Four reads are logged: the two at the start, the fixture read and the missing file.
  EXPECT_EQ(Read("rec/clipboard.log"), "read\nread\nread\nread\n");
}

TEST_F(TerminalTest, ClipboardReadsPbpaste) {
  RealMode();
  auto missing = Clipboard();
  EXPECT_EQ(missing.Text, "");
  EXPECT_TRUE(missing.Problem.starts_with("the clipboard could not be read: ")) << missing.Problem;

  Stub("pbpaste", Say("one\r\ntwo\r\n\rthree"));
  auto clip = Clipboard();
  // CRLF pairs become LF, but the lone CR before "three" stays.
  EXPECT_EQ(clip.Text, "one\ntwo\n\rthree");
  EXPECT_EQ(clip.Problem, "");

  Stub("pbpaste", Say("partial", 1));
  clip = Clipboard();
  EXPECT_EQ(clip.Text, "");
  EXPECT_EQ(clip.Problem, "the clipboard could not be read: pbpaste exited with status 1");
  // Real mode writes no record, so no clipboard log appears.
  EXPECT_FALSE(core::Exists(Path("rec/clipboard.log")));
}

}  // namespace
}  // namespace trelvik::effects
