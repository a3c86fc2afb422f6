/*
 * Checks each fixture answer with TRELVIK_TEST set to "1" and every switch cleared in SetUp, so a
 * test sets only what it needs and ScopedEnv restores the rest. Most tests are tables of name,
 * mode, value and expected answer, looped under SCOPED_TRACE so a failure names its row.
 * SetOrUnset lets a row give nullopt for a switch that is not set. Each table includes a row with
 * TRELVIK_TEST empty, showing the switch is ignored outside test-fixture mode.
 */
#include "effects/fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include "effects/effects.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

class FixtureTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1")
        .Unset("TRELVIK_TEST_SLOT_POLL")
        .Unset("TRELVIK_TEST_LIMIT_POLL")
        .Unset("TRELVIK_TEST_CODEX_POLL")
        .Unset("TRELVIK_TEST_WATCH_MS")
        .Unset("TRELVIK_TEST_NO_SLEEP")
        .Unset("TRELVIK_TEST_WAIT_STOP")
        .Unset("TRELVIK_TEST_PLATFORM")
        .Unset("TRELVIK_TEST_FREE_BYTES")
        .Unset("TRELVIK_TEST_CONSOLE")
        .Unset("TRELVIK_TEST_REPLY")
        .Unset("TRELVIK_TEST_REGISTRY")
        .Unset("TRELVIK_TEST_STAGE");
  }
  testing::ScopedEnv env_;
};

