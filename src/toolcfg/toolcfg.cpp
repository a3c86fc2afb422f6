/*
 * Finds the configuration files of Claude Code and Codex and reads single top-level settings from
 * them without a full parser. The path helpers use CLAUDE_CONFIG_DIR and CODEX_HOME when set, else
 * folders under the home folder. TomlTopLevel scans lines with a per-key pattern cached across
 * calls, and JSONTopLevelString reads members decoded by detail. EffortInForce joins them: an
 * explicit request wins, then the Claude environment variable, then the first file in precedence
 * order with a non-empty value. It reports which source gave the value.
 */
#include "toolcfg/toolcfg.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tool/tool.hpp"
#include "toolcfg/detail.hpp"

namespace trelvik::toolcfg {
namespace {


re2::RE2::Options ByteOptions() {
  // Bytes, not UTF-8: a stray invalid byte in a hand-edited file still
  // matches "." instead of hiding the whole line.
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

// The assignment pattern of one key, compiled once per key.
const re2::RE2& AssignmentPattern(std::string_view key) {
  // The mutex guards the shared cache across threads. std::less<> lets find take a string_view
  // without building a string. Each pattern stays at a fixed address, so returned references
  // remain valid as keys are added.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it == cache.end()) {
    // QuoteMeta escapes the key. The value is captured lazily up to trailing spaces and an
    // optional # comment, so `model = "o3"  # note` captures `"o3"`.
    const std::string pattern =
        "^\\s*" + re2::RE2::QuoteMeta(key) + "\\s*=\\s*(.*?)\\s*(#.*)?$";
    it = cache.emplace(std::string(key), std::make_unique<re2::RE2>(pattern, ByteOptions())).first;
  }
  return *it->second;
}

// The first non-empty value `read` finds in the readable files, with the
// file it came from.
template <class Reader>
std::optional<std::pair<std::string, std::string>> FirstSetting(const std::vector<std::string>& files,
                                                                 Reader read) {
  // Unreadable files are skipped. An empty value counts as unset, so a later file is consulted.
  for (const std::string& file : files) {
    auto text = core::ReadFile(file);
    if (!text) continue;
    std::string value = read(*text);
    if (!value.empty()) return std::make_pair(std::move(value), file);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::vector<std::string> claudeKeys(const std::string& folder) {
  // Trailing slashes and backslashes are removed from the absolute path, giving one key.
  const std::string abs = core::Absolute(folder);
  return {std::string(core::TrimRight(abs, "/\\"))};
}

}  // namespace detail

// Unlike the settings file, this lies directly in the home folder (~/.claude.json) when
// CLAUDE_CONFIG_DIR is unset.
std::string ClaudeJSON() {
  const std::string dir = core::Getenv("CLAUDE_CONFIG_DIR");
  return core::Join(dir.empty() ? core::Home() : dir, ".claude.json");
}

std::string ClaudeSettings() {
  const std::string dir = core::Getenv("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return core::Join(dir, "settings.json");
  return core::Join(core::Home(), ".claude", "settings.json");
}

std::string ClaudeDir() {
  const std::string dir = core::Getenv("CLAUDE_CONFIG_DIR");
  return dir.empty() ? core::Join(core::Home(), ".claude") : dir;
}

std::string CodexHome() {
  const std::string dir = core::Getenv("CODEX_HOME");
  return dir.empty() ? core::Join(core::Home(), ".codex") : dir;
}

std::string CodexConfig() { return core::Join(CodexHome(), "config.toml"); }

// Returns "" both for a missing key and for an empty value. CRLF endings are handled by dropping
// the CR.
std::string TomlTopLevel(std::string_view text, std::string_view key) {
  static const re2::RE2 table_header("^\\s*\\[", ByteOptions());
  const re2::RE2& assignment = AssignmentPattern(key);
  for (std::string_view line : core::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only keys before the first table are top-level.
    if (re2::RE2::PartialMatch(line, table_header)) return "";
    re2::StringPiece captured;
    if (re2::RE2::PartialMatch(line, assignment, &captured)) {
      std::string_view value(captured.data(), captured.size());
      value = core::TrimSpace(value);
      // Double quotes are trimmed before single quotes, so "o3" and 'o3' both give o3.
      value = core::Trim(value, "\"");
      value = core::Trim(value, "'");
      return std::string(value);
    }
  }
  return "";
}

std::string JSONTopLevelString(std::string_view text, std::string_view key) {
  // Text that does not decode gives "".
  auto members = detail::DecodeRawMembers(text);
  if (!members) return "";
  const detail::RawMember* found = nullptr;
  for (const auto& m : *members)
    if (m.key == key) found = &m;  // a later duplicate wins
  if (!found) return "";
  // Strings give their decoded text and null gives "". Other kinds give their trimmed raw text, so
  // 3 gives "3" and true gives "true".
  switch (found->value.kind) {
    case detail::JsonValue::Kind::kString: return found->value.text;
    case detail::JsonValue::Kind::kNull: return "";
    default: return std::string(core::TrimSpace(found->raw));
  }
}

EffortChoice EffortInForce(std::string_view tool, std::string_view asked, const std::string& folder) {
  // "default" counts as no request and falls through to the other sources.
  if (!asked.empty() && asked != "default") return {std::string(asked), "header"};
  const bool codex = tool::IsCodex(tool);
  if (!codex) {
    if (const std::string level = core::Getenv("CLAUDE_CODE_EFFORT_LEVEL"); !level.empty())
      return {core::Lower(core::TrimSpace(level)), "env CLAUDE_CODE_EFFORT_LEVEL"};
  }

  std::vector<std::string> files;
  if (codex) {
    files.push_back(CodexConfig());
  } else {
    // For Claude, the project's local settings precede its shared settings, and both precede the
    // user settings.
    if (!folder.empty()) {
      files.push_back(core::Join(folder, ".claude", "settings.local.json"));
      files.push_back(core::Join(folder, ".claude", "settings.json"));
    }
    files.push_back(ClaudeSettings());
  }
  const auto setting = FirstSetting(files, [&](const std::string& text) {
    return codex ? TomlTopLevel(text, "model_reasoning_effort") : JSONTopLevelString(text, "effortLevel");
  });
  if (setting) return {setting->first, "setting " + setting->second};
  return {"default", "default"};
}

// Model and Effort stay empty when a file is unreadable or lacks the key. Claude comes first, then
// Codex.
std::vector<Defaults> ToolDefaults() {
  Defaults claude{std::string(tool::Word(tool::Tool::kClaude)), ClaudeSettings(), "", ""};
  if (auto text = core::ReadFile(claude.File)) {
    claude.Model = JSONTopLevelString(*text, "model");
    claude.Effort = JSONTopLevelString(*text, "effortLevel");
  }
  Defaults codex{std::string(tool::Word(tool::Tool::kCodex)), CodexConfig(), "", ""};
  if (auto text = core::ReadFile(codex.File)) {
    codex.Model = TomlTopLevel(*text, "model");
    codex.Effort = TomlTopLevel(*text, "model_reasoning_effort");
  }
  return {claude, codex};
}

// Returns `program` unchanged.
std::string Direct(const std::string& program) { return program; }

}  // namespace trelvik::toolcfg
