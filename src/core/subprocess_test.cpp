#include "core/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Helpers ----

// Whether this process has an ended child that nobody reaped.
bool HaveZombieChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // ECHILD
  return info.si_pid != 0;
}

// Whether `pid` no longer runs: gone, or a zombie waiting for whoever
// inherited it (this process's zombies are checked by HaveZombieChild).
bool NotRunning(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
#ifdef __linux__
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
#else
  return false;
#endif
}

bool EventuallyNotRunning(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (NotRunning(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

RunOptions Shell(const std::string& script) {
  RunOptions o;
  o.spawn.program = "/bin/sh";
  o.spawn.args = {"-c", script};
  o.spawn.out = StdStream::Pipe();
  o.spawn.err = StdStream::Pipe();
  return o;
}

RunResult MustRun(const RunOptions& o) {
  auto r = Run(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : RunResult{};
}

// ---- Environment lists ----

TEST(EnvListTest, KeyOfEntry) {
  const struct {
    std::string_view entry, key;
  } cases[] = {
      {"A=b", "A"}, {"A=b=c", "A"}, {"A=", "A"}, {"A", "A"}, {"=x", "=x"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvKey(c.entry), c.key) << c.entry;
}

TEST(EnvListTest, LookupSetUnsetDedup) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "C"};
  EXPECT_EQ(EnvLookup(env, "A"), "3");
  EXPECT_EQ(EnvLookup(env, "C"), "");
  EXPECT_EQ(EnvLookup(env, "D"), std::nullopt);
  EXPECT_EQ(EnvDedup(env), (std::vector<std::string>{"B=2", "A=3", "C"}));

  EnvSet(env, "A", "x");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "B=2", "C"}));
  EnvSet(env, "D", "");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "B=2", "C", "D="}));
  EnvUnset(env, "B");
  EnvUnset(env, "C");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "D="}));
}

TEST(EnvListTest, CurrentEnvironSeesVariables) {
  ::setenv("TRELVIK_SUBPROCESS_PROBE", "v=1", 1);
  EXPECT_EQ(EnvLookup(CurrentEnviron(), "TRELVIK_SUBPROCESS_PROBE"), "v=1");
  ::unsetenv("TRELVIK_SUBPROCESS_PROBE");
}

// ---- LookPath ----

