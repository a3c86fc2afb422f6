/*
 * Answers questions about waits, the platform, free disk, the console and scripted inputs. Each
 * answer comes from the real machine or, when TestMode is on, from a TRELVIK_TEST_* switch read at
 * every call. A numeric switch that does not parse falls back to the usual answer, except
 * FREE_BYTES, which then reads as 0. ArmWriteKill keeps a countdown in an atomic and hooks a
 * callback into core's whole-file writes, so the process can kill itself at a chosen write.
 */
#include "effects/fixture.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <string>
#include <string_view>

#include "core/files_detail.hpp"
#include "core/subprocess.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {
namespace {

// In test-fixture mode the switch `name` read as seconds (fractions allowed)
// when that is a number above 0 and at most a day; `usual` otherwise.
std::chrono::nanoseconds switchedPoll(std::string_view name, std::chrono::nanoseconds usual) {
  // Test mode is checked first, so the switch is never read outside it.
  if (!TestMode()) return usual;
  const std::string text = SwitchText(name);
  double seconds = 0;
  // from_chars for double accepts "inf" and a leading '-', hence the isfinite and above-zero
  // checks below.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Beyond a day the value is not a test's poll; it would only overflow.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400) {
    return usual;
  }
  // For example, 0.25 seconds becomes 250000000 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::chrono::nanoseconds Poll(Wait wait, std::chrono::nanoseconds usual) {
  std::string_view name;
  switch (wait) {
    case Wait::Slot: name = "SLOT_POLL"; break;
    case Wait::Limit: name = "LIMIT_POLL"; break;
    case Wait::Codex: name = "CODEX_POLL"; break;
  }
  return switchedPoll(name, usual);
}

std::chrono::milliseconds WatchPeriod(std::chrono::milliseconds usual) {
  // Outside test mode the text is empty, so usual is returned.
  const std::string fixture = TestMode() ? SwitchText("WATCH_MS") : "";
  int ms = 0;
  // Unlike Poll, trailing text is not checked, so "150ms" gives 150 ms.
  if (!fixture.empty() && std::from_chars(fixture.data(), fixture.data() + fixture.size(), ms).ec == std::errc() &&
      ms > 0)
    return std::chrono::milliseconds(ms);
  return usual;
}

bool SkipSleep() { return TestMode() && SwitchText("NO_SLEEP") == "1"; }

bool StopWaiting() { return TestMode() && SwitchText("WAIT_STOP") == "1"; }

std::string Platform() {
  if (TestMode()) {
    if (std::string fixture = SwitchText("PLATFORM"); !fixture.empty()) return fixture;
  }
  return "macos";
}

std::int64_t FreeBytes(const std::string& folder) {
  // The switch is read first but used only in test mode.
  const std::string value = SwitchText("FREE_BYTES");
  if (TestMode() && !value.empty()) {
    const std::string_view text(value);
    std::int64_t bytes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // "5 GB" parses 5 but leaves text over, so it answers 0, a full disk.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return bytes;
  }
  return detail::diskFree(folder);
}

std::optional<std::string> PwshPath() {
  // In test mode PATH is never searched.
  if (TestMode()) return std::nullopt;
  return core::LookPath("pwsh");
}

std::optional<std::string> ScriptedConsole() {
  if (!TestMode()) return std::nullopt;
  std::string size = SwitchText("CONSOLE");
  if (size.empty()) return std::nullopt;
  return size;
}

std::string ScriptedKeys() { return SwitchText("KEYS"); }

std::string ScriptedConsoleNotes() {
  std::string dir = SwitchText("RECORD");
  return dir.empty() ? TempRoot() : dir;
}

std::optional<std::string> ScriptedReplies() {
  if (!TestMode()) return std::nullopt;
  // Switch rather than SwitchText, so set-and-empty stays apart from unset.
  return Switch("REPLY");
}

std::optional<std::string> RegistryFile() {
  if (!TestMode()) return std::nullopt;
  std::string file = SwitchText("REGISTRY");
  if (file.empty()) return std::nullopt;
  return file;
}

std::optional<std::string> StageFolder() {
  if (!TestMode()) return std::nullopt;
  // SwitchText makes an unset switch an empty string, not none.
  return SwitchText("STAGE");
}

namespace {

// The whole-file writes left before the armed kill.
std::atomic<long> writes_before_kill{0};

void killAtItsWrite(const std::string&) {
  // fetch_sub returns the value before the decrement, so with N = 3 the calls see 3, 2 and 1, and
  // the third one kills.
  if (writes_before_kill.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

}  // namespace

void ArmWriteKill() {
  if (!TestMode()) return;
  const std::string text = SwitchText("KILL_AT_WRITE");
  long n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Zero, a negative number or text that is not wholly a number leaves the hook unarmed.
  if (error != std::errc() || end != text.data() + text.size() || n <= 0) return;
  writes_before_kill.store(n);
  core::detail::SetBeforeReplace(&killAtItsWrite);
}

namespace detail {

std::int64_t diskFree(const std::string& folder) {
  struct statvfs fs {};
  // An empty folder answers -1 without calling statvfs.
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return -1;
  // Blocks available to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

}  // namespace detail

}  // namespace trelvik::effects
