#pragma once
// The machine's answers that test-fixture mode (TRELVIK_TEST exactly "1")
// changes: how long waits last, which platform and console this is, how much
// disk is free, the scripted replies and the stand-in files. Product code
// asks these questions in its own terms; each answer is the real thing, or in
// test-fixture mode what the named TRELVIK_TEST_* switch says. The switches
// are read here, in effects.hpp and in the effects themselves, nowhere else.

#include <chrono>

namespace trelvik::effects {

// ---- Waits --------------------------------------------------------------------

// A wait that looks again every so often.
enum class Wait {
  Slot,   // a runner waiting for a slot: TRELVIK_TEST_SLOT_POLL
  Limit,  // the usage-limit follower: TRELVIK_TEST_LIMIT_POLL
  Codex,  // the Codex log watch: TRELVIK_TEST_CODEX_POLL
};

// The period of `wait`: `usual`, or in test-fixture mode its switch read as
// seconds (fractions allowed) when that is a number above 0 and at most a
// day.
std::chrono::nanoseconds Poll(Wait wait, std::chrono::nanoseconds usual);

// The status watch's redraw period: `usual`, or in test-fixture mode the
// milliseconds of TRELVIK_TEST_WATCH_MS when that starts with a number
// above 0.
std::chrono::milliseconds WatchPeriod(std::chrono::milliseconds usual);

// Whether a usage-limit wait skips its real sleep: never, or in test-fixture
// mode when TRELVIK_TEST_NO_SLEEP is "1".
bool SkipSleep();

// Whether a run waiting for its prerequisites stops after its first look, as
// if interrupted: never, or in test-fixture mode when TRELVIK_TEST_WAIT_STOP
// is "1".
bool StopWaiting();

}  // namespace trelvik::effects
