/*
 * Carries out the macOS effects of setup and the tray by running system programs, and in
 * test-fixture mode records most effects instead. Most operations first check TestMode. In that
 * mode they write a record line and then answer from a forced failure or a marker file in the
 * record folder. Otherwise they run the tool at SystemToolPath through detail::runDiscarding or
 * detail::capture, and a nonzero exit becomes a failure whose text is the tool's last output line.
 * The Windows-only operations act only on test markers and refuse outside test-fixture mode.
 */
#include "effects/agents.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/pkg.hpp"
#include "effects/system_tools.hpp"
#include "effects/terminal.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::effects {
namespace {

using std::chrono::seconds;

// Limits for the tool runs that get one. RanClean passes no limit unless given one, and among its
// callers only QuitApp's script passes a limit.
constexpr seconds kLaunchctlTimeout{30};
constexpr seconds kCodesignTimeout{60};
constexpr seconds kDefaultsTimeout{30};
constexpr seconds kQuitScriptTimeout{8};

// This user's launchd GUI domain.
std::string GuiDomain() { return "gui/" + std::to_string(::getuid()); }

// True when `program` started and exited with status 0.
bool RanClean(const std::string& program, const std::vector<std::string>& args,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  // A program that could not be run gives no result and counts as false, the same as a nonzero
  // exit.
  auto run = detail::runDiscarding(program, args, timeout);
  return run && run->status.Success();
}

// Writes a test marker file whole (the record folder is created first);
// failures are the caller's to ignore or return.
Status WriteMarker(const std::string& path, std::string_view content) {
  // Creates the parent folder first, so a marker can go into a record folder that does not exist
  // yet.
  TRY(core::MakeDirs(core::Dir(path)));
  return core::ReplaceFile(path, content);
}

// Removes `path`; the error keeps errno, so a missing file is NotFound().
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::Errno("remove " + path));
  return {};
}

}  // namespace

// ---- Launch agents ------------------------------------------------------------

std::string LaunchAgentFolder() {
  if (TestMode()) return core::Join(RecordDir(), "LaunchAgents");
  return core::Join(core::Home(), "Library", "LaunchAgents");
}

Status RemoveLaunchAgentFile(const std::string& path) {
  // Any error other than NotFound returns before recording, so a missing file is recorded like a
  // removed one but a failed removal is not. In test-fixture mode the file is really removed too.
  if (auto removed = RemoveFile(path); !removed && !removed.error().NotFound()) return removed;
  if (TestMode()) Record("launch-agent-remove", path);
  return {};
}

Status LoadLaunchAgent(const std::string& plist) {
  if (TestMode()) {
    // The record line is written before the forced failure is checked, so a failing call still
    // leaves its line.
    Record("launch-agent", plist);
    if (Fails("launch-agent")) return Fail("launchctl failed (test)");
    return {};
  }
  const std::string launchctl = SystemToolPath(SystemTool::kLaunchctl);
  // A copy loaded earlier (or a stale one) would make bootstrap fail; one
  // that is not loaded is no obstacle, so the outcome is not looked at.
  (void)detail::runDiscarding(launchctl, {"bootout", GuiDomain(), plist});
  // Only bootstrap's exit code decides. Output "Warning: something\nBootstrap failed: 5:
  // Input/output error  \n\n" becomes the error "Bootstrap failed: 5: Input/output error".
  const Captured boot =
      detail::capture(kLaunchctlTimeout, launchctl, {"bootstrap", GuiDomain(), plist});
  if (boot.code != 0) return Fail(detail::lastLine(boot.output));
  return {};
}

Status UnloadLaunchAgent(const std::string& plist) {
  if (TestMode()) {
    Record("launch-agent-unloaded", plist);
    if (Fails("launch-agent-unloaded")) return Fail("launchctl failed (test)");
    return {};
  }
  const Captured out = detail::capture(kLaunchctlTimeout, SystemToolPath(SystemTool::kLaunchctl),
                                       {"bootout", GuiDomain(), plist});
  if (out.code == 0) return {};
  // The phrase is matched case-insensitively anywhere in the output, whatever the exit code.
  // "Boot-out failed: 3: No Such Process" with exit 3 therefore counts as already unloaded.
  if (core::AsciiLower(out.output).find("no such process") != std::string::npos) return {};
  return Fail(detail::lastLine(out.output));
}

