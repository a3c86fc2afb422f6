#pragma once
// The machine's answers that test-fixture mode (TRELVIK_TEST exactly "1")
// changes: how long waits last, which platform and console this is, how much
// disk is free, the scripted replies and the stand-in files. Product code
// asks these questions in its own terms; each answer is the real thing, or in
// test-fixture mode what the named TRELVIK_TEST_* switch says. The switches
// are read here, in effects.hpp and in the effects themselves, nowhere else.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// ---- The machine ----------------------------------------------------------------

// The platform this bench counts as when a brief names the platforms it
// needs: "macos", or in test-fixture mode TRELVIK_TEST_PLATFORM when that is
// set and not empty.
std::string Platform();

// The bytes available to unprivileged users on the file system of `folder`,
// or -1 when that cannot be measured. In test-fixture mode a set, non-empty
// TRELVIK_TEST_FREE_BYTES answers instead: its whole number, or 0 when it is
// not one.
std::int64_t FreeBytes(const std::string& folder);

// pwsh's path when it is on PATH; none when it is not, and always none in
// test-fixture mode, where the test machine's own programs must not show in
// what trelvik writes.
std::optional<std::string> PwshPath();

// ---- The console ----------------------------------------------------------------

// The scripted console's size as "<rows>x<columns>": none, or in test-fixture
// mode TRELVIK_TEST_CONSOLE when that is set and not empty. While there is
// one the console is scripted: its keys come from ScriptedKeys and what it
// shows is noted in ScriptedConsoleNotes.
std::optional<std::string> ScriptedConsole();

// The scripted console's keys, separated by commas: TRELVIK_TEST_KEYS, empty
// when unset.
std::string ScriptedKeys();

// The folder of the scripted console's notes: TRELVIK_TEST_RECORD, else the
// temporary folder.
std::string ScriptedConsoleNotes();

// ---- Scripted replies and stand-in files -------------------------------------------

// The launcher's scripted replies, one a line: none, or in test-fixture mode
// TRELVIK_TEST_REPLY when it is set (set and empty scripts no reply at all).
std::optional<std::string> ScriptedReplies();

// The file that stands in for the Windows registry's values, a JSON object:
// none (this platform has no registry), or in test-fixture mode
// TRELVIK_TEST_REGISTRY when it is set and not empty.
std::optional<std::string> RegistryFile();

// The folder self-update stages into: none, where the user's cache folder
// holds it, or in test-fixture mode TRELVIK_TEST_STAGE (empty when unset).
std::optional<std::string> StageFolder();

// ---- Interruptions -----------------------------------------------------------

// In test-fixture mode with TRELVIK_TEST_KILL_AT_WRITE a whole number N above
// 0: this process ends by SIGKILL at its Nth whole-file write
// (core::ReplaceFile), once the temporary file is written and before it
// takes the target's place, as a kill or a power cut would end it. Nothing
// otherwise. Setup arms it, so a test can cut a run short at every write.
void ArmWriteKill();

namespace detail {
// FreeBytes's measurement, never from the test fixture.
std::int64_t diskFree(const std::string& folder);
}  // namespace detail

}  // namespace trelvik::effects
