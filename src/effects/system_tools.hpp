#pragma once
// The operating system's own programs that trelvik runs by absolute path, so
// that nothing placed earlier on PATH can stand in for them. This is the one
// table of those paths for the whole package. Programs that are looked up on
// PATH (git, gh, ps, pbpaste, osascript for tabs and notifications) are not
// here; tests steer those through PATH.
//
// Outside macOS these programs are absent: starting one fails, and each
// effect takes its own failure path.

#include <string>

namespace trelvik::effects {

enum class SystemTool {
  kCaffeinate,  // /usr/bin/caffeinate: keeping the Mac awake
  kLaunchctl,   // /bin/launchctl: launch agents
  kOpen,        // /usr/bin/open: opening files and apps
  kPkill,       // /usr/bin/pkill: quitting the menu-bar app by name
  kOsascript,   // /usr/bin/osascript: quitting an app by bundle identifier
  kCodesign,    // /usr/bin/codesign: ad-hoc signing
  kDefaults,    // /usr/bin/defaults: reading Terminal's preferences
  kSecurity,    // /usr/bin/security: the keychain item of the sign-in's key
  kPkgutil,     // /usr/sbin/pkgutil: installer package signatures and expansion
  kSpctl,       // /usr/sbin/spctl: Gatekeeper's assessment of a package
  kXcodeSelect, // /usr/bin/xcode-select: the developer folder (for stapler)
};

// The path `tool` is run from: its fixed place, or the stub a test put there.
std::string SystemToolPath(SystemTool tool);

// For tests: while this lives, `tool` runs `path` (a stub script) instead of
// the system's program; the previous path comes back when it goes away.
class ScopedSystemTool {
 public:
  ScopedSystemTool(SystemTool tool, std::string path);
  ~ScopedSystemTool();
  ScopedSystemTool(const ScopedSystemTool&) = delete;
  ScopedSystemTool& operator=(const ScopedSystemTool&) = delete;

 private:
  SystemTool tool_;
  std::string previous_;
};

}  // namespace trelvik::effects
