/*
 * Tests the background start and the `background` subcommand against a temporary folder. The
 * fixture sets up a coding folder with a BENCH.md and a table of background steps, and reads back
 * the start's stamp and the detached command lines the test expects in record/detached.log. Start
 * tests call startBackground with a fixed clock, so the stamp's age decides the case. Subcommand
 * tests run in a forked child, since the job lowers its own priority, and judge it only by the
 * child's exit status and error output.
 */
#include "cli/background.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

using namespace std::chrono_literals;

// 2030-01-01T00:00:00Z
const core::Time kNow{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};

class BackgroundTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("HOME", Path("home"))
        .Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Set("TRELVIK_LOG_DIR", Path("logs"))
        .Unset("TRELVIK_TEST_DETACH")
        .Unset("TRELVIK_BENCH")
        .Unset("TRELVIK_POINTER");
    // startBackground writes the stamp only when the private folder already exists, so dev/.bench
    // is made up front and every case can check the stamp.
    ASSERT_TRUE(core::MakeDirs(Path("dev/.bench")).has_value());
    // The default table holds one step that does nothing, so startBackground never stops early for
    // lack of steps.
    UseSteps({[](const context::Context&, const launcher::Env&) {}});
    bench_ = Write("dev/BENCH.md", "# Bench\n\nName: studio\n");
    e_.BenchPath = bench_;
    e_.DevRoot = Path("dev");
  }

  // A table whose background steps are `jobs`, in order.
  void UseSteps(const std::vector<launcher::Job>& jobs) {
    std::vector<launcher::Entry> rows;
    for (const launcher::Job& job : jobs) rows.push_back({.Word = "step", .Where = launcher::kBackground, .Run = job});
    table_ = std::make_unique<launcher::Table>(std::move(rows));
  }

  std::string Stamp() const { return Path("dev/.bench/background-started"); }

  // Writes a stamp whose content is no time at all, modified at `when`.
  void StampAt(core::Time when) const {
    // The content is deliberately not a time: only the modification time is read back, and an
    // unchanged "not a time" line shows that no start rewrote the stamp.
    Write("dev/.bench/background-started", "not a time\n");
    const auto since = when.time_since_epoch();
    // Whole seconds only; the nanoseconds are zero, which is enough for the minute-scale cases
    // below.
    const timespec at{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, Stamp().c_str(), times, 0), 0);
  }

  std::vector<std::string> Detached() const {
    std::vector<std::string> lines;
    auto text = core::ReadFile(Path("record/detached.log"));
    if (!text) return lines;
    for (std::string_view line : core::Lines(*text))
      if (!line.empty()) lines.emplace_back(line);
    return lines;
  }

  testing::ScopedEnv env_;
  std::string bench_;
  launcher::Env e_;
  std::unique_ptr<launcher::Table> table_;
};

TEST_F(BackgroundTest, StartsAtMostOncePerTenMinutes) {
  struct Case {
    std::string what;
    std::optional<std::chrono::seconds> stampAge;  // none: no stamp
    bool starts;
  } cases[] = {
      {"no stamp", std::nullopt, true},
      {"9:59 ago", 599s, false},
      {"10:00 ago", 600s, true},
      {"an hour ago", 3600s, true},
      {"a minute in the future", -60s, false},
  };
  // A start is recorded as the program's own path, the word background and the bench path, joined
  // by spaces.
  const std::string line = core::SelfPath() + " background --bench-file " + bench_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Stamp().c_str());
    ::unlink(Path("record/detached.log").c_str());
    // Ages trace through now - started < 600s: 599s is recent and nothing starts; 600s is not, so
    // it starts; -60s gives a negative difference, which also counts as recent.
    if (c.stampAge) StampAt(kNow - *c.stampAge);

    startBackground(e_, kNow, *table_);
    EXPECT_EQ(Detached(), c.starts ? std::vector<std::string>{line} : std::vector<std::string>{});
    // A start rewrites the stamp with now in UTC before launching, so the old content survives
    // only when nothing started.
    EXPECT_EQ(Read("dev/.bench/background-started"), c.starts ? "2030-01-01T00:00:00Z\n" : "not a time\n");
  }
}

