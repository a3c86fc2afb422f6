#pragma once
// Terminal primitives shared by the launcher, the runners and the tray:
// finding the terminal that opens session tabs, opening a tab that runs a
// command, posting a desktop notification and reading the clipboard.
//
// None of these has a time-out: the outside program (osascript, a custom
// terminal command, pbpaste) runs to its end with this process's environment
// and folder, empty input and its output discarded (except pbpaste's). In
// test-fixture mode each writes its record line instead of acting.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/subprocess.hpp"

namespace trelvik::effects {

// The kinds of terminal host.
inline constexpr std::string_view kHostCustom = "custom";             // TRELVIK_TERMINAL
inline constexpr std::string_view kHostTerminalApp = "terminal-app";  // Terminal.app via osascript

// The Terminal profile every Terminal.app tab opens with (machine setup
// imports it).
inline constexpr std::string_view kTerminalProfile = "Kelmora";

// The terminal that opens session tabs.
struct Host {
  std::string Kind;     // kHostCustom or kHostTerminalApp
  std::string Command;  // the program run to open a tab
  std::string Name;     // display name: TRELVIK_TERMINAL as set, or "Terminal.app"
  std::string Profile;  // left empty by FindHost
};

// The terminal host, read from the environment at each call: the command
// named by TRELVIK_TERMINAL when that is set (none when it cannot be found;
// it never falls back to Terminal.app), else Terminal.app when osascript is
// on PATH, else none.
std::optional<Host> FindHost();

// Opens a new tab of `host` running `program` with `args` in `folder` (empty:
// no change of folder). `title` names the tab in the test record only. True
// when the tab was opened; always false without a host.
bool OpenTab(const std::optional<Host>& host, const std::string& title, const std::string& program,
             const std::vector<std::string>& args, const std::string& folder);

// The AppleScript that opens a Terminal.app tab running `shell_line` under
// the Terminal profile, then brings Terminal to the front.
std::string AppleScript(std::string_view shell_line);

// Posts a desktop notification; returns a short status for the caller's log
// ("notification sent", "notification failed", or the test-mode texts).
std::string Notify(const std::string& title, const std::string& message);

// The clipboard's text, and a problem for the person that is empty unless
// the clipboard could not be read.
struct ClipboardText {
  std::string Text;
  std::string Problem;
};
ClipboardText Clipboard();

namespace detail {


// `text` as an AppleScript string literal: backslashes doubled, double
// quotes escaped, the whole between double quotes.
std::string appleScriptString(std::string_view text);

// Runs `program` (a path, not looked up) with `args` to its end: inherited
// environment and folder, empty input, output discarded, killed at `timeout`
// when one is given. The error is a failed start.
Result<core::RunResult> runDiscarding(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace detail
}  // namespace trelvik::effects
