/*
 * Holds the bench's maintenance settings as a plain record and moves it between three forms: the
 * maintenance.md text, the launcher's settings reply words, and the lines of the settings view.
 * ReadSettings starts from DefaultSettings and feeds each "key: value" line to ApplyLine, which
 * ignores keys it does not know and values it refuses. Text is the reverse direction, and it
 * always ends with the session marker comment so that a written file reads back the same. Change
 * applies one reply to a copy and returns it with the message to show; storing the result is left
 * to WriteSettings. AutoSessions turns memory size into a session count, which SessionLimit,
 * SessionsLine and Lines report.
 */
#include "maintain/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/settings_detail.hpp"

namespace trelvik::maintain {
namespace {

// Text writes this first; on reading it is skipped like any other line that starts with '#'.
constexpr std::string_view kHeading =
    "# Bench maintenance. Reply settings in the launcher to change these; delete this file for the defaults.";

// Also a marker: in a file without it (written by hand, not by this
// program) an active-sessions value of 2 is read as automatic rather than as
// the person's choice.
constexpr std::string_view kSessionComment =
    "# Active sessions: auto follows this machine's memory - 1 session at 8 GB, 2 at 16 GB, 4 at 32 GB or "
    "more, 1 when memory is unknown; a number is your own choice.";

// These upper ends are shared by the file reader and the reply errors, so both refuse the same
// values.
constexpr int kMaxSessions = 16;
constexpr int kMaxHeavy = 8;
// One GiB in bytes. It is used for the session thresholds and for the whole-GB figure in reasons.
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::optional<int> InRange(std::string_view text, int low, int high) {
  const auto n = detail::parseInt(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// Applies one "key: value" line of the file to `s`.
void ApplyLine(Settings& s, const std::string& key, std::string_view value, bool has_session_comment) {
  // Keys arrive already passed through detail::norm, so "Leftover days" reaches here as
  // "leftoverdays". A key that matches no branch has no effect.
  if (key == "maintenance") {
    // Only "paused" or "off", in any case, pauses. Every other value, such as "stopped", sets
    // Paused back to false, so the last maintenance line decides.
    s.Paused = core::EqualFold(value, "paused") || core::EqualFold(value, "off");
  } else if (key == "leftoverdays") {
    // An out-of-range or non-numeric value leaves the previous value in place. That is the default
    // unless an earlier line set it, so in "3, 5, 999" the 5 wins.
    if (auto n = InRange(value, 1, 365)) s.LeftoverDays = *n;
  } else if (key == "diagnosticdays") {
    if (auto n = InRange(value, 30, 365)) s.DiagnosticDays = *n;
  } else if (key == "lowdiskgb") {
    if (auto n = InRange(value, 0, 10000)) s.LowDiskGB = *n;
  } else if (key == "toolupdates") {
    // The word is lowered before the check, so "NOTIFY" is stored as "notify". Any other word
    // leaves the setting as it was.
    const std::string word = core::Lower(value);
    if (word == "auto" || word == "notify") s.ToolUpdates = word;
  } else if (key == "keep") {
    // Keep lines add to the list rather than replace it, and empty pieces between semicolons are
    // dropped. For example, "b; a;; c" followed by "d" gives b, a, c, d.
    for (std::string_view piece : core::Split(value, ';')) {
      piece = core::TrimSpace(piece);
      if (!piece.empty()) s.Keep.emplace_back(piece);
    }
  } else if (key == "activesessions") {
    auto n = InRange(value, 1, kMaxSessions);
    // A 2 counts only when the marker comment was found; without the marker, 2 is read as
    // automatic and ActiveSessions stays 0. Any other value from 1 to 16 counts either way. "auto"
    // fails to parse and also leaves 0.
    if (n && !(*n == 2 && !has_session_comment)) s.ActiveSessions = *n;
  } else if (key == "heavychecks") {
    if (auto n = InRange(value, 1, kMaxHeavy)) s.HeavyChecks = *n;
  } else if (key == "modelfallback") {
    // This follows the opposite rule from maintenance: only "off" turns fallback off, and any
    // other word, such as "no", leaves it on.
    s.ModelFallback = !core::EqualFold(value, "off");
  }
}

// The word is the fixed setting name, not the word typed. So "leftovers 0" is refused with
// "leftover takes ...".
std::string DaysError(std::string_view word, int low, int high) {
  return fmt::format("{} takes a number of days from {} to {}", word, low, high);
}

}  // namespace

namespace detail {

// Drops every white-space character and every '_' or '-' wherever it stands, then lower-cases the
// rest. Example: "low_-disk\t gb" becomes "lowdiskgb".
std::string norm(std::string_view key) {
  std::string out;
  for (char c : core::TrimSpace(key)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '_' || c == '-') continue;
    out += c;
  }
  return core::Lower(out);
}

std::optional<int> parseInt(std::string_view text) {
  std::string_view digits = text;
  // The shape is checked before converting: after one optional sign only ASCII digits may follow.
  // So " 5", "5 days", "2.0", "0x40", an empty value and a lone sign are all refused. A non-empty
  // digits part also guarantees text[0] below exists.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  if (text[0] == '+') text.remove_prefix(1);
  int value = 0;
  // The whole text must be consumed. A value beyond int range makes from_chars report an error,
  // which becomes none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace detail

std::string SettingsFile(const std::string& coding_folder) {
  return benchfile::Layout(coding_folder).Maintenance();
}

std::string Settings::Text() const {
  // Sorts a copy, so the file lists entries in byte order ("B" before "a") while the record and
  // the view keep their own order.
  std::vector<std::string> keep = Keep;
  std::sort(keep.begin(), keep.end());
  std::string out;
  out += kHeading;
  out += "\n";
  out += fmt::format("Maintenance: {}\n", Paused ? "paused" : "on");
  out += fmt::format("Leftover days: {}\n", LeftoverDays);
  out += fmt::format("Diagnostic days: {}\n", DiagnosticDays);
  out += fmt::format("Low disk GB: {}\n", LowDiskGB);
  out += fmt::format("Tool updates: {}\n", ToolUpdates);
  // An empty list gives "Keep: " with a trailing space. An entry that holds ';' is written as it
  // is and reads back as separate entries.
  out += fmt::format("Keep: {}\n", core::JoinWords(keep, "; "));
  // 0 means automatic and is written as "auto". The reader refuses "auto" as a number and so
  // leaves the value at 0.
  out += fmt::format("Active sessions: {}\n", ActiveSessions > 0 ? std::to_string(ActiveSessions) : "auto");
  out += fmt::format("Heavy checks: {}\n", HeavyChecks);
  out += fmt::format("Model fallback: {}\n", ModelFallback ? "on" : "off");
  // The marker comes last in every written file, so a stored 2 sessions reads back as 2 rather
  // than as automatic.
  out += kSessionComment;
  out += "\n";
  return out;
}

Settings ReadSettings(const std::string& coding_folder) {
  Settings s = DefaultSettings();
  const auto data = core::ReadFile(SettingsFile(coding_folder));
  if (!data) return s;
  // The marker is searched for in the raw bytes. The marker holds no line end of its own, so it is
  // found in CR LF files too.
  const bool has_session_comment = data->find(kSessionComment) != std::string::npos;
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    // Splitting at the first colon only means a value such as "C:/work/wt-1" keeps its later
    // colons.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Trimming comes first, so an indented "# Heavy checks: 4" is still treated as a comment and
    // skipped.
    if (core::TrimSpace(line).starts_with('#')) continue;
    ApplyLine(s, detail::norm(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1)), has_session_comment);
  }
  return s;
}

Status WriteSettings(const std::string& coding_folder, const Settings& settings) {
  // TRY returns the failure at once, so nothing is written when the .bench folder cannot be made.
  TRY(benchfile::Layout(coding_folder).MakePrivate());
  // Several launchers may write at once: each writes its own temporary file
  // and renames it over the target, so the last rename wins whole.
  core::ReplaceOptions opts;
  opts.temp_suffix = ".tmp";
  opts.mode = 0644;
  // The text comes from Text, so every file this writes carries the session marker.
  return core::ReplaceFile(SettingsFile(coding_folder), settings.Text(), opts);
}

bool Settings::Kept(std::string_view name, std::string_view path) const {
  // An entry matches, ignoring case, if it equals name, equals the last element of path, or equals
  // path once both are cleaned. Example: entry "WT-1" matches path "/x/y/wt-1" by the last
  // element. The entry itself is never cut to its last element, so "/a/wt-9" does not match the
  // name "wt-9".
  const std::string last = core::Base(path);
  const std::string clean_path = core::Clean(path);
  for (const std::string& entry : Keep) {
    if (core::EqualFold(entry, name) || core::EqualFold(entry, last) ||
        core::EqualFold(core::Clean(entry), clean_path)) {
      return true;
    }
  }
  return false;
}

Result<Changed> Change(const Settings& current, std::string_view reply) {
  // Only the first word picks the command and is lower-cased. The rest are joined with single
  // spaces into arg, so "keep My   Folder" keeps "My Folder". Commands without an argument ignore
  // extra words, so "OFF now please" still pauses.
  const auto words = core::Fields(reply);
  // A blank reply gives the unchanged record and an empty text, not an error.
  if (words.empty()) return Changed{current, ""};
  const std::string first = core::Lower(words[0]);
  std::string arg;
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) arg += ' ';
    arg += words[i];
  }
  Settings s = current;
  // ok captures s by reference, so each branch changes s first and then calls ok to return the
  // changed copy.
  auto ok = [&s](std::string text) -> Result<Changed> { return Changed{s, std::move(text)}; };