class LookPathTest : public testing::TempDirTest {
 protected:
  std::string Exe(std::string_view rel) {
    const std::string p = Write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(LookPathTest, FindsFirstExecutableInAbsoluteFolders) {
  Write("a/tool", "not executable");
  EXPECT_TRUE(MakeDirs(Path("b/tool")).has_value());  // a folder is no program
  const std::string c = Exe("c/tool");
  Exe("d/tool");
  const std::string path = Path("a") + ":" + Path("b") + "::" + Path("c") + ":" + Path("d");
  EXPECT_EQ(LookPath("tool", path), c);
  EXPECT_EQ(LookPath("missing", path), std::nullopt);
  EXPECT_EQ(LookPath("", path), std::nullopt);
}

TEST_F(LookPathTest, SkipsRelativeAndEmptyEntries) {
  Exe("tool");
  const std::string cwd = Absolute(".");
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  EXPECT_EQ(LookPath("tool", ".:"), std::nullopt);
  EXPECT_EQ(LookPath("tool", ""), std::nullopt);
  EXPECT_EQ(LookPath("./tool", ""), "./tool");  // a name with a slash is taken as given
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// ---- Spawn ----

TEST(SubprocessSpawnTest, StartFailuresLeaveNoChild) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  auto missing = Child::Spawn(o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);

  o.program = "/bin/sh";
  o.args = {"-c", "exit 0"};
  o.dir = "/nonexistent/folder";
  auto bad_dir = Child::Spawn(o);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().code, ENOENT);
  EXPECT_FALSE(HaveZombieChild());
}

TEST(SubprocessSpawnTest, OwnerKillsWholeGroupAndReaps) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "sleep 30 & echo $!; wait"};
  o.out = StdStream::Pipe();
  pid_t leader, grandchild;
  {
    auto child = Child::Spawn(o);
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    EXPECT_EQ(::getpgid(leader), leader);  // leads its own group
    std::string line;
    char c;
    while (::read(child->out().get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
  EXPECT_EQ(::kill(leader, 0), -1);  // reaped: the pid is free
  EXPECT_TRUE(EventuallyNotRunning(grandchild));
  EXPECT_FALSE(HaveZombieChild());
}

TEST(SubprocessSpawnTest, DetachedChildIsReapedInBackground) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exit 3"};
  auto child = Child::Spawn(o);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->Detach();
  EXPECT_TRUE(child->reaped());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(HaveZombieChild());
}

TEST(SubprocessSpawnTest, NewSessionHasNoTerminal) {
  RunOptions o = Shell("exit 0");
  o.spawn.group = ProcessGroup::kSession;
  auto child = Child::Spawn(o.spawn);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  ASSERT_TRUE(child->Wait().has_value());
}

// ---- Run ----

TEST(SubprocessRunTest, ExitStatusAndSignal) {
  const RunResult ok = MustRun(Shell("exit 0"));
  EXPECT_TRUE(ok.status.Success());
  const RunResult three = MustRun(Shell("exit 3"));
  EXPECT_EQ(three.status.Code(), 3);
  EXPECT_FALSE(three.status.signaled);
  const RunResult killed = MustRun(Shell("kill -KILL $$"));
  EXPECT_TRUE(killed.status.signaled);
  EXPECT_EQ(killed.status.signal, SIGKILL);
  EXPECT_EQ(killed.status.Code(), -1);
  EXPECT_FALSE(killed.timed_out);
}

TEST(SubprocessRunTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Standard error fills first: a reader that waited for standard output to
  // end before reading standard error would hang here.
  const RunResult r = MustRun(
      Shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o;"
            "head -c 1000 /dev/zero | tr '\\0' e >&2"));
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3001000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(SubprocessRunTest, StdinDataReachesTheChild) {
  RunOptions o = Shell("cat; echo done >&2");
  o.spawn.in = StdStream::Pipe();
  o.stdin_data = std::string(2000000, 'x') + "end";  // larger than any pipe buffer
  const RunResult r = MustRun(o);
  EXPECT_EQ(r.out, o.stdin_data);
  EXPECT_EQ(r.err, "done\n");
}

TEST(SubprocessRunTest, StdinDataForAChildThatDoesNotReadIt) {
  RunOptions o = Shell("exit 0");
  o.spawn.in = StdStream::Pipe();
  o.stdin_data = std::string(2000000, 'x');
  const RunResult r = MustRun(o);  // no SIGPIPE for us, no hang
  EXPECT_TRUE(r.status.Success());
}

TEST(SubprocessRunTest, EmptyInputWhenNotPiped) {
  const RunResult r = MustRun(Shell("cat"));
  EXPECT_EQ(r.out, "");
}

TEST(SubprocessRunTest, TimeOutKillsChildAndGrandchildThatIgnoresSignals) {
  // The grandchild ignores the polite signals and outlives its parent's
  // wishes; only killing the whole group at the time-out stops it.
  RunOptions o = Shell("(trap '' TERM HUP INT; exec sleep 30) & echo $!; wait");
  o.timeout = 300ms;
  const auto began = Clock::now();
  const RunResult r = MustRun(o);
  EXPECT_LT(Clock::now() - began, 10s);  // not the 30 s of what it started
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.status.signaled);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_FALSE(r.output_cut);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(EventuallyNotRunning(std::stoi(r.out)));
  EXPECT_FALSE(HaveZombieChild());
}

TEST(SubprocessRunTest, TimeOutWithoutPipes) {
  RunOptions o = Shell("sleep 30");
  o.spawn.out = StdStream::Null();
  o.spawn.err = StdStream::Null();
  o.timeout = 200ms;
  const auto began = Clock::now();
  const RunResult r = MustRun(o);
  EXPECT_LT(Clock::now() - began, 10s);  // not the 30 s of what it started
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.Code(), -1);
  EXPECT_FALSE(HaveZombieChild());
}

