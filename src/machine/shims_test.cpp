/*
 * Checks the shim texts line by line for each platform, along with their line ends, file names and
 * escaping, then runs the sh shims for real. ShimRunTest writes both shims into a temporary coding
 * folder whose name holds $, quotes and &. The fake trelvik sits under a path with a single quote,
 * prints its words and exits 7. The environment is narrowed so that the legacy path finds no
 * PowerShell unless a test provides one.
 */
#include "machine/shims.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

// The expected length of a shim and a few of its lines by 1-based number, so a line added anywhere
// shows up as a count mismatch.
struct LineCase {
  std::string what;
  Os os;
  std::string name;
  size_t count;
  std::map<size_t, std::string> lines;  // by line number, from 1
};

std::vector<LineCase> LineCases() {
  return {
      {"POSIX launch", Os::Linux, "launch", 57,
       {{1, "#!/bin/sh"},
        {2, "# Written by trelvik setup. launch runs trelvik; launch -Legacy runs Trel-Vik/bench/launch.ps1."},
        {3, "self=$0"},
        {15, "dir=$(cd \"$(dirname \"$self\")\" && pwd)"},
        {17, "  -[Ll]egacy|-LEGACY)"},
        {19, "    pwsh_bin="},
        {41, "      echo \"PowerShell 7 is not on this machine, so -Legacy cannot run the PowerShell launcher.\" >&2"},
        {43, "    fi"},
        {45, "    case \"$1\" in claude|codex) set -- -Tool \"$@\" ;; esac"},
        {50, "trelvik='/opt/it'\\''s/trelvik'"},
        {56, "if [ -n \"$TRELVIK_SHIM_ECHO\" ]; then echo \"run: \\\"$trelvik\\\" $*\"; exit 0; fi"},
        {57, "exec \"$trelvik\" \"$@\""}}},
      {"POSIX bench", Os::Darwin, "bench", 66,
       {{2, "# Written by trelvik setup. bench setup, check, update and fix run trelvik; bench -Legacy runs the "
            "PowerShell scripts."},
        {21, "      check) script=setup.ps1; shift; set -- -Check \"$@\" ;;"},
        {26, "      *) echo \"usage: bench -Legacy setup, check, update, mode, org or credential\"; exit 1 ;;"},
        {28, "    pwsh_bin="},
        {53, "    target=\"$dir/Trel-Vik/bench/$script\""},
        {57, "  \"\") echo \"usage: bench setup, bench check, bench update or bench fix - everything else is a reply "
             "in launch. bench -Legacy <word> runs the PowerShell bench.\"; exit 1 ;;"},
        {58, "esac"},
        {59, "trelvik='/opt/it'\\''s/trelvik'"}}},
      {"batch launch", Os::Windows, "launch", 65,
       {{3, "rem Written by trelvik setup. launch runs trelvik; launch -Legacy runs Trel-Vik\\bench\\launch.ps1."},
        {6, "set \"TRELVIK=/opt/it's/trelvik\""},
        {21, ":trelvik_legacy"},
        {22, "set \"PWSH=\""},
        {43, ")"},
        {51, ":trelvik_launch_args"},
        {52, "if \"%~1\"==\"\" goto trelvik_launch_args_run"},
        {59, "  echo run: \"!LAUNCH!\"!TOOL!!ARGS!"},
        {63, "  \"!PWSH!\" -NoLogo -NoProfile -File \"!LAUNCH!\"!TOOL! !ARGS!"}}},
      {"batch bench", Os::Windows, "bench", 81,
       {{7, "  echo usage: bench setup, bench check, bench update or bench fix - everything else is a reply in launch. "
            "bench -Legacy ^<word^> runs the PowerShell bench."},
        {10, "set \"TRELVIK=/opt/it's/trelvik\""},
        {26, "set \"PWSH=\""},
        {54, "  set \"PRE= -Check\""},
        {72, ":trelvik_bench_args_run"},
        {75, "  echo run: \"!TARGET!\"!PRE!!ARGS!"},
        {79, "  \"!PWSH!\" -NoLogo -NoProfile -File \"!TARGET!\"!PRE! !ARGS!"}}},
  };
}

TEST(ShimTextTest, LinesByNumber) {
  for (const auto& c : LineCases()) {
    SCOPED_TRACE(c.what);
    // The program path carries a single quote to exercise the sh quoting; the batch text holds it
    // as it is.
    const auto lines = c.name == "bench" ? benchShim("/opt/it's/trelvik", c.os) : launchShim("/opt/it's/trelvik", c.os);
    ASSERT_EQ(lines.size(), c.count);
    // lines is 0-based, hence n - 1.
    for (const auto& [n, want] : c.lines) EXPECT_EQ(lines[n - 1], want) << "line " << n;
  }
}

