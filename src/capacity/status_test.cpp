/*
 * Tests for the capacity summary and board. StatusLine builds Summary values by hand and checks
 * Line for each mix of work, waits and pressure. StatusBoardTest sets up a test bench with 16 GB
 * of memory and the local zone at UTC+9, then writes slot, heavy and health files. It compares
 * Explain's lines and Status's line word for word, including which entries are left out and that
 * dead entries stay on disk. A FakeMachine counts an entry as live when its pid is in live_.
 */
#include "capacity/status.hpp"

#include <gtest/gtest.h>

#include <set>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "core/files.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::capacity {
namespace {

// Sets every text field directly, so tests can also store stamps that do not parse.
Entry Make(std::string session, int pid, std::string phase, std::string since = "",
           std::string queued = "", std::string reason = "", std::string command = "") {
  Entry e;
  e.Session = std::move(session);
  e.Pid = pid;
  e.Start = "2025-04-11T08:00:00.0000000Z";
  e.Phase = std::move(phase);
  e.Since = std::move(since);
  e.Queued = std::move(queued);
  e.Reason = std::move(reason);
  e.Command = std::move(command);
  return e;
}

TEST(StatusLine, CountsWorkWaitsAndPressure) {
  const Entry e = Make("s", 1, "active");
  // Each Summary has limits of 2 sessions and 1 heavy check, with copies of one entry giving the
  // counts.
  auto summary = [&](size_t active, size_t waiting, size_t heavy, size_t heavyWaiting,
                     std::string pressure, size_t idle = 0) {
    Summary s;
    s.SessionLimit = 2;
    s.HeavyLimit = 1;
    s.Active.assign(active, e);
    s.Idle.assign(idle, e);
    s.Waiting.assign(waiting, e);
    s.Heavy.assign(heavy, e);
    s.HeavyWaiting.assign(heavyWaiting, e);
    s.Health.Pressure = std::move(pressure);
    return s;
  };
  struct Case {
    Summary s;
    std::string want;
  };
  // Idle sessions alone produce nothing; the session part appears for any active or waiting count,
  // and pressure comes last.
  const Case cases[] = {
      {summary(0, 0, 0, 0, ""), ""},
      {summary(0, 0, 0, 0, "", 3), ""},
      {summary(0, 1, 0, 0, ""), "sessions 0 of 2 \u00b7 1 waiting for a slot"},
      {summary(1, 0, 0, 0, ""), "sessions 1 of 2"},
      {summary(0, 0, 0, 0, "memory pressure"), "memory pressure - new work waits"},
      {summary(0, 0, 0, 2, ""), "heavy checks 0 of 1 \u00b7 2 waiting"},
      {summary(2, 1, 1, 0, "disk pressure"),
       "sessions 2 of 2 \u00b7 1 waiting for a slot \u00b7 heavy checks 1 of 1 \u00b7 disk "
       "pressure - new work waits"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Line(), c.want);
}

// A bench in test mode with 16 GiB of memory, the board's local zone set
// to Tokyo (UTC+9) and the display zone elsewhere, and entries that count
// as live when their pid is in `live_`.
class StatusBoardTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_MEM_GB", "16")
        .Set("TZ", "Asia/Tokyo")
        .Set("BENCH_TZ", "America/New_York");
    // Liveness follows live_ alone; Slot and HeavyEntry add the pid unless the entry is meant to
    // be dead.
    machine_.alive = [this](const Entry& e) { return live_.count(e.Pid) > 0; };
  }

  void Slot(const Entry& e, bool live = true) { Put(detail::slotsDir(dir()), detail::slotKey(e), e, live); }
  void HeavyEntry(const Entry& e, bool live = true) {
    Put(detail::heavyDir(dir()), detail::heavyKey(e), e, live);
  }

  std::set<int> live_;
  FakeMachine machine_;

 private:
  // Writes the entry under the key the real code uses for that folder.
  void Put(const std::string& folder, const std::string& key, const Entry& e, bool live) {
    if (live) live_.insert(e.Pid);
    ASSERT_TRUE(detail::writeEntry(detail::entryPath(folder, key), e).has_value());
  }
  trelvik::testing::ScopedEnv env_;
};

TEST_F(StatusBoardTest, EmptyBenchShowsTheHeadLinesAndAnUnsampledMachine) {
  const Summary s = Status(machine_, dir());
  // 16 GB in test mode gives the automatic limit of 2 sessions.
  EXPECT_EQ(s.SessionLimit, 2);
  EXPECT_EQ(s.HeavyLimit, 1);
  EXPECT_EQ(s.LimitWhy, "auto, 16 GB memory");
  EXPECT_EQ(s.Line(), "");
  const std::vector<std::string> want = {
      "Sessions: 0 of 2 at work (auto, 16 GB memory; settings sessions <n>|auto changes it)",
      "Heavy checks: 0 of 1 (trelvik heavy -- <command>, or pwsh bench/heavy.ps1 <command>)",
      "Machine: not sampled yet",
  };
  EXPECT_EQ(Explain(machine_, dir()), want);
}

