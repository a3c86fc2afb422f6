/*
 * Unit tests for slot admission, run against a temp bench and a FakeMachine whose liveness is a
 * set of pids, so no real process has to live or die. The fixture writes entries straight into the
 * slots folder with Store, calls detail::try_ with a chosen clock and limit, and reads the stored
 * JSON back to check queue stamps, phases and reasons. Other tests drive WaitSlot through injected
 * Now, Sleep, Progress and Try callbacks. They also check the memory-based session limit under
 * test environment variables, and that a SystemMachine reads its memory once even when several
 * threads ask at the same time.
 */
#include "capacity/slots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "core/files.hpp"
#include "maintain/settings.hpp"
#include "proc/proc.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

// Label passed to try_; the reasons checked below show it as "waiting for a session slot".
constexpr std::string_view kSlot = "session slot";

// Fixed clock: At(0) is the stamp the expected JSON uses, and At(n) lies n seconds later, or
// earlier when n is negative.
Time At(int seconds) { return Time(std::chrono::seconds(1744362000 + seconds)); }

// An entry as a session sends it when it asks for a slot: no phase, queue stamp or since stamp
// yet, since try_ fills those in.
Entry Asking(std::string session, int pid) {
  Entry e;
  e.Session = std::move(session);
  e.Pid = pid;
  e.Start = "2025-04-11T08:00:00.0000000Z";
  return e;
}

// An entry as it would sit on disk, with since equal to its queue stamp.
Entry Stored(std::string session, int pid, std::string phase, Time queued) {
  Entry e = Asking(std::move(session), pid);
  e.Phase = std::move(phase);
  e.Queued = detail::stamp(queued);
  e.Since = e.Queued;
  return e;
}

// Entries count as live when their pid is in `live`.
class SlotsTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Liveness is decided by live_ alone, so a test kills a holder by erasing its pid.
    machine_.alive = [this](const Entry& e) { return live_.count(e.Pid) > 0; };
  }

  std::string slots() const { return detail::slotsDir(dir()); }
  std::string file(std::string_view key) const {
    return detail::entryPath(slots(), std::string(key));
  }
  // Store and Try both mark the pid live, so stored holders count until a test erases them.
  void Store(const Entry& e) {
    live_.insert(e.Pid);
    ASSERT_TRUE(detail::writeEntry(file(detail::slotKey(e)), e).has_value());
  }
  Result<Verdict> Try(const Entry& e, Time t, int limit, const std::string& pressure = "") {
    live_.insert(e.Pid);
    // slotKey names each entry's file from its session; an empty pressure means the machine is
    // under no pressure.
    return detail::try_(machine_, dir(), slots(), kSlot, detail::slotKey, limit, e, pressure, t);
  }
  // Reads an entry file back and decodes it; a missing file gives nullopt.
  std::optional<Entry> Load(std::string_view key) const {
    auto text = core::ReadFile(file(key));
    if (!text) return std::nullopt;
    return detail::decode(*text);
  }

  std::set<int> live_;
  FakeMachine machine_;
};

TEST_F(SlotsTest, FirstTryOnAnEmptyBenchIsAdmitted) {
  auto v = Try(Asking("260411_ab_api", 10), At(0), 1);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE(v->Granted);
  EXPECT_EQ(v->Limit, 1);
  EXPECT_EQ(Read(".bench/capacity/slots/260411_ab_api.json"),
            R"({"session":"260411_ab_api","pid":10,"start":"2025-04-11T08:00:00.0000000Z",)"
            R"("phase":"active","since":"2025-04-11T09:00:00Z","queued":"2025-04-11T09:00:00Z"})"
            "\n");
}

TEST_F(SlotsTest, NewcomerQueuesBehindHoldersAndEarlierWaiters) {
  Store(Stored("260411_ab_api", 20, "active", At(-60)));
  Store(Stored("260412_cd_ui", 21, "waiting", At(-1)));
  // Limit 2 with one active holder leaves one slot free, but the waiter queued at At(-1) comes
  // first, so Ahead is 1 and the newcomer waits.
  auto v = Try(Asking("260413_ef_db", 30), At(0), 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Granted);
  EXPECT_EQ(v->Ahead, 1);
  ASSERT_EQ(v->Holders.size(), 1u);
  EXPECT_EQ(v->Holders[0].Session, "260411_ab_api");
  EXPECT_EQ(v->Pressure, "");
  const auto mine = Load("260413_ef_db");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->Phase, "waiting");
  EXPECT_EQ(mine->Reason, "waiting for a session slot - 1 of 2 in use (260411_ab_api), 1 ahead");
  EXPECT_EQ(mine->Queued, detail::stamp(At(0)));
  EXPECT_EQ(mine->Since, detail::stamp(At(0)));
}

