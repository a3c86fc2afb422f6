#include "effects/fixture.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "effects/effects.hpp"

namespace trelvik::effects {

std::chrono::nanoseconds Poll(Wait wait, std::chrono::nanoseconds usual) {
  std::string_view name;
  switch (wait) {
    case Wait::Slot: name = "SLOT_POLL"; break;
    case Wait::Limit: name = "LIMIT_POLL"; break;
    case Wait::Codex: name = "CODEX_POLL"; break;
  }
  return TestPoll(name, usual);
}

std::chrono::milliseconds WatchPeriod(std::chrono::milliseconds usual) {
  const std::string fixture = TestMode() ? SwitchText("WATCH_MS") : "";
  int ms = 0;
  if (!fixture.empty() && std::from_chars(fixture.data(), fixture.data() + fixture.size(), ms).ec == std::errc() &&
      ms > 0)
    return std::chrono::milliseconds(ms);
  return usual;
}

bool SkipSleep() { return TestMode() && SwitchText("NO_SLEEP") == "1"; }

bool StopWaiting() { return TestMode() && SwitchText("WAIT_STOP") == "1"; }

}  // namespace trelvik::effects