  if (first == "pause" || first == "off") {
    s.Paused = true;
    return ok("Automatic maintenance is paused, and stays paused until you reply settings resume. "
              "cleanup still works when you ask for it.");
  }
  if (first == "resume" || first == "on") {
    s.Paused = false;
    return ok("Automatic maintenance is on again.");
  }
  if (first == "reset" || first == "default" || first == "defaults") {
    // The whole record is replaced, so the keep list and any sessions choice are dropped too.
    s = DefaultSettings();
    return ok("Every maintenance setting is back to its default.");
  }
  if (first == "leftover" || first == "leftovers") {
    const auto n = InRange(arg, 1, 365);
    if (!n) return Fail(DaysError("leftover", 1, 365));
    s.LeftoverDays = *n;
    return ok(fmt::format("Finished leftovers are now removed {} days after they were last used.", *n));
  }
  if (first == "diagnostics" || first == "diagnostic" || first == "logs") {
    const auto n = InRange(arg, 30, 365);
    if (!n) return Fail(DaysError("diagnostics", 30, 365));
    s.DiagnosticDays = *n;
    return ok(fmt::format("Transcripts and recovery records are now kept {} days.", *n));
  }
  if (first == "low-disk" || first == "lowdisk" || first == "disk") {
    std::string value = core::Lower(arg);
    // The "gb" suffix is cut only when it is joined to the number. "20GB" gives 20, while "20 gb"
    // leaves "20 " and is refused; 0 is accepted.
    if (value.ends_with("gb")) value.resize(value.size() - 2);
    const auto n = InRange(value, 0, 10000);
    if (!n) return Fail("low-disk takes a number of GB, 0 to turn it off");
    s.LowDiskGB = *n;
    return ok(fmt::format("Below {} GB free, finished leftovers go without waiting.", *n));
  }
  if (first == "updates" || first == "update") {
    const std::string value = core::Lower(arg);
    if (value != "auto" && value != "notify") return Fail("updates takes auto or notify");
    s.ToolUpdates = value;
    return ok(value == "auto" ? "Compatible tool updates are applied when no session needs the tool."
                              : "Tool updates are only reported; reply update to apply them.");
  }
  if (first == "keep") {
    if (arg.empty()) return Fail("keep takes a worktree name, such as keep wt-1030_AB_x");
    // Kept, with the text as both name and path, skips adding anything that already matches. So
    // "/x/y/wt-1" is not added when "WT-1" is kept, yet the reply text is the same.
    if (!s.Kept(arg, arg)) s.Keep.push_back(arg);
    return ok(arg + " is kept until you reply settings unkeep " + arg + ".");
  }
  if (first == "unkeep" || first == "release") {
    // The keep list never holds an empty entry, so there is nothing to release.
    if (arg.empty()) return Fail("unkeep takes a name from the keep list, such as unkeep wt-1030_AB_x");
    // Removes every entry equal to arg ignoring case, and nothing else: a path entry ending in
    // that name stays. An arg that matches nothing still succeeds.
    std::erase_if(s.Keep, [&arg](const std::string& entry) { return core::EqualFold(entry, arg); });
    return ok(arg + " is no longer kept specially.");
  }
  if (first == "sessions") {
    const std::string value = core::Lower(arg);
    if (value == "auto" || value == "default") {
      // 0 is the automatic marker that Text writes as "auto".
      s.ActiveSessions = 0;
      return ok("The number of sessions at work follows this machine's memory again (auto).");
    }
    const auto n = InRange(arg, 1, kMaxSessions);
    if (!n) return Fail(fmt::format("sessions takes a number from 1 to {}, or auto", kMaxSessions));
    s.ActiveSessions = *n;
    return ok(fmt::format("Up to {} sessions now work at once on this bench; more wait, queued, for a slot. "
                          "Reply settings sessions auto to follow memory again.",
                          *n));
  }
  if (first == "heavy") {
    const auto n = InRange(arg, 1, kMaxHeavy);
    if (!n) return Fail(fmt::format("heavy takes a number from 1 to {}", kMaxHeavy));
    s.HeavyChecks = *n;
    return ok(fmt::format("Up to {} heavy checks (full suites, race passes) now run at once.", *n));
  }
  if (first == "fallback") {
    const std::string value = core::Lower(arg);
    if (value != "on" && value != "off") return Fail("fallback takes on or off");
    s.ModelFallback = value == "on";
    return ok(s.ModelFallback
                  ? "A Claude row whose Fable allowance runs out carries on in the same conversation on Opus 5.5, "
                    "unless its brief names a model."
                  : "A Claude row whose Fable allowance runs out now waits for you instead of moving to Opus 5.5.");
  }
  // The unknown word is quoted as typed, before lower-casing.
  return Fail("settings does not know " + core::Quote(words[0]));
}