TEST(ShimTextTest, LineEndsAndFileNamePerPlatform) {
  const std::string posix = shimText("launch", "/t", Os::Darwin);
  EXPECT_EQ(posix.find('\r'), std::string::npos);
  // 21 is the length of the final exec line plus its newline.
  EXPECT_EQ(posix.substr(posix.size() - 21), "exec \"$trelvik\" \"$@\"\n");
  const std::string batch = shimText("bench", "C:\\t.exe", Os::Windows);
  EXPECT_EQ(batch.substr(batch.size() - 3), ")\r\n");
  // 81 lines each ending in CRLF split on LF into 82 pieces, the last one empty.
  EXPECT_EQ(core::Split(batch, '\n').size(), 82u);
  EXPECT_EQ(shimFile("/c", "bench", Os::Windows), "/c/bench.cmd");
  EXPECT_EQ(shimFile("/c", "bench", Os::Linux), "/c/bench");
}

TEST(ShimTextTest, BatchEscapeMarksEveryCmdCharacter) {
  EXPECT_EQ(batchEscape("a(b)<c>|d&e^f"), "a^(b^)^<c^>^|d^&e^^f");
}

// Runs the shims through a real sh from a coding folder with an awkward name
// and a program path with a single quote in it.
class ShimRunTest : public testing::TempDirTest {
 protected:
  // PATH is cut down, TRELVIK_PWSH_INSTALLED names a file that does not exist, and HOME is an
  // empty folder, so by default the legacy path finds no PowerShell. The tests rely on TRELVIK_EXE
  // naming the program that the shims record.
  void SetUp() override {
    TempDirTest::SetUp();
    coding_ = Path("code $HOME 'q' & \"x\"");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    program_ = Write("bin/it's/trelvik", "#!/bin/sh\necho \"ran: $*\"\nexit 7\n");
    ::chmod(program_.c_str(), 0755);
    env_.Set("TRELVIK_EXE", program_).Set("PATH", "/usr/bin:/bin").Unset("TRELVIK_SHIM_ECHO");
    env_.Set("TRELVIK_PWSH_INSTALLED", Path("none/pwsh")).Set("HOME", Path("home"));
    for (const auto& name : shimNames()) ASSERT_TRUE(writeShim(coding_, name, Os::Linux).status.has_value());
  }

  struct Ran {
    int code;
    std::string out;
    std::string err;
  };
  // Runs a script through /bin/sh with a 20-second limit and captures both streams; -2 marks a run
  // that could not be started.
  Ran Sh(const std::string& script, std::vector<std::string> args) {
    core::RunOptions o;
    o.spawn.program = "/bin/sh";
    o.spawn.args = {script};
    o.spawn.args.insert(o.spawn.args.end(), args.begin(), args.end());
    o.spawn.out = core::StdStream::Pipe();
    o.spawn.err = core::StdStream::Pipe();
    o.timeout = std::chrono::seconds(20);
    auto r = core::Run(o);
    EXPECT_TRUE(r.has_value());
    if (!r) return {-2, "", ""};
    return {r->status.Code(), r->out, r->err};
  }

  std::string coding_;
  std::string program_;
  testing::ScopedEnv env_;
};

