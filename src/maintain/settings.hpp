#pragma once
// The bench's maintenance settings: the record, the `maintenance.md` file in
// `.bench` of the coding folder, the `settings` reply words, the settings
// view, and the rule that turns memory size into a session count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::maintain {

// A session count with the reason shown beside it ("auto, 16 GB memory").
struct SessionCount {
  int count = 0;
  std::string reason;

  bool operator==(const SessionCount&) const = default;
};

// The nine settings, passed by value. A default-constructed record holds
// the defaults (see DefaultSettings).
struct Settings {
  bool Paused = false;
  int LeftoverDays = 7;
  int DiagnosticDays = 30;
  int LowDiskGB = 10;
  std::string ToolUpdates = "auto";  // "auto" or "notify"
  std::vector<std::string> Keep;     // worktree names, folder paths, tool names
  int ActiveSessions = 0;            // 0: automatic, following memory
  int HeavyChecks = 1;
  bool ModelFallback = true;

  bool operator==(const Settings&) const = default;

  // The whole text of `maintenance.md` (eleven lines, each ending in "\n").
  std::string Text() const;

  // Whether a keep entry names the thing called `name` at `path`.
  bool Kept(std::string_view name, std::string_view path) const;

  // The session limit in force for `memory_bytes` (0: unknown) and its reason.
  SessionCount SessionLimit(uint64_t memory_bytes) const;

  // The nine lines of the settings view.
  std::vector<std::string> Lines(uint64_t memory_bytes) const;
};

// The defaults, as one constant record.
inline const Settings& DefaultSettings() {
  static const Settings defaults{};
  return defaults;
}

// Reads `maintenance.md` afresh over the defaults. Never fails: a missing or
// unreadable file gives the defaults.
Settings ReadSettings(const std::string& coding_folder);

// Stores the settings in `.bench/maintenance.md`, creating `.bench` if needed.
// The file is replaced whole, so readers see the old or the new file.
Status WriteSettings(const std::string& coding_folder, const Settings& settings);

// What an accepted `settings` reply gives: the new settings and the text to show.
struct Changed {
  Settings settings;
  std::string reply;
};

// Applies one `settings` reply (the words after "settings") to a copy of
// `current`. Writes nothing. An empty reply gives `current` and an empty text;
// a refused reply gives an error whose message is shown to the person.
Result<Changed> Change(const Settings& current, std::string_view reply);

// The automatic session count for `memory_bytes` (0: unknown) and its reason.
SessionCount AutoSessions(uint64_t memory_bytes);

// The active-sessions line of the settings view (without its indent).
std::string SessionsLine(const Settings& settings, uint64_t memory_bytes);

// The path of `maintenance.md` for a coding folder.
std::string SettingsFile(const std::string& coding_folder);

}  // namespace trelvik::maintain
