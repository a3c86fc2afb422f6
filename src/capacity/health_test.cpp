/*
 * Tests the health record in two layers: detail::add with samples one minute apart drives the
 * pressure rules, and Current, Pressure and ReadHealth run against a fake machine in a temporary
 * coding folder. The fake counts how often it is sampled, so the tests can check when a stored
 * sample is reused. One test forks five processes that a closed pipe releases together, to check
 * that they take a single sample between them. The last test reads the real machine.
 */
#include "capacity/health.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "testing/procs.hpp"
#include "core/files.hpp"
#include "testing/tempdir.hpp"
#include "testing/clock.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

// 1073741824 bytes; the disk figures below are fractions of it, e.g. 19 * kGiB / 10 = 2040109465
// bytes (1.9 GiB), just under the 2 GiB entry line.
constexpr int64_t kGiB = int64_t{1} << 30;

using trelvik::testing::At;

// A sample at `at` with free space and memory in use (percent; -1 for none).
Sample Make(Time at, int64_t disk_free, double mem_percent = -1) {
  Sample s;
  s.At = at;
  s.DiskFree = disk_free;
  // -1 keeps the CPU out of Words, as a sample with CPU not sampled.
  s.CPUBusy = -1;
  if (mem_percent >= 0) {
    s.MemTotal = 1000000;
    // Worked example: mem_percent 90 gives avail 1000000 - 900000 = 100000, so 900000 of 1000000
    // bytes are in use, 90 %. With -1, MemTotal stays 0 and MemPercent reports "not measured".
    s.MemAvail = static_cast<uint64_t>(1000000 - mem_percent * 10000);
  }
  return s;
}

// Adds samples one minute apart from 10:00 and returns the record.
Health Feed(Health h, const std::vector<std::pair<int64_t, double>>& figures,
            Time from = At("2025-04-11T10:00:00Z")) {
  for (size_t i = 0; i < figures.size(); ++i) {
    // One minute apart is well inside the 300 s that recent() allows, so from the third sample on
    // every add evaluates three close samples.
    detail::add(h, Make(from + std::chrono::minutes(i), figures[i].first, figures[i].second));
  }
  return h;
}

TEST(PressureTest, EntersAndLeavesOnThreeCloseSamples) {
  const int64_t low = 19 * kGiB / 10;  // 1.9 GiB
  const int64_t mid = 5 * kGiB / 2;    // 2.5 GiB
  const int64_t fine = 3 * kGiB;       // exactly the exit threshold
  const int64_t lots = 50 * kGiB;
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::pair<int64_t, double>> figures;
    std::string want;
  };
  // A DiskFree of 0 means "not measured": such a sample counts neither as low nor as recovered, so
  // it breaks the run of three in both directions.
  const Case cases[] = {
      {"three low samples", "", {{low, -1}, {low, -1}, {low, -1}}, "disk pressure"},
      {"two low samples are not enough", "", {{low, -1}, {low, -1}}, ""},
      {"exactly 2 GiB is not low", "", {{2 * kGiB, -1}, {2 * kGiB, -1}, {2 * kGiB, -1}}, ""},
      {"2.5 GiB keeps disk pressure", "disk pressure", {{mid, -1}, {mid, -1}, {mid, -1}},
       "disk pressure"},
      {"exactly 3 GiB ends it", "disk pressure", {{fine, -1}, {fine, -1}, {fine, -1}}, ""},
      {"a sample without free space cannot start it", "", {{low, -1}, {0, -1}, {low, -1}}, ""},
      {"nor end it", "disk pressure", {{lots, -1}, {0, -1}, {lots, -1}}, "disk pressure"},
      {"memory at exactly 90 %", "", {{lots, 90}, {lots, 90}, {lots, 90}}, "memory pressure"},
      {"85 % keeps memory pressure", "memory pressure", {{lots, 85}, {lots, 85}, {lots, 85}},
       "memory pressure"},
      {"below 85 % ends it", "memory pressure", {{lots, 84}, {lots, 84}, {lots, 84}}, ""},
      {"unmeasured memory keeps it", "memory pressure", {{lots, -1}, {lots, 10}, {lots, 10}},
       "memory pressure"},
      {"disk wins over memory", "", {{low, 95}, {low, 95}, {low, 95}}, "disk pressure"},
      {"disk recovers, memory stays high", "disk pressure",
       {{fine, 95}, {fine, 95}, {fine, 95}}, "memory pressure"},
  };
  for (const Case& c : cases) {
    // Each case starts with no samples and only the word it had before.
    Health h;
    h.Pressure = c.before;
    EXPECT_EQ(Feed(h, c.figures).Pressure, c.want) << c.name;
  }
}