TEST_F(SlotsTest, EqualQueueStampsGoBySafeNameInByteOrder) {
  Store(Stored("holder", 1, "active", At(-60)));
  Store(Stored("b/second", 2, "waiting", At(0)));
  Store(Stored("a:first", 3, "waiting", At(0)));
  // The holder leaves; both waiters try again: only "a_first" gets in.
  ASSERT_EQ(std::remove(file("holder").c_str()), 0);
  // Both queue stamps are At(0), so the tie goes by safe name: a_first sorts before b_second,
  // whichever one tries first.
  auto second = Try(Asking("b/second", 2), At(5), 1);
  auto first = Try(Asking("a:first", 3), At(6), 1);
  ASSERT_TRUE(second.has_value() && first.has_value());
  EXPECT_FALSE(second->Granted);
  EXPECT_EQ(second->Ahead, 1);
  EXPECT_TRUE(first->Granted);
}

TEST_F(SlotsTest, QueueTimeBeatsNameOrder) {
  Store(Stored("holder", 1, "active", At(-60)));
  Store(Stored("zz_early", 2, "waiting", At(-10)));
  auto late = Try(Asking("aa_late", 3), At(0), 2);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->Granted);  // one slot free, one waiter ahead
  EXPECT_EQ(late->Ahead, 1);
  // zz_early was queued at At(-10), before aa_late at At(0), so it is first in line for the one
  // free slot despite its name.
  auto early = Try(Asking("zz_early", 2), At(1), 2);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->Granted);
}

TEST_F(SlotsTest, WaiterKeepsQueuedAndSinceUntilAdmitted) {
  Store(Stored("holder", 1, "active", At(-60)));
  ASSERT_FALSE(Try(Asking("w", 5), At(0), 1)->Granted);
  // A second refusal 30 s later keeps the original queue and since stamps, so the waiter keeps its
  // place in line.
  ASSERT_FALSE(Try(Asking("w", 5), At(30), 1)->Granted);
  auto waiting = Load("w");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->Queued, detail::stamp(At(0)));
  EXPECT_EQ(waiting->Since, detail::stamp(At(0)));

  live_.erase(1);  // the holder died without a child
  // With the holder gone, the try at At(90) prunes its file and admits; since moves to the
  // admission time while queued stays at At(0), and the reason is cleared.
  auto v = Try(Asking("w", 5), At(90), 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Granted);
  EXPECT_TRUE(v->Holders.empty());
  EXPECT_FALSE(core::Exists(file("holder")));  // pruned
  auto admitted = Load("w");
  EXPECT_EQ(admitted->Phase, "active");
  EXPECT_EQ(admitted->Queued, detail::stamp(At(0)));
  EXPECT_EQ(admitted->Since, detail::stamp(At(90)));
  EXPECT_EQ(admitted->Reason, "");
}

TEST_F(SlotsTest, AskingAgainWhileActiveWritesNothing) {
  ASSERT_TRUE(Try(Asking("s", 5), At(0), 1)->Granted);
  const std::string before = Read(".bench/capacity/slots/s.json");
  // A repeat try by the same pid on an active entry returns granted without rewriting the file, so
  // since keeps its first value.
  auto again = Try(Asking("s", 5), At(100), 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Granted);
  EXPECT_EQ(Read(".bench/capacity/slots/s.json"), before);
}

