#pragma once
// Start at sign-in for the menu-bar app Perchwick: its per-user launch
// agent (only ever written and removed; launchd reads it at the next
// sign-in), whether a tray server runs for a coding folder (its tray lock),
// opening and quitting the app, and the steps that setup, the `tray`
// subcommand, the background job and uninstall run.
//
// In test-fixture mode the agent file lies in "LaunchAgents" of the test
// record folder, the app need not exist, a started app is marked in the
// record folder and Running answers from that mark.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::traystart {

inline constexpr char kDefaultApp[] = "/Applications/Perchwick.app";
inline constexpr char kBundleID[] = "com.kelmora.trelvik.launcher";
inline constexpr char kAgentLabel[] = "com.kelmora.trelvik.menubar";
inline constexpr char kAgentFile[] = "com.kelmora.trelvik.menubar.plist";
inline constexpr char kMenuBarOnly[] = "--menu-bar-only";

// TRELVIK_MENUBAR_APP when set, else /Applications/Perchwick.app.
std::string MenuBarAppPath();

// A start-at-sign-in implementation.
class Startup {
 public:
  virtual ~Startup() = default;
  // On, and exactly as this program would set it up.
  virtual bool Current() const = 0;
  // On, whatever it starts.
  virtual bool Enabled() const = 0;
  virtual Status Set(bool on) const = 0;
  // Where the agent file lies, for messages.
  virtual std::string Where() const = 0;
};

// The launch agent of the app bundle `App`.
class LaunchAgent : public Startup {
 public:
  explicit LaunchAgent(std::string app) : app_(std::move(app)) {}
  bool Current() const override;
  bool Enabled() const override;
  Status Set(bool on) const override;
  std::string Where() const override;
  const std::string& App() const { return app_; }

 private:
  std::string app_;
};

// The agent file's text for the app bundle `app`: its executable is
// Contents/MacOS/<bundle name less ".app">, escaped for XML.
std::string AgentPlist(const std::string& app);

// The start-at-sign-in implementation of this machine; none when the
// menu-bar app is not installed.
std::unique_ptr<Startup> Platform(const std::string& self);

// The tray lock of a coding folder.
std::string LockPath(const std::string& coding);

// Whether a tray server holds the coding folder's tray lock. A lock that
// cannot be tried at all (the folder cannot be made, the file opened) is an
// error, not an answer.
Result<bool> Running(const std::string& coding);

// Opens the menu-bar app in the background with --menu-bar-only.
Status Start(const std::string& self, const std::string& bench_path, const std::string& coding, bool foreground);

// Polls Running every 200 ms of `clock` until it answers no (true) or `wait`
// passed (false). An error of Running ends the wait with that error.
Result<bool> WaitStopped(const std::string& coding, std::chrono::milliseconds wait, const context::Clock& clock);

// Asks the menu-bar app to quit by its bundle identifier.
bool AskQuit();
bool AskQuitAll();

// What a step changed (done), what it left alone and why (notes), and what
// failed.
struct Outcome {
  std::vector<std::string> done;
  std::vector<std::string> notes;
  std::optional<Error> error;
};

// Makes the menu bar follow the person's choice: writes the agent unless
// the choice is off, and opens the app when no tray server runs.
Outcome Apply(const std::string& self, const std::string& bench_path, const std::string& coding);

// The background job's step: opens the app when start at sign-in is on, no
// server runs and no quit was recorded after `since`. One line for the
// launcher log, or "" when nothing was done.
std::string Ensure(const std::string& self, const std::string& bench_path, const std::string& coding,
                   core::Time since);

// After an installation: quits a running app, waits up to 15 s of `clock`,
// then Apply.
Outcome Reinstalled(const std::string& self, const std::string& bench_path, const std::string& coding,
                    const context::Clock& clock);

// The uninstall step: removed lines and problem lines.
struct Removal {
  std::vector<std::string> removed;
  std::vector<std::string> problems;
};
Removal Remove(const std::string& self, const std::string& coding, bool dry_run);

}  // namespace trelvik::traystart