// ---- Files and apps -----------------------------------------------------------

bool OpenFile(const std::string& path) {
  if (TestMode()) {
    Record("open", path);
    return !Fails("open");
  }
  return RanClean(SystemToolPath(SystemTool::kOpen), {path});
}

bool AppInstalled(const std::string& app) { return TestMode() || core::Exists(app); }

bool OpenApp(const std::string& app, const std::vector<std::string>& args) {
  if (TestMode()) {
    std::vector<std::string> words = {app};
    words.insert(words.end(), args.begin(), args.end());
    // Trimming keeps the record line to the app alone when args is empty.
    Record("open-app", core::TrimSpace(core::JoinWords(words)));
    return !Fails("open-app");
  }
  // -g: leave the app in the background; --args even when there are none.
  std::vector<std::string> open_args = {"-g", "-a", app, "--args"};
  open_args.insert(open_args.end(), args.begin(), args.end());
  return RanClean(SystemToolPath(SystemTool::kOpen), open_args);
}

bool QuitApp(const std::string& bundle_id) {
  if (TestMode()) {
    Record("quit-app", bundle_id);
    if (Fails("quit-app")) return false;
    (void)RemoveFile(detail::testTrayFile());
    return true;
  }
  // The identifier goes in as an AppleScript string, so no identifier can
  // add statements of its own to the script.
  const std::string script =
      "tell application id " + detail::appleScriptString(bundle_id) + " to quit";
  if (RanClean(SystemToolPath(SystemTool::kOsascript), {"-e", script}, kQuitScriptTimeout)) {
    return true;
  }
  // The app did not answer (or osascript hung): signal its process by name.
  return RanClean(SystemToolPath(SystemTool::kPkill), {"-TERM", "-x", kMenuBarProcess});
}

Status AdHocSign(const std::string& app) {
  if (TestMode()) {
    Record("codesign", app);
    if (Fails("codesign")) return Fail("codesign failed (test)");
    return {};
  }
  const Captured out = detail::capture(kCodesignTimeout, SystemToolPath(SystemTool::kCodesign),
                                       {"--force", "--sign", "-", app});
  // Empty output still fails, as "codesign: " with nothing after it.
  if (out.code != 0) return Fail("codesign: " + detail::lastLine(out.output));
  return {};
}

std::string TerminalPrefs() {
  // A named file wins in either mode. If it cannot be read the answer is empty, and defaults is
  // never run.
  const std::string file = core::Getenv("TRELVIK_TERMINAL_PREFS");
  if (!file.empty()) {
    auto data = core::ReadFile(file);
    return data ? *data : std::string();
  }
  if (TestMode()) return {};
  const Captured out = detail::capture(kDefaultsTimeout, SystemToolPath(SystemTool::kDefaults),
                                       {"export", "com.apple.Terminal", "-"});
  // Any nonzero exit, such as a missing domain, gives empty text rather than an error.
  return out.code == 0 ? out.output : std::string();
}

// ---- Menu-bar app markers -------------------------------------------------------

void TestTrayStarted() {
  // Outside test-fixture mode this does nothing. A failed marker write is ignored.
  if (!TestMode()) return;
  (void)WriteMarker(detail::testTrayFile(), "running\n");
}

bool TrayRunning() { return TestMode() && core::Exists(detail::testTrayFile()); }

Result<bool> TrayHoldsLock(const std::string& lock) {
  if (TestMode()) return TrayRunning();
  // A zero wait tries the lock once. Getting it means no other process holds it, so the tray is
  // not running.
  Result<writerlock::Unlock> held = writerlock::Mutex(lock, std::chrono::milliseconds(0));
  if (held) return false;
  if (writerlock::IsBusy(held.error())) return true;
  // Any other failure, such as a lock path that cannot be made, is returned wrapped with the path
  // instead of being read as true or false.
  return Fail(held.error().Wrapped("the tray lock " + lock));
}