TEST_F(SlotsTest, RecordedChildCarriesOverToTheNextEntry) {
  Entry stored = Stored("s", 5, "idle", At(0));
  stored.Child = 77;
  stored.ChildStart = "2025-04-11T08:00:01.0000000Z";
  Store(stored);
  // With the same pid, the child fields of the stored idle entry are copied into the new active
  // entry.
  ASSERT_TRUE(Try(Asking("s", 5), At(10), 1)->Granted);
  const auto back = Load("s");
  EXPECT_EQ(back->Child, 77);
  EXPECT_EQ(back->ChildStart, "2025-04-11T08:00:01.0000000Z");
  // Another process's entry under the same key passes nothing on.
  Store(stored);
  // Pid 6 takes over the key, and Child 0 shows that the old pid's tool is not inherited.
  ASSERT_TRUE(Try(Asking("s", 6), At(20), 1)->Granted);
  EXPECT_EQ(Load("s")->Child, 0);
  EXPECT_EQ(Load("s")->Pid, 6);
}

TEST_F(SlotsTest, IdleEntriesHoldNoSlot) {
  Store(Stored("resting", 1, "idle", At(-60)));
  // Only active entries and earlier waiters count against the limit; idle entries and unknown
  // phases such as paused are passed over.
  Store(Stored("odd", 2, "paused", At(-60)));
  EXPECT_TRUE(Try(Asking("new", 3), At(0), 1)->Granted);
}

TEST_F(SlotsTest, PressureAloneHoldsTheTryBack) {
  // Limit 2 with no holders would grant, but a non-empty pressure refuses and is reported both in
  // Pressure and in the reason.
  auto v = Try(Asking("s", 5), At(0), 2, "disk pressure");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Granted);
  EXPECT_EQ(v->Pressure, "disk pressure");
  EXPECT_EQ(Load("s")->Reason, "waiting for a session slot - the bench is under disk pressure");

  // With the slots full as well, the reason names the holders instead.
  Store(Stored("a", 1, "active", At(-60)));
  Store(Stored("b", 2, "active", At(-60)));
  // With both slots taken, Pressure comes back empty and the reason lists the holders,
  // comma-separated, in place of the pressure.
  auto full = Try(Asking("s", 5), At(1), 2, "memory pressure");
  EXPECT_EQ(full->Pressure, "");
  EXPECT_EQ(Load("s")->Reason, "waiting for a session slot - 2 of 2 in use (a, b)");
}

TEST_F(SlotsTest, SetPhaseChangesOnlyOnRealChangesOfTheHoldersEntry) {
  // No slot file: nothing is created.
  ASSERT_TRUE(SetPhase(dir(), "s", 5, "idle", "waiting at its prompt", At(0)).has_value());
  EXPECT_FALSE(core::Exists(file("s")));

  Store(Stored("s", 5, "active", At(0)));
  ASSERT_TRUE(SetPhase(dir(), "s", 5, "idle", "waiting at its prompt", At(10)).has_value());
  EXPECT_EQ(Load("s")->Phase, "idle");
  EXPECT_EQ(Load("s")->Since, detail::stamp(At(10)));
  // The same phase and reason again leave since at At(10), so since marks the last real change.
  ASSERT_TRUE(SetPhase(dir(), "s", 5, "idle", "waiting at its prompt", At(20)).has_value());
  EXPECT_EQ(Load("s")->Since, detail::stamp(At(10)));

  // SetPhase matches the entry by pid, so pid 6 cannot change pid 5's entry.
  ASSERT_TRUE(SetPhase(dir(), "s", 6, "active", "a turn started", At(30)).has_value());
  EXPECT_EQ(Load("s")->Phase, "idle");  // another pid's entry
  ASSERT_TRUE(SetPhase(dir(), "s", 5, "active", "a turn started", At(40)).has_value());
  EXPECT_EQ(Load("s")->Reason, "a turn started");
  EXPECT_EQ(Load("s")->Since, detail::stamp(At(40)));
}

TEST_F(SlotsTest, ReleaseRemovesOnlyItsOwnOrAnUnreadableEntry) {
  Store(Stored("s", 5, "active", At(0)));
  // A release by another pid leaves the entry in place.
  ASSERT_TRUE(Release(dir(), "s", 6).has_value());
  EXPECT_TRUE(core::Exists(file("s")));
  ASSERT_TRUE(Release(dir(), "s", 5).has_value());
  EXPECT_FALSE(core::Exists(file("s")));
  ASSERT_TRUE(Release(dir(), "s", 5).has_value());  // missing: nothing to do

  // An entry that does not decode has no readable pid to compare, so Release removes it whichever
  // pid asks.
  Write(".bench/capacity/slots/s.json", "{broken");
  ASSERT_TRUE(Release(dir(), "s", 6).has_value());
  EXPECT_FALSE(core::Exists(file("s")));
}