TEST(PressureTest, SinceMovesOnlyWhenTheWordChanges) {
  const int64_t low = kGiB;
  Health h = Feed({}, {{low, -1}, {low, -1}, {low, -1}});
  EXPECT_EQ(h.Pressure, "disk pressure");
  // 10:00 plus two minutes: the word changes on the third low sample.
  EXPECT_EQ(h.Since, At("2025-04-11T10:02:00Z"));  // the third sample's time
  h = Feed(h, {{low, -1}}, At("2025-04-11T10:03:00Z"));
  // A fourth low sample keeps the word, so Since does not move.
  EXPECT_EQ(h.Since, At("2025-04-11T10:02:00Z"));
  // The disk recovers while memory is high: memory pressure from that sample.
  h = Feed(h, {{5 * kGiB, 95}, {5 * kGiB, 95}, {5 * kGiB, 95}}, At("2025-04-11T10:04:00Z"));
  EXPECT_EQ(h.Pressure, "memory pressure");
  // At 10:04 and 10:05 the last three samples still include low ones from 10:02 and 10:03, so disk
  // pressure holds. Only at 10:06 are all three past 3 GiB and at 95 % memory.
  EXPECT_EQ(h.Since, At("2025-04-11T10:06:00Z"));
}

TEST(PressureTest, SamplesTooFarApartKeepTheWord) {
  const Time t0 = At("2025-04-11T10:00:00Z");
  for (const std::string before : {"", "memory pressure"}) {
    Health h;
    h.Pressure = before;
    detail::add(h, Make(t0, kGiB));
    // A gap of 301 s makes recent() return nothing, so the word stays unchanged even though every
    // sample is low.
    detail::add(h, Make(t0 + 301s, kGiB));  // 301 s after the one before
    detail::add(h, Make(t0 + 361s, kGiB));
    EXPECT_EQ(h.Pressure, before);
  }
  // 300 s exactly is still close enough.
  EXPECT_EQ(detail::recent({Make(t0, 1), Make(t0 + 300s, 1), Make(t0 + 600s, 1)}).size(), 3u);
  // Two samples are fewer than three, so none come back.
  EXPECT_TRUE(detail::recent({Make(t0, 1), Make(t0 + 60s, 1)}).empty());
}

TEST(PressureTest, KeepsTheSixNewestSamples) {
  Health h;
  const Time t0 = At("2025-04-11T10:00:00Z");
  // Seven samples, but only six are kept: the one at t0 is dropped first.
  for (int i = 0; i < 7; ++i) detail::add(h, Make(t0 + std::chrono::minutes(i), 10 * kGiB));
  ASSERT_EQ(h.Samples.size(), 6u);
  EXPECT_EQ(h.Samples.front().At, t0 + 1min);
  EXPECT_EQ(h.Samples.back().At, t0 + 6min);
}

