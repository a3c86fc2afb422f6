/*
 * Tests process identity and the process table: liveness and sameness checks that compare a pid
 * with a recorded start stamp, start and boot times, stamp parsing and formatting, snapshot
 * parsing with tree and ancestor walks, and Kill. Helpers fork real children. SleepingChild keeps
 * one alive until the write end of its pipe closes, and DeadPid yields a pid that has already been
 * reaped, so tests can probe live, dead and foreign processes. On Linux, WithoutNewProcesses runs
 * checks under a seccomp filter to show they start no process, and ProcStat parsing is tested on a
 * hand-made stat line.
 */
#include "proc/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/fd.hpp"

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "proc/stat_linux.hpp"
#endif

namespace trelvik::proc {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// Builds a Time from whole Unix seconds, the unit in which the fixed cases below write their
// instants.
Time At(std::int64_t unix_seconds) { return Time(seconds(unix_seconds)); }

// A child that waits until its pipe closes; killed and reaped when the
// owner goes away.
class SleepingChild {
 public:
  SleepingChild() {
    auto pipe = core::Pipe();
    // Without a pipe there is nothing to hold the child with, so the whole test process aborts.
    if (!pipe) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child drops its own copy of the write end; otherwise that descriptor would keep the
      // pipe open and its read would never see end of file.
      pipe->second.Reset();
      char byte;
      // Blocks until every write end is closed (read returns 0) or read fails; the only other
      // write end is the parent's hold_.
      while (::read(pipe->first.get(), &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    // The parent keeps the write end, and while hold_ holds it the child stays blocked in read.
    hold_ = std::move(pipe->second);
  }
  // Kills with SIGKILL and reaps on destruction, so a child never outlives its test, even when an
  // assertion returns early.
  ~SleepingChild() { Reap(SIGKILL); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  int pid() const { return pid_; }
  // Ends the child with `sig` and returns its wait status.
  int Reap(int sig) {
    // A second Reap, or the destructor after an explicit Reap, does nothing and returns 0, because
    // the first call sets pid_ to -1.
    if (pid_ <= 0) return 0;
    // With sig 0 no signal is sent, so closing hold_ lets the child's read end and the child exit
    // 0 on its own; the Kill test uses this so the status shows only Kill's signal.
    if (sig != 0) ::kill(pid_, sig);
    hold_.Reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child gone so the destructor never signals a pid that may now belong to another
    // process.
    pid_ = -1;
    return status;
  }

 private:
  int pid_ = -1;
  core::UniqueFd hold_;
};

// The pid of a process that has ended and been reaped.
int DeadPid() {
  // The child exits at once, and waiting for it frees the pid, so the returned number names no
  // process unless the kernel hands it out again.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// ---- Liveness ----------------------------------------------------------------

TEST(Alive, PidTextsThatNameNoProcessAreUnknown) {
  // Empty, zero, negative, non-numeric and partly numeric texts name nothing that can be looked
  // up, so the answer is neither alive nor known.
  for (const char* pid : {"", "0", "-3", "abc", " ", "12x", "+-4"}) {
    const Liveness got = Alive(pid, "");
    EXPECT_FALSE(got.alive) << '"' << pid << '"';
    EXPECT_FALSE(got.known) << '"' << pid << '"';
  }
}

TEST(Alive, SelfWithItsOwnStampIsAlive) {
  const Identity self = Self();
  // Blanks around the pid are accepted, and Self().start is the stamp this process's own start
  // formats to.
  const Liveness got = Alive(" " + std::to_string(self.pid) + " ", self.start);
  EXPECT_TRUE(got.alive);
  EXPECT_TRUE(got.known);
}

// Stamps within 2 s either way match, both bounds included, while 2.5 s off counts as another
// process. A stamp before the boot cannot match. A decimal Unix-seconds stamp has its fraction
// dropped, so start plus .9 reads as start. An empty or unreadable stamp makes Alive rely on the
// pid alone.
TEST(Alive, StartToleranceAndBootRule) {
  const auto start = StartTime(::getpid());
  ASSERT_TRUE(start.has_value());
  // A zero start would leave no real instant to offset the cases from.
  ASSERT_NE(*start, Time{});
  const std::string pid = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string stamp;
    bool alive;
  } cases[] = {
      {"exact", FormatStamp(*start), true},
      {"1.5 s later", FormatStamp(*start + 1500ms), true},
      {"1.5 s earlier", FormatStamp(*start - 1500ms), true},
      {"exactly 2 s later", FormatStamp(*start + 2s), true},
      {"exactly 2 s earlier", FormatStamp(*start - 2s), true},
      {"2.5 s later", FormatStamp(*start + 2500ms), false},
      {"2.5 s earlier", FormatStamp(*start - 2500ms), false},
      {"a minute later (reused pid)", FormatStamp(*start + 60s), false},
      {"before the boot", FormatStamp(BootTime() - 1s), false},
      {"decimal seconds, fraction cut", std::to_string(std::chrono::duration_cast<seconds>(start->time_since_epoch()).count()) + ".9",
       true},
      {"empty stamp trusts the pid", "", true},
      {"unreadable stamp trusts the pid", "yesterday", true},
  };
  for (const auto& c : cases) {
    const Liveness got = Alive(pid, c.stamp);
    EXPECT_EQ(got.alive, c.alive) << c.name << ": " << c.stamp;
    // The pid is this live process, so every case is known even when it is not alive.
    EXPECT_TRUE(got.known) << c.name;
  }
}

// A stop or a restart by pid acts only on the very process recorded: a
// start that is missing or unreadable leaves the pid unconfirmed, unlike
// Alive, which trusts the pid alone then.
TEST(Same, OnlyTheRecordedStartConfirmsAPid) {
  const auto start = StartTime(::getpid());
  ASSERT_TRUE(start.has_value());
  ASSERT_NE(*start, Time{});
  const std::string pid = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string pid, stamp;
    bool same;
  } cases[] = {
      {"exact", pid, FormatStamp(*start), true},
      {"within 2 s", " " + pid + " ", FormatStamp(*start + 1500ms), true},
      {"a minute later (reused pid)", pid, FormatStamp(*start + 60s), false},
      {"before the boot", pid, FormatStamp(BootTime() - 1s), false},
      {"empty stamp", pid, "", false},
      {"unreadable stamp", pid, "yesterday", false},
      {"no pid", "", FormatStamp(*start), false},
      {"pid zero", "0", FormatStamp(*start), false},
      {"reaped child", std::to_string(DeadPid()), FormatStamp(*start), false},
  };
  // The pid must also name a live process: a reaped pid fails, and so does pid zero, even with
  // this process's exact start.
  for (const auto& c : cases) EXPECT_EQ(Same(c.pid, c.stamp), c.same) << c.name;
  // The int overload refuses an unset start, Time{}, even for this live pid.
  EXPECT_FALSE(Same(::getpid(), Time{}));
}

TEST(Alive, ReapedChildIsDead) {
  const int pid = DeadPid();
  // A reaped pid has no start to read.
  EXPECT_FALSE(StartTime(pid).has_value());
  // With no stamp and with another process's stamp alike, the dead pid is known to be dead; a
  // definite absence differs from an unparseable pid, which stays unknown.
  for (const std::string& stamp : {std::string(), Self().start}) {
    const Liveness got = Alive(std::to_string(pid), stamp);
    EXPECT_FALSE(got.alive);
    EXPECT_TRUE(got.known);
  }
}

TEST(CommandLine, ArgumentsOfALiveProcessOnly) {
  const auto self = CommandLine(::getpid());
  ASSERT_TRUE(self.has_value());
  ASSERT_FALSE(self->empty());
  // argv[0] of the test binary carries its name.
  EXPECT_NE(self->front().find("foundation_test"), std::string::npos) << self->front();
  SleepingChild child;
  // A forked child that never calls exec keeps the parent's arguments, so the two command lines
  // are equal.
  EXPECT_EQ(CommandLine(child.pid()), self);
  EXPECT_FALSE(CommandLine(DeadPid()).has_value());
  // Both a reaped pid and pid zero give no command line.
  EXPECT_FALSE(CommandLine(0).has_value());
}

TEST(Alive, ChildIsAliveOnlyWithItsOwnStart) {
  SleepingChild child;
  const auto start = StartTime(child.pid());
  ASSERT_TRUE(start.has_value());
  const std::string pid = std::to_string(child.pid());
  EXPECT_TRUE(Alive(pid, FormatStamp(*start)).alive);
  // 30 s earlier is outside the 2 s tolerance, so the same live pid is taken for another process.
  EXPECT_FALSE(Alive(pid, FormatStamp(*start - 30s)).alive);
  child.Reap(SIGKILL);
  // Once killed and reaped the pid names nothing, so even the exact start gives not alive.
  EXPECT_FALSE(Alive(pid, FormatStamp(*start)).alive);
}

TEST(Alive, ProcessOfAnotherUserExists) {
  if (::geteuid() != 0) {
    // Unprivileged already: init belongs to root, so signal 0 is refused.
    EXPECT_TRUE(StartTime(1).has_value());
    EXPECT_TRUE(Alive("1", "").alive);
    return;
  }
  // As root, ask from a child that gave up its privileges.
  const pid_t asker = ::fork();
  if (asker == 0) {
    // The group is dropped before the user because setgid is no longer permitted once the uid is
    // dropped; exit 2 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Exit 3 when the premise fails: the unprivileged child must get EPERM for signal 0 to pid 1,
    // the case under test.
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(3);
    ::_exit(StartTime(1).has_value() && Alive("1", "").alive ? 0 : 1);
  }
  int status = 0;
  ::waitpid(asker, &status, 0);
  // Exit 0 means StartTime and Alive both saw pid 1; 1, 2 or 3 tell which step failed, and a
  // signal death fails the assertion.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Start times -------------------------------------------------------------

TEST(StartTime, ChildStartsAtTheWallClockInWholeSeconds) {
  // Floored before the fork because starts come in whole seconds and may fall on the very second
  // the child began.
  const auto before = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  SleepingChild child;
  const auto after = std::chrono::system_clock::now();
  const auto start = StartTime(child.pid());
  ASSERT_TRUE(start.has_value());
  // Linux cuts the ticks since boot to whole seconds, and macOS reads only tv_sec.
  EXPECT_EQ(*start, std::chrono::floor<seconds>(*start)) << "whole seconds";
  // The kernel's boot time is itself only whole seconds, so allow one more.
  EXPECT_GE(*start, before - 1s);
  // Together these bound the start to [floor(before) - 1 s, after + 1 s]; a fork at 10.4 s allows
  // 9 s to about 11.4 s.
  EXPECT_LE(*start, after + 1s);
  EXPECT_GE(*start, BootTime());
}

TEST(StartTime, PidsThatCannotBeProcesses) {
  // Pids 0 and -1 address groups rather than one process, so they have no start.
  EXPECT_FALSE(StartTime(0).has_value());
  EXPECT_FALSE(StartTime(-1).has_value());
}

TEST(Self, StampsThePidAndStartInTheRecordForm) {
  const Identity self = Self();
  EXPECT_EQ(self.pid, ::getpid());
  const auto start = StartTime(self.pid);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(self.start, FormatStamp(*start));
  // The record form has a fixed width, the 28 characters of the reference layout.
  EXPECT_EQ(self.start.size(), std::string_view("2006-01-02T15:04:05.0000000Z").size());
  // Starts are whole seconds, so all seven fraction digits are zero.
  EXPECT_TRUE(self.start.ends_with(".0000000Z")) << self.start;
}

TEST(FormatStamp, SevenFractionDigitsAndALiteralZ) {
  EXPECT_EQ(FormatStamp(At(0)), "1970-01-01T00:00:00.0000000Z");
  // The fraction is truncated, not rounded, to seven digits: .123456789 s becomes .1234567.
  EXPECT_EQ(FormatStamp(At(1709528767) + 123456789ns), "2024-03-04T05:06:07.1234567Z");
}

TEST(BootTime, IsAMinuteBeforeBootAndInThePast) {
  const Time boot = BootTime();
  EXPECT_GT(boot, At(946684800)) << "after 2000";
  EXPECT_LT(boot, std::chrono::system_clock::now());
  // Whole seconds, like every start built from it.
  EXPECT_EQ(boot, std::chrono::floor<seconds>(boot));
}

#ifdef __linux__
// Runs `body` in a child that the kernel forbids to start any process or
// program; returns the child's exit status (0 when `body` returned true).
int WithoutNewProcesses(bool (*body)()) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr unsigned kArch = 0;
  if (kArch == 0) return 77;  // no filter written for this machine
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A foreign architecture kills the process. clone, clone3, execve, execveat, fork and vfork
    // jump to the last statement and fail with EPERM, and every other call falls through to ALLOW.
    // Each jump offset counts the statements left before the EPERM return, so adding or removing a
    // line means recounting every offset.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 435 /* clone3 */, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 3, 0),
#if defined(__NR_fork) && defined(__NR_vfork)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privs must be set before an unprivileged process may install a filter; exit 78 from
    // either step makes the caller skip.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(78);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) ::_exit(78);
    if (::fork() >= 0) ::_exit(79);  // the filter must be in force
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death is reported as 128 plus the signal number, so it never collides with 0, 1 or 77
  // to 79.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Alive, StartsNoProcess) {
  const Identity self = Self();
  // Static because the body is a plain function pointer and cannot capture; the forked child reads
  // the values it inherits from the parent.
  static std::string parent_pid, parent_start;
  parent_pid = std::to_string(self.pid);
  parent_start = self.start;
  // The unary + turns the captureless lambda into the function pointer that WithoutNewProcesses
  // takes.
  const int status = WithoutNewProcesses(+[] {
    const Identity me = Self();
    return StartTime(me.pid).has_value() && Alive(std::to_string(me.pid), me.start).alive &&
           Alive(parent_pid, parent_start).alive && !Alive(parent_pid, FormatStamp(BootTime() - 1s)).alive &&
           BootTime() > At(0);
  });
  // 77 and 78 mean the machine has no filter or the kernel refused one, which is not a failure of
  // Alive.
  if (status == 77 || status == 78) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(status, 0);
}

TEST(ProcStat, CommandNamesWithBlanksAndParentheses) {
  // The command name holds blanks and a stray ')'. Fields are counted from the last ')', so state
  // S is field 3, parent 17 is field 4 and 123456 is field 22.
  const std::string text =
      "4242 (a) b (c)) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 30 0 0 20 0 1 0 123456 10000 200 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  const auto stat = detail::ParseProcStat(text);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->pid, 4242);
  EXPECT_EQ(stat->parent, 17);
  // 250 user ticks (field 14) plus 30 system ticks (field 15).
  EXPECT_EQ(stat->cpu_ticks, 280u);
  EXPECT_EQ(stat->start_ticks, 123456u);
  // Too few fields to reach the start time's position, so the line is rejected.
  EXPECT_FALSE(detail::ParseProcStat("4242 (cut short) S 1 2 3").has_value());
  EXPECT_FALSE(detail::ParseProcStat("").has_value());
}
#endif

// ---- Recorded starts -----------------------------------------------------------

TEST(ParseAny, LayoutsAndSeconds) {
  const Time base = At(1709528767);  // 2024-03-04T05:06:07Z
  // Offsets are applied: 07:06:07+02:00 is 05:06:07Z, and 05:06:07.5-01:00 is an hour and half a
  // second past base. A stamp without a zone reads as UTC. Bare Unix seconds are truncated toward
  // zero, so -1.5 gives -1. A space separator, month 13, words and "inf" are rejected.
  const struct {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-03-04T05:06:07.1234567Z", base + 123456700ns},
      {"  2024-03-04T05:06:07Z\n", base},
      {"2024-03-04T07:06:07+02:00", base},
      {"2024-03-04T05:06:07.5-01:00", base + 1h + 500ms},
      {"2024-03-04T05:06:07.1234567", base + 123456700ns},
      {"2024-03-04T05:06:07", base},
      {"1709528767", base},
      {"1709528767.999", base},
      {"-1.5", At(-1)},
      {"2024-13-04T05:06:07Z", std::nullopt},
      {"2024-03-04 05:06:07", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parseAny(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseAny, FarOffSecondsStayFarOff) {
  // Seconds beyond Time's range saturate at max or min rather than wrapping.
  EXPECT_EQ(detail::parseAny("1e300"), Time::max());
  EXPECT_EQ(detail::parseAny("-1e300"), Time::min());
  // A far-future record of a live pid is a reused pid, not an overflow.
  EXPECT_FALSE(Alive(std::to_string(::getpid()), "1e300").alive);
  EXPECT_FALSE(Alive(std::to_string(::getpid()), "-1e300").alive);
}

// ---- Snapshot and trees ----------------------------------------------------------

TEST(CpuSeconds, PsTimeColumn) {
  // ps time is [days-]hours:minutes:seconds or minutes:seconds, so 1-02:03:04.50 is 86400 + 7200 +
  // 180 + 4.5 = 93784.5. An unreadable part counts as 0: "x:05" is 5 and "" is 0.
  const std::pair<const char*, double> cases[] = {
      {"0:01.25", 1.25}, {"12:34.50", 754.5}, {"1-02:03:04.50", 93784.5},
      {"00:00:07", 7},   {"x:05", 5},         {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(detail::cpuSeconds(text), want) << text;
}

TEST(ParseSnapshot, ShortLinesSkippedUnreadableNumbersZero) {
  // "  12 1" has too few columns and is dropped. "abc" becomes pid 0 but its line is kept, and
  // 1-00:00:00.00 is one day, 86400 s.
  const auto list = detail::parseSnapshot("    1     0   0:10.00\n  12 1\nabc 1 0:01.25\n  40   12 1-00:00:00.00\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Pid, 1);
  EXPECT_DOUBLE_EQ(list[0].CPU, 10);
  EXPECT_EQ(list[1].Pid, 0);
  EXPECT_EQ(list[1].Parent, 1);
  EXPECT_EQ(list[2].Pid, 40);
  EXPECT_EQ(list[2].Parent, 12);
  EXPECT_DOUBLE_EQ(list[2].CPU, 86400);
  // ps output carries no start, so Start stays unset.
  EXPECT_EQ(list[2].Start, Time{});
}

std::vector<int> Pids(const std::vector<Info>& list) {
  std::vector<int> pids;
  for (const Info& i : list) pids.push_back(i.Pid);
  return pids;
}

TEST(Tree, BreadthFirstInSnapshotOrderSkippingReusedPids) {
  const std::vector<Info> snapshot = {
      {1, 0, 5, At(100)},   {30, 10, 1, At(200)},  {10, 1, 2, At(150)}, {20, 1, 3, {}},
      {11, 10, 4, At(90)},  // started before its parent 10: a reused pid
      {21, 20, 6, At(300)}, {31, 30, 7, {}},       {20, 20, 0, {}},  // a self-parented line
  };
  // Breadth first from 1: 10 and 20, then 30 (child of 10) and 21 (child of 20), then 31. 11 is
  // left out because it started before its parent, an unset start excludes nothing, and the
  // self-parented 20 line does not loop.
  EXPECT_EQ(Pids(detail::tree(snapshot, 1)), (std::vector<int>{10, 20, 30, 21, 31}));
  EXPECT_EQ(Pids(detail::tree(snapshot, 31)), std::vector<int>{});
  // Below 10 only 30 (1 s) and 31 (7 s) count, with reused 11 left out; passing true adds 10's own
  // 2 s.
  EXPECT_DOUBLE_EQ(detail::treeCPU(snapshot, 10, false), 1 + 7);
  EXPECT_DOUBLE_EQ(detail::treeCPU(snapshot, 10, true), 2 + 1 + 7);
  // A leaf without itself sums to 0.
  EXPECT_DOUBLE_EQ(detail::treeCPU(snapshot, 31, false), 0);
}

TEST(Ancestors, WalksUpAndStopsAtLoopsAndReusedPids) {
  const std::vector<Info> snapshot = {
      {1, 0, 0, At(100)}, {10, 1, 0, At(150)}, {20, 10, 0, At(200)},  // a plain chain
      {5, 6, 0, {}},      {6, 7, 0, {}},       {7, 5, 0, {}},         // a loop
      {40, 41, 0, At(100)}, {41, 1, 0, At(500)},                      // parent started later
  };
  // 20 leads to 10 and then 1; 1's parent 0 is not in the table, so the walk ends.
  EXPECT_EQ(detail::ancestors(snapshot, 20), (std::vector<int>{10, 1}));
  // The loop 5, 6, 7 stops before it returns to 5.
  EXPECT_EQ(detail::ancestors(snapshot, 5), (std::vector<int>{6, 7}));
  // 41 started after 40, so it cannot be 40's parent and the walk stops at once.
  EXPECT_EQ(detail::ancestors(snapshot, 40), std::vector<int>{});
  // An unknown pid has no ancestors.
  EXPECT_EQ(detail::ancestors(snapshot, 99), std::vector<int>{});
}

TEST(Snapshot, SeesThisProcessAndItsChildren) {
  SleepingChild child;
  const auto list = Snapshot();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  bool found_self = false;
  for (const Info& info : *list) {
    if (info.Pid != ::getpid()) continue;
    found_self = true;
    // The snapshot's parent column matches the kernel's view of this process.
    EXPECT_EQ(info.Parent, ::getppid());
  }
  EXPECT_TRUE(found_self);
  const auto below = Descendants(::getpid());
  EXPECT_NE(std::find(below.begin(), below.end(), child.pid()), below.end());
  const auto above = Ancestors(child.pid());
  ASSERT_FALSE(above.empty());
  // The nearest ancestor comes first.
  EXPECT_EQ(above[0], ::getpid());
  EXPECT_GE(TreeCPU(::getpid(), true), 0);
  // Pids that cannot name one process give -1, which stays distinct from a real total of 0.
  EXPECT_EQ(TreeCPU(0, true), -1);
  EXPECT_EQ(TreeCPU(-5, false), -1);
}

// ---- Kill -------------------------------------------------------------------

TEST(Kill, SendsTerm) {
  SleepingChild child;
  ASSERT_TRUE(Kill(child.pid()).has_value());
  // Reap with 0 sends no signal, so a SIGTERM death can only have come from Kill.
  const int status = child.Reap(0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Kill, RefusesPidsThatAddressGroups) {
  // kill(0) would signal this test's own process group.
  for (const int pid : {0, -1}) {
    const auto killed = Kill(pid);
    ASSERT_FALSE(killed.has_value());
    // Group-addressing pids are refused with EINVAL before any signal is sent.
    EXPECT_EQ(killed.error().code, EINVAL);
  }
  // A reaped pid fails too.
  EXPECT_FALSE(Kill(DeadPid()).has_value());
}

}  // namespace
}  // namespace trelvik::proc
