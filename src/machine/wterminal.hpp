#pragma once
// Windows Terminal: a profile "Perchwick" with the colour scheme "Kelmora"
// and the launcher's icon, handed to Windows Terminal as a fragment file (its
// own settings and default profile are never changed), and a Start-menu
// entry that opens it. A record in .bench remembers what the entry was made
// from and whether the person was told to restart Windows Terminal.
//
// Only setup on Windows writes these; TRELVIK_WT stands in for the search
// for Windows Terminal on every platform.

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "effects/agents.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

inline constexpr char kWtProfileGuid[] = "{895b1cde-fea7-4eff-a0ac-a1c2703d6839}";

// The Windows Terminal program: TRELVIK_WT ("none" for none), else on
// Windows wt.exe in WindowsApps or on PATH; "" when there is none.
std::string wtExe(Os os = kOs);

std::string fragmentFile(Os os = kOs);
std::string iconDir(Os os = kOs);
std::string shortcutFile(Os os = kOs);
// The .png and the .ico icon, named after their bytes.
std::pair<std::string, std::string> iconFiles(Os os = kOs);
// The program's icon files now in the icon folder, tagged or not.
std::vector<std::string> ownIcons(Os os = kOs);
// Both icon files hold exactly the carried bytes.
bool iconsCurrent(Os os = kOs);
// Writes the icons when they are not current and removes earlier tagged
// ones; the lines to show.
std::vector<std::string> writeIcons(Os os = kOs);

// The fragment for the coding folder and program path.
std::string fragmentText(const std::string& coding, const std::string& program, Os os = kOs);
// "missing", "present" or "out of date".
std::string fragmentState(const std::string& coding, Os os = kOs);

// Lines to show, kept also when the write failed.
struct WtWrite {
  std::vector<std::string> lines;
  Status status;
};
WtWrite writeFragment(const std::string& coding, Os os = kOs);

// Windows Terminal's own settings files (only read), in the order searched.
std::vector<std::string> wtSettingsFiles(Os os = kOs);
// Whether Windows Terminal has loaded the profile, and whether that is known
// (a settings file could be read).
struct ProfileLoaded {
  bool loaded = false;
  bool known = false;
};
ProfileLoaded profileLoaded(Os os = kOs);

effects::Shortcut shortcutSpec(const std::string& coding, Os os = kOs);
// "missing", "present" or "out of date".
std::string shortcutState(const std::string& coding, Os os = kOs);
WtWrite writeShortcut(const std::string& coding, Os os = kOs);

// Once, when Windows Terminal has not loaded the profile yet: the advice to
// restart it (the moment told is recorded at `now`); "" otherwise.
std::string restartNote(const std::string& coding, core::Time now, Os os = kOs);

// Brings an existing fragment and Start-menu entry up to date after an
// install (creating neither); the lines to show. Nothing off Windows.
std::vector<std::string> RefreshDesktop(const std::string& coding, Os os = kOs);

}  // namespace trelvik::machine