TEST(SubprocessRunTest, FastChildIsNotTimedOut) {
  RunOptions o = Shell("echo hi");
  o.timeout = 10s;
  const RunResult r = MustRun(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(SubprocessRunTest, OutputHeldByLeftoverIsCutAfterGrace) {
  // The command ends at once, but a background process keeps its output
  // open; the run ends after the grace instead of waiting for it.
  RunOptions o = Shell("sleep 30 & echo $!");
  o.output_grace = 200ms;
  const auto began = Clock::now();
  const RunResult r = MustRun(o);
  EXPECT_LT(Clock::now() - began, 10s);  // not the 30 s of what it started
  EXPECT_TRUE(r.status.Success());
  EXPECT_TRUE(r.output_cut);
  EXPECT_FALSE(r.timed_out);
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(SubprocessRunTest, FolderEnvironmentAndMergedStreams) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp.has_value());
  RunOptions o = Shell("pwd; echo \"$A|$B\"; echo err >&2");
  o.spawn.dir = tmp->path();
  o.spawn.env = std::vector<std::string>{"A=1", "B=x", "A=2"};  // the later A wins
  o.spawn.err = StdStream::ToStdout();
  const RunResult r = MustRun(o);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp->path().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n2|x\nerr\n");
  EXPECT_EQ(r.err, "");
}

TEST(SubprocessRunTest, StartAndOutputCallbacksSeeThePidAndEveryByteInsteadOfTheResult) {
  RunOptions o = Shell("echo $$; cat; echo err >&2");
  o.spawn.in = StdStream::Pipe();
  o.stdin_data = std::string(300000, 'x');  // more than one pipe's worth
  pid_t started = -1;
  std::string seen;
  o.on_start = [&](pid_t pid) {
    started = pid;
    EXPECT_TRUE(seen.empty());  // before any output
  };
  o.on_output = [&](std::string_view chunk) { seen.append(chunk); };
  const RunResult r = MustRun(o);
  EXPECT_TRUE(r.status.Success());
  ASSERT_GT(started, 0);
  const std::string pid_line = std::to_string(started) + "\n";
  EXPECT_EQ(seen.size(), pid_line.size() + o.stdin_data.size() + 4);
  EXPECT_TRUE(seen.starts_with(pid_line + "xxx"));
  EXPECT_NE(seen.find("err\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// A stop request asks the child's whole group to end with SIGTERM, and
// kills a group that ignores it once the grace has passed; a child that is
// never asked ends as it ends. With and without pipes, since a child that
// holds none is waited for apart from one whose output is read.
TEST(SubprocessRunTest, AStopEndsTheGroupPolitelyThenByForce) {
  struct Case {
    const char* name;
    std::string trap;  // set before the group's grandchild starts, which inherits it
    std::string then;  // what the child does once the grandchild runs
    bool stop;
    int signal;  // 0: the child's own exit, 3
  } cases[] = {
      {"heeds the polite signal", "", "wait", true, SIGTERM},
      {"ignores it", "trap '' TERM; ", "wait", true, SIGKILL},
      {"is never asked", "", "exit 3", false, 0},
  };
  for (const Case& c : cases) {
    for (const bool pipes : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pipes ? ", with pipes" : ", without pipes"));
      auto tmp = TempDir::Create();
      ASSERT_TRUE(tmp.has_value());
      const std::string grandchild = tmp->path() + "/grandchild";
      const std::string ready = tmp->path() + "/ready";
      RunOptions o = Shell(c.trap + "sleep 30 >/dev/null 2>&1 & echo $! > '" + grandchild + "'; touch '" + ready +
                           "'; " + c.then);
      if (!pipes) o.spawn.out = o.spawn.err = StdStream::Null();
      o.stop_grace = 200ms;
      std::stop_source stop;
      o.stop = stop.get_token();
      std::jthread asker([&] {
        for (int i = 0; i < 3000 && ::access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
        if (c.stop) stop.request_stop();
      });
      const RunResult r = MustRun(o);
      asker.join();

      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status.signaled, c.signal != 0);
      EXPECT_EQ(r.status.signaled ? r.status.signal : r.status.code, c.signal != 0 ? c.signal : 3);
      EXPECT_FALSE(HaveZombieChild());
      const std::string pid = ReadFile(grandchild).value_or("");
      ASSERT_FALSE(pid.empty());
      if (c.stop) {
        EXPECT_TRUE(EventuallyNotRunning(std::stoi(pid)));
      } else {
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }
}

#ifdef RUSAGE_THREAD
TEST(SubprocessRunTest, WaitingOnAQuietChildSleepsUntilItEnds) {
  if (!WatchExit(::getpid())) GTEST_SKIP() << "this system cannot watch a process's end";
  // The child holds its pipes open and says nothing for a second; the run
  // is woken by its end, not by a timer (which looked 20 times a second).
  RunOptions o = Shell("sleep 1");
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
  const RunResult r = MustRun(o);
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
  EXPECT_TRUE(r.status.Success());
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 8);
}
#endif

// ---- Watching a child's end ----

TEST(SubprocessWatchExitTest, ReadableOnceTheChildEndedWhichStaysUnreaped) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "read line; exit 4"};
  o.in = StdStream::Pipe();
  auto child = Child::Spawn(o);
  ASSERT_TRUE(child.has_value());
  auto watch = WatchExit(child->pid());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  pollfd pfd{watch->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 200), 0);  // still reading
  child->in().Reset();                  // its read ends, and so does it
  EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
  EXPECT_TRUE(child->Exited());
  auto status = child->Wait();  // the watch left its status to us
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code(), 4);
  EXPECT_FALSE(HaveZombieChild());
}

class RunFdTest : public testing::TempDirTest {};

TEST_F(RunFdTest, OutputToAnOpenFile) {
  auto log = Open(Path("log"), O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(log.has_value());
  RunOptions o = Shell("echo out; echo err >&2");
  o.spawn.out = StdStream::Fd(log->get());
  o.spawn.err = StdStream::ToStdout();
  const RunResult r = MustRun(o);
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(Read("log"), "out\nerr\n");
}

}  // namespace
}  // namespace trelvik::core
