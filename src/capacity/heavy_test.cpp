/*
 * Tests the heavy-check lease: AcquireHeavy runs against a simulated clock, a FakeMachine whose
 * liveness and ancestry come from fixture fields, and entries the test writes straight into the
 * heavy folder. Options wires Progress, Now and Sleep to the fixture, so each pause moves now_
 * forward and then runs on_sleep_, which lets a test change the holders at chosen simulated times.
 * The cases cover an immediate grant, waiting with change-only reports, refusal after the longest
 * wait, running inside a named or ancestor holder, an unwritable folder, release after a reused
 * pid, and the duration text used in messages.
 */
#include "capacity/heavy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "testing/clock.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

using trelvik::testing::At;

// A bench whose clock and pauses are simulated, whose machine sampler
// measures nothing, whose process tree is what the test says, and whose
// entries are live when their pid is in live_ (this process always is).
// Clock times are shown in UTC.
class HeavyLeaseTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TZ pins the HH:MM times in refusal texts to UTC. The lease variable is removed so the test
    // run's own environment cannot make AcquireHeavy act as if it were already inside a lease.
    env_.Set("TZ", "UTC").Unset(std::string(kHeavyLeaseVar));
    // Only this process starts out live; Holder adds each pid it writes, and a test erases a pid
    // to make that holder end.
    live_ = {static_cast<int>(::getpid())};
    // Liveness goes by pid alone, so any Start stamp counts as the same process.
    machine_.alive = [this](const Entry& e) { return live_.count(e.Pid) > 0; };
    // The list is read at each call, so a case can set ancestors_ just before acquiring.
    machine_.ancestors = [this] { return ancestors_; };
    // Every sample comes back empty, so health figures only come from a health file a test writes.
    machine_.sample = [](const std::string&) { return Sample{}; };
  }

  // Leaves Poll unset, so AcquireHeavy's own default pause applies unless a test sets one.
  HeavyOptions Options(std::chrono::nanoseconds wait = 10min) {
    HeavyOptions o;
    o.Session = "260420_ef_cli";
    o.Command = "make test";
    o.Wait = wait;
    // Each reported reason is kept, so a test can check which reasons were reported and how often.
    o.Progress = [this](const std::string& reason) { reasons_.push_back(reason); };
    o.Now = [this] { return now_; };
    o.Sleep = [this](std::chrono::nanoseconds d) {
      // The clock moves before the hook runs, so on_sleep_ sees the time of the coming try.
      now_ += d;
      if (on_sleep_) on_sleep_();
    };
    return o;
  }

  // Writes a live heavy entry.
  Entry Holder(int pid, std::string session, std::string command, std::string phase = "active",
               std::string since = "2025-04-11T09:30:00Z", std::string queued = "") {
    Entry e;
    e.Session = std::move(session);
    e.Command = std::move(command);
    e.Pid = pid;
    // The fixed Start is the stamp a lease variable must quote to name this holder, as in the
    // inside test.
    e.Start = "2025-04-11T08:00:00.0000000Z";
    e.Phase = std::move(phase);
    e.Since = std::move(since);
    e.Queued = std::move(queued);
    // The pid is made live before the entry is written, so the entry counts as a live holder from
    // the next try on.
    live_.insert(pid);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(detail::writeEntry(HeavyFile(pid), e).has_value());
    return e;
  }

  // The entry path for a pid inside the heavy folder of the temporary coding folder.
  std::string HeavyFile(int pid) const {
    return detail::entryPath(detail::heavyDir(dir()), std::to_string(pid));
  }
  std::set<std::string> HeavyFiles() const {
    std::set<std::string> names;
    // Collects the pids of the entries readDir returns, as text, to compare with me_ or a holder's
    // pid.
    for (const Entry& e : detail::readDir(detail::heavyDir(dir()))) names.insert(std::to_string(e.Pid));
    return names;
  }
  // Raises or lowers the heavy-check limit through the maintenance settings; the cases without it
  // show a limit of 1.
  void HeavyChecks(int n) {
    maintain::Settings s;
    s.HeavyChecks = n;
    ASSERT_TRUE(maintain::WriteSettings(dir(), s).has_value());
  }

  trelvik::testing::ScopedEnv env_;
  std::set<int> live_;
  std::vector<int> ancestors_;
  FakeMachine machine_;
  // Starts 30 minutes after the default Since of 09:30 that Holder writes.
  Time now_ = At("2025-04-11T10:00:00Z");
  std::vector<std::string> reasons_;
  std::function<void()> on_sleep_;
  // This process's pid as text, the form it takes in HeavyFiles and in the lease variable.
  std::string me_ = std::to_string(::getpid());
};

