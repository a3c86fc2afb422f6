/*
 * Exercises the detached-start, foreground, re-exec and keep-awake effects against real child
 * processes inside a per-test temporary folder. DetachedTest points the record folder and the log
 * folder into that folder and unsets the fixture-mode switches, so each test opts into fixture
 * mode itself by setting TRELVIK_TEST. Liveness is probed with kill(pid, 0), which a zombie still
 * passes, so polling until a pid disappears proves the child was reaped, not merely ended. The
 * re-exec test starts a copy of this binary that runs only ReexecChild, and the keep-awake tests
 * register a shell script under SystemTool::kCaffeinate.
 */
#include "effects/detached.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/system_tools.hpp"
#include "proc/proc.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

// Whether the pid names any process at all (a zombie included).
bool PidExists(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Polls `cond` for up to `limit`.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 3000ms) {
  // A steady clock keeps a wall-clock jump from stretching or cutting the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts; with a zero limit this is the only check.
  return cond();
}

class DetachedTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The log folder is made 0700 up front: UnsafeLogFolderHoldsNothing shows that a
    // world-writable log folder makes AwakeHold refuse, so a looser mode here would break every
    // keep-awake test.
    ASSERT_TRUE(core::MakeDirs(Path("logs"), 0700).has_value());
    // Unsetting the three switches makes every effect act for real unless a test sets them again,
    // whatever the surrounding run had exported.
    env_.Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Set("TRELVIK_LOG_DIR", Path("logs"))
        .Unset("TRELVIK_TEST")
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TEST_DETACH");
  }

  // Writes an executable script and returns its path.
  std::string Script(std::string_view rel, std::string_view body) {
    const std::string path = Write(rel, "#!/bin/sh\n" + std::string(body) + "\n");
    // Mode 0755 lets the effects run the script directly by path, with its first line choosing
    // /bin/sh.
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // Waits until the log holds `want` and returns its text.
  std::string WaitForLog(const std::string& rel, std::string_view want) {
    // Eventually's result is ignored on purpose: after a timeout the log is still returned, so the
    // caller's equality check shows what was there instead of a bare false.
    Eventually([&] { return Read(rel).find(want) != std::string::npos; });
    return Read(rel);
  }

  testing::ScopedEnv env_;
};

// ---- Tool environment -------------------------------------------------------

