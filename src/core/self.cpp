/*
 * Works out the program's own path from the facts RememberStart saved, falling back to the
 * operating system's path. Also gives the host name.
 */
#include "core/self.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"

namespace trelvik::core {
namespace {

struct StartFacts {
  std::string argv0;
  std::string cwd;
};

// A function-local static, so the facts exist on first use from any caller.
StartFacts& facts() {
  static StartFacts f;
  return f;
}

std::string osPath() { return ExecutablePath().value_or(std::string()); }

}  // namespace

void RememberStart(const char* argv0) {
  facts().argv0 = argv0 ? argv0 : "";
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) facts().cwd = buf;
}

// A word without a slash is looked up on PATH, and an absolute word is returned unchanged.
// Otherwise the start folder is prefixed, with one leading "./" dropped: "./link" started in /w
// gives "/w/link", and the link is not resolved.
std::string SelfPath() {
  std::string_view word = facts().argv0;
  if (word.empty()) return osPath();
  if (word.find('/') == std::string_view::npos) {
    if (auto found = LookPath(std::string(word))) return *found;
    return osPath();
  }
  if (IsAbs(word)) return std::string(word);
  if (facts().cwd.empty()) return osPath();
  if (word.starts_with("./")) word.remove_prefix(2);
  return facts().cwd + "/" + std::string(word);
}

std::string SelfForChildren() {
  std::string env = Getenv("TRELVIK_SELF");
  if (!env.empty()) return env;
  return SelfPath();
}

std::string HostName() {
  char name[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name always ends in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace trelvik::core