SessionCount AutoSessions(uint64_t memory_bytes) {
  // Zero means the memory size is unknown and gives one session. Otherwise, below 12 GiB gives 1,
  // below 24 GiB gives 2, and anything larger gives 4.
  if (memory_bytes == 0) return {1, "memory unknown"};
  int count = 4;
  if (memory_bytes < 12 * kGiB) {
    count = 1;
  } else if (memory_bytes < 24 * kGiB) {
    count = 2;
  }
  // The reason rounds to whole GiB. So 12 GiB minus one byte reports "12 GB memory" while still
  // counting 1.
  return {count, fmt::format("{:.0f} GB memory", static_cast<double>(memory_bytes) / static_cast<double>(kGiB))};
}

SessionCount Settings::SessionLimit(uint64_t memory_bytes) const {
  // A positive choice wins regardless of memory. Otherwise the automatic count is returned with
  // "auto, " before its reason, e.g. {2, "auto, 16 GB memory"}.
  if (ActiveSessions > 0) return {ActiveSessions, "your setting"};
  SessionCount automatic = AutoSessions(memory_bytes);
  automatic.reason = "auto, " + automatic.reason;
  return automatic;
}

std::string SessionsLine(const Settings& settings, uint64_t memory_bytes) {
  const SessionCount limit = settings.SessionLimit(memory_bytes);
  std::string hint = "settings sessions <n> to choose your own";
  // When the person's own number is in force, the hint names the automatic count they would get
  // instead. Otherwise the hint says how to choose a number.
  if (settings.ActiveSessions > 0) {
    const SessionCount automatic = AutoSessions(memory_bytes);
    hint = fmt::format("settings sessions auto for {} ({})", automatic.count, automatic.reason);
  }
  // The label is padded to 18 columns to line up with the rows of Lines, which adds the two-space
  // indent itself.
  return fmt::format("{:<18} {} at once ({}); more wait, queued, for a slot - {}", "active sessions", limit.count,
                     limit.reason, hint);
}