// Every refusal text ends with this sentence.
constexpr std::string_view kTail =
    ". Nothing was started; run the same command again to wait again, or see trelvik capacity";

// With no other entry the lease is granted on the first try, so no time passes and no reason is
// reported.
TEST_F(HeavyLeaseTest, FreeLeaseIsHeldAtOnceAndGivenBack) {
  const Lease lease = AcquireHeavy(machine_, dir(), Options());
  ASSERT_TRUE(lease.Held());
  EXPECT_EQ(lease.Waited, 0ns);
  EXPECT_TRUE(reasons_.empty());

  const std::optional<Entry> stored = [&]() -> std::optional<Entry> {
    auto text = core::ReadFile(HeavyFile(::getpid()));
    return text ? detail::decode(*text) : std::nullopt;
  }();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Phase, "active");
  EXPECT_EQ(stored->Session, "260420_ef_cli");
  EXPECT_EQ(stored->Command, "make test");
  // The variable names this pid and the stored Start, the pid:start form that insideLease parses.
  EXPECT_EQ(lease.Env(), "TRELVIK_HEAVY_LEASE=" + me_ + ":" + stored->Start);

  // The command's pid and start go into the entry.
  lease.SetChild(::getpid());
  // The child here is this process, so its recorded start must equal proc::Self's.
  auto withChild = detail::decode(*core::ReadFile(HeavyFile(::getpid())));
  EXPECT_EQ(withChild->Child, ::getpid());
  EXPECT_EQ(withChild->ChildStart, proc::Self().start);

  // Releasing a held lease deletes its entry file.
  lease.Release();
  EXPECT_FALSE(core::Exists(HeavyFile(::getpid())));
}

// Timeline: 4242 holds at 10:00; at 10:00:20 4243 replaces it, so the reason changes once; at
// 10:01:00 4243 stops being live, so the next try is granted after 60 s of simulated time.
TEST_F(HeavyLeaseTest, WaitsReportsChangesOnlyAndCountsTheWait) {
  Holder(4242, "260411_ab_api", "go test ./...");
  on_sleep_ = [&] {
    if (now_ == At("2025-04-11T10:00:20Z")) {  // another check takes over
      std::remove(HeavyFile(4242).c_str());
      Holder(4243, "260412_cd_ui", "npm test");
    }
    // 4243's file stays, but it no longer counts as a live holder.
    if (now_ == At("2025-04-11T10:01:00Z")) live_.erase(4243);  // and ends
  };
  const Lease lease = AcquireHeavy(machine_, dir(), Options());
  ASSERT_TRUE(lease.Held());
  EXPECT_EQ(lease.Waited, 60s);
  EXPECT_EQ(reasons_, (std::vector<std::string>{
                          "waiting for a heavy-check lease - 1 of 1 in use (260411_ab_api)",
                          "waiting for a heavy-check lease - 1 of 1 in use (260412_cd_ui)",
                      }));
  // The dead holder's entry went with the granting try.
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{me_});
}

// A 10 min wait with 30 s pauses gives 20 pauses, tries at 0, 30 … 600 s, and one unchanged reason
// is reported only once.
TEST_F(HeavyLeaseTest, RefusedAfterTheLongestWaitAndLeavesNoEntry) {
  Holder(4242, "260411_ab_api", "go test ./...");
  HeavyOptions o = Options(10min);
  o.Poll = 30s;  // 21 tries, the same reason each time
  const Lease lease = AcquireHeavy(machine_, dir(), o);
  EXPECT_FALSE(lease.Held());
  // Waited stops at the longest wait; the refused try's own entry is gone, leaving only 4242's.
  EXPECT_EQ(lease.Waited, 10min);
  EXPECT_EQ(lease.Refused,
            "not run - waited 10m0s for the heavy-check lease: 1 of 1 heavy checks in use "
            "(260411_ab_api running go test ./... since 09:30)" +
                std::string(kTail));
  EXPECT_EQ(reasons_.size(), 1u);
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});
  // A refused lease does nothing.
  EXPECT_EQ(lease.Env(), "");
  lease.Release();
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});
}

// A zero wait is read as one hour: with 10 min pauses, 6 pauses reach 3600 s, shown as 1h0m0s.
TEST_F(HeavyLeaseTest, ZeroWaitMeansAnHour) {
  Holder(4242, "260411_ab_api", "go test ./...");
  HeavyOptions o = Options(0ns);
  o.Poll = 10min;  // few tries
  const Lease lease = AcquireHeavy(machine_, dir(), o);
  EXPECT_EQ(lease.Waited, 3600s);
  EXPECT_TRUE(lease.Refused.starts_with("not run - waited 1h0m0s for the heavy-check lease: "))
      << lease.Refused;
}

