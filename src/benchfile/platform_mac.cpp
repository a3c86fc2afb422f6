/*
 * macOS answers: the config and cache folders lie under HOME/Library. Case sensitivity is asked of
 * the volume, climbing to the nearest folder that answers.
 */
#include <unistd.h>

#include <cstdlib>

#include "benchfile/platform.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile::detail {

std::optional<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, "Library/Application Support");
}

std::optional<std::string> UserCacheDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return core::Join(home, "Library/Caches");
}

bool CaseInsensitiveVolume(const std::string& path) {
  // Cleaned first so that core::Dir steps up one component at a time.
  std::string at = core::Clean(path);
  while (true) {
    // 1: names count case; 0: the volume folds case; -1 with errno: ask the parent.
    const long answer = ::pathconf(at.c_str(), _PC_CASE_SENSITIVE);
    if (answer >= 0) return answer == 0;
    // For example, a missing ".../new/file" is retried as ".../new", then its parent, until
    // pathconf answers.
    const std::string parent = core::Dir(at);
    // The top has been reached without an answer; the volume is then taken to count case.
    if (parent == at) return false;
    at = parent;
  }
}

}  // namespace trelvik::benchfile::detail