TEST_F(FixtureTest, EachWaitReadsItsOwnSwitch) {
  const struct {
    const char* name;
    Wait wait;
    const char* variable;
  } cases[] = {
      {"slot", Wait::Slot, "TRELVIK_TEST_SLOT_POLL"},
      {"limit", Wait::Limit, "TRELVIK_TEST_LIMIT_POLL"},
      {"codex", Wait::Codex, "TRELVIK_TEST_CODEX_POLL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set(c.variable, "0.5");
    for (const auto& other : cases) {
      // Only the wait whose own switch is set gets 500 ms; the other two keep the usual 15 s.
      EXPECT_EQ(Poll(other.wait, 15s), &other == &c ? std::chrono::nanoseconds(500ms) : 15s) << other.name;
    }
    // Leaving test mode for one look, then restoring it and clearing the switch, keeps each round
    // independent.
    env_.Set("TRELVIK_TEST", "");
    EXPECT_EQ(Poll(c.wait, 15s), 15s) << "outside test-fixture mode";
    env_.Set("TRELVIK_TEST", "1").Unset(c.variable);
  }
}

TEST_F(FixtureTest, PollTakesOnlyAPlainNumberOfSecondsInTestMode) {
  const struct {
    const char* name;
    const char* mode;
    std::optional<const char*> value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"fractions of a second", "1", "0.25", 250ms},
      {"a whole day", "1", "86400", 86400s},
      {"not set", "1", std::nullopt, 15s},
      {"empty", "1", "", 15s},
      {"zero", "1", "0", 15s},
      {"below zero", "1", "-2", 15s},
      {"more than a day", "1", "86401", 15s},
      {"not a number", "1", "fast", 15s},
      {"trailing text", "1", "2s", 15s},
      {"infinite", "1", "inf", 15s},
      {"outside test-fixture mode", "", "0.25", 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TRELVIK_TEST", c.mode);
    env_.SetOrUnset("TRELVIK_TEST_SLOT_POLL", c.value);
    // "86400" passes and "86401" fails, fixing the one-day cap inclusively.
    EXPECT_EQ(Poll(Wait::Slot, 15s), c.want);
  }
}

TEST_F(FixtureTest, WatchPeriodTakesLeadingMillisecondsAboveZero) {
  const struct {
    const char* name;
    const char* mode;
    std::optional<const char*> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {"milliseconds", "1", "150", 150ms},
      {"a number followed by text", "1", "150ms", 150ms},
      {"not set", "1", std::nullopt, 30s},
      {"empty", "1", "", 30s},
      {"zero", "1", "0", 30s},
      {"below zero", "1", "-5", 30s},
      {"not a number", "1", "soon", 30s},
      {"outside test-fixture mode", "", "150", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TRELVIK_TEST", c.mode);
    env_.SetOrUnset("TRELVIK_TEST_WATCH_MS", c.value);
    // "150ms" passing here, while "2s" fails for Poll, marks the looser parse of the watch period.
    EXPECT_EQ(WatchPeriod(30s), c.want);
  }
}

TEST_F(FixtureTest, SleepAndWaitSwitchesNeedExactlyOneInTestMode) {
  const struct {
    const char* name;
    const char* mode;
    std::optional<const char*> value;
    bool on;
  } cases[] = {
      {"one", "1", "1", true},
      {"not set", "1", std::nullopt, false},
      {"another word", "1", "yes", false},
      {"outside test-fixture mode", "", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TRELVIK_TEST", c.mode);
    for (const char* variable : {"TRELVIK_TEST_NO_SLEEP", "TRELVIK_TEST_WAIT_STOP"}) {
      // Both switches get the same value, so one table covers both functions.
      env_.SetOrUnset(variable, c.value);
    }
    EXPECT_EQ(SkipSleep(), c.on);
    EXPECT_EQ(StopWaiting(), c.on);
  }
  // Each answers from its own switch.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_NO_SLEEP", "1").Unset("TRELVIK_TEST_WAIT_STOP");
  // With only NO_SLEEP set, StopWaiting stays off, so each function reads its own switch.
  EXPECT_TRUE(SkipSleep());
  EXPECT_FALSE(StopWaiting());
}

TEST_F(FixtureTest, PlatformIsMacosUnlessTheFixtureNamesOne) {
  const struct {
    const char* name;
    const char* mode;
    std::optional<const char*> value;
    const char* want;
  } cases[] = {
      {"named", "1", "linux", "linux"},
      {"not set", "1", std::nullopt, "macos"},
      {"empty", "1", "", "macos"},
      {"outside test-fixture mode", "", "linux", "macos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TRELVIK_TEST", c.mode);
    env_.SetOrUnset("TRELVIK_TEST_PLATFORM", c.value);
    EXPECT_EQ(Platform(), c.want);
  }
}

TEST_F(FixtureTest, FreeBytesComesFromTheTestModeOnlyInTestMode) {
  const std::string folder = dir();
  env_.Set("TRELVIK_TEST_FREE_BYTES", "5");
  EXPECT_EQ(FreeBytes(folder), 5);
  // "0" is not "1", so the real measurement answers; the next line assumes the disk does not have
  // exactly 5 bytes free.
  env_.Set("TRELVIK_TEST", "0");
  EXPECT_GE(FreeBytes(folder), 0);
  EXPECT_NE(FreeBytes(folder), 5);
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FREE_BYTES", "");
  // An empty switch falls back to the measurement.
  EXPECT_GE(FreeBytes(folder), 0);
  // A value that is not a whole number counts as a full disk.
  env_.Set("TRELVIK_TEST_FREE_BYTES", "5 GB");
  EXPECT_EQ(FreeBytes(folder), 0);
}

TEST_F(FixtureTest, UnmeasurableFreeSpaceIsMinusOne) {
  // A real folder measures above zero; a missing one and the empty path give -1.
  EXPECT_GT(detail::diskFree(dir()), 0);
  EXPECT_EQ(detail::diskFree(Path("no/such/folder")), -1);
  EXPECT_EQ(detail::diskFree(""), -1);
  env_.Set("TRELVIK_TEST", "0");
  // Outside test mode FreeBytes passes the -1 through unchanged.
  EXPECT_EQ(FreeBytes(Path("no/such/folder")), -1);
}

TEST_F(FixtureTest, TheConsoleIsScriptedOnlyInTestModeWithASize) {
  env_.Set("TRELVIK_TEST_CONSOLE", "24x80");
  EXPECT_EQ(ScriptedConsole(), std::optional<std::string>("24x80"));
  env_.Set("TRELVIK_TEST_CONSOLE", "");
  // An empty size counts as no scripted console.
  EXPECT_EQ(ScriptedConsole(), std::nullopt);
  env_.Set("TRELVIK_TEST_CONSOLE", "24x80").Set("TRELVIK_TEST", "");
  EXPECT_EQ(ScriptedConsole(), std::nullopt);
}

TEST_F(FixtureTest, ScriptedConsoleNotesGoToTheRecordElseTheTemporaryFolder) {
  env_.Set("TRELVIK_TEST_RECORD", Path("rec"));
  EXPECT_EQ(ScriptedConsoleNotes(), Path("rec"));
  env_.Unset("TRELVIK_TEST_RECORD").Set("TMPDIR", Path("tmp"));
  EXPECT_EQ(ScriptedConsoleNotes(), Path("tmp"));
  // Unlike the effects' record folder, no folder of its own is added.
  EXPECT_NE(ScriptedConsoleNotes(), RecordDir());
}

TEST_F(FixtureTest, StandInsAnswerOnlyInTestMode) {
  using Answer = std::optional<std::string>;
  const struct {
    const char* name;
    const char* mode;
    std::optional<const char*> value;
    Answer replies, registry, stage;
  } cases[] = {
      {"set", "1", "x", "x", "x", "x"},
      {"set and empty", "1", "", "", std::nullopt, ""},
      {"not set", "1", std::nullopt, std::nullopt, std::nullopt, ""},
      {"outside test-fixture mode", "", "x", std::nullopt, std::nullopt, std::nullopt},
  };
  // With the switches set and empty, replies keep "", the registry gives none and the stage folder
  // gives ""; with them unset, only the stage folder still answers "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TRELVIK_TEST", c.mode);
    for (const char* variable : {"TRELVIK_TEST_REPLY", "TRELVIK_TEST_REGISTRY", "TRELVIK_TEST_STAGE"}) {
      env_.SetOrUnset(variable, c.value);
    }
    EXPECT_EQ(ScriptedReplies(), c.replies);
    EXPECT_EQ(RegistryFile(), c.registry);
    EXPECT_EQ(StageFolder(), c.stage);
  }
}

TEST_F(FixtureTest, PwshIsNeverFoundInTestMode) {
  const std::string bin = Write("bin/pwsh", "#!/bin/sh\n");
  // A runnable pwsh is on PATH, yet test mode hides it; with TRELVIK_TEST empty it is found at its
  // full path.
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  env_.Set("PATH", Path("bin"));
  EXPECT_EQ(PwshPath(), std::nullopt);
  env_.Set("TRELVIK_TEST", "");
  EXPECT_EQ(PwshPath(), std::optional<std::string>(bin));
}

}  // namespace
}  // namespace trelvik::effects
