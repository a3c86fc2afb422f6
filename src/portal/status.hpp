#pragma once
// One session's status report for the portal, built on the bench from the
// session's state record: what the record says, what its worktree holds
// that is not on the main branch yet, its phase and what blocks it, and what
// the coding tool has been saying and doing lately, read back from whichever
// log the session has (the runner's transcript, the Claude Code
// conversation, the Codex rollout). Every text is clipped and redacted.

#include <string>
#include <string_view>
#include <vector>

#include "state/state.hpp"

namespace trelvik::portal {

// One tool call: when (UTC stamp, "" when unknown) and its label.
struct Activity {
  std::string At;
  std::string Text;
};

struct Status {
  std::string State;
  std::string Step;
  std::vector<std::string> Commits;
  std::vector<std::string> Files;
  std::vector<std::string> Output;
  std::string Phase;
  std::string Blocker;
  std::vector<Activity> Activities;
  std::string Source;  // "transcript", "claude-conversation", "codex-rollout" or "record"
  std::string ReadAt;
  std::string OutputAt;
  std::string Attempt;

  // The JSON object sent to the portal; the three lists always present.
  std::string JSON() const;
};

// The report of one record. Never fails: what cannot be read stays empty.
Status StatusOf(const state::Record& record);

// The lines without trailing blank ones, of those the last `n`.
std::vector<std::string> LastLines(const std::vector<std::string>& lines, size_t n);
// The text trimmed and cut before its first line feed.
std::string FirstLine(std::string_view text);
// The last line of the text that is not blank, trimmed; "" when none is.
std::string LastLine(std::string_view text);
// The lines that are not blank, each without trailing carriage returns.
std::vector<std::string> NonEmpty(const std::vector<std::string>& lines);
// The lines of a log's last `bytes` bytes from its first whole line on, made
// plain and redacted as one text (RedactAll), unclipped; a text
// that begins after a key's begin marker and before its end marker is
// redacted as the rest of that block, which the whole lines before it, made
// plain in the same way, tell. Empty when the file cannot be opened.
std::vector<std::string> Tail(const std::string& path, size_t bytes);

namespace detail {
// The phase and the blocker of a record.
std::pair<std::string, std::string> PhaseOf(const state::Record& record);
// The step a transcript's lines show.
std::string TranscriptStep(const std::vector<std::string>& lines);
// The session's Claude Code conversation file, or "".
std::string ConversationFile(std::string_view session, std::string_view worktree);
// The rollout files of a Codex thread: the files whose names end with the
// thread and ".jsonl", three folders below Codex's "sessions", sorted.
std::vector<std::string> CodexRollouts(std::string_view thread);
// The Codex rollout file of a thread, or "".
std::string CodexRollout(std::string_view thread);
// What a Claude Code conversation or a Codex rollout says: step, output,
// activities.
struct LogRead {
  std::string Step;
  std::vector<std::string> Output;
  std::vector<Activity> Activities;
};
LogRead ClaudeConversation(const std::string& path);
LogRead CodexRecord(const std::string& path);
}  // namespace detail

}  // namespace trelvik::portal