TEST_F(SlotsTest, NamesWithSlashOrColonShareTheirSafeFile) {
  // Slash and colon both become underscores, so x/y:z and x:y/z share x_y_z.json, while the stored
  // Session keeps the original spelling.
  Store(Stored("x/y:z", 5, "active", At(0)));
  EXPECT_TRUE(core::Exists(file("x_y_z")));
  const auto seen = PhaseOf(dir(), "x:y/z");  // maps to the same file
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Session, "x/y:z");
  // A JSON array does not decode as an entry, so PhaseOf gives nothing, the same as for a missing
  // file.
  Write(".bench/capacity/slots/bad.json", "[]");
  EXPECT_FALSE(PhaseOf(dir(), "bad").has_value());
  EXPECT_FALSE(PhaseOf(dir(), "none").has_value());
}

TEST_F(SlotsTest, SetChildRecordsTheToolOrClearsItWhenGone) {
  Entry e = Stored("s", 5, "active", At(0));
  e.Child = 1;
  e.ChildStart = "x";
  Store(e);
  // SetChild stores the given pid and its start stamp, here those of the test process itself.
  ASSERT_TRUE(SetChild(dir(), "s", 5, getpid()).has_value());
  EXPECT_EQ(Load("s")->Child, getpid());
  EXPECT_EQ(Load("s")->ChildStart, proc::Self().start);
  // A negative pid clears the child pid to 0 and its start stamp to empty.
  ASSERT_TRUE(SetChild(dir(), "s", 5, -1).has_value());
  EXPECT_EQ(Load("s")->Child, 0);
  EXPECT_EQ(Load("s")->ChildStart, "");
}

// A refusal whose reason names `holder` as the one session at work.
Verdict Refusal(const std::string& holder) {
  // Limit 1 with one holder makes the reason read "1 of 1 in use (holder)".
  Verdict v;
  v.Limit = 1;
  v.Holders.push_back(Asking(holder, 1));
  return v;
}

TEST(SlotsWait, ReportsFirstRefusalEachChangeAndAnUnchangedReasonEveryInterval) {
  Time clock = At(0);
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::pair<int, std::string>> reports;  // seconds since start, reason
  int tries = 0;
  WaitOptions opts;
  // Now and Sleep share clock, so each injected pause moves the time that reports record.
  opts.Now = [&] { return clock; };
  opts.Sleep = [&](std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    clock += d;
  };
  opts.Progress = [&](const std::string& reason) {
    reports.emplace_back(static_cast<int>((clock - At(0)) / 1s), reason);
  };
  // 21 refusals naming "a" (0 s to 300 s), one naming "b", then the slot.
  opts.Try = [&]() -> Result<Verdict> {
    ++tries;
    if (tries <= 21) return Refusal("a");
    if (tries == 22) return Refusal("b");
    Verdict granted;
    granted.Granted = true;
    return granted;
  };
  // Tries 1 to 21 fall at 0, 15, …, 300 s. The first refusal is reported at 0, the unchanged "a"
  // reason again at 300 s, and the change to "b" at 315 s. Try 23, at 330 s, is granted after 22
  // pauses.
  const WaitResult got = WaitSlot(RealMachine(), "/nowhere", opts, Asking("s", 5));
  EXPECT_TRUE(got.proceed);
  // error holding a value means the wait ended without an error.
  EXPECT_TRUE(got.error.has_value());
  EXPECT_EQ(tries, 23);
  ASSERT_EQ(sleeps.size(), 22u);
  for (auto d : sleeps) EXPECT_EQ(d, 15s);  // the default pause
  const std::string a = "waiting for a session slot - 1 of 1 in use (a)";
  const std::string b = "waiting for a session slot - 1 of 1 in use (b)";
  const std::vector<std::pair<int, std::string>> want = {{0, a}, {300, a}, {315, b}};
  EXPECT_EQ(reports, want);
}