std::vector<std::string> Settings::Lines(uint64_t memory_bytes) const {
  // Each row is indented two spaces with its label padded to 18 columns. Keep is shown in stored
  // order, unlike the sorted file. Any ToolUpdates value other than "notify" is shown as auto.
  auto line = [](std::string_view label, std::string_view value) { return fmt::format("  {:<18} {}", label, value); };
  return {
      line("maintenance", Paused ? "paused - nothing is removed or changed automatically" : "on"),
      line("finished leftovers", fmt::format("{} days after last use", LeftoverDays)),
      line("diagnostics kept", fmt::format("{} days", DiagnosticDays)),
      line("low disk", fmt::format("below {} GB free, leftovers go without waiting", LowDiskGB)),
      line("tool updates",
           ToolUpdates == "notify" ? "only reported (notify)" : "applied when no session needs the tool (auto)"),
      line("kept by you", Keep.empty() ? std::string("nothing") : core::JoinWords(Keep, ", ")),
      "  " + SessionsLine(*this, memory_bytes),
      line("heavy checks", fmt::format("{} at once through the heavy lease (settings heavy <n>)", HeavyChecks)),
      line("model fallback", ModelFallback
                                 ? "Fable to Opus 5.5 in the same conversation when the Fable allowance runs out (on)"
                                 : "off - a row whose Fable allowance runs out waits for you"),
  };
}

}  // namespace trelvik::maintain
