#pragma once
// Running `trelvik resume` when the person signs in: a launch agent on
// macOS, a desktop autostart entry on Linux, a logon task on Windows.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

inline constexpr std::string_view kResumeLabel = "com.kelmora.trelvik.resume";
inline constexpr std::string_view kResumeTask = "Trel-Vik Resume";

std::string resumeAgentFile(Os os = kOs);
std::string resumeAutostartFile(Os os = kOs);
std::string resumeAgentPlist(Os os = kOs);
std::string resumeAutostart(Os os = kOs);

// `arg` as one argument of a desktop entry's Exec key: quoted, with the
// quoting and the key's own string escapes applied.
std::string desktopExecArg(std::string_view arg);

// "missing", "registered" or "registered (runs something else)".
std::string resumeState(Os os = kOs);
// Replaces whatever is registered under this system's name; the note says
// what was done.
Result<std::string> registerResume(Os os = kOs);
// "blocked by policy" when Windows' sign-in after a restart is blocked, ""
// otherwise (only the test registry can say so here).
std::string arsoState();

}  // namespace trelvik::machine
