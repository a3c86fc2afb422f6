// Deriving a board asks whether the recorded runners and tools still live,
// and must do so without starting a process per row: the start times come
// straight from the kernel. These tests run the derivation under a seccomp
// filter that kills the process on any attempt to start a program.

#include <gtest/gtest.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board/board.hpp"
#include "board/test_board.hpp"
#include "core/subprocess.hpp"
#include "testing/clock.hpp"

namespace trelvik::board {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// From here on, starting a program (execve, fork, or a clone that is not a
// new thread) kills this process with SIGSYS. clone3 answers ENOSYS so that
// the C library falls back to clone, whose flags the filter can see.
void ForbidNewProcesses() {
  constexpr unsigned kKill = SECCOMP_RET_KILL_PROCESS;
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kKill),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  auto deny = [&](long nr, unsigned action) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  };
  deny(SYS_execve, kKill);
  deny(SYS_execveat, kKill);
#ifdef SYS_fork
  deny(SYS_fork, kKill);
  deny(SYS_vfork, kKill);
#endif
#ifdef SYS_clone3
  deny(SYS_clone3, kNoSys);
#endif
  // clone: allowed only for a thread.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, kKill));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(90);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(91);
}

// 50 live rows of this bench (running, queued, stalled, failed, and open
// pull requests of live runs), derived with processes forbidden. Exits 0
// when every row came out as a live row.
[[noreturn]] void DeriveLiveBoard() {
  const trelvik::testing::TestClock clock(testing::TestNow());
  Board board = testing::TestBoard();
  board.Clock = &clock;
  const std::string fresh = testing::MinutesAgo(2);
  const char* states[] = {"running", "queued", "stalled", "failed", "running"};
  for (int i = 0; i < 50; ++i) {
    Session& row = testing::AddRow(board, "0301_ab_row" + std::to_string(100 + i));
    row.Record = testing::Rec({{"State", states[i % 5]}, {"Bench", "studio"}, {"Updated", fresh},
                               {"Runner", "<live>"}, {"Tool", "<live>"}});
    if (i % 5 == 4) board.Facts["widgets"].Open[row.Name] = "https://gh/pr/" + std::to_string(i);
  }

  ForbidNewProcesses();
  board.Rederive();

  const char* expected[] = {"running", "queued", "stalled", "idle", "pr-open"};
  for (int i = 0; i < 50; ++i) {
    const Session& row = *board.Sessions[static_cast<size_t>(i)];
    if (row.State != expected[i % 5] || row.Interrupted || row.PRNoResult) ::_exit(1);
  }
  ::_exit(0);
}

TEST(DeriveStartsNoProcess, FiftyLiveRows) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(DeriveLiveBoard(), ::testing::ExitedWithCode(0), "");
}

// The harness itself: starting a program under the filter is fatal.
TEST(DeriveStartsNoProcess, FilterCatchesAProgramStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto start_true = [] {
    ForbidNewProcesses();
    core::RunOptions opts;
    opts.spawn.program = "/bin/true";
    (void)core::Run(opts);
    ::_exit(0);
  };
  EXPECT_EXIT(start_true(), ::testing::KilledBySignal(SIGSYS), "");
}

}  // namespace
}  // namespace trelvik::board

#endif