TEST_F(HeavyLeaseTest, RefusalTexts) {
  // Worked figures: (17179869184 − 15015334953) / 17179869184 ≈ 0.126, shown as 13% in use;
  // 1610612736 bytes is shown as 1.5 GB free.
  const std::string healthUnderPressure = R"({
  "samples": [{"at": "2200-01-01T00:00:00Z", "mem_total": 17179869184, "mem_avail": 15015334953,
               "disk_free": 1610612736, "cpu_busy": -1, "cost_ns": 1}],
  "pressure": "disk pressure",
  "since": "2025-04-11T09:38:00Z"
})";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string reasons;
  };
  const Case cases[] = {
      {"pressure alone",
       [&] { Write(".bench/capacity/health.json", healthUnderPressure); },
       "the bench is under disk pressure since 09:38 (memory 13% in use \u00b7 1.5 GB free in the "
       "coding folder)"},
      {"pressure and a holder under a limit of 2",
       [&] {
         // A limit of 2 makes a single live holder read as 1 of 2.
         HeavyChecks(2);
         Write(".bench/capacity/health.json", healthUnderPressure);
         Holder(4242, "260411_ab_api", "go test ./...");
       },
       "the bench is under disk pressure since 09:38 (memory 13% in use \u00b7 1.5 GB free in the "
       "coding folder); 1 of 2 heavy checks in use (260411_ab_api running go test ./... since "
       "09:30)"},
      {"two holders over a lowered limit",
       [&] {
         Holder(4242, "260411_ab_api", "go test ./...");
         // A holder with an empty command and an unparsable Since is listed by its session alone,
         // and with the default limit two holders read as 2 of 1.
         Holder(4243, "260412_cd_ui", "", "active", "not a stamp");
       },
       "2 of 1 heavy checks in use (260411_ab_api running go test ./... since 09:30, "
       "260412_cd_ui)"},
      {"only a waiter ahead",
       [&] { Holder(4244, "260413_gh_db", "make race", "waiting", "2025-04-11T09:00:00Z",
                    "2025-04-11T09:00:00Z"); },
       "the lease stayed taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreates the coding folder's directories, because the previous case removed its .bench.
    ASSERT_TRUE(core::MakeDirs(dir()).has_value());
    c.setup();
    HeavyOptions o = Options(10min);
    // One-minute pauses keep each 10-minute case at 11 tries.
    o.Poll = 1min;  // few tries
    const Lease lease = AcquireHeavy(machine_, dir(), o);
    EXPECT_EQ(lease.Refused, "not run - waited 10m0s for the heavy-check lease: " + c.reasons +
                                 std::string(kTail));
    // Start the next case on an empty bench.
    std::filesystem::remove_all(Path(".bench"));
  }
}

// The variable names live holder 4242 by its exact Start, so AcquireHeavy reports Inside and
// writes no entry. SetChild and Release then change nothing, so 4242's file gets no child field.
TEST_F(HeavyLeaseTest, NamedLiveHolderMeansInsideWithNothingWritten) {
  Holder(4242, "260411_ab_api", "go test ./...");
  env_.Set(std::string(kHeavyLeaseVar), "4242:2025-04-11T08:00:00.0000000Z");
  const Lease lease = AcquireHeavy(machine_, dir(), Options());
  EXPECT_TRUE(lease.Inside);
  EXPECT_FALSE(lease.Held());
  EXPECT_EQ(lease.Env(), "");
  lease.SetChild(::getpid());
  lease.Release();
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});
  EXPECT_EQ(Read(".bench/capacity/heavy/4242.json").find("child"), std::string::npos);
}

TEST_F(HeavyLeaseTest, MalformedOrStaleVariableIsIgnored) {
  // Rejected values: empty, no colon, a non-number, zero, a negative pid, a leading space, and a
  // pid that is not live.
  for (const char* value : {"", "4242", "abc:x", "0:x", "-5:x", " 4242:x", "999999:x"}) {
    env_.Set(std::string(kHeavyLeaseVar), value);
    EXPECT_FALSE(detail::insideLease(machine_)) << value;
  }
  // A leading plus sign is accepted once 4242 is live; the start part is not compared, because the
  // fake's liveness ignores it.
  env_.Set(std::string(kHeavyLeaseVar), "+4242:x");
  live_.insert(4242);
  EXPECT_TRUE(detail::insideLease(machine_));
}

