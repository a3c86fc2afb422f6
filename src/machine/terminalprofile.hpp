#pragma once
// The Terminal profile "Kelmora" that the program's tabs and the launcher
// app ask Terminal.app for: whether Terminal has it as this program carries
// it, and importing it by opening the carried settings file. A record in the
// bench's .bench folder remembers what was imported, so that later runs
// answer from it without reading Terminal's preferences.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "machine/plist.hpp"

namespace trelvik::machine {

inline constexpr std::string_view kTerminalProfileName = "Kelmora";

// The settings that tell one version of the profile from another: the
// background colour, ANSI blue, ANSI yellow and the font, white space
// removed; empty when the node is none or lacks one of them.
std::string profileFingerprint(const PlistNode* profile);

// "present", "out of date" or "missing".
std::string terminalProfileState(const std::string& coding);

// Writes the profile into .bench and opens it, which makes Terminal add it;
// the note for the person. An unwritable file's error, or "Terminal did not
// open <file>".
Result<std::string> importTerminalProfile(const std::string& coding);

namespace detail {
// Kelmora.terminal in the coding folder's .bench.
std::string terminalProfileFile(const std::string& coding);
// The record's fingerprint of the profile this program carries.
std::string carriedProfileFingerprint();
}  // namespace detail

}  // namespace trelvik::machine
