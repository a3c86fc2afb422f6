#pragma once
// Making the coding folder and ~/.local/bin reachable from new terminals:
// a marked block in the shell profiles (macOS), links in ~/.local/bin and a
// block in ~/.profile (Linux), or the user PATH value (Windows and the
// stand-in file of test setups). Also the line-based block editor other
// integrations read files with.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

inline constexpr std::string_view kBlockStart = "# >>> Trel-Vik >>>";
inline constexpr std::string_view kBlockEnd = "# <<< Trel-Vik <<<";

// "value", "profile" or "link".
std::string pathMode(Os os = kOs);
// The user PATH value split at its separator; empty when unreadable.
std::vector<std::string> readPathValue();
// What new terminals would lack; empty when nothing is missing.
std::vector<std::string> pathMissing(std::string_view codingFolder, Os os = kOs);

// The notes of a change, kept also when the change failed part-way.
struct PathChange {
  std::vector<std::string> notes;
  Status status;
};
PathChange addPath(std::string_view codingFolder, Os os = kOs);

// The macOS profile block for `codingFolder`, and the ~/.profile block.
std::vector<std::string> profileBlock(std::string_view codingFolder);
std::vector<std::string> dotProfileBlock();
// ~/.zprofile (always when writing, else when it exists) and ~/.bash_profile
// when it exists.
std::vector<std::string> profileTargets(bool forWriting, Os os = kOs);

// The file's lines with "\r\n" made "\n" and trailing line feeds dropped.
std::vector<std::string> fileLines(const std::string& path);
bool hasBlock(const std::string& path, const std::vector<std::string>& block);
// Puts exactly one marked block into the file, keeping every other line.
Status writeBlock(const std::string& path, const std::vector<std::string>& block);
bool mentionsLocalBin(const std::string& path);
bool linksTo(const std::string& link, const std::string& target);
bool isBrokenLink(const std::string& path);
std::string pathNextStep(std::string_view mode);

}  // namespace trelvik::machine
