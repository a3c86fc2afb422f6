// Session slots between real processes: the capacity lock, the queue order
// and liveness as other processes see them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capacity/slots.hpp"
#include "capacity/folder.hpp"
#include "testing/procs.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DeadPid;
using testing::Reap;

// Wall-clock time for the real processes; the queue-order test gives each child its own clock
// through Now instead.
Time RealNow() { return Time(std::chrono::system_clock::now()); }

// Fixture whose bench allows one active session, so any second asker must queue behind the first.
class SlotProcessTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // One session at a time, and a health record whose newest sample lies
    // ahead of every clock here, so no try samples the machine.
    maintain::Settings settings;
    settings.ActiveSessions = 1;
    ASSERT_TRUE(maintain::WriteSettings(dir(), settings).has_value());
    Write(".bench/capacity/health.json",
          R"({"samples":[{"at":"2200-01-01T00:00:00Z","cpu_busy":-1,"cost_ns":0}]})");
  }

  // Path of a session's slot file, named the way the slot code names it: the session goes through
  // safeName before entryPath joins it to the slots folder.
  std::string slotFile(const std::string& session) const {
    return detail::entryPath(detail::slotsDir(dir()), detail::safeName(session));
  }

  // Waits until the session's entry shows `phase`.
  bool WaitForPhase(const std::string& session, std::string_view phase) const {
    // Polls the entry every 2 ms for at most 5 s; returning false on timeout lets the caller fail
    // with the session name instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = PhaseOf(dir(), session);
      if (e && e->Phase == phase) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(SlotProcessTest, WaitersAreAdmittedInTheOrderTheyAsked) {
  // Each child asks at a clock one second after the one before it, under a
  // name that sorts before the earlier ones, so only the queue time can put
  // them in arrival order.
  constexpr int kWaiters = 4;
  const std::string dev = dir();
  const std::string log = Path("admitted.log");
  const Time base = RealNow();

  // The parent takes the only slot first, so every child must wait and none can be admitted before
  // the release below.
  Entry me = Self("00_holder", "claude");
  auto held = TrySlot(RealMachine(), dev, base, me);
  ASSERT_TRUE(held.has_value() && held->Granted);

  std::vector<pid_t> children;
  for (int i = 0; i < kWaiters; ++i) {
    const std::string session = "s" + std::to_string(kWaiters - i);
    // Each child waits in its own process and leaves with _exit, which skips atexit handlers in
    // the forked copy of the test runner; exit codes 3, 4 and 5 tell which step failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
      WaitOptions opts;
      opts.Poll = 10ms;
      // Child i sees a clock at base plus i+1 seconds: i=0 asks at base+1 as s4, and i=3 asks at
      // base+4 as s1, so queue stamps rise while names fall.
      opts.Now = [base, i] { return base + std::chrono::seconds(i + 1); };
      const Entry entry = Self(session, "claude");
      const WaitResult got = WaitSlot(RealMachine(), dev, opts, entry);
      // Admission must come with proceed true and with error holding a value, which is how a
      // WaitResult says the wait ended without an error.
      if (!got.proceed || !got.error) ::_exit(3);
      if (!core::AppendFile(log, std::to_string(i) + "\n")) ::_exit(4);
      std::this_thread::sleep_for(5ms);
      ::_exit(Release(dev, session, entry.Pid) ? 0 : 5);
    }
    children.push_back(pid);
    // Waiting for this child to show waiting before forking the next makes the queue entries
    // appear in order rather than racing the next fork.
    ASSERT_TRUE(WaitForPhase(session, "waiting")) << session;
  }
  // Releasing the holder starts the chain: with a limit of one, each child is admitted only after
  // the one before it releases.
  ASSERT_TRUE(Release(dev, "00_holder", me.Pid).has_value());
  for (pid_t pid : children) EXPECT_EQ(Reap(pid, 10s), 0);

  const std::string order = Read("admitted.log");
  // The log follows arrival order; name order, with s1 first, would have logged 3 first.
  EXPECT_EQ(order, "0\n1\n2\n3\n");
  // Every child released its own entry, so nothing is left in the slots folder.
  EXPECT_TRUE(detail::readDir(detail::slotsDir(dev)).empty());
}

