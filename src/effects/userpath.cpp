#include "effects/userpath.hpp"

#include <cstdlib>
#include <set>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {
namespace {

constexpr char kNoValue[] = "no user PATH value on this platform";

// How two PATH entries are compared: trailing slashes and letter case aside.
std::string EntryKey(std::string_view entry) {
  return core::Lower(core::TrimRight(entry, "\\/"));
}

}  // namespace

std::string UserPathStandIn() { return core::Getenv("TRELVIK_USER_PATH_FILE"); }

std::string UserPathSeparator() { return UserPathStandIn().empty() ? ";" : ":"; }

Result<std::string> ReadUserPath() {
  const std::string file = UserPathStandIn();
  if (!file.empty()) {
    auto data = core::ReadFile(file);
    if (!data) {
      if (data.error().NotFound()) return std::string();
      return Fail(data.error());
    }
    return std::string(core::TrimRight(*data, "\r\n"));
  }
  if (TestMode()) return std::string();
  return Fail(kNoValue);
}

Status WriteUserPath(std::string_view value) {
  const std::string file = UserPathStandIn();
  if (!file.empty()) {
    // Shells and setup read this file: replace it whole, so a reader never
    // sees half a value and a failed write leaves the old one. A link is
    // written through and an existing file keeps its permissions.
    core::ReplaceOptions opts;
    opts.mode = 0644;
    opts.keep_mode = true;
    opts.through_link = true;
    return core::ReplaceFile(file, value, opts);
  }
  if (TestMode()) {
    Record("userpath", value);
    return {};
  }
  return Fail(kNoValue);
}

std::string ExpandWindowsVars(std::string_view entry) {
  std::string out;
  while (true) {
    const size_t open = entry.find('%');
    if (open == std::string_view::npos) break;
    const size_t close = entry.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out += entry.substr(0, open);
    const std::string name(entry.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out += entry.substr(open, close - open + 1);
    }
    entry.remove_prefix(close + 1);
  }
  out += entry;
  return out;
}

void RefreshPath(const PathExpander& expander) {
  const PathExpander& expand =
      expander ? expander : PathExpander([](std::string_view e) { return ExpandWindowsVars(e); });

  // Only a stand-in file is a source on this platform.
  std::vector<std::string> sources;
  if (!UserPathStandIn().empty()) {
    if (auto value = ReadUserPath()) sources.push_back(std::move(*value));
  }

  const std::string before = core::Getenv("PATH");
  std::set<std::string> seen;
  for (std::string_view entry : core::Split(before, ':')) seen.insert(EntryKey(entry));

  std::string path = before;
  const std::string sep = UserPathSeparator();
  for (const std::string& source : sources) {
    std::string_view rest = source;
    while (true) {
      const size_t at = rest.find(sep);
      const std::string expanded = expand(rest.substr(0, at));
      const std::string_view entry = core::TrimSpace(expanded);
      if (!entry.empty() && seen.insert(EntryKey(entry)).second) {
        if (!path.empty()) path += ':';
        path += entry;
      }
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + sep.size());
    }
  }
  if (path != before) ::setenv("PATH", path.c_str(), 1);
}

}  // namespace trelvik::effects