// A process runs inside a lease when an active holder's pid or its recorded Child is among its
// ancestors; a waiting entry holds nothing.
TEST_F(HeavyLeaseTest, BelowAHolderRunsInside) {
  struct Case {
    const char* name;
    std::string phase;
    int child;
    std::vector<int> ancestors;
    bool inside;
  };
  const Case cases[] = {
      {"the holder is the parent", "active", 0, {4242, 1}, true},
      {"the holder's command is an ancestor", "active", 5151, {6000, 5151, 4242, 1}, true},
      {"an unrelated holder", "active", 0, {6000, 1}, false},
      {"a waiting ancestor holds nothing", "waiting", 0, {4242, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry holder = Holder(4242, "260411_ab_api", "go test ./...", c.phase, "2025-04-11T09:30:00Z",
                          "2025-04-11T09:00:00Z");
    // The child is added by rewriting the entry Holder wrote.
    if (c.child) {
      holder.Child = c.child;
      ASSERT_TRUE(detail::writeEntry(HeavyFile(4242), holder).has_value());
    }
    ancestors_ = c.ancestors;
    // A one-minute wait keeps the cases that are not inside short.
    const Lease lease = AcquireHeavy(machine_, dir(), Options(1min));
    EXPECT_EQ(lease.Inside, c.inside);
    // The waiting entry the first try wrote is gone either way.
    EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});
    std::filesystem::remove_all(Path(".bench"));
  }
}

// Without an active entry, underHolder must answer false before asking for the process tree, both
// for an empty folder and for a waiting entry.
TEST_F(HeavyLeaseTest, NoActiveHolderMeansNoProcessTreeQuery) {
  machine_.ancestors = [] {
    ADD_FAILURE() << "the process tree was queried";
    return std::vector<int>{};
  };
  EXPECT_FALSE(detail::underHolder(machine_, dir()));
  Holder(4242, "s", "c", "waiting");
  EXPECT_FALSE(detail::underHolder(machine_, dir()));
}

// A file in place of the heavy folder leaves the lease unheld, with an Unchecked note and an empty
// Env.
TEST_F(HeavyLeaseTest, UnreadableFolderLeavesTheLeaseUnchecked) {
  // A file where the heavy folder belongs: no entry can be written.
  Write(".bench/capacity/heavy", "");
  const Lease lease = AcquireHeavy(machine_, dir(), Options());
  EXPECT_FALSE(lease.Held());
  EXPECT_TRUE(lease.Unchecked.starts_with("the heavy lease could not be read (")) << lease.Unchecked;
  EXPECT_TRUE(lease.Unchecked.ends_with(") - running without it")) << lease.Unchecked;
  EXPECT_EQ(lease.Env(), "");
}

// Release matches Start as well as pid, so an entry rewritten with a later Start for the same pid
// survives it.
TEST_F(HeavyLeaseTest, ReleaseLeavesAnEntryOfAReusedPid) {
  const Lease lease = AcquireHeavy(machine_, dir(), Options());
  ASSERT_TRUE(lease.Held());
  // A later process with the same pid took its own lease meanwhile.
  Entry later = *detail::decode(*core::ReadFile(HeavyFile(::getpid())));
  later.Start = "2030-01-01T00:00:00.0000000Z";
  ASSERT_TRUE(detail::writeEntry(HeavyFile(::getpid()), later).has_value());
  lease.Release();
  EXPECT_TRUE(core::Exists(HeavyFile(::getpid())));
}

// Rounds to the unit, halves going up: 10m29s gives 10m0s and 10m30s gives 11m0s, 20 s at the
// minute unit gives 0s, and 1.5 s gives 2s. Hours are not carried into days, so 26 h 3 s reads
// 26h0m3s.
TEST(DurationTextTest, RoundsAndWritesHoursMinutesSeconds) {
  struct Case {
    std::chrono::nanoseconds d, unit;
    std::string want;
  };
  const Case cases[] = {
      {3600s, 1min, "1h0m0s"},     {10min, 1min, "10m0s"},   {10min + 29s, 1min, "10m0s"},
      {10min + 30s, 1min, "11m0s"}, {20s, 1min, "0s"},        {125s + 400ms, 1s, "2m5s"},
      {1500ms, 1s, "2s"},           {0ns, 1s, "0s"},          {26h + 3s, 1s, "26h0m3s"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::durationText(c.d, c.unit), c.want);
}

}  // namespace
}  // namespace trelvik::capacity
