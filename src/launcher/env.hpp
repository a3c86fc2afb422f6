#pragma once
// The launcher's side of the start-up hooks: the reboot-pending line of the
// banner. (The environment builder, the banner lines, the after-menu step
// and the tool replies are declared with the run in launcher.hpp.)

#include <optional>
#include <string>

#include "core/timefmt.hpp"

namespace trelvik::launcher {

// The reboot-pending line for the moment `now`, empty when there is nothing
// to say. On macOS the facts come only from the test fixture.
std::string RebootLine(core::Time now);

namespace detail {

// Why the operating system wants a restart, and its active hours.
struct RebootFacts {
  bool WuReboot = false;     // Windows Update wants a restart
  bool CbsReboot = false;    // component servicing wants a restart
  bool FileRenames = false;  // file renames wait for a restart
  std::optional<int> ActiveStart;  // hour of the day
  std::optional<int> ActiveEnd;    // hour of the day
};

// The facts from TRELVIK_TEST_REGISTRY in test-fixture mode; otherwise none
// are pending.
RebootFacts readRebootFacts();

}  // namespace detail
}  // namespace trelvik::launcher
