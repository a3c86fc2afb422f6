#pragma once
// What the bench tells its portal it can do: stage briefs, take remote
// work (and whether that is paused), which coding tools are ready, its
// session slots, the repositories cloned on it, which kinds of message it
// passes to a running session and which sessions cannot run here. The
// record is sent when it changed, else every ten minutes; the digest of the
// last one the portal took is kept in caps.sent in the portal folder, so a
// restarted link process does not send an unchanged record again at once.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trelvik::portal {

struct CapSlots {
  int Slots = 0;
  int Running = 0;
};

struct Caps {
  bool Stage = true;
  std::vector<std::string> AvailableTools;
  int Protocol = 1;
  bool Work = true;
  bool Paused = false;
  std::string Version;
  std::string Platform;
  std::optional<CapSlots> Capacity;
  std::map<std::string, std::string> Tools;  // "claude", "codex" -> ToolState
  std::vector<std::string> Repos;
  std::vector<std::string> Instruct;
  std::map<std::string, std::string> Fit;  // session -> why it cannot run here

  // The JSON object, keys in a fixed order and maps sorted, so equal
  // records are equal bytes.
  std::string JSON() const;
};

// The general tools looked for on PATH, in the order listed.
inline constexpr const char* kGeneralTools[] = {"git",    "gh",     "go",      "node", "npm",   "swift",
                                                "python", "python3", "pwsh", "gcc", "docker"};

// The file that keeps the digest of the last record the portal took.
std::string CapsSentFile(const std::string& coding_folder);

}  // namespace trelvik::portal
