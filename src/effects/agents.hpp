#pragma once
// The macOS side effects of machine setup, the tray and the launcher:
// per-user launch agents, opening files and apps, quitting the menu-bar app,
// ad-hoc signing and reading Terminal's preferences. Beside them the test
// markers that stand for the menu-bar app's state in test-fixture mode, and
// the Windows-only operations (logon task, Start-menu shortcut, startup
// value), which here answer from test files or refuse.
//
// Outside test-fixture mode the system programs run from the paths in
// system_tools.hpp; where they are absent (any machine but a Mac) each
// operation takes its failure path. In test-fixture mode each operation
// writes its record line instead of acting and honours the forced failures.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::effects {

// The menu-bar app's process name, signalled when asking it to quit fails.
inline constexpr char kMenuBarProcess[] = "Perchwick";

// ---- Launch agents ------------------------------------------------------------

// This user's launch agents folder, ~/Library/LaunchAgents; in test-fixture
// mode "LaunchAgents" in the record folder.
std::string LaunchAgentFolder();

// Removes the launch agent file `path` (without unloading it); one that is
// not there is no error. Test-fixture mode also records
// "launch-agent-remove".
Status RemoveLaunchAgentFile(const std::string& path);

// Loads the launch agent `plist` into this user's GUI domain, booting out a
// loaded copy first, so loading twice is safe. The error is launchctl's last
// output line.
Status LoadLaunchAgent(const std::string& plist);

// Unloads the launch agent `plist`; one that was not loaded is no error.
Status UnloadLaunchAgent(const std::string& plist);

// ---- Files and apps -----------------------------------------------------------

// Opens a file, folder or address with its default app. True when opened.
bool OpenFile(const std::string& path);

// Whether the app bundle `app` is installed: it exists; always in
// test-fixture mode, where opening it only records.
bool AppInstalled(const std::string& app);

// Opens `app` (a path or a name) in the background, handing it `args`.
bool OpenApp(const std::string& app, const std::vector<std::string>& args);

// Asks the app with `bundle_id` to quit (the menu-bar app's process is
// signalled when that fails or hangs). True when asked or signalled.
bool QuitApp(const std::string& bundle_id);

// Signs the app bundle at `app` ad hoc.
Status AdHocSign(const std::string& app);

// Terminal.app's preferences as an XML property list; empty when not
// available. TRELVIK_TERMINAL_PREFS names a file to read instead.
std::string TerminalPrefs();

// ---- Menu-bar app markers (test-fixture mode) -----------------------------------

// In test-fixture mode notes that the menu-bar app was started.
void TestTrayStarted();

// Whether the menu-bar app counts as running: its test marker exists (always
// false outside test-fixture mode).
bool TrayRunning();

// Whether the tray runs: another process holds its writer lock `lock` (the
// error says why the lock could not be tried); in test-fixture mode whether
// TrayRunning's marker exists.
Result<bool> TrayHoldsLock(const std::string& lock);

// ---- Windows-only operations ---------------------------------------------------

// The registered logon task's action line, empty when none.
std::string LogonTask();

// Registers a task that runs `program` with `args` at logon; the message
// says what was registered. `description` is not used on this platform.
Result<std::string> RegisterLogonTask(const std::string& name, const std::string& description,
                                      const std::string& program,
                                      const std::vector<std::string>& args);

// Removes the logon task `name`; one that is not there is no error.
Status RemoveLogonTask(const std::string& name);

// A Start-menu shortcut.
struct Shortcut {
  std::string Path;         // the shortcut file
  std::string Target;       // the program it starts
  std::string Arguments;
  std::string WorkingDir;
  std::string Icon;
  std::string AppID;        // the application identity
  std::string Description;
};
Status WriteShortcut(const Shortcut& shortcut);

// The start-at-sign-in value, when there is one.
std::optional<std::string> StartupValue();

// Removes the start-at-sign-in value `name`; true when one was removed.
Result<bool> RemoveStartupValue(const std::string& name);

namespace detail {

// The last line of `output` after trimming (empty output: empty text).
std::string lastLine(std::string_view output);

// Paths of the test markers in the record folder.
std::string testTrayFile();
std::string testRunFile();
std::string testLogonFile();

}  // namespace detail
}  // namespace trelvik::effects