TEST(SampleTest, WordsAndMemoryPercent) {
  Sample s;
  s.At = At("2025-04-11T10:00:00Z");
  s.CPUBusy = -1;
  struct Case {
    uint64_t total, avail;
    int64_t disk;
    double cpu;
    std::string want;
  };
  const Case cases[] = {
      {17179869184, 15015334953, 10 * kGiB, -1,
       "memory 13% in use \u00b7 10.0 GB free in the coding folder"},
      {0, 0, 0, -1, ""},
      {0, 0, 3 * kGiB / 2, -1, "1.5 GB free in the coding folder"},
      {100, 50, 0, 12, "memory 50% in use \u00b7 CPU 12% busy"},
      // More available than in total is nothing in use, not a wrapped figure.
      {100, 150, 0, -1, "memory 0% in use"},
  };
  for (const Case& c : cases) {
    s.MemTotal = c.total;
    s.MemAvail = c.avail;
    s.DiskFree = c.disk;
    s.CPUBusy = c.cpu;
    EXPECT_EQ(s.Words(), c.want);
  }
  // A zero At gives "not sampled yet", while the sample above, which has an At but no figures,
  // gives "".
  EXPECT_EQ(Sample{}.Words(), "not sampled yet");
  EXPECT_EQ(Health{}.Last().CPUBusy, -1);
  EXPECT_EQ(Health{}.Last().Words(), "not sampled yet");
  Sample none;
  EXPECT_EQ(none.MemPercent(), -1);
}

class HealthFileTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The fake checks it is asked about the test folder and counts each call. It leaves At zero,
    // so the stored At must be the time the caller passed.
    machine_.sample = [this](const std::string& folder) {
      EXPECT_EQ(folder, dir());
      ++taken_;
      Sample s;
      s.CPUBusy = -1;
      s.DiskFree = 10 * kGiB;
      return s;  // no time of its own: the caller's is stamped in
    };
  }

  int taken_ = 0;
  FakeMachine machine_;
};

TEST_F(HealthFileTest, FirstCallSamplesAndStoresTheRecord) {
  // The extra nanoseconds show in the JSON below: the stored time keeps full precision.
  const Time now = At("2025-04-11T10:00:00Z") + 123456789ns;
  const Health h = Current(machine_, dir(), now);
  EXPECT_EQ(taken_, 1);
  ASSERT_EQ(h.Samples.size(), 1u);
  EXPECT_EQ(h.Samples[0].At, now);
  EXPECT_EQ(h.Pressure, "");
  // Zero counters and an empty pressure are left out, but cpu_busy -1, cost_ns 0 and a zero since
  // (written as year 1) are stored.
  EXPECT_EQ(Read(".bench/capacity/health.json"),
            "{\n"
            "  \"samples\": [\n"
            "    {\n"
            "      \"at\": \"2025-04-11T10:00:00.123456789Z\",\n"
            "      \"disk_free\": 10737418240,\n"
            "      \"cpu_busy\": -1,\n"
            "      \"cost_ns\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"since\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  // Reading the file back yields exactly the record Current returned.
  EXPECT_EQ(ReadHealth(dir()), h);
}

TEST_F(HealthFileTest, ReusesASampleYoungerThan55Seconds) {
  const Time t0 = At("2025-04-11T10:00:00Z");
  Current(machine_, dir(), t0);
  Current(machine_, dir(), t0 + 30s);
  // A sample that lies in the future counts as younger than 55 s, so it is reused.
  Current(machine_, dir(), t0 - 30s);  // a sample from the future is fresh too
  EXPECT_EQ(taken_, 1);
  // Exactly 55 s counts as aged, so a second sample is added.
  EXPECT_EQ(Current(machine_, dir(), t0 + 55s).Samples.size(), 2u);
  EXPECT_EQ(taken_, 2);
  // 56 s after t0 is only 1 s after the sample taken at t0 + 55s, so no new sample is taken.
  EXPECT_EQ(Pressure(machine_, dir(), t0 + 56s), "");
  EXPECT_EQ(taken_, 2);
}

TEST_F(HealthFileTest, ThreeLowSamplesAMinuteApartStorePressure) {
  machine_.sample = [](const std::string&) {
    Sample s;
    s.DiskFree = 19 * kGiB / 10;
    return s;
  };
  const Time t0 = At("2025-04-11T10:00:00Z");
  EXPECT_EQ(Pressure(machine_, dir(), t0), "");
  EXPECT_EQ(Pressure(machine_, dir(), t0 + 1min), "");
  // Each call comes 60 s after the last sample, so each one samples; the third low sample enters
  // disk pressure and is stored with Since at t0 + 2 min.
  EXPECT_EQ(Pressure(machine_, dir(), t0 + 2min), "disk pressure");
  const Health stored = ReadHealth(dir());
  EXPECT_EQ(stored.Pressure, "disk pressure");
  EXPECT_EQ(stored.Since, t0 + 2min);
}

TEST_F(HealthFileTest, ReadingIsForgiving) {
  struct Case {
    const char* text;
    Health want;
  };
  Sample one;
  one.At = At("2025-04-11T10:00:00Z");
  one.MemTotal = 8;
  one.CPUBusy = -1;
  one.Cost = 5ns;
  Health good;
  good.Samples = {one};
  good.Pressure = "memory pressure";
  good.Since = At("2025-04-11T09:00:00+02:00");
  Health wrongTypes = good;
  wrongTypes.Samples[0].MemTotal = 0;
  wrongTypes.Pressure = "";
  const Case cases[] = {
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"samples":[{"at":"2025-04-11T10:00:00Z","mem_total":8,"cpu_busy":-1,"cost_ns":5}],
          "pressure":"memory pressure","since":"2025-04-11T09:00:00+02:00","extra":1})",
       good},
      // A value of the wrong type leaves only that field empty.
      {R"({"samples":[{"at":"2025-04-11T10:00:00Z","mem_total":"8","cpu_busy":-1,"cost_ns":5}],
          "pressure":7,"since":"2025-04-11T09:00:00+02:00"})",
       wrongTypes},
      {R"({"samples":[],"since":"0001-01-01T00:00:00Z"})", {}},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file.
    Write(".bench/capacity/health.json", c.text);
    EXPECT_EQ(ReadHealth(dir()), c.want) << c.text;
  }
}