TEST_F(SlotProcessTest, HolderKilledMidRunFreesItsSlot) {
  const std::string dev = dir();
  // The lambda returns whether the slot was granted, and the test needs that grant before asking
  // again.
  Child holder([&] {
    auto v = TrySlot(RealMachine(), dev, RealNow(), Self("holder", "claude"));
    return v.has_value() && v->Granted;
  });
  ASSERT_TRUE(holder.ok());

  const Entry waiter = Self("waiter", "claude");
  auto first = TrySlot(RealMachine(), dev, RealNow(), waiter);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->Granted);
  // A refusal writes a reason that counts the slots in use against the limit of 1 and names the
  // holder.
  EXPECT_EQ(PhaseOf(dev, "waiter")->Reason, "waiting for a session slot - 1 of 1 in use (holder)");

  // SIGKILL gives the holder no chance to Release, so only the liveness check can free the slot.
  holder.End(SIGKILL);
  WaitOptions opts;
  opts.Poll = 5ms;
  // WaitSlot retries every 5 ms; a try that finds the holder dead prunes its file and admits the
  // waiter.
  const WaitResult got = WaitSlot(RealMachine(), dev, opts, waiter);
  EXPECT_TRUE(got.proceed);
  EXPECT_TRUE(got.error.has_value());
  EXPECT_EQ(PhaseOf(dev, "waiter")->Phase, "active");
  EXPECT_FALSE(core::Exists(slotFile("holder")));
}

TEST_F(SlotProcessTest, StaleEntryOfADeadProcessIsDropped) {
  const std::string dev = dir();
  Entry stale = Self("stale", "claude");
  // DeadPid gives a pid with no running process, so the entry claims to be active while its owner
  // is gone.
  stale.Pid = DeadPid();
  stale.Phase = "active";
  stale.Since = detail::stamp(RealNow());
  ASSERT_TRUE(detail::writeEntry(slotFile("stale"), stale).has_value());

  // The fresh try drops the dead entry before counting holders, so the single slot is free.
  auto v = TrySlot(RealMachine(), dev, RealNow(), Self("fresh", "claude"));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Granted);
  EXPECT_FALSE(core::Exists(slotFile("stale")));
}

TEST_F(SlotProcessTest, RunnerGoneWhileItsToolRunsStillHoldsTheSlot) {
  const std::string dev = dir();
  Child tool;
  ASSERT_TRUE(tool.ok());
  Entry runner = Self("runner", "claude");
  runner.Pid = DeadPid();
  runner.Phase = "active";
  runner.Since = detail::stamp(RealNow());
  const ChildRef child = ChildStamp(tool.pid());
  // The entry records the tool's pid and start stamp, as a runner does when it launches a child.
  runner.Child = child.pid;
  runner.ChildStart = child.start;
  ASSERT_TRUE(detail::writeEntry(slotFile("runner"), runner).has_value());

  // Although the runner's own pid is dead, its live child keeps the entry counted as a holder.
  auto v = TrySlot(RealMachine(), dev, RealNow(), Self("next", "claude"));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Granted);
  ASSERT_EQ(v->Holders.size(), 1u);
  EXPECT_EQ(v->Holders[0].Session, "runner");

  // Once the tool is killed, neither process of the entry is alive, and the next try admits.
  tool.End(SIGKILL);
  auto after = TrySlot(RealMachine(), dev, RealNow(), Self("next", "claude"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Granted);
}

TEST_F(SlotProcessTest, BusyLockLetsTheSessionProceedWithTheError) {
  const std::string dev = dir();
  Child locker([&] {
    // static keeps the lock's Result alive after the lambda returns, so the lock stays held while
    // the test runs.
    static std::optional<Result<writerlock::Unlock>> keep;
    keep.emplace(detail::lockFor(dev, 0ms));
    return keep->has_value();
  });
  ASSERT_TRUE(locker.ok());
  // The real wait is 10 s; the same refusal with a short wait stands in.
  WaitOptions opts;
  // Try becomes a lock attempt with a 50 ms wait; it fails because locker holds the lock, and TRY
  // returns that failure.
  opts.Try = [&]() -> Result<Verdict> {
    TRY(detail::withLockWait(dev, 50ms, [] { return trelvik::Status{}; }));
    return Verdict{};
  };
  // A failed try ends the wait at once, with proceed true and the failure kept in error.
  const WaitResult got = WaitSlot(RealMachine(), dev, opts, Self("s", "claude"));
  EXPECT_TRUE(got.proceed);
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.error.error().message, "the bench lock stayed busy");
}

}  // namespace
}  // namespace trelvik::capacity
