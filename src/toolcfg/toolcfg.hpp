#pragma once
// The configuration files of the two coding tools, Claude Code and Codex:
// where they are, the default model and reasoning effort they name, and the
// two edits the bench makes in them: trusting a session's worktree so the
// tool starts there without asking, and dropping Claude Code trust entries
// of worktrees that are gone.
//
// Edits of a file are serialised between the bench's own processes by a
// lock file beside it, re-read under that lock, and stored whole through a
// uniquely named temporary file (mode 0600) renamed over the target.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::toolcfg {

// Claude Code's user state file: $CLAUDE_CONFIG_DIR/.claude.json, else
// ~/.claude.json.
std::string ClaudeJSON();
// Claude Code's user settings: $CLAUDE_CONFIG_DIR/settings.json, else
// ~/.claude/settings.json.
std::string ClaudeSettings();
// Claude Code's configuration folder: $CLAUDE_CONFIG_DIR as set, else ~/.claude.
std::string ClaudeDir();
// Codex's home folder: $CODEX_HOME as set, else ~/.codex.
std::string CodexHome();
// Codex's configuration: CodexHome()/config.toml.
std::string CodexConfig();

// One coding tool's configured defaults.
struct Defaults {
  std::string Tool;    // "claude" or "codex"
  std::string File;    // the settings file read
  std::string Model;   // the default model named there, or empty
  std::string Effort;  // the default reasoning effort named there, or empty

  bool operator==(const Defaults&) const = default;
};

// Whether .claude.json marks `folder` trusted (its project entry's
// "hasTrustDialogAccepted" is the JSON value true). False when the file
// cannot be read or decoded.
bool ClaudeTrusted(const std::string& folder);

// What marking a folder trusted did.
enum class Trust {
  kPresent,  // it already was; nothing touched
  kWritten,
};

// The answer as the runner reports it: "present", "written", or
// "not written: " and the failure.
std::string TrustText(const Result<Trust>& answer);

// Marks `folder` trusted in .claude.json; a failure leaves the file as it was.
Result<Trust> SetClaudeTrust(const std::string& folder);

// The .claude.json trust entries of worktree folders ("wt-...") that no
// longer exist. With `dry_run` they are only listed; otherwise they are
// removed and the removed keys returned, in no particular order. A file
// that cannot be read or holds no projects gives an empty list; a removal
// that could not be stored is an error (nothing was removed then).
Result<std::vector<std::string>> RemoveStaleClaudeTrust(bool dry_run);

// Marks `folder` trusted in Codex's config.toml by appending a trust table;
// a failure leaves the file as it was.
Result<Trust> SetCodexTrust(const std::string& folder);

// The value of a simple top-level `key = value` assignment in TOML text
// (before the first table header), with surrounding quotes and a trailing
// comment removed; empty when there is none.
std::string TomlTopLevel(std::string_view text, std::string_view key);

// The top-level member `key` of a JSON object text: a string's decoded text,
// empty for null, a missing member or text that is not one JSON object, and
// any other value's JSON text as written.
std::string JSONTopLevelString(std::string_view text, std::string_view key);

// The reasoning effort a session will run with and where it comes from.
struct EffortChoice {
  std::string Effort;
  // "header", "env CLAUDE_CODE_EFFORT_LEVEL", "setting <file>" or "default".
  std::string Source;

  bool operator==(const EffortChoice&) const = default;
};

// The effort in force for `tool` ("codex", anything else meaning Claude
// Code) when the session asked for `asked` (empty or "default" for none)
// and runs in `folder` (whose project settings Claude Code reads first).
EffortChoice EffortInForce(std::string_view tool, std::string_view asked, const std::string& folder);

// The configured defaults of Claude Code, then of Codex.
std::vector<Defaults> ToolDefaults();

// The program to start for a path found by Binary: on this platform the
// path unchanged.
std::string Direct(const std::string& program);

}  // namespace trelvik::toolcfg