TEST_F(DetachedTest, CleanToolEnvDropsSessionVariablesOnly) {
  // Entries go only when the name begins exactly with a dropped prefix: the near miss without the
  // underscore, the lower-case entry and the entry with an empty name stay, while an entry with no
  // '=' is judged by its whole text and goes.
  const std::vector<std::string> in = {
      "PATH=/bin",
      "CLAUDECODE=1",
      "CLAUDE_CODE_ENTRYPOINT=cli",
      "CLAUDE_CONFIG_DIR=/c",
      "CLAUDE_CODE_OAUTH_TOKEN=t",
      "CLAUDE_CODE_GIT_BASH_PATH=/g",
      "CLAUDE_CODE_USE_BEDROCK=1",
      "CLAUDE_CODE_USE_VERTEX=1",
      "CLAUDE_CODE_USE_FOUNDRY=1",
      "CLAUDECODE_X=1",
      "CLAUDIA=yes",
      "claude_lower=1",
      "=CLAUDE_odd",
      "CLAUDE_NOVALUE",
  };
  // Survivors keep their input order, which comparing whole vectors checks.
  const std::vector<std::string> want = {
      "PATH=/bin",
      "CLAUDE_CONFIG_DIR=/c",
      "CLAUDE_CODE_OAUTH_TOKEN=t",
      "CLAUDE_CODE_GIT_BASH_PATH=/g",
      "CLAUDE_CODE_USE_BEDROCK=1",
      "CLAUDE_CODE_USE_VERTEX=1",
      "CLAUDE_CODE_USE_FOUNDRY=1",
      "CLAUDIA=yes",
      "claude_lower=1",
      "=CLAUDE_odd",
  };
  EXPECT_EQ(CleanToolEnv(in), want);
}

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(DetachedTest, FixtureModeRecordsInsteadOfActing) {
  // With only TRELVIK_TEST set, both detached starts return pid 0 and just append to
  // rec/detached.log; program and arguments are joined by spaces, so an empty argument list leaves
  // a trailing space, and extra_env is not recorded.
  env_.Set("TRELVIK_TEST", "1");
  auto plain = StartDetached("/bin/prog", {}, Path("logs/a.log"), "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 0);
  auto reaped = StartDetachedReaped("/bin/prog", {"run", "--x"}, Path("logs/b.log"), "", {"A=1"});
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(*reaped, 0);
  EXPECT_EQ(Read("rec/detached.log"), "/bin/prog \n/bin/prog run --x\n");
  // No log file exists afterwards, so nothing ran.
  EXPECT_FALSE(core::Exists(Path("logs/a.log")));

  EXPECT_EQ(RunForeground("pwsh", {"-NoLogo", "-File", "x.ps1"}), 0);
  EXPECT_EQ(Read("rec/foreground.log"), "pwsh -NoLogo -File x.ps1\n");

  // In fixture mode Reexec returns success instead of never returning, and its record line holds
  // only the program.
  EXPECT_TRUE(Reexec("/new/trelvik", {"TRELVIK_UPDATED_NOTE=n"}).has_value());
  EXPECT_EQ(Read("rec/reexec.log"), "/new/trelvik\n");
}

TEST_F(DetachedTest, FixtureModeStartsForRealWhenAllowed) {
  // TRELVIK_TEST_DETACH=1 makes the detached start act even in fixture mode: the pid is real and
  // no record line is written.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_DETACH", "1");
  auto pid = StartDetached("/bin/sh", {"-c", "echo started"}, Path("logs/real.log"), "");
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_GT(*pid, 0);
  EXPECT_EQ(WaitForLog("logs/real.log", "started"), "started\n");
  EXPECT_FALSE(core::Exists(Path("rec/detached.log")));
}

// ---- Detached children ------------------------------------------------------

// A detached child that dies must not linger as a zombie: a zombie still
// passes the liveness check, so a crashed runner would read as alive.
TEST_F(DetachedTest, DeadDetachedChildIsReaped) {
  // Both paths must leave no zombie: the plain start leaves an orphan for the system to reap, the
  // reaped start has a thread of this process wait.
  const struct {
    const char* name;
    bool reap;
  } cases[] = {{"never waited", false}, {"reaped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = detail::startDetached("/bin/sh", {"-c", "exit 0"}, Path("logs/quick.log"), "", {},
                                     c.reap);
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    ASSERT_GT(*pid, 0);
    // PidExists counts zombies, so this turns true only once the child was actually reaped;
    // proc::Alive must then agree.
    EXPECT_TRUE(Eventually([&] { return !PidExists(*pid); })) << "pid " << *pid << " lingers";
    EXPECT_FALSE(proc::Alive(std::to_string(*pid), "").alive);
  }
}

TEST_F(DetachedTest, DetachedChildIsOnItsOwn) {
  auto pid = StartDetached("/bin/sh", {"-c", "sleep 0.3; echo late"}, Path("logs/own.log"), "");
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  // It runs in a session of its own (no controlling terminal, and as no
  // session leader it can never gain one) and is not this process's child,
  // so it lives on when this process ends.
  const pid_t session = ::getsid(*pid);
  EXPECT_GT(session, 0);
  // A session id different from this process's shows the child runs in a session of its own.
  EXPECT_NE(session, ::getsid(0));
  const auto parents = proc::Ancestors(*pid);
  ASSERT_FALSE(parents.empty());
  // The first entry of the child's ancestors must not be this process: the intermediate process
  // ended and left the child orphaned.
  EXPECT_NE(parents.front(), static_cast<int>(::getpid()));
  // The child writes after a 0.3 s sleep, well after the start call returned, and the log still
  // receives it.
  EXPECT_EQ(WaitForLog("logs/own.log", "late"), "late\n");
}

TEST_F(DetachedTest, DetachedChildGetsLogFolderAndCleanEnvironment) {
  // A line already in the log shows the log is appended to, not truncated.
  Write("logs/deep/run.log", "earlier\n");
  // One variable that cleaning drops, one it keeps, and one that extra_env overrides.
  env_.Set("CLAUDECODE", "1").Set("CLAUDE_CONFIG_DIR", "/cfg").Set("TRELVIK_EXTRA", "old");
  const std::string script = Script("child.sh",
                                    "pwd\n"
                                    "echo \"claudecode=${CLAUDECODE-unset} config=$CLAUDE_CONFIG_DIR "
                                    "extra=$TRELVIK_EXTRA\"\n"
                                    "cat\n"
                                    "echo end");
  ASSERT_TRUE(core::MakeDirs(Path("work")).has_value());
  // extra_env comes after the cleaned environment, so TRELVIK_EXTRA=new wins over the inherited
  // old value.
  auto pid = StartDetachedReaped(script, {}, Path("logs/deep/run.log"), Path("work"),
                                 {"TRELVIK_EXTRA=new"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  // `cat` ends at once: standard input is empty.
  EXPECT_EQ(WaitForLog("logs/deep/run.log", "end"),
            "earlier\n" + Path("work") + "\nclaudecode=unset config=/cfg extra=new\nend\n");

  // The folders logs/new/sub do not exist yet; the start has to create them.
  auto fresh = StartDetached("/bin/sh", {"-c", "echo new folder"}, Path("logs/new/sub/x.log"), "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(WaitForLog("logs/new/sub/x.log", "new folder"), "new folder\n");
}

TEST_F(DetachedTest, DetachedStartFailuresStartNothing) {
  Write("file", "x");
  // Each case fails before anything starts: a log folder under a regular file, a bare name absent
  // from PATH, a path holding '/' that does not exist, and a missing working folder; each is tried
  // with and without reaping and must carry a message.
  const struct {
    const char* name;
    std::string program;
    std::string log;
    std::string dir;
  } cases[] = {
      {"log folder cannot exist", "/bin/sh", Path("file/sub/x.log"), ""},
      {"program not on PATH", "no-such-program-trelvik", Path("logs/x.log"), ""},
      {"program path missing", Path("missing/prog"), Path("logs/x.log"), ""},
      {"folder missing", "/bin/sh", Path("logs/x.log"), Path("nowhere")},
  };
  for (const auto& c : cases) {
    for (bool reap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reap ? " (reaped)" : ""));
      auto pid = detail::startDetached(c.program, {"-c", "true"}, c.log, c.dir, {}, reap);
      ASSERT_FALSE(pid.has_value());
      EXPECT_FALSE(pid.error().message.empty());
    }
  }
}

TEST_F(DetachedTest, QuietStart) {
  const std::string marker = Path("quiet.txt");
  // Path("") is the temporary folder itself, used as the working folder; the marker appearing
  // proves the child ran.
  EXPECT_TRUE(detail::startQuiet("/bin/sh", {"-c", "pwd > " + marker}, Path("")));
  EXPECT_TRUE(Eventually([&] { return core::Exists(marker); }));
  EXPECT_FALSE(detail::startQuiet(Path("missing"), {}, ""));
  // startQuiet records nothing, so the record folder is never created.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

// ---- Foreground runs --------------------------------------------------------

TEST_F(DetachedTest, ForegroundExitCodes) {
  // Expected codes follow RunForeground's mapping: the exit status passed through, -1 when the
  // shell kills itself with SIGKILL, and 127 when the PATH lookup fails.
  const struct {
    const char* program;
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {"true", {}, 0},
      {"sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "kill -KILL $$"}, -1},
      {"no-such-program-trelvik", {}, 127},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunForeground(c.program, c.args), c.want) << c.program;
  }
}

// ---- Replacing the program --------------------------------------------------

// The second half runs in a copy of this test binary that the first half
// starts: it replaces itself with a script that reports what it was given.
TEST(ReexecChild, ReplacesItself) {
  const char* target = std::getenv("TRELVIK_REEXEC_TARGET");
  // Without the target variable this test is running as part of the normal suite and skips.
  if (target == nullptr) GTEST_SKIP() << "runs only as the child of ReexecTest";
  // On success Reexec never returns and the script takes over this process; reaching the next line
  // means it failed.
  auto failed = Reexec(target, {"TRELVIK_UPDATED_NOTE=updated to 2.0", "TRELVIK_SEEN=later"});
  std::fprintf(stderr, "reexec failed: %s\n", failed ? "no error" : failed.error().message.c_str());
  // _Exit ends at once with status 9, so gtest never reports a pass and the parent's exit-code
  // check fails.
  std::_Exit(9);
}

TEST_F(DetachedTest, ReexecKeepsPidAndArguments) {
#ifndef __linux__
  GTEST_SKIP() << "finds its own binary through /proc";
#else
  char exe[4096];
  // readlink does not add a terminating NUL, so the returned length n builds the string.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string script = Script("new-trelvik",
                                    "echo \"pid=$$\"\n"
                                    "echo \"args=$*\"\n"
                                    "echo \"note=$TRELVIK_UPDATED_NOTE seen=$TRELVIK_SEEN\"");
  core::SpawnOptions opts;
  opts.program = std::string(exe, static_cast<size_t>(n));
  opts.args = {"--gtest_filter=ReexecChild.ReplacesItself", "--gtest_color=no"};
  opts.env = core::CurrentEnviron();
  // TRELVIK_SEEN=earlier is the inherited value that extra_env must override, and TRELVIK_TEST is
  // unset so Reexec acts instead of recording.
  core::EnvSet(*opts.env, "TRELVIK_REEXEC_TARGET", script);
  core::EnvSet(*opts.env, "TRELVIK_SEEN", "earlier");
  core::EnvUnset(*opts.env, "TRELVIK_TEST");
  // The child runs one named test: it must not inherit this run's sharding.
  core::EnvUnset(*opts.env, "GTEST_TOTAL_SHARDS");
  core::EnvUnset(*opts.env, "GTEST_SHARD_INDEX");
  opts.out = core::StdStream::Pipe();
  auto child = core::Child::Spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The script echoes $$, which equals this pid only if exec replaced the process in place.
  const int pid = child->pid();
  // The whole output is read before Wait, so a full pipe cannot stall the child.
  const auto out = core::ReadAll(child->out().get());
  ASSERT_TRUE(out.has_value());
  const auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  // Status 0 comes from the script's last echo; a failed re-exec exits with 9.
  EXPECT_EQ(status->Code(), 0);
  // After the test binary's own opening lines, the script ran in the started
  // process itself, with that process's arguments, and the added entry won
  // over the inherited one.
  ASSERT_NE(out->find("pid="), std::string::npos) << *out;
  // Taking the text from "pid=" on skips the banner the copy prints before it runs the test.
  EXPECT_EQ(out->substr(out->find("pid=")), "pid=" + std::to_string(pid) +
                      "\nargs=--gtest_filter=ReexecChild.ReplacesItself --gtest_color=no"
                      "\nnote=updated to 2.0 seen=later\n");
#endif
}

TEST_F(DetachedTest, ReexecFailureReturns) {
  auto failed = Reexec(Path("missing/trelvik"), {});
  ASSERT_FALSE(failed.has_value());
  // A failed exec returns an error naming the program path.
  EXPECT_NE(failed.error().message.find("missing/trelvik"), std::string::npos);
}

// ---- Keeping the Mac awake --------------------------------------------------

class AwakeTest : public DetachedTest {
 protected:
  // Markers live in TRELVIK_LOG_DIR, which SetUp points at logs.
  std::string MarkerText(const std::string& key) { return Read("logs/" + key + ".awake"); }

  // A child that sleeps until the test ends; its pid is a live non-keeper.
  core::Child Sleeper() {
    core::SpawnOptions opts;
    opts.program = "/bin/sleep";
    opts.args = {"30"};
    // The 30 s sleep outlives every check that uses this pid.
    auto child = core::Child::Spawn(opts);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
};

TEST_F(AwakeTest, FixtureHoldAndRelease) {
  env_.Set("TRELVIK_TEST", "1");
  const int self = static_cast<int>(::getpid());
  // An empty key and pids 0 and -4 are refused before anything is written.
  EXPECT_FALSE(AwakeHold("", self));
  EXPECT_FALSE(AwakeHold("s1", 0));
  EXPECT_FALSE(AwakeHold("s1", -4));

  EXPECT_TRUE(AwakeHold("s1", self));
  // In fixture mode no keeper starts, so the marker begins with the watched pid followed by a
  // space.
  EXPECT_TRUE(MarkerText("s1").starts_with(std::to_string(self) + " "));
  struct stat st;
  ASSERT_EQ(::stat(Path("logs/s1.awake").c_str(), &st), 0);
  // The marker is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(AwakeHold("s1", self));  // the live holder stays

  EXPECT_TRUE(AwakeRelease("s1"));
  EXPECT_FALSE(core::Exists(Path("logs/s1.awake")));
  // A second release finds no marker and reports false, as does an empty key.
  EXPECT_FALSE(AwakeRelease("s1"));
  EXPECT_FALSE(AwakeRelease(""));
  // Records are tab-separated key, action and, for a hold, the pid; the refused calls above left
  // no line.
  EXPECT_EQ(Read("rec/awake.log"), "s1\thold\t" + std::to_string(self) + "\ns1\trelease\n");
}

TEST_F(AwakeTest, StaleMarkersCountAsNotHeld) {
  env_.Set("TRELVIK_TEST", "1");
  // A pid that surely ended: a child that was started and reaped.
  int ended = 0;
  {
    core::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "exit 0"};
    auto child = core::Child::Spawn(opts);
    ASSERT_TRUE(child.has_value());
    ended = child->pid();
    ASSERT_TRUE(child->Wait().has_value());
  }
  const int self = static_cast<int>(::getpid());
  // Zero, negative, non-numeric, empty and ended pids all count as no holder: heldPid gives 0,
  // release removes the stale marker and reports false, and a new hold overwrites it.
  for (const std::string& stale : std::vector<std::string>{"0", "-12", "text", "", std::to_string(ended)}) {
    SCOPED_TRACE("marker '" + stale + "'");
    Write("logs/k.awake", stale);
    EXPECT_EQ(detail::heldPid("k"), 0);
    EXPECT_FALSE(AwakeRelease("k"));
    EXPECT_FALSE(core::Exists(Path("logs/k.awake")));
    Write("logs/k.awake", stale);
    EXPECT_TRUE(AwakeHold("k", self));
    EXPECT_TRUE(MarkerText("k").starts_with(std::to_string(self) + " "));
    // Removed by hand so the next case starts from its own stale text.
    ASSERT_EQ(::unlink(Path("logs/k.awake").c_str()), 0);
  }
}

TEST_F(AwakeTest, KeeperWatchesAndIsStopped) {
  // A stand-in keeper, named like the real one so `ps` shows it as
  // caffeinate: it records its arguments and waits for the watched process.
  const std::string keeper = Script("bin/caffeinate",
                                    "echo \"$*\" > " + Path("keeper-args") +
                                        "\nwhile kill -0 \"$3\" 2>/dev/null; do sleep 0.05; done");
  // The script writes its arguments and loops while kill -0 on its third argument succeeds, so it
  // ends with the watched process; AwakeHold starts it while stub lives.
  ScopedSystemTool stub(SystemTool::kCaffeinate, keeper);
  core::Child watched = Sleeper();

  ASSERT_TRUE(AwakeHold("s2", watched.pid()));
  // In real mode the marker holds the keeper's pid, not the watched one.
  const int keeper_pid = detail::heldPid("s2");
  ASSERT_GT(keeper_pid, 0);
  EXPECT_NE(keeper_pid, watched.pid());
  EXPECT_TRUE(MarkerText("s2").starts_with(std::to_string(keeper_pid) + " ")) << MarkerText("s2");
  EXPECT_FALSE(AwakeHold("s2", watched.pid()));
  EXPECT_TRUE(Eventually([&] { return core::Exists(Path("keeper-args")); }));
  // The keeper is called with -i -w and the watched pid.
  EXPECT_EQ(Read("keeper-args"), "-i -w " + std::to_string(watched.pid()) + "\n");

  EXPECT_TRUE(AwakeRelease("s2"));
  EXPECT_FALSE(core::Exists(Path("logs/s2.awake")));
  // Stopped and, being nobody's child here, gone without a zombie.
  EXPECT_TRUE(Eventually([&] { return !PidExists(keeper_pid); }));
  // Release stops only the keeper; the watched sleeper must still run 100 ms later.
  EXPECT_FALSE(Eventually([&] { return watched.Exited(); }, 100ms));
  // Real mode writes no record lines.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(AwakeTest, KeeperEndsWithTheWatchedProcess) {
  const std::string keeper =
      Script("bin/caffeinate", "while kill -0 \"$3\" 2>/dev/null; do sleep 0.05; done");
  ScopedSystemTool stub(SystemTool::kCaffeinate, keeper);
  core::Child watched = Sleeper();
  ASSERT_TRUE(AwakeHold("s3", watched.pid()));
  const int keeper_pid = detail::heldPid("s3");
  ASSERT_GT(keeper_pid, 0);
  // Killing the watched process ends the keeper's kill -0 loop, after which the marker's pid is
  // dead and reads as not held.
  watched.KillGroup(SIGKILL);
  ASSERT_TRUE(watched.Wait().has_value());
  EXPECT_TRUE(Eventually([&] { return !PidExists(keeper_pid); }));
  EXPECT_EQ(detail::heldPid("s3"), 0);
  EXPECT_FALSE(AwakeRelease("s3"));
}

TEST_F(AwakeTest, ReleaseLeavesAnotherProgramAlone) {
  core::Child other = Sleeper();
  // A marker without a start time, and one whose start time belongs to
  // another process than the one now holding the pid: neither is signalled.
  Write("logs/s4.awake", std::to_string(other.pid()));
  // A marker with a pid only: the live pid counts as a holder, so release returns true, yet the
  // sleeper is not caffeinate and is left alone.
  EXPECT_TRUE(AwakeRelease("s4"));
  EXPECT_FALSE(core::Exists(Path("logs/s4.awake")));
  Write("logs/s4.awake", std::to_string(other.pid()) + " 2001-01-01T00:00:00.0000000Z");
  // With a start time not matching the sleeper's, the pid is not taken as the holder: false, yet
  // the marker is still removed.
  EXPECT_FALSE(AwakeRelease("s4"));
  EXPECT_FALSE(core::Exists(Path("logs/s4.awake")));
  // Neither release may have signalled the sleeper.
  EXPECT_FALSE(Eventually([&] { return other.Exited(); }, 200ms));
}

TEST_F(AwakeTest, MissingKeeperHoldsNothing) {
  ScopedSystemTool stub(SystemTool::kCaffeinate, Path("no/caffeinate"));
  core::Child watched = Sleeper();
  // A keeper path that does not exist starts nothing, so the hold fails and no marker is left.
  EXPECT_FALSE(AwakeHold("s5", watched.pid()));
  EXPECT_FALSE(core::Exists(Path("logs/s5.awake")));
}

TEST_F(AwakeTest, UnsafeLogFolderHoldsNothing) {
  env_.Set("TRELVIK_TEST", "1");
  // A world-writable log folder makes AwakeHold refuse even in fixture mode.
  ASSERT_EQ(::chmod(Path("logs").c_str(), 0777), 0);
  EXPECT_FALSE(AwakeHold("s6", static_cast<int>(::getpid())));
  EXPECT_FALSE(core::Exists(Path("logs/s6.awake")));
  // Restored to the mode SetUp gave it.
  ASSERT_EQ(::chmod(Path("logs").c_str(), 0700), 0);
}

}  // namespace
}  // namespace trelvik::effects