// Many processes that find the sample old at once take one sample between
// them: the second look under the lock sees the first one's.
TEST_F(HealthFileTest, ConcurrentCallersSampleOnce) {
  // Each sample taken in any process appends one "x", so the file's length counts samples across
  // processes.
  const std::string marks = Path("samples-taken");
  machine_.sample = [&](const std::string&) {
    EXPECT_TRUE(core::AppendFile(marks, "x").has_value());
    return Sample{};
  };
  const Time now = At("2025-04-11T10:00:00Z");
  // A start gate: each child blocks in read until every write end is closed and read returns end
  // of file.
  auto start = core::Pipe();
  ASSERT_TRUE(start.has_value());
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child closes its inherited write end; otherwise its own copy would keep read from ever
      // reaching end of file.
      start->second.Reset();
      char byte;
      (void)::read(start->first.get(), &byte, 1);  // all go at once
      const Health h = Current(machine_, dir(), now);
      ::_exit(h.Samples.size() == 1 ? 0 : 1);
    }
    children.push_back(pid);
  }
  start->first.Reset();
  // Closing the last write end gives every blocked read end of file at once.
  start->second.Reset();  // releases every child
  for (pid_t pid : children) EXPECT_EQ(testing::Reap(pid, 10s), 0);
  // A single "x" means one process sampled and the other four found its sample under the lock.
  EXPECT_EQ(Read("samples-taken"), "x");
  EXPECT_EQ(ReadHealth(dir()).Samples.size(), 1u);
}

TEST(MachineSampleTest, ReadsMemoryAndFreeSpace) {
  auto made = core::TempDir::Create("trelvik-test-");
  ASSERT_TRUE(made.has_value());
  const Sample s = RealMachine().TakeSample(made->path());
  EXPECT_NE(s.At, Time{});
  EXPECT_GT(s.MemTotal, 0u);
  EXPECT_GT(s.MemAvail, 0u);
  EXPECT_LE(s.MemAvail, s.MemTotal);
  EXPECT_GT(s.DiskFree, 0);
  EXPECT_EQ(s.CPUBusy, -1);
  // An empty folder yields no free-space figure.
  EXPECT_EQ(RealMachine().TakeSample("").DiskFree, 0);
}

}  // namespace
}  // namespace trelvik::capacity
