#pragma once
// The structured side of usage limits: the last limit a Claude Code
// transcript or a Codex session log shows, the newest transcript of a
// working folder, a text finding made into an event, and the model
// fallback of a Claude Code row whose model allowance is spent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/limits.hpp"

namespace trelvik::limits {

// The event of the transcript's last assistant entry when that entry is an
// API error; an empty event otherwise (also for a missing or unreadable
// file). Reads at most the last 256 KiB.
Event ClaudeEvent(const std::string& path, Time now);

// The event of the newest token count (of the last 200 lines) that carries
// rate limits; an empty event when it shows none.
Event CodexEvent(const std::vector<std::string>& lines);

// CodexEvent of the session log at `path`, read from its last 4 MiB only,
// so a long log costs no more than its end; an empty event for a missing
// or unreadable file.
Event CodexLogEvent(const std::string& path);

// Claude Code's folder name for a working folder's conversations: every
// character other than an ASCII letter or digit becomes one hyphen.
std::string ProjectFolderName(std::string_view folder);

// The newest Claude Code transcript (".jsonl") of the working folder that
// was modified at or after `since`, or empty.
std::string ClaudeRecordSince(const std::string& folder, Time since);

// A text finding of Classify made into an event. Only a reset time the line
// itself states is kept; the finding's default wait is not.
Event FromFinding(const Finding& finding, Time now);

// The reset time the line itself states (already one minute after it), or
// nothing when the line names none.
std::optional<Time> ReportedReset(std::string_view line, Time now);

// Whether a row carries on in the same conversation on another model.
struct FallbackChoice {
  std::string Model;   // the model to carry on with, or empty
  std::string Reason;  // why not, when Model is empty

  bool operator==(const FallbackChoice&) const = default;
};

// Decides the model fallback for an event. `brief_model` is the brief's
// "Model:" value as written; the flags say whether the brief and the bench
// allow the fallback and whether the installed Claude Code can reopen a
// conversation on another model.
FallbackChoice Fallback(const Event& event, std::string_view brief_model, bool brief_allows,
                        bool bench_allows, bool can_reopen);

}  // namespace trelvik::limits
