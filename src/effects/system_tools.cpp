/*
 * Keeps one process-wide table of absolute program paths indexed by SystemTool and guarded by a
 * mutex. SystemToolPath copies a slot out under the lock. ScopedSystemTool swaps a new path in
 * when built and swaps the saved one back when destroyed, so nested scopes restore in reverse
 * order.
 */
#include "effects/system_tools.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace trelvik::effects {
namespace {

// Counts on kXcodeSelect being the last enumerator; the initializer below lists the paths in
// enumerator order.
constexpr size_t kToolCount = static_cast<size_t>(SystemTool::kXcodeSelect) + 1;

struct Table {
  std::mutex mu;
  std::array<std::string, kToolCount> paths = {
      "/usr/bin/caffeinate",  // kCaffeinate
      "/bin/launchctl",       // kLaunchctl
      "/usr/bin/open",        // kOpen
      "/usr/bin/pkill",       // kPkill
      "/usr/bin/osascript",   // kOsascript
      "/usr/bin/codesign",    // kCodesign
      "/usr/bin/defaults",    // kDefaults
      "/usr/bin/security",    // kSecurity
      "/usr/sbin/pkgutil",    // kPkgutil
      "/usr/sbin/spctl",      // kSpctl
      "/usr/bin/xcode-select",  // kXcodeSelect
  };
};

// Never destroyed: threads that outlive main may still look a tool up.
Table& table() {
  static Table* t = new Table;
  return *t;
}

std::string Exchange(SystemTool tool, std::string path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // std::exchange hands back the old path so that the caller can restore it later.
  return std::exchange(t.paths[static_cast<size_t>(tool)], std::move(path));
}

}  // namespace

std::string SystemToolPath(SystemTool tool) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.paths[static_cast<size_t>(tool)];
}

ScopedSystemTool::ScopedSystemTool(SystemTool tool, std::string path)
    : tool_(tool), previous_(Exchange(tool, std::move(path))) {}

ScopedSystemTool::~ScopedSystemTool() { Exchange(tool_, std::move(previous_)); }

}  // namespace trelvik::effects
