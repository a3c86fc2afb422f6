#pragma once
// The skill file that teaches the coding tools how briefs work, installed
// for Claude Code and Codex, and the pointer blocks of the coding folder's
// CLAUDE.md and AGENTS.md.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

extern const std::string_view skillMD;

inline constexpr std::string_view kPointerMarker = "<!-- trelvik -->";

struct skillTarget {
  std::string Tool;  // the tool's command name
  std::string Home;  // its configuration folder: whether the tool is here
  std::string File;  // where its copy of the skill goes
};

// "claude" then "codex".
std::vector<skillTarget> skillTargets(Os os = kOs);
// The targets whose tool is present: its configuration folder exists, or
// `found` gives the tool a path.
std::vector<skillTarget> skillTools(const std::map<std::string, std::string>& found, Os os = kOs);
// "missing", "present" or "out of date".
std::string skillState(const skillTarget& t);
// Writes the skill when it is not present; the note ("installed ..." or
// "updated ..."), empty when nothing was done.
Result<std::string> installSkill(const skillTarget& t);

// "CLAUDE.md" then "AGENTS.md".
const std::vector<std::string>& pointerFiles();
// The block, marker line first, each line ended by "\n".
std::string pointerBlock();
// "missing", "present" or "older".
std::string pointerState(std::string_view folder, std::string_view name);
// Adds this system's block to the file, touching nothing else in it; the
// note names the file (empty when the block was there).
struct PointerWrite {
  std::string note;
  Status status;
};
PointerWrite writePointer(std::string_view folder, std::string_view name);

}  // namespace trelvik::machine