// ---- Windows-only operations ---------------------------------------------------

std::string LogonTask() {
  if (!TestMode()) return {};
  auto data = core::ReadFile(detail::testLogonFile());
  // Trimmed on reading, so an action stored as "\"/q\" " reads back as "\"/q\"".
  return data ? std::string(core::TrimSpace(*data)) : std::string();
}

Result<std::string> RegisterLogonTask(const std::string& name, const std::string& /*description*/,
                                      const std::string& program,
                                      const std::vector<std::string>& args) {
  if (!TestMode()) return Fail("a scheduled task is a Windows thing");
  // Only the program is quoted, and args are joined as given. The marker is written before the
  // forced failure is checked, so a failed registration still leaves its action behind.
  const std::string action = "\"" + program + "\" " + core::JoinWords(args);
  Record("logon-task", name + "\t" + action);
  (void)WriteMarker(detail::testLogonFile(), action);
  if (Fails("logon-task")) return Fail("task registration failed (test)");
  return "registered the scheduled task " + core::Quote(name) + " at your logon: " + action;
}

Status RemoveLogonTask(const std::string& name) {
  if (!TestMode()) return Fail("a scheduled task is a Windows thing");
  Record("logon-task-removed", name);
  // The record line and the unlink both come first. A missing marker is success even under a
  // forced failure, while a forced failure with a marker present is reported after the marker is
  // already gone.
  auto removed = RemoveFile(detail::testLogonFile());
  if (!removed && removed.error().NotFound()) return {};
  if (Fails("logon-task-removed")) return Fail("task removal failed (test)");
  return removed;
}

Status WriteShortcut(const Shortcut& s) {
  if (!TestMode()) {
    // Outside test-fixture mode the folder is still created before the refusal, though no shortcut
    // file is written.
    TRY(core::MakeDirs(core::Dir(s.Path)));
    return Fail("a .lnk shortcut is a Windows thing");
  }
  // Description is neither recorded nor written to the marker.
  Record("shortcut", s.Path + "\t" + s.Target + "\t" + s.Arguments + "\t" + s.WorkingDir + "\t" +
                         s.Icon + "\t" + s.AppID);
  if (Fails("shortcut")) return Fail("shortcut failed (test)");
  const std::string content = "shortcut recorded (test)\n" + s.Target + "\n" + s.Arguments + "\n" +
                              s.WorkingDir + "\n" + s.Icon + "\n" + s.AppID + "\n";
  return WriteMarker(s.Path, content);
}

std::optional<std::string> StartupValue() {
  if (!TestMode()) return std::nullopt;
  auto data = core::ReadFile(detail::testRunFile());
  if (!data) return std::nullopt;
  // Returned as stored, untrimmed, unlike LogonTask.
  return std::move(*data);
}

Result<bool> RemoveStartupValue(const std::string& name) {
  if (!TestMode()) return false;
  Record("startup-removed", name);
  const std::string file = detail::testRunFile();
  // The record line is written even when there is nothing to remove. With no marker the forced
  // failure is never consulted and the answer is false.
  if (!core::Exists(file)) return false;
  if (Fails("startup-removed")) {
    return Fail(ErrStartup("start at sign-in could not be removed (test)"));
  }
  TRY(RemoveFile(file));
  return true;
}

namespace detail {

std::string lastLine(std::string_view output) {
  const std::string_view trimmed = core::TrimSpace(output);
  const size_t nl = trimmed.rfind('\n');
  // "a\n  b  \n\n  " trims to "a\n  b", its last line is "  b", and the second trim gives "b".
  // With no newline, the whole trimmed text is returned.
  return std::string(core::TrimSpace(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1)));
}

// Marker paths follow RecordDir, so they move with TRELVIK_TEST_RECORD.
std::string testTrayFile() { return core::Join(RecordDir(), "tray-running.txt"); }
std::string testRunFile() { return core::Join(RecordDir(), "run-key.txt"); }
std::string testLogonFile() { return core::Join(RecordDir(), "logon-task.txt"); }


}  // namespace detail
}  // namespace trelvik::effects