TEST_F(BackgroundTest, WhatTheStartIsGiven) {
  // Without a BENCH.md path the job finds the bench itself.
  e_.BenchPath.clear();
  startBackground(e_, kNow, *table_);
  // With no bench path the command line carries no --bench-file, and the job finds the bench
  // itself.
  EXPECT_EQ(Detached(), std::vector<std::string>{core::SelfPath() + " background"});

  // Without a coding folder nothing starts and no stamp is written.
  ::unlink(Stamp().c_str());
  ::unlink(Path("record/detached.log").c_str());
  e_.DevRoot.clear();
  // An empty coding folder stops the start before the stamp is written.
  startBackground(e_, kNow, *table_);
  EXPECT_TRUE(Detached().empty());
  EXPECT_FALSE(core::Exists(Stamp()));

  // Without any background job there is nothing to start.
  e_.DevRoot = Path("dev");
  // An empty table means no steps, which also ends the start before any stamp.
  UseSteps({});
  startBackground(e_, kNow, *table_);
  EXPECT_TRUE(Detached().empty());
  EXPECT_FALSE(core::Exists(Stamp()));
}

// The background process lowers its own priority, so it runs in a child;
// these are the children's bodies, ending with the status to check.
[[noreturn]] void runTwoJobs(const std::string& bench, const std::string& coding) {
  // Jobs are run in this child, so the results are gathered here and reported only through the
  // exit status.
  std::vector<std::string> seen;
  const launcher::Table steps({
      {.Word = "first",
       .Where = launcher::kBackground,
       .Run = launcher::Job([&](const context::Context&, launcher::Env& e) {
         seen.push_back("first " + e.BenchPath + " " + e.DevRoot);
         // This job takes a non-const Env, and its change is seen by the job after it because all
         // steps share one record.
         e.Projects.push_back("web");  // handed on to the steps after it
       })},
      {.Word = "not built", .Where = launcher::kBackground, .Run = launcher::Job{}},
      {.Word = "second",
       .Where = launcher::kBackground,
       .Run = launcher::Job([&](const context::Context&, const launcher::Env& e) {
         // env is built with interactive off, so "interactive" here would mean the flag leaked
         // through.
         seen.push_back(std::string(e.Interactive ? "interactive" : "second") + " " + core::JoinWords(e.Projects, ","));
       })},
  });
  // "not built" holds an empty Job; the step list skips it, so exactly two entries are expected.
  const int status = background(context::Context{}, std::vector<std::string>{"--bench-file", bench}, steps);
  const std::vector<std::string> want = {"first " + bench + " " + coding, "second web"};
  std::exit(status == 0 && seen == want ? 0 : 1);
}

[[noreturn]] void runFailingJob(const std::string& bench) {
  const launcher::Table steps({
      {.Word = "first",
       .Where = launcher::kBackground,
       .Run = launcher::Job(
           [](const context::Context&, const launcher::Env&) { throw std::runtime_error("gate cache unreadable"); })},
      {.Word = "second",
       .Where = launcher::kBackground,
       .Run = launcher::Job([](const context::Context&, const launcher::Env&) { std::exit(3); })},
  });
  // The throw in the first step must end the process with status 70 through the "background"
  // guard, so neither exit(3) nor exit(0) should be reached.
  background(context::Context{}, std::vector<std::string>{"--bench-file", bench}, steps);
  std::exit(0);
}

TEST_F(BackgroundTest, RunsEveryJobWithTheBenchAndAnswersZero) {
  // The fast style forks the test process, so the child's lowered priority and exit do not touch
  // the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(runTwoJobs(bench_, Path("dev")), ::testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundTest, AFailingJobEndsTheProcessWith70AndStopsTheRest) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(runFailingJob(bench_), ::testing::ExitedWithCode(70),
              "trelvik hit an unexpected error \\(gate cache unreadable\\)");
}

}  // namespace
}  // namespace trelvik::cli::detail
