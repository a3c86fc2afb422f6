#pragma once
// The launcher app Perchwick.app on a Mac: finding the packaged menu-bar app
// or the bundle setup builds itself (which opens the launcher in a Terminal
// tab under the profile "Kelmora"), judging it and building it; and the
// setup steps that put the launcher and the menu bar in place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

inline constexpr std::string_view kPackagedAppID = "com.kelmora.trelvik.launcher";
inline constexpr std::string_view kSelfBuiltAppID = "link.kelmora.trelvik.launcher";

// TRELVIK_APPLICATIONS when set, else /Applications.
std::string systemApplications();
// Applications in the home folder.
std::string userApplications();
// Where a self-built bundle goes: the system folder when this user may
// write into it, else the personal one.
std::string appFolder();
// Perchwick.app in the system folder when it is the packaged app; "".
std::string packagedApp();
// The packaged app, else Perchwick.app in appFolder().
std::string appBundle();
// Whether the bundle's Info.plist names the self-built identifier (an
// unreadable one never does).
bool isOurBundle(const std::string& bundle);
// Self-built bundles (Perchwick.app, Trel-Vik.app in either folder) that are
// not the current bundle; all of them once the packaged app is there.
std::vector<std::string> staleBundles();

// The app version of this program's version text: the first "1.2" or
// "1.2.3" after a release-tag prefix and one "v"; "0" when there is none.
std::string appVersionOf(std::string_view version);
std::string appVersion();
std::string appInfoPlist();
// The AppleScript that has Terminal run `command` in a new tab under the
// profile Kelmora and come to the front.
std::string terminalScript(std::string_view command);
// The start script: Terminal runs this program in the coding folder.
std::string appExecutable(const std::string& coding);

// "present", "out of date" or "missing".
std::string appState(const std::string& coding);

// The lines to report, kept also when the build failed part-way.
struct AppBuild {
  std::vector<std::string> lines;
  Status status;
};
// Builds or refreshes the self-built bundle (or, beside the packaged app,
// only removes stale bundles). A Perchwick.app that is not a self-built
// bundle is never built into: it is left and reported.
AppBuild buildApp(const std::string& coding);

// What one setup step reports to the run: what changed outside the coding
// folder, advice for the person, the short names of what is still to do and
// how many failures there were. Warnings are printed as they happen.
struct StepReport {
  std::vector<std::string> outside;
  std::vector<std::string> notes;
  std::vector<std::string> unfinished;
  int failed = 0;
};

// macOS: imports the Terminal profile and builds the app when either is not
// present. Windows: the Windows Terminal profile and the Start-menu entry.
// Linux: nothing. `now` stamps the advice to restart Windows Terminal.
StepReport launcherStep(const std::string& coding, core::Time now, Os os = kOs);

// Nothing with `no_tray`; otherwise runs `apply` for this program.
StepReport trayStep(bool no_tray, const std::string& bench_path, const std::string& coding, const TrayApplier& apply);

}  // namespace trelvik::machine
