#pragma once
// The two coding tools the bench runs: Claude Code and Codex. A tool's word
// is what briefs, `run --tool`, state records and slot entries hold, and
// also the name of its program.

#include <optional>
#include <string_view>

namespace trelvik::tool {

enum class Tool { kClaude, kCodex };

// "claude" or "codex".
constexpr std::string_view Word(Tool t) { return t == Tool::kCodex ? "codex" : "claude"; }

// The tool a word names, exactly as written ("claude" or "codex"); nullopt
// for any other word, the empty one included.
constexpr std::optional<Tool> Parse(std::string_view word) {
  if (word == Word(Tool::kClaude)) return Tool::kClaude;
  if (word == Word(Tool::kCodex)) return Tool::kCodex;
  return std::nullopt;
}

// Whether `word` is exactly "claude" / "codex".
constexpr bool IsClaude(std::string_view word) { return Parse(word) == Tool::kClaude; }
constexpr bool IsCodex(std::string_view word) { return Parse(word) == Tool::kCodex; }

// The word a brief uses for "either tool will do".
inline constexpr std::string_view kEither = "either";

}  // namespace trelvik::tool
