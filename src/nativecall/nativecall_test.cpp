/*
 * Tests of the nativecall runner, grouped as the prompt-free environment, foreground runs,
 * background calls, the process's own environment and branch names. Tests that change the process
 * environment or PATH restore it through EnvGuard. Tests that replace a seam (SetEnvSource,
 * SetSshCommandProbe) set it back to the default with nullptr right after the call under test, so
 * later tests see the defaults. Fixtures built on the temporary-folder base place files under
 * dir() through Write and Path. Most cases are tables whose rows carry a name that each EXPECT
 * prints on failure.
 */
#include "nativecall/nativecall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::nativecall {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Puts the process environment back as it was when the test began.
class EnvGuard {
 public:
  // Copies the whole environment as "KEY=VALUE" entries when the guard is made.
  EnvGuard() : saved_(core::CurrentEnviron()) {}
  // Restores in two passes: first every variable present now is unset, including ones the test
  // added, then each saved one is set again; setting the saved entries alone would leave the
  // test's own variables behind.
  ~EnvGuard() {
    for (const std::string& entry : core::CurrentEnviron()) {
      ::unsetenv(std::string(core::EnvKey(entry)).c_str());
    }
    for (const std::string& entry : saved_) {
      const std::string key(core::EnvKey(entry));
      // When the key fills the whole entry there is no "=" and no value, so the entry is skipped;
      // otherwise the value starts one past the key, e.g. "HOME=/h" gives key "HOME" (4
      // characters) and value "/h" from offset 5.
      if (key.size() < entry.size()) ::setenv(key.c_str(), entry.c_str() + key.size() + 1, 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

// Reports whether this process has an exited child it has not reaped. WNOHANG returns at once with
// si_pid 0 when no child has exited, WNOWAIT leaves the child reapable, and a failing waitid (such
// as with no children at all) counts as none.
bool HaveZombieChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

// ---- The prompt-free environment ----

TEST(NoPromptTest, Table) {
  // The three switches NoPrompt forces, in the order it writes them after the entries it keeps.
  const std::vector<std::string> kForced = {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                                            "GH_PROMPT_DISABLED=1"};
  // Builds an expected environment: the kept input entries, then the forced switches, then
  // whatever GIT_CONFIG entries NoPrompt appends.
  auto with_forced = [&](Env head, Env tail) {
    head.insert(head.end(), kForced.begin(), kForced.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The rows show the rules: askpass variables and the prompt switches are dropped from their
  // places; an empty core.askPass among the first GIT_CONFIG_COUNT entries, with the key compared
  // without letter case, stops the append; otherwise a key and an empty value go in at index count
  // and the count rises by one, so "GIT_CONFIG_COUNT= 3 " after "=5" gives index 3 and count 4.
  const struct {
    const char* name;
    Env in, want;
  } cases[] = {
      {"askpass programs and prompt switches are replaced",
       {"HOME=/h", "GIT_ASKPASS=/bin/ask", "GIT_TERMINAL_PROMPT=1", "SSH_ASKPASS=/x",
        "GCM_INTERACTIVE=always", "PATH=/bin"},
       with_forced({"HOME=/h", "PATH=/bin"},
                   {"GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_COUNT=1"})},
      {"an empty askPass already given stops the append (letter case ignored)",
       {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me",
        "GIT_CONFIG_KEY_1=Core.AskPass", "GIT_CONFIG_VALUE_1="},
       with_forced({"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me",
                    "GIT_CONFIG_KEY_1=Core.AskPass", "GIT_CONFIG_VALUE_1="},
                   {})},
      {"a missing value entry reads as empty",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.askpass"},
       with_forced({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.askpass"}, {})},
      {"an askPass program given that way is overridden by a later entry",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=/bin/ask"},
       with_forced(
           {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=/bin/ask"},
           {"GIT_CONFIG_KEY_1=core.askPass", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"})},
      {"an empty askPass beyond the count does not count",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=c",
        "GIT_CONFIG_KEY_1=core.askPass", "GIT_CONFIG_VALUE_1="},
       with_forced({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=c",
                    "GIT_CONFIG_KEY_1=core.askPass", "GIT_CONFIG_VALUE_1="},
                   {"GIT_CONFIG_KEY_1=core.askPass", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"})},
      {"a count that is not a number counts as 0",
       {"GIT_CONFIG_COUNT=two", "GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0="},
       with_forced({"GIT_CONFIG_COUNT=two", "GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0="},
                   {"GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_COUNT=1"})},
      {"a negative count counts as 0",
       {"GIT_CONFIG_COUNT=-1"},
       with_forced({"GIT_CONFIG_COUNT=-1"},
                   {"GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_COUNT=1"})},
      {"the last count entry counts, trimmed",
       {"GIT_CONFIG_COUNT=5", "GIT_CONFIG_COUNT= 3 "},
       with_forced({"GIT_CONFIG_COUNT=5", "GIT_CONFIG_COUNT= 3 "},
                   {"GIT_CONFIG_KEY_3=core.askPass", "GIT_CONFIG_VALUE_3=", "GIT_CONFIG_COUNT=4"})},
      {"a key index with a leading zero is not git's index",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_00=core.askPass"},
       with_forced({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_00=core.askPass"},
                   {"GIT_CONFIG_KEY_1=core.askPass", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"})},
      {"keys compare with letter case: git_askpass is another variable",
       {"git_askpass=x"},
       with_forced({"git_askpass=x"},
                   {"GIT_CONFIG_KEY_0=core.askPass", "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_COUNT=1"})},
  };
  for (const auto& c : cases) EXPECT_EQ(NoPrompt(c.in), c.want) << c.name;
}

// ---- Running ----

TEST(GitWhyTest, GitsOwnErrorLineComesFirst) {
  // The first row takes the fatal line from Stderr although Err holds the later hint, with its
  // leading blanks and carriage return trimmed; the last row trims each output line and joins them
  // with one blank.
  const struct {
    const char* name;
    Result r;
    std::string want;
  } cases[] = {
      {"the first error line, before its hints",
       {.Code = 128,
        .Err = "hint: see git help",
        .Stderr = "Preparing worktree\r\n  fatal: 'wt' already exists\r\nhint: see git help\n"},
       "fatal: 'wt' already exists"},
      {"the last error line without one", {.Code = 1, .Err = "could not lock", .Stderr = "warn\ncould not lock\n"},
       "could not lock"},
      {"the output lines without any error text", {.Code = 1, .Lines = {"  a", "b  "}}, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(GitWhy(c.r), c.want) << c.name;
}

TEST(NativecallRunTest, MissingCommandIs127AndStartsNothing) {
  // Apart from Code, the result equals a default Result: no output was captured and no time-out
  // flagged.
  const Result r = nativecall::Run("", {}, "trelvik-no-such-command-anywhere");
  EXPECT_EQ(r, (Result{.Code = 127}));
  EXPECT_FALSE(Have("trelvik-no-such-command-anywhere"));
  // sh must be on PATH, since most tests here run it.
  EXPECT_TRUE(Have("sh"));
}

// A KILL or TERM the shell sends itself both map to -1, and TimedOut stays false because no
// time-out passed.
TEST(NativecallRunTest, ExitCodesAndSignals) {
  const struct {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0},
               {"exit 3", 3},
               {"exit 255", 255},
               {"kill -KILL $$", -1},
               {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    const Result r = nativecall::Run("", {}, "sh", {"-c", c.script});
    EXPECT_EQ(r.Code, c.code) << c.script;
    EXPECT_FALSE(r.TimedOut) << c.script;
  }
}

TEST(NativecallRunTest, LinesStdoutAndLastErrorLine) {
  // Stdout and Stderr keep the raw bytes. Lines drops the "\r" before a newline and skips the
  // empty line, while Err skips the two blank trailing lines of standard error and trims "  last
  // one \r" to "last one".
  const Result r = nativecall::Run(
      "", {}, "sh",
      {"-c", "printf 'a\\r\\n\\nb\\n'; printf 'first\\n  last one \\r\\n\\n \\n' >&2"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Stdout, "a\r\n\nb\n");
  EXPECT_EQ(r.Err, "last one");
  EXPECT_EQ(r.Stderr, "first\n  last one \r\n\n \n");

  // Standard error made only of blanks leaves Err empty.
  const Result quiet = nativecall::Run("", {}, "sh", {"-c", "echo '   ' >&2"});
  EXPECT_EQ(quiet.Err, "");
}

TEST(NativecallRunTest, InputIsEmpty) {
  // cat reads standard input to its end, so finishing at once with no output shows the input was
  // empty and closed.
  const Result r = nativecall::Run("", {}, "cat");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Stdout, "");
}

TEST(NativecallRunTest, LargeOutputOnBothPipes) {
  // Each pipe gets a million bytes, more than a pipe buffer usually holds, with standard error
  // written first: a runner that read standard output to its end before standard error would block
  // the child forever. "yes o" prints two bytes a line, so a million bytes make 500000 lines.
  const Result r = nativecall::Run(
      "", {}, "sh", {"-c", "yes e | head -c 1000000 >&2; yes o | head -c 1000000; echo end >&2"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Stdout.size(), 1000000u);
  EXPECT_EQ(r.Lines.size(), 500000u);
  EXPECT_EQ(r.Err, "end");
}

TEST(NativecallRunTest, TimeOutKillsTheWholeGroup) {
  const auto began = Clock::now();
  // The background sleep ignores TERM, HUP and INT and is a grandchild, so the call ends well
  // inside 10 s only if the time-out reaches the whole process group with a signal the trap cannot
  // ignore.
  const Result r = RunBounded(300ms, core::CurrentEnviron(), "sh",
                              {"-c", "(trap '' TERM HUP INT; exec sleep 30) & echo $!; wait"});
  EXPECT_LT(Clock::now() - began, 10s);  // not the grandchild's 30 s
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(r.TimedOut);
  ASSERT_EQ(r.Lines.size(), 1u);
  // The shell printed the grandchild's pid from $!.
  const pid_t grandchild = std::stoi(r.Lines[0]);
  bool stopped = false;
  // Polls up to 200 times, 5 ms apart, for roughly a second; kill with signal 0 fails once the pid
  // is gone.
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = ::kill(grandchild, 0) != 0;
    if (!stopped) {
      // Reparented and killed, maybe not yet collected by its new parent.
      char state = 0;
      if (FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
        // The third field of /proc/<pid>/stat is the state letter, and 'Z' means exited but not
        // yet reaped.
        std::fscanf(f, "%*d %*s %c", &state);
        std::fclose(f);
      }
      stopped = state == 'Z';
      if (!stopped) std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_TRUE(stopped);
  // The runner must also have reaped its own child.
  EXPECT_FALSE(HaveZombieChild());
}

TEST(NativecallRunTest, RunBoundedUsesOnlyTheGivenEnvironment) {
  EnvGuard guard;
  ::setenv("TRELVIK_NATIVECALL_OUTER", "1", 1);
  // RunBounded's environment replaces this process's, so the variable set just above is empty in
  // the child and the output is "yes|".
  const Result r =
      RunBounded(10s, {"ONLY=yes"}, "sh", {"-c", "echo \"$ONLY|$TRELVIK_NATIVECALL_OUTER\""});
  EXPECT_EQ(r.Stdout, "yes|\n");
}

class RunInFolderTest : public testing::TempDirTest {};

TEST_F(RunInFolderTest, FolderAndExtraEntriesAfterTheProcessEnvironment) {
  EnvGuard guard;
  ::setenv("TRELVIK_NATIVECALL_A", "outer", 1);
  Write("marker", "");
  // Extra entries come after the process environment, so "extra" wins over "outer"; ls listing the
  // marker shows the command ran in the temporary folder.
  const Result r =
      nativecall::Run(dir(), {"TRELVIK_NATIVECALL_A=extra", "TRELVIK_NATIVECALL_B=b"}, "sh",
                      {"-c", "ls; echo \"$TRELVIK_NATIVECALL_A $TRELVIK_NATIVECALL_B\""});
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"marker", "extra b"}));
}

TEST_F(RunInFolderTest, MissingFolderIsCode1) {
  // A folder that does not exist counts as a start failure: Code 1 and every other field at its
  // default.
  const Result r = nativecall::Run(Path("absent"), {}, "sh", {"-c", "exit 0"});
  EXPECT_EQ(r, (Result{.Code = 1}));
}

TEST_F(RunInFolderTest, EnvSourceAddsEntriesPerCommand) {
  // The source answers only for "sh". Both the source and the extra entries set
  // TRELVIK_NATIVECALL_X, and the extra value wins, so source entries come before extra ones;
  // after the reset, the second run sees nothing from the source.
  SetEnvSource([](const std::string& command) {
    return command == "sh" ? Env{"TRELVIK_NATIVECALL_SRC=from-source", "TRELVIK_NATIVECALL_X=s"}
                           : Env{};
  });
  const Result r =
      nativecall::Run("", {"TRELVIK_NATIVECALL_X=extra"}, "sh",
                      {"-c", "echo \"$TRELVIK_NATIVECALL_SRC $TRELVIK_NATIVECALL_X\""});
  SetEnvSource(nullptr);
  EXPECT_EQ(r.Stdout, "from-source extra\n");
  EXPECT_EQ(nativecall::Run("", {}, "sh", {"-c", "echo \"$TRELVIK_NATIVECALL_SRC\""}).Stdout, "\n");
}

// A fake git on PATH that prints its environment and arguments.
TEST_F(RunInFolderTest, OnlyTheBareNamesGitAndGhArePromptFree) {
  EnvGuard guard;
  // Fake scripts named git and gh go first on PATH, each printing its environment and then its
  // arguments.
  for (const char* name : {"git", "gh"}) {
    const std::string p = Write(std::string("bin/") + name, "#!/bin/sh\nenv\necho \"args:$*\"\n");
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  ::setenv("PATH", (Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("GIT_ASKPASS", "/bin/ask", 1);
  ::unsetenv("GIT_TERMINAL_PROMPT");

  auto has = [](const Result& r, const std::string& line) {
    return std::find(r.Lines.begin(), r.Lines.end(), line) != r.Lines.end();
  };
  for (const char* name : {"git", "gh"}) {
    // By bare name, both git and gh get the prompt-free environment even over an extra entry
    // asking for prompts: GIT_TERMINAL_PROMPT=1 becomes 0, GIT_ASKPASS is removed, and
    // core.askPass is emptied at index 0.
    const Result bare = nativecall::Run("", {"GIT_TERMINAL_PROMPT=1"}, name);
    EXPECT_TRUE(has(bare, "GIT_TERMINAL_PROMPT=0")) << name;
    EXPECT_TRUE(has(bare, "GH_PROMPT_DISABLED=1")) << name;
    EXPECT_TRUE(has(bare, "GIT_CONFIG_VALUE_0=")) << name;
    EXPECT_FALSE(has(bare, "GIT_ASKPASS=/bin/ask")) << name;
  }
  // The same script started by its path is not taken for git: the process's GIT_ASKPASS passes
  // through and no prompt switch is added.
  const Result by_path = nativecall::Run("", {}, Path("bin/git"));
  EXPECT_EQ(by_path.Code, 0);
  EXPECT_TRUE(has(by_path, "GIT_ASKPASS=/bin/ask"));
  EXPECT_FALSE(has(by_path, "GIT_TERMINAL_PROMPT=0"));

  // The folder need not exist, because the fake git only prints what it was given.
  const Result git = Git("/some/repo", {"status", "--short"});
  EXPECT_TRUE(has(git, "args:-C /some/repo status --short"));
  EXPECT_TRUE(has(git, "GIT_TERMINAL_PROMPT=0"));
}

// ---- Background calls ----

TEST(NativecallCallTest, WaitReturnsTheSameResultEveryTime) {
  // Four threads wait on a copy while the original is waited on as well; all share one state and
  // so one run.
  const Call call = Start("sh", {"-c", "echo one; echo problem >&2; exit 4"});
  const Call copy = call;
  std::vector<std::thread> waiters;
  std::vector<Result> seen(4);
  for (auto& s : seen) waiters.emplace_back([&s, &copy] { s = copy.Wait(); });
  for (auto& t : waiters) t.join();
  const Result& first = call.Wait();
  EXPECT_EQ(first, (Result{.Code = 4, .Lines = {"one"}, .Stdout = "one\n", .Err = "problem", .Stderr = "problem\n"}));
  // Wait hands back a reference into the shared state, so every call yields the same address.
  EXPECT_EQ(&call.Wait(), &first);
  for (const auto& s : seen) EXPECT_EQ(s, first);
}

class NativecallSideBySideTest : public testing::TempDirTest {};

// Each call marks its arrival and waits (up to 20 s) until all four have
// arrived: calls that ran one after another would each answer "alone".
TEST_F(NativecallSideBySideTest, CallsRunSideBySide) {
  // Each call creates a file named by its index, then checks every 0.05 s, up to 400 times, for
  // four files; once they are all there it prints its folder, which StartIn set to "/".
  const std::string script = "touch " + core::ShellQuote(dir()) + "/$1; n=0; " +
                             "until [ \"$(ls " + core::ShellQuote(dir()) + " | wc -l)\" -ge 4 ]; do " +
                             "n=$((n+1)); [ $n -gt 400 ] && { echo alone; exit 0; }; sleep 0.05; done; pwd";
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) {
    // "sh" fills $0 and the index becomes $1.
    calls.push_back(StartIn("/", {}, "sh", {"-c", script, "sh", std::to_string(i)}));
  }
  for (const auto& c : calls) EXPECT_EQ(c.Wait().Stdout, "/\n");
}

// ---- The process's own environment ----

TEST(SetNoPromptTest, AppliesThePromptFreeEnvironment) {
  // With no GIT_SSH, no GIT_SSH_COMMAND and a probe that reports no core.sshCommand, SetNoPrompt
  // sets batch-mode ssh; with no count set, askPass goes in at index 0.
  EnvGuard guard;
  ::setenv("GIT_ASKPASS", "/bin/ask", 1);
  ::setenv("SSH_ASKPASS", "/bin/ask", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  ::unsetenv("GIT_SSH");
  ::unsetenv("GIT_SSH_COMMAND");
  ::unsetenv("GIT_CONFIG_COUNT");
  SetSshCommandProbe([] { return false; });
  SetNoPrompt();
  SetSshCommandProbe(nullptr);
  EXPECT_EQ(std::getenv("GIT_ASKPASS"), nullptr);
  EXPECT_EQ(std::getenv("SSH_ASKPASS"), nullptr);
  EXPECT_STREQ(std::getenv("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_STREQ(std::getenv("GCM_INTERACTIVE"), "never");
  EXPECT_STREQ(std::getenv("GH_PROMPT_DISABLED"), "1");
  EXPECT_STREQ(std::getenv("GIT_CONFIG_COUNT"), "1");
  EXPECT_STREQ(std::getenv("GIT_CONFIG_KEY_0"), "core.askPass");
  EXPECT_STREQ(std::getenv("GIT_CONFIG_VALUE_0"), "");
  EXPECT_STREQ(std::getenv("GIT_SSH_COMMAND"), "ssh -o BatchMode=yes");
}

// Either a GIT_SSH program or a configured core.sshCommand counts as the person's choice and
// leaves GIT_SSH_COMMAND unset; the guard inside the loop restores the environment after each row.
TEST(SetNoPromptTest, LeavesTheSshChoiceToThePerson) {
  const struct {
    const char* name;
    const char* git_ssh;
    bool configured;
  } cases[] = {{"GIT_SSH set", "/usr/bin/myssh", false},
               {"core.sshCommand configured", nullptr, true}};
  for (const auto& c : cases) {
    EnvGuard guard;
    ::unsetenv("GIT_SSH_COMMAND");
    if (c.git_ssh)
      ::setenv("GIT_SSH", c.git_ssh, 1);
    else
      ::unsetenv("GIT_SSH");
    SetSshCommandProbe([&] { return c.configured; });
    SetNoPrompt();
    SetSshCommandProbe(nullptr);
    EXPECT_EQ(std::getenv("GIT_SSH_COMMAND"), nullptr) << c.name;
  }
}

// ---- Branch names ----

// Each case was checked against `git check-ref-format --branch`; "@" passes
// that check outside a repository but names the current branch inside one.
TEST(IsBranchNameTest, Table) {
  // ".lock" fails only at the end of a part, and the delete character counts as a control
  // character.
  const struct {
    const char* name;
    std::string_view value;
    bool want;
  } cases[] = {
      {"a dated session name", "250301_ab_x", true},
      {"slashes between parts", "team/250301_x", true},
      {"a dot, a dash and an at sign inside", "a.b-c@d", true},
      {"letters beyond ASCII", "\xc3\xa9t\xc3\xa9", true},
      {"\".lock\" not at a part's end", "a.lockx", true},
      {"empty", "", false},
      {"a leading dash", "-rf", false},
      {"a leading option of git's", "--upload-pack=touch x", false},
      {"HEAD", "HEAD", false},
      {"a lone at sign", "@", false},
      {"at sign and brace", "a@{1}", false},
      {"two dots", "a..b", false},
      {"a trailing dot", "a.", false},
      {"a part that begins with a dot", "a/.b", false},
      {"a part that ends in .lock", "a.lock/b", false},
      {"a leading slash", "/a", false},
      {"a trailing slash", "a/", false},
      {"two slashes", "a//b", false},
      {"a blank", "a b", false},
      {"a tab", "a\tb", false},
      {"a delete character", "a\x7f", false},
      {"a tilde", "a~1", false},
      {"a caret", "a^", false},
      {"a colon", "a:b", false},
      {"a question mark", "a?", false},
      {"an asterisk", "a*", false},
      {"an opening bracket", "a[b", false},
      {"a backslash", "a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBranchName(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace trelvik::nativecall
