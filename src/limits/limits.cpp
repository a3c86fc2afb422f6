// Recognising usage limits in what a coding tool prints.

#include "limits/limits.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "limits/detail.hpp"

namespace trelvik::limits {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr minutes kExtraMinute{1};
constexpr std::size_t kWindowLines = 60;

// Seconds from 1970 to the last instant a Time holds.
constexpr std::int64_t kMaxSeconds =
    std::chrono::duration_cast<seconds>(Time::max().time_since_epoch()).count();

const re2::RE2& CreditsPattern() {
  static const re2::RE2 re(
      R"((?i)out of credits|credit balance is too low|insufficient (credits|balance)|purchase more credits|no credits remaining|billing (hard )?limit|exceeded your current quota)");
  return re;
}

const re2::RE2& UsagePattern() {
  static const re2::RE2 re(
      R"((?i)usage limit|hit your (usage )?limit|you've hit your limit|limit reached|5-hour limit|weekly limit|session limit|upgrade to (plus|pro))");
  return re;
}

const re2::RE2& RatePattern() {
  static const re2::RE2 re(R"((?i)rate[ _-]?limit|too many requests|\b429\b|overloaded|retry after)");
  return re;
}

// Every CR LF pair becomes a single LF.
std::string NormalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// `s` without any (non-overlapping, left to right) occurrence of `cut`.
std::string RemoveAll(std::string_view s, std::string_view cut) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(cut, pos)) != std::string_view::npos; pos = hit + cut.size()) {
    out.append(s.substr(pos, hit - pos));
  }
  out.append(s.substr(pos));
  return out;
}

// The last line (from the end) that matches, or nothing.
const std::string_view* LastMatching(const std::vector<std::string_view>& lines, const re2::RE2& re) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (re2::RE2::PartialMatch(*it, re)) return &*it;
  }
  return nullptr;
}

// Calls `fn` with the submatches of every non-overlapping match, left to
// right, matching against the whole text so that boundaries see their
// neighbours.
template <std::size_t N, class Fn>
void ForEachMatch(std::string_view text, const re2::RE2& re, Fn&& fn) {
  std::array<re2::StringPiece, N> groups;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), N)) {
    fn(groups);
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// Rule 1: "limit reached|" followed by a ten-digit Unix time.
std::optional<Time> UnixReset(std::string_view line) {
  static const re2::RE2 re(R"((?i)limit reached\|(\d{10}))");
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(line, re, &digits)) return std::nullopt;
  std::int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (ec != std::errc()) return std::nullopt;
  return detail::minuteAfterUnix(static_cast<double>(secs));
}

// Seconds in one unit, named by its first letter.
std::int64_t UnitSeconds(std::string_view unit) {
  switch (core::AsciiLower(unit.substr(0, 1))[0]) {
    case 'd': return 24 * 3600;
    case 'h': return 3600;
    case 'm': return 60;
    default: return 1;  // "s"
  }
}

// Rule 2: "resets in 2h 5m", "try again in about 45 minutes". Nothing when
// the parts add up to zero, or to more than a time can hold.
std::optional<Time> DurationReset(std::string_view line, Time now) {
  static const re2::RE2 duration(
      R"((?i)(?:try again|resets?|retry) in (?:about )?((?:\d+\s*(?:days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)\b[\s,and]*)+))");
  static const re2::RE2 part(R"((?i)(\d+)\s*(days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)\b)");
  re2::StringPiece parts;
  if (!re2::RE2::PartialMatch(line, duration, &parts)) return std::nullopt;

  std::int64_t total = 0;  // seconds
  bool overflow = false;
  ForEachMatch<3>(std::string_view(parts), part, [&](const auto& g) {
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(g[1].data(), g[1].data() + g[1].size(), n);
    if (ec != std::errc()) return;  // a number too large for 64 bits adds nothing
    std::int64_t add = 0;
    if (__builtin_mul_overflow(n, UnitSeconds(g[2]), &add) || __builtin_add_overflow(total, add, &total)) {
      overflow = true;
    }
  });
  if (overflow || total <= 0) return std::nullopt;
  const std::int64_t now_secs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  if (total > kMaxSeconds - now_secs - 2 * 60) return std::nullopt;  // beyond what a time holds
  return now + seconds(total) + kExtraMinute;
}

// Rule 3: "resets 3pm (America/New_York)", "try again at 14:05",
// "resets Jan 5th at 9:30pm".
std::optional<Time> ClockReset(std::string_view line, Time now) {
  static const re2::RE2 re(
      R"((?i)(?:try again at |resets? (?:at |on )?)((?:[A-Z][a-z]{2,8}\.? \d{1,2}(?:st|nd|rd|th)?,? (?:\d{4} )?(?:at )?)?\d{1,2}(?::\d{2})?\s*(?:[ap]\.?m\.?)?)(?:\s*\(([A-Za-z_]+/[A-Za-z_]+)\))?)");
  re2::StringPiece when, zone_name;
  if (!re2::RE2::PartialMatch(line, re, &when, &zone_name)) return std::nullopt;
  core::Zone zone = core::Zone::Local();
  if (!zone_name.empty()) {
    if (auto named = core::Zone::Load(std::string_view(zone_name))) zone = *named;
  }
  auto reset = detail::parseClock(core::TrimSpace(std::string_view(when)), now, zone);
  if (!reset) return std::nullopt;
  return *reset + kExtraMinute;
}

}  // namespace