TEST_F(StatusBoardTest, BoardListsEveryLiveEntryWordForWord) {
  // 09:05 UTC shows as 18:05 in Tokyo; BENCH_TZ leaves the board's clock times unchanged.
  Slot(Make("260411_ab_api", 11, "active", "2025-04-11T09:05:00Z", "2025-04-11T09:00:00Z",
            "a turn started"));
  // A since that does not parse prints no since part, and with no reason there is no dash either.
  Slot(Make("260411_ab_web", 12, "active", "not a stamp"));
  Slot(Make("260412_cd_ui", 13, "idle", "2025-04-11T09:10:00Z", "", "waiting on gh pr checks 12"));
  Slot(Make("260412_cd_zz", 14, "idle", "2025-04-11T09:11:00Z"));
  // 260413_late sorts first by name but was queued 5 minutes after 260414_early, so the board
  // lists early first.
  Slot(Make("260413_late", 15, "waiting", "2025-04-11T09:20:00Z", "2025-04-11T09:20:00Z",
            "waiting for a session slot - 2 of 2 in use (260411_ab_api, 260411_ab_web), 1 ahead"));
  Slot(Make("260414_early", 16, "waiting", "2025-04-11T09:15:00Z", "2025-04-11T09:15:00Z",
            "waiting for a session slot - 2 of 2 in use (260411_ab_api, 260411_ab_web)"));
  // paused lands in no list, and the dead entry is skipped without its file being removed.
  Slot(Make("260415_odd", 17, "paused", "2025-04-11T09:15:00Z"));
  Slot(Make("260416_dead", 18, "active", "2025-04-11T09:15:00Z"), /*live=*/false);
  HeavyEntry(Make("260411_ab_api", 21, "active", "2025-04-11T09:30:00Z", "", "", "go test ./..."));
  // A heavy entry with an empty session prints a blank name, which leaves three spaces before
  // "since".
  HeavyEntry(Make("", 22, "waiting", "2025-04-11T09:31:00Z", "2025-04-11T09:31:00Z", "",
                  "make race"));
  // An idle heavy entry is listed as waiting, and its 09:29 queue stamp puts it before the 09:31
  // one.
  HeavyEntry(Make("260412_cd_ui", 23, "idle", "2025-04-11T09:29:00Z", "2025-04-11T09:29:00Z", "",
                  "npm test"));
  // 15015334953 of 17179869184 bytes available is about 87%, so 13% in use; 10737418240 bytes
  // shows as 10.0 GB, and 1234567 ns as 1.23 ms.
  Write(".bench/capacity/health.json", R"({
  "samples": [
    {"at": "2025-04-11T09:40:07Z", "mem_total": 17179869184, "mem_avail": 15015334953,
     "disk_free": 10737418240, "cpu_busy": -1, "cost_ns": 1234567}
  ],
  "pressure": "disk pressure",
  "since": "2025-04-11T09:38:00Z"
})");

  const std::vector<std::string> want = {
      "Sessions: 2 of 2 at work (auto, 16 GB memory; settings sessions <n>|auto changes it)",
      "  at work  260411_ab_api since 18:05 - a turn started",
      "  at work  260411_ab_web",
      "  idle     260412_cd_ui since 18:10 - waiting on gh pr checks 12 (holds no slot)",
      "  idle     260412_cd_zz since 18:11 - waiting (holds no slot)",
      "  waiting  260414_early since 18:15 - waiting for a session slot - 2 of 2 in use "
      "(260411_ab_api, 260411_ab_web)",
      "  waiting  260413_late since 18:20 - waiting for a session slot - 2 of 2 in use "
      "(260411_ab_api, 260411_ab_web), 1 ahead",
      "Heavy checks: 1 of 1 (trelvik heavy -- <command>, or pwsh bench/heavy.ps1 <command>)",
      "  running  260411_ab_api since 18:30 - go test ./...",
      "  waiting  260412_cd_ui since 18:29 - npm test",
      "  waiting   since 18:31 - make race",
      "Machine: memory 13% in use \u00b7 10.0 GB free in the coding folder (sampled 18:40:07, in "
      "1.23 ms)",
      "  disk pressure since 18:38: new sessions and heavy checks wait; nothing running is "
      "stopped",
  };
  EXPECT_EQ(Explain(machine_, dir()), want);

  const Summary s = Status(machine_, dir());
  EXPECT_EQ(s.Line(),
            "sessions 2 of 2 \u00b7 2 waiting for a slot \u00b7 heavy checks 1 of 1 \u00b7 2 "
            "waiting \u00b7 disk pressure - new work waits");
  // Dead entries are only left out; the next admission try removes them.
  EXPECT_TRUE(core::Exists(detail::entryPath(detail::slotsDir(dir()), "260416_dead")));
}

TEST_F(StatusBoardTest, UnreadableFilesContributeNothing) {
  // Files that fail to parse, or that hold a field of the wrong type, add no entry, and a health
  // file that does not parse reads as unsampled.
  Write(".bench/capacity/slots/broken.json", "{");
  Write(".bench/capacity/heavy/7.json", R"({"pid":"seven"})");
  Write(".bench/capacity/health.json", "not json");
  const Summary s = Status(machine_, dir());
  EXPECT_TRUE(s.Active.empty() && s.Heavy.empty() && s.HeavyWaiting.empty());
  EXPECT_EQ(Explain(machine_, dir()).back(), "Machine: not sampled yet");
}

}  // namespace
}  // namespace trelvik::capacity