// The fake program exits 7, which exec passes through, and "two words" arrives as one argument.
TEST_F(ShimRunTest, LaunchRunsTheRecordedProgramWithItsWords) {
  auto r = Sh(core::Join(coding_, "launch"), {"3", "two words"});
  EXPECT_EQ(r.out, "ran: 3 two words\n");
  EXPECT_EQ(r.code, 7);

  // With TRELVIK_SHIM_ECHO set, the command is printed with the quoted program path and nothing
  // runs.
  env_.Set("TRELVIK_SHIM_ECHO", "1");
  r = Sh(core::Join(coding_, "launch"), {"3"});
  EXPECT_EQ(r.out, "run: \"" + program_ + "\" 3\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(ShimRunTest, BenchWithoutWordsPrintsItsUsage) {
  auto r = Sh(core::Join(coding_, "bench"), {});
  EXPECT_EQ(r.out,
            "usage: bench setup, bench check, bench update or bench fix - everything else is a reply in launch. "
            "bench -Legacy <word> runs the PowerShell bench.\n");
  EXPECT_EQ(r.code, 1);
  // A non-empty word other than -Legacy goes to trelvik unchanged.
  r = Sh(core::Join(coding_, "bench"), {"check"});
  EXPECT_EQ(r.out, "ran: check\n");
}

TEST_F(ShimRunTest, LegacyPathFindsPowerShellAndTheScriptBesideTheRealFile) {
  const std::string pwsh = Write("pw/pwsh", "#!/bin/sh\necho pwsh \"$@\"\n");
  ::chmod(pwsh.c_str(), 0755);
  // The fake pwsh becomes a candidate; with TRELVIK_SHIM_ECHO set, only the chosen paths are
  // printed.
  env_.Set("TRELVIK_PWSH_INSTALLED", pwsh).Set("TRELVIK_SHIM_ECHO", "1");
  // Reached through a link from another folder, the shim still finds its
  // own folder.
  ASSERT_TRUE(core::MakeDirs(Path("links")).has_value());
  ASSERT_EQ(::symlink(core::Join(coding_, "bench").c_str(), Path("links/bench").c_str()), 0);
  // Lowercase -legacy and the word check give setup.ps1 with -Check ahead of x, and the script
  // path is built from the real coding folder, not from links.
  auto r = Sh(Path("links/bench"), {"-legacy", "check", "x"});
  EXPECT_EQ(r.out, "pwsh: " + pwsh + "\nrun: \"" + coding_ + "/Trel-Vik/bench/setup.ps1\" -Check x\n");
  EXPECT_EQ(r.code, 0);

  // -LEGACY followed by codex turns codex into -Tool codex.
  r = Sh(core::Join(coding_, "launch"), {"-LEGACY", "codex"});
  EXPECT_EQ(r.out, "pwsh: " + pwsh + "\nrun: \"" + coding_ + "/Trel-Vik/bench/launch.ps1\" -Tool codex\n");

  // An unknown legacy word prints the legacy usage and exits 1.
  r = Sh(core::Join(coding_, "bench"), {"-Legacy", "nothing"});
  EXPECT_EQ(r.out, "usage: bench -Legacy setup, check, update, mode, org or credential\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(ShimRunTest, LegacyPathStopsOnARelativePinOrWithoutPowerShell) {
  // The test expects that no PowerShell is found under the SetUp environment, so the message goes
  // to stderr.
  auto r = Sh(core::Join(coding_, "launch"), {"-Legacy"});
  EXPECT_EQ(r.err, "PowerShell 7 is not on this machine, so -Legacy cannot run the PowerShell launcher.\n");
  EXPECT_EQ(r.code, 1);

  const std::string pwsh = Write("pw/pwsh", "#!/bin/sh\n");
  ::chmod(pwsh.c_str(), 0755);
  env_.Set("TRELVIK_PWSH_INSTALLED", pwsh);
  // A relative RuntimePwsh pin stops the run even though the fake pwsh exists, because the pin is
  // checked before any other candidate.
  ASSERT_TRUE(core::ReplaceFile(core::Join(coding_, "BENCH.md"), "# Bench\nRuntimePwsh: tools/pwsh\n").has_value());
  r = Sh(core::Join(coding_, "launch"), {"-Legacy"});
  EXPECT_EQ(r.err, "Pinned runtime must be absolute\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(ShimRunTest, AGoneProgramFallsBackToThePathAndElseSaysSo) {
  // With the recorded program removed and no trelvik on the narrowed PATH, the shim exits 1 with
  // the reinstall message.
  ASSERT_EQ(::unlink(program_.c_str()), 0);
  auto r = Sh(core::Join(coding_, "launch"), {});
  EXPECT_EQ(r.err, "trelvik is not installed here any more - install it again from the Trel-Vik release page.\n");
  EXPECT_EQ(r.code, 1);

  const std::string other = Write("path/trelvik", "#!/bin/sh\necho \"path copy: $*\"\n");
  ::chmod(other.c_str(), 0755);
  // A trelvik placed first on PATH is then used instead.
  env_.Set("PATH", Path("path") + ":/usr/bin:/bin");
  r = Sh(core::Join(coding_, "launch"), {"go"});
  EXPECT_EQ(r.out, "path copy: go\n");
}

TEST_F(ShimRunTest, StateFollowsTheTextAndTheProgramPath) {
  EXPECT_EQ(shimState(coding_, "launch", Os::Linux), "present");
  EXPECT_EQ(shimState(Path("nowhere"), "launch", Os::Linux), "missing");
  // Changing TRELVIK_EXE changes the text a shim should have, so the existing file reads as stale
  // until it is rewritten.
  env_.Set("TRELVIK_EXE", "/elsewhere/trelvik");
  EXPECT_EQ(shimState(coding_, "bench", Os::Linux), "stale");
  auto w = writeShim(coding_, "bench", Os::Linux);
  ASSERT_TRUE(w.status.has_value());
  EXPECT_EQ(shimState(coding_, "bench", Os::Linux), "present");
  struct stat st{};
  ASSERT_EQ(::stat(w.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ShimRunTest, OurShimsAreToldFromOtherFiles) {
  struct Case {
    std::string what;
    std::string content;
    bool ours;
  };
  // The dot in the marker is literal, mode.ps1 is not one of the matched scripts, and a file above
  // the 64 KiB limit is refused unread.
  const std::vector<Case> cases = {
      {"our comment line anywhere", "#!/bin/sh\n# Written by trelvik setup.\n", true},
      {"older script with a backslash", "pwsh C:\\x\\Trel-Vik\\bench\\launch.ps1\n", true},
      {"older script with slashes", "exec pwsh ~/Trel-Vik/bench/update.ps1\n", true},
      {"older PowerShell shim", "# Written by Trel-Vik/bench/lib/shim.ps1\n", true},
      {"any character for the dot", "# Written by trelvik setupX\n", false},
      {"other script", "pwsh Trel-Vik/bench/mode.ps1\n", false},
      {"too large to read", "# Written by trelvik setup.\n" + std::string(70000, '#'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isOurShim(Write("probe", c.content)), c.ours);
  }
  EXPECT_FALSE(isOurShim(Path("no-such-file")));
  // A shim written by writeShim is recognised by its own comment line.
  EXPECT_TRUE(isOurShim(core::Join(coding_, "launch")));
}

}  // namespace
}  // namespace trelvik::machine
