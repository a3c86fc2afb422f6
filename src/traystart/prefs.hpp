#pragma once
// The tray's record of what the person chose: ".bench/development/tray.md"
// in the coding folder. One "Key: value" line per key, keys in byte order,
// under a header line. Keys the program does not know are kept.
//
//   Available      "yes" or "no"   the person offers the bench for remote work
//   Quit           a UTC second    when the menu bar was last quit from a terminal
//   StartAtSignIn  "on" or "off"   whether the menu-bar app starts at sign-in

#include <map>
#include <string>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::traystart {

using Prefs = std::map<std::string, std::string>;

inline constexpr char kPrefsHeader[] = "# The tray's record of what the person chose - Trelvik writes it.";
inline constexpr char kQuitLayout[] = "2006-01-02T15:04:05Z";

// The preferences file of a coding folder.
std::string PrefsPath(const std::string& coding);

// The keys and values of the file; empty when it is missing or unreadable.
Prefs ReadPrefs(const std::string& coding);

// Applies `changes` (an empty value removes its key) and replaces the file
// whole (folder mode 0700, file mode 0600). On failure the file stays as it was.
Status SetPrefs(const std::string& coding, const Prefs& changes);

// "on", "off" or "" (nothing recorded) from StartAtSignIn.
std::string Choice(const std::string& coding);
Status RecordChoice(const std::string& coding, bool on);

// Records a quit at `moment` (UTC, to the second).
Status RecordQuit(const std::string& coding, core::Time moment);
// Removes a recorded quit; the file is not touched when none is recorded.
void ClearQuit(const std::string& coding);
// Whether a quit is recorded later than `moment`.
bool QuitSince(const std::string& coding, core::Time moment);

}  // namespace trelvik::traystart
