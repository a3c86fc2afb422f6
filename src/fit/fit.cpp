#include "fit/fit.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"

namespace trelvik::fit {
namespace {

using re2::RE2;
using re2::StringPiece;

// A word and what it stands for, in a constant table read by `lookup`.
struct Alias {
  std::string_view word;
  std::string_view meaning;
};

// What `word` stands for in `table`, or nothing.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Alias, N>& table, std::string_view word) {
  for (const Alias& a : table) {
    if (a.word == word) return a.meaning;
  }
  return std::nullopt;
}

// Every word a brief may use for a platform, mapped to its canonical word.
constexpr std::array<Alias, 9> kPlatformAliases = {{
    {"windows", "windows"}, {"win", "windows"},  {"win11", "windows"},
    {"macos", "macos"},     {"mac", "macos"},    {"osx", "macos"},
    {"darwin", "macos"},    {"linux", "linux"},  {"ubuntu", "linux"},
}};

// How each canonical platform word is shown to the person.
constexpr std::array<Alias, 3> kPlatformNames = {{
    {"windows", "Windows"},
    {"macos", "macOS"},
    {"linux", "Linux"},
}};

// Tool words whose programs have other names; any other word is its own
// program. "gcc" is met by either of its two.
constexpr std::array<Alias, 5> kToolPrograms = {{
    {"xcode", "xcodebuild"},
    {"dotnet", "dotnet"},
    {"pwsh", "pwsh"},
    {"gcc", "gcc"},
    {"gcc", "wsl"},
}};

std::string displayName(std::string_view platform) {
  return std::string(lookup(kPlatformNames, platform).value_or(""));
}

std::string displayNames(const std::vector<std::string>& platforms, std::string_view sep) {
  std::vector<std::string> names;
  for (const std::string& p : platforms) names.push_back(displayName(p));
  return core::JoinWords(names, sep);
}

void addOnce(std::vector<std::string>& list, std::string word) {
  if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The parts of a field's text: split at runs of ";" and "," and at the
// words "and" and "or" standing between blanks.
std::vector<std::string_view> splitParts(std::string_view text) {
  static const RE2 splitter(R"([;,]+|\s+(?i:and|or)\s+)");
  std::vector<std::string_view> parts;
  size_t from = 0;
  StringPiece m;
  while (from <= text.size() && splitter.Match(text, from, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    parts.push_back(text.substr(from, begin - from));
    from = begin + m.size();  // every match is at least one character
  }
  parts.push_back(text.substr(std::min(from, text.size())));
  return parts;
}

// Whether `name` is a program on PATH. A name holding "/" is a path, not a
// program name.
bool onPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  return core::LookPath(name).has_value();
}

}  // namespace

namespace detail {

bool hasTool(std::string_view tool) {
  bool named = false;
  for (const Alias& a : kToolPrograms) {
    if (a.word != tool) continue;
    named = true;
    if (onPath(a.meaning)) return true;
  }
  return !named && onPath(tool);
}

}  // namespace detail

Needs Parse(std::string_view text) {
  static const RE2 nothing(R"(^(?i)(none|n/?a|-)$)");

  std::string bare;
  for (char c : text) {
    if (c != '`') bare += c;
  }
  const std::string_view trimmed = core::TrimSpace(bare);
  Needs needs;
  if (trimmed.empty() || RE2::PartialMatch(trimmed, nothing)) return needs;

  for (std::string_view part : splitParts(trimmed)) {
    const std::string lower = core::Lower(core::TrimSpace(part));
    const std::vector<std::string_view> words = core::Fields(lower);
    if (words.empty()) continue;
    // Only the first word counts; versions and remarks after it do not.
    const std::string_view word = core::Trim(words.front(), ".()");
    if (const auto platform = lookup(kPlatformAliases, word)) {
      addOnce(needs.Platforms, std::string(*platform));
    } else if (!word.empty()) {
      addOnce(needs.Tools, std::string(word));
    }
  }
  return needs;
}

std::string DisplayName(std::string_view platform) { return displayName(platform); }

Facts Here() {
  return {effects::Platform(), detail::hasTool};
}

Result Check(std::string_view requires_text, std::string_view prefers_text, std::string_view platform,
             const ToolTest& has_tool) {
  const Needs hard = Parse(requires_text);
  const Needs soft = Parse(prefers_text);
  auto missing = [&](const std::string& tool) { return !has_tool || !has_tool(tool); };

  Result r;
  if (!hard.Platforms.empty() && !contains(hard.Platforms, platform)) {
    r.Blocked = "needs " + displayNames(hard.Platforms, " or ") + " - this bench is " + displayName(platform);
    r.Better = hard.Platforms.front();
  }
  std::vector<std::string> lacking;
  for (const std::string& tool : hard.Tools) {
    if (missing(tool)) lacking.push_back(tool);
  }
  if (!lacking.empty()) {
    std::sort(lacking.begin(), lacking.end());
    const std::string text = "needs " + core::JoinWords(lacking, ", ") + ", which this bench does not have on its PATH";
    r.Blocked = r.Blocked.empty() ? text : r.Blocked + "; " + text;
  }
  if (!r.Blocked.empty()) return r;

  std::vector<std::string> items;
  if (!soft.Platforms.empty() && !contains(soft.Platforms, platform)) {
    items.push_back(displayNames(soft.Platforms, " or "));
    r.Better = soft.Platforms.front();
  }
  for (const std::string& tool : soft.Tools) {
    if (missing(tool)) items.push_back(tool);
  }
  if (!items.empty()) {
    r.Soft = "prefers " + core::JoinWords(items, ", ") + "; it can run on this bench";
    if (!r.Better.empty()) r.Soft += " - a " + displayName(r.Better) + " bench fits it better";
  }
  return r;
}

}  // namespace trelvik::fit
