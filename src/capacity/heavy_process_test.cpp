// The heavy-check lease between real processes: the liveness of entries and
// the process tree are the system's own here.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "capacity/heavy.hpp"
#include "capacity/slots.hpp"
#include "testing/procs.hpp"
#include "core/files.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

class HeavyProcessTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset(std::string(kHeavyLeaseVar));
    // The machine is not sampled, so pressure never holds a check back.
    machine_.sample = [](const std::string&) { return Sample{}; };
  }

  static HeavyOptions Quick(std::string session, std::chrono::nanoseconds wait = 20s) {
    HeavyOptions o;
    o.Session = std::move(session);
    o.Command = "make test";
    o.Wait = wait;
    o.Poll = 5ms;
    return o;
  }
  std::vector<Entry> HeavyEntries() const { return detail::readDir(detail::heavyDir(dir())); }

  // Files in `folder` whose name starts with "holding-".
  static int Holding(const std::string& folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("holding-");
      ::closedir(d);
    }
    return n;
  }

  trelvik::testing::ScopedEnv env_;
  FakeMachine machine_;
};

// Competing processes never hold more leases at once than the setting
// allows, and every one of them gets its turn.
TEST_F(HeavyProcessTest, CompetingProcessesStayWithinTheLimit) {
  for (const int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    maintain::Settings settings;
    settings.HeavyChecks = limit;
    ASSERT_TRUE(maintain::WriteSettings(dir(), settings).has_value());
    const std::string marks = Path("marks-" + std::to_string(limit));
    ASSERT_TRUE(core::MakeDirs(marks).has_value());

    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        HeavyOptions o = Quick("s" + std::to_string(i));
        o.Poll = 20ms;  // less contention for the capacity lock
        const Lease lease = AcquireHeavy(machine_, dir(), o);
        if (!lease.Held()) ::_exit(2);
        const std::string mine = marks + "/holding-" + std::to_string(::getpid());
        const int fd = ::open(mine.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
        const bool within = Holding(marks) <= limit;
        std::this_thread::sleep_for(10ms);
        ::unlink(mine.c_str());
        lease.Release();
        ::_exit(within ? 0 : 3);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(testing::Reap(pid, 30s), 0);
    EXPECT_TRUE(HeavyEntries().empty());
  }
}

TEST_F(HeavyProcessTest, AHolderKilledMidRunFreesTheLease) {
  testing::Child holder([&] { return AcquireHeavy(machine_, dir(), Quick("260411_ab_api")).Held(); });
  ASSERT_TRUE(holder.ok());

  std::vector<std::string> reasons;
  HeavyOptions o = Quick("260412_cd_ui");
  o.Progress = [&](const std::string& reason) {
    reasons.push_back(reason);
    holder.End(SIGKILL);  // killed while it holds the lease
  };
  const Lease lease = AcquireHeavy(machine_, dir(), o);
  ASSERT_TRUE(lease.Held());
  EXPECT_EQ(reasons, std::vector<std::string>{
                         "waiting for a heavy-check lease - 1 of 1 in use (260411_ab_api)"});
  const std::vector<Entry> left = HeavyEntries();
  ASSERT_EQ(left.size(), 1u);  // the dead holder's entry is gone
  EXPECT_EQ(left[0].Pid, ::getpid());
  lease.Release();
}

TEST_F(HeavyProcessTest, AStaleEntryOfADeadProcessIsDropped) {
  Entry stale;
  stale.Session = "260411_ab_api";
  stale.Pid = testing::DeadPid();
  stale.Start = proc::Self().start;
  stale.Phase = "active";
  stale.Since = "2025-04-11T09:30:00Z";
  ASSERT_TRUE(detail::writeEntry(detail::entryPath(detail::heavyDir(dir()), std::to_string(stale.Pid)),
                                 stale)
                  .has_value());
  bool waited = false;
  HeavyOptions o = Quick("260412_cd_ui");
  o.Progress = [&](const std::string&) { waited = true; };
  const Lease lease = AcquireHeavy(machine_, dir(), o);
  EXPECT_TRUE(lease.Held());
  EXPECT_FALSE(waited);
  ASSERT_EQ(HeavyEntries().size(), 1u);
  EXPECT_EQ(HeavyEntries()[0].Pid, ::getpid());
  lease.Release();
}

TEST_F(HeavyProcessTest, AHolderWhoseCommandLivesOnStillHoldsTheLease) {
  const proc::Identity me = proc::Self();
  Entry held;
  held.Session = "260411_ab_api";
  held.Pid = testing::DeadPid();
  held.Start = me.start;
  held.Phase = "active";
  held.Since = "2025-04-11T09:30:00Z";
  held.Child = me.pid;  // the command it started: this process
  held.ChildStart = me.start;
  ASSERT_TRUE(detail::writeEntry(detail::entryPath(detail::heavyDir(dir()), std::to_string(held.Pid)),
                                 held)
                  .has_value());
  Entry asking = Self("260412_cd_ui", "");
  asking.Pid = me.pid + 100000;  // another asker, so this process is not "mine"
  auto verdict = TryHeavy(machine_, dir(), Time(std::chrono::system_clock::now()), asking);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->Granted);
  ASSERT_EQ(verdict->Holders.size(), 1u);
  EXPECT_EQ(verdict->Holders[0].Session, "260411_ab_api");
}

// A check started below a running check runs inside it: through the
// variable at once, or, when the variable was lost, through the process tree.
TEST_F(HeavyProcessTest, ChecksBelowAHolderRunInside) {
  const Lease parent = AcquireHeavy(machine_, dir(), Quick("260411_ab_api"));
  ASSERT_TRUE(parent.Held());

  testing::Child lostVariable([&] {
    ::unsetenv(std::string(kHeavyLeaseVar).c_str());
    const Lease lease = AcquireHeavy(machine_, dir(), Quick("260411_ab_api", 2s));
    return lease.Inside;
  });
  EXPECT_TRUE(lostVariable.ok());

  const std::string env = parent.Env();
  testing::Child withVariable([&] {
    ::putenv(const_cast<char*>(env.c_str()));
    HeavyOptions o = Quick("260411_ab_api", 2s);
    bool tried = false;
    o.Progress = [&](const std::string&) { tried = true; };
    return AcquireHeavy(machine_, dir(), o).Inside && !tried;
  });
  EXPECT_TRUE(withVariable.ok());

  // Neither left an entry behind.
  ASSERT_EQ(HeavyEntries().size(), 1u);
  EXPECT_EQ(HeavyEntries()[0].Pid, ::getpid());
  parent.Release();
  EXPECT_TRUE(HeavyEntries().empty());
}

}  // namespace
}  // namespace trelvik::capacity
