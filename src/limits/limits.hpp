#pragma once
// Usage limits of the coding tools: recognising in a tool's output that an
// allowance is spent (credits, usage, rate), when it lifts, and the two
// facts a Codex run prints (its thread id, a missing conversation). The
// structured side, reading transcripts and session logs and deciding the
// model fallback, is declared in limits/events.hpp.

#include <chrono>
#include <string>
#include <string_view>

#include "core/timefmt.hpp"

namespace trelvik::limits {

using core::Time;

// The kind of limit: one of the words below, or empty for no limit.
using Kind = std::string;
inline constexpr std::string_view kCredits = "credits";  // no credits left; waiting does not help
inline constexpr std::string_view kUsage = "usage";      // an allowance spent until its reset
inline constexpr std::string_view kRate = "rate";        // turned away for now; passes soon
inline constexpr std::string_view kModel = "model";      // one model's allowance spent

// One limit seen in a tool's output or records.
struct Event {
  limits::Kind Kind;
  // Which allowance: the tool's own name for it ("five_hour",
  // "seven_day_opus") or a code or word standing for it.
  std::string Scope;
  // When the limit is taken to lift, one minute after the reset time read;
  // Time{} when none was read.
  Time Until{};
  bool Reported = false;   // Until comes from the tool, not from a default
  bool Transient = false;  // the error passes by itself
  std::string Model;       // model of the conversation (Claude Code transcripts)
  std::string ID;          // id of the transcript entry (Claude Code transcripts)
  std::string Text;        // the entry's message text, or the line recognised

  // Why the event needs the person, or empty when it is simply waited out.
  std::string Attention() const;
  // The model whose allowance the event is about, for messages.
  std::string ModelName() const;

  bool operator==(const Event&) const = default;
};

// What Classify saw: the kind (empty for none), when the limit lifts (UTC),
// and the line that showed it, trimmed.
struct Finding {
  limits::Kind Kind;
  Time Reset{};
  std::string Line;

  bool operator==(const Finding&) const = default;
};

// Looks for a limit in the last 60 lines of a tool's output. Every
// occurrence of `disregard` (for example the first message the tool echoes)
// is removed first. Credits win over usage, usage over rate, across the
// whole window.
Finding Classify(std::string_view output, std::string_view disregard, Time now);

// When the limit named in `line` lifts: one minute after the reset time the
// line states (a Unix time, a duration, a clock time or date), or, when it
// states none, `now` plus `default_wait`.
Time ResetTime(std::string_view line, Time now, std::chrono::nanoseconds default_wait);

// The last Codex thread id named in the output, or empty.
std::string CodexThread(std::string_view output);

// Whether the output says that the conversation to resume does not exist.
bool ResumeMissing(std::string_view output);

}  // namespace trelvik::limits