TEST(SlotsWait, StopEndsTheWaitWithoutASlot) {
  std::stop_source stop;
  int sleeps = 0;
  WaitOptions opts;
  opts.Poll = 1s;
  opts.Stop = stop.get_token();
  opts.Sleep = [&](std::chrono::nanoseconds) { ++sleeps; };
  // Stop is requested inside the first report, so the wait ends before its first pause.
  opts.Progress = [&](const std::string&) { stop.request_stop(); };
  opts.Try = [] { return Result<Verdict>(Refusal("a")); };
  const WaitResult got = WaitSlot(RealMachine(), "/nowhere", opts, Asking("s", 5));
  // A stopped wait returns proceed false, yet no error.
  EXPECT_FALSE(got.proceed);
  EXPECT_TRUE(got.error.has_value());
  EXPECT_EQ(sleeps, 0);
}

TEST(SlotsWait, AFailedTryLetsTheSessionGoOnWithTheError) {
  bool reported = false;
  WaitOptions opts;
  opts.Progress = [&](const std::string&) { reported = true; };
  // A failed try is not reported as progress; the wait returns at once, with proceed true and the
  // message in error.
  opts.Try = []() -> Result<Verdict> { return Fail("the bench lock stayed busy"); };
  const WaitResult got = WaitSlot(RealMachine(), "/nowhere", opts, Asking("s", 5));
  EXPECT_TRUE(got.proceed);
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.error.error().message, "the bench lock stayed busy");
  EXPECT_FALSE(reported);
}

class SlotsLimitTest : public trelvik::testing::TempDirTest {};

TEST_F(SlotsLimitTest, TheLimitFollowsTheMemoryOrTheSetting) {
  const std::string dev = dir();
  // With TRELVIK_TEST set, SessionLimit takes the memory size from TRELVIK_TEST_MEM_GB.
  trelvik::testing::ScopedEnv env("TRELVIK_TEST", "1");
  struct Case {
    const char* gb;
    int count;
    const char* reason;
  };
  // 16 GB gives 2 slots and 32 GB gives 4; text that is not a number, or a negative one, falls
  // back to 1 with "memory unknown".
  const Case cases[] = {
      {"16", 2, "auto, 16 GB memory"},
      {"32", 4, "auto, 32 GB memory"},
      {"abc", 1, "auto, memory unknown"},
      {"-1", 1, "auto, memory unknown"},
  };
  for (const auto& c : cases) {
    env.Set("TRELVIK_TEST_MEM_GB", c.gb);
    const auto limit = SessionLimit(RealMachine(), dev);
    EXPECT_EQ(limit.count, c.count) << c.gb;
    EXPECT_EQ(limit.reason, c.reason) << c.gb;
  }
  // A written setting overrides the memory rule and is reported as "your setting".
  maintain::Settings mine;
  mine.ActiveSessions = 3;
  ASSERT_TRUE(maintain::WriteSettings(dev, mine).has_value());
  EXPECT_EQ(SessionLimit(RealMachine(), dev).count, 3);
  EXPECT_EQ(SessionLimit(RealMachine(), dev).reason, "your setting");
}

// Four threads ask a machine for its memory at once, with a slow counting
// reading in place: exactly one reading serves them all (the program's one
// real machine thus reads it once per process).
TEST(SlotsMemory, MachineMemoryIsReadOnce) {
  // With TRELVIK_TEST unset, MemoryTotal goes through the reading function passed to the machine.
  trelvik::testing::ScopedEnv env("TRELVIK_TEST", nullptr);
  std::atomic<int> readings{0};
  const detail::SystemMachine machine([&] {
    ++readings;
    // The 20 ms pause keeps the first reading in progress while the other threads ask, so a second
    // reading would show up as readings at 2.
    std::this_thread::sleep_for(20ms);
    return MemoryFigures{8ull << 30, 1ull << 30};
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      if (machine.MemoryTotal() != (8ull << 30)) ++wrong;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(wrong, 0);
  // A later call is served from the first reading without reading again.
  EXPECT_EQ(machine.MemoryTotal(), 8ull << 30);
  EXPECT_EQ(readings, 1);
}

TEST(SlotsMemory, TheMachineReadingFindsTheTotal) {
  // Reads the real machine, so only bounds can be checked: a positive total, and no more available
  // than the total.
  const MemoryFigures m = detail::memory();
  EXPECT_GT(m.Total, 0u);
  EXPECT_LE(m.Avail, m.Total);
}

}  // namespace
}  // namespace trelvik::capacity