Finding Classify(std::string_view output, std::string_view disregard, Time now) {
  std::string text = NormalizeLineEnds(output);
  if (!disregard.empty()) text = RemoveAll(text, NormalizeLineEnds(disregard));
  text = NormalizeLineEnds(text);  // the removal may have joined a CR to an LF

  std::vector<std::string_view> lines = core::Split(text, '\n');
  if (lines.size() > kWindowLines) lines.erase(lines.begin(), lines.end() - kWindowLines);

  if (auto* line = LastMatching(lines, CreditsPattern())) {
    return {std::string(kCredits), Time{}, std::string(core::TrimSpace(*line))};
  }
  if (auto* line = LastMatching(lines, UsagePattern())) {
    return {std::string(kUsage), ResetTime(*line, now, minutes(30)), std::string(core::TrimSpace(*line))};
  }
  if (auto* line = LastMatching(lines, RatePattern())) {
    return {std::string(kRate), ResetTime(*line, now, minutes(5)), std::string(core::TrimSpace(*line))};
  }
  return {};
}

Time ResetTime(std::string_view line, Time now, nanoseconds default_wait) {
  if (auto t = UnixReset(line)) return *t;
  if (auto t = DurationReset(line, now)) return *t;
  if (auto t = ClockReset(line, now)) return *t;
  return now + default_wait;
}

std::string CodexThread(std::string_view output) {
  static const re2::RE2 re(
      R"((?im)(?:session id:\s*|"thread_id"\s*:\s*"|thread[ _]id:\s*)([0-9a-f]{8}-[0-9a-f-]{27,}))");
  std::string last;
  ForEachMatch<2>(output, re, [&](const auto& g) { last = std::string(g[1]); });
  return last;
}

bool ResumeMissing(std::string_view output) {
  static const re2::RE2 re(
      R"((?i)thread .{0,80}not found|no conversation found|session .{0,60}not found|could not find (a )?(session|conversation)|no session found)");
  return re2::RE2::PartialMatch(output, re);
}

namespace {

// Clock layouts, tried on the lower-cased text: today, or tomorrow when the
// time has passed.
constexpr std::array<std::string_view, 5> kClockLayouts = {"3:04pm", "3:04 pm", "3pm", "3 pm", "15:04"};

// Date layouts, tried in this order.
constexpr std::array<std::string_view, 12> kDateLayouts = {
    "Jan 2, 2006 3:04pm", "Jan 2, 2006 3pm",  "Jan 2 2006 3:04pm",     "Jan 2, 3:04pm",
    "Jan 2, 3pm",         "Jan 2 3:04pm",     "Jan 2 3pm",             "January 2, 2006 3:04pm",
    "January 2, 3pm",     "January 2, 3:04pm", "Jan 2, 2006 15:04",    "Jan 2, 15:04",
};

// Years whose dates (and the date a year later) a time can hold.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

// Spelled-out markers and joining words the layouts do not know, replaced
// scanning left to right; at one position the first entry that fits wins.
std::string ReplaceMarkers(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPairs = {{
      {"a.m.", "am"}, {"p.m.", "pm"}, {"A.M.", "AM"}, {"P.M.", "PM"}, {" at ", " "},
      {"st,", ","}, {"nd,", ","}, {"rd,", ","}, {"th,", ","},
  }};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kPairs) {
      if (s.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view word : core::Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The date read at its hour and minute in `zone`, in the current year when
// the layout has none. With `roll`, such a year-less date more than a day
// past means the same date next year ("Jan 5" read in late December). A
// year the text states is kept as written.
std::optional<Time> DatedReset(const core::Civil& read, bool has_year, bool roll, Time now,
                               const core::Zone& zone) {
  core::Civil c{.year = has_year ? read.year : core::ToCivil(now, zone).year,
                .month = read.month,
                .day = read.day,
                .hour = read.hour,
                .minute = read.minute};
  if (c.year < kFirstYear || c.year > kLastYear) return std::nullopt;
  Time t = core::FromCivil(c, zone);
  if (roll && !has_year && t < now - hours(24)) {
    ++c.year;
    t = core::FromCivil(c, zone);
  }
  return t;
}

}  // namespace

namespace detail {

std::optional<Time> parseClock(std::string_view text, Time now, const core::Zone& zone) {
  static const re2::RE2 ordinal(R"((\d)(st|nd|rd|th)\b)");
  std::string s = ReplaceMarkers(text);
  re2::RE2::GlobalReplace(&s, ordinal, R"(\1)");
  const std::string normal = CollapseSpace(s);
  const std::string low = core::Lower(normal);

  for (std::string_view layout : kClockLayouts) {
    auto read = core::ParseFields(layout, low);
    if (!read) continue;
    const core::Civil today = core::ToCivil(now, zone);
    const Time candidate = core::FromCivil(
        {.year = today.year, .month = today.month, .day = today.day, .hour = read->civil.hour,
         .minute = read->civil.minute},
        zone);
    return candidate > now ? candidate : candidate + hours(24);
  }

  // The layouts want the marker joined and in lower case: "9:30 PM" becomes
  // "9:30pm". A text that reads only lower-cased is never rolled over.
  const std::string pm_joined = ReplaceAll(normal, " PM", "pm");
  for (std::string_view layout : kDateLayouts) {
    const bool has_year = layout.find("2006") != std::string_view::npos;
    if (auto read = core::ParseFields(layout, pm_joined)) {
      if (auto t = DatedReset(read->civil, has_year, true, now, zone)) return t;
    } else if (auto low_read = core::ParseFields(layout, low)) {
      if (auto t = DatedReset(low_read->civil, has_year, false, now, zone)) return t;
    }
  }
  return std::nullopt;
}

std::optional<Time> minuteAfterUnix(double secs) {
  // NaN fails the first test; the bound keeps the conversion and the added
  // minute inside what a time holds.
  if (!(secs >= 0) || secs >= static_cast<double>(kMaxSeconds - 2 * 60)) return std::nullopt;
  return Time(seconds(static_cast<std::int64_t>(secs))) + kExtraMinute;
}

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace detail
}  // namespace trelvik::limits
