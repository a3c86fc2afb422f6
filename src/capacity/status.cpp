/*
 * Builds a read-only picture of the bench's capacity and renders it in two ways. Status reads the
 * settings to get the session limit for the bench's memory, then reads the health file and the
 * slot and heavy entry folders, keeping only entries the machine reports alive and sorting each
 * waiting list by queue stamp. Summary::Line folds that picture into the launcher's single status
 * line. Explain calls Status and lays out the board line by line, with clock times in the
 * process's local zone. Nothing here takes the bench lock or writes to disk.
 */
#include "capacity/status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "capacity/folder.hpp"
#include "capacity/slots.hpp"
#include "maintain/settings.hpp"

namespace trelvik::capacity {

namespace {

// Middle-dot separator, used both between the parts of the status line and inside each part.
constexpr std::string_view kDot = " \u00b7 ";

void byQueued(std::vector<Entry>& entries) {
  // stable_sort keeps the folder's file-name order among entries with equal queue stamps.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Queued < b.Queued; });
}

// The board shows clock times in the process's own zone.
std::string localClock(Time t, std::string_view layout) {
  return core::Format(t, layout, core::Zone::Local());
}

// " since 15:04", or nothing when Since is not a stamp.
std::string sinceFragment(const Entry& e) {
  // A zero Time marks text that parseStamp could not read, so "not a stamp" gets no since
  // fragment.
  const Time t = detail::parseStamp(e.Since);
  if (t == Time{}) return "";
  return " since " + localClock(t, "15:04");
}

}  // namespace

Summary Status(const Machine& machine, const std::string& coding_folder) {
  const maintain::Settings settings = maintain::ReadSettings(coding_folder);
  const maintain::SessionCount limit =
      settings.SessionLimit(detail::benchMemory(machine, coding_folder));

  Summary s;
  s.SessionLimit = limit.count;
  s.HeavyLimit = settings.HeavyChecks;
  s.LimitWhy = limit.reason;
  s.Health = ReadHealth(coding_folder);

  // Entries in any other phase, such as paused, go into no list.
  for (Entry& e : detail::readDir(detail::slotsDir(coding_folder))) {
    if (!machine.Alive(e)) continue;  // left on disk for the next try to prune
    if (e.Phase == kActive) {
      s.Active.push_back(std::move(e));
    } else if (e.Phase == kIdle) {
      s.Idle.push_back(std::move(e));
    } else if (e.Phase == kWaiting) {
      s.Waiting.push_back(std::move(e));
    }
  }
  for (Entry& e : detail::readDir(detail::heavyDir(coding_folder))) {
    if (!machine.Alive(e)) continue;
    if (e.Phase == kActive) {
      s.Heavy.push_back(std::move(e));
    } else {
      s.HeavyWaiting.push_back(std::move(e));
    }
  }
  // Stamps have one fixed form, so text order is oldest request first.
  byQueued(s.Waiting);
  byQueued(s.HeavyWaiting);
  return s;
}

std::string Summary::Line() const {
  std::vector<std::string> parts;
  // A part is added only when it has something to report, so idle sessions alone leave the line
  // empty.
  if (!Active.empty() || !Waiting.empty()) {
    std::string part = fmt::format("sessions {} of {}", Active.size(), SessionLimit);
    if (!Waiting.empty()) part += fmt::format("{}{} waiting for a slot", kDot, Waiting.size());
    parts.push_back(std::move(part));
  }
  if (!Heavy.empty() || !HeavyWaiting.empty()) {
    std::string part = fmt::format("heavy checks {} of {}", Heavy.size(), HeavyLimit);
    if (!HeavyWaiting.empty()) part += fmt::format("{}{} waiting", kDot, HeavyWaiting.size());
    parts.push_back(std::move(part));
  }
  // Pressure always comes last, e.g. "disk pressure - new work waits".
  if (!Health.Pressure.empty()) parts.push_back(Health.Pressure + " - new work waits");

  std::string line;
  // Joins the parts with the dot; a single part gets no separator.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += kDot;
    line += parts[i];
  }
  return line;
}

std::vector<std::string> Explain(const Machine& machine, const std::string& coding_folder) {
  const Summary s = Status(machine, coding_folder);
  std::vector<std::string> lines;

  lines.push_back(fmt::format("Sessions: {} of {} at work ({}; settings sessions <n>|auto changes it)",
                              s.Active.size(), s.SessionLimit, s.LimitWhy));
  for (const Entry& e : s.Active) {
    // An active entry with an empty reason gets no dash, while an idle one shows "waiting" in its
    // place.
    const std::string reason = e.Reason.empty() ? "" : " - " + e.Reason;
    lines.push_back("  at work  " + e.Session + sinceFragment(e) + reason);
  }
  for (const Entry& e : s.Idle) {
    const std::string reason = e.Reason.empty() ? "waiting" : e.Reason;
    lines.push_back("  idle     " + e.Session + sinceFragment(e) + " - " + reason +
                    " (holds no slot)");
  }
  for (const Entry& e : s.Waiting) {
    lines.push_back("  waiting  " + e.Session + sinceFragment(e) + " - " + e.Reason);
  }

  lines.push_back(fmt::format(
      "Heavy checks: {} of {} (trelvik heavy -- <command>, or pwsh bench/heavy.ps1 <command>)",
      s.Heavy.size(), s.HeavyLimit));
  for (const Entry& e : s.Heavy) {
    lines.push_back("  running  " + e.Session + sinceFragment(e) + " - " + e.Command);
  }
  for (const Entry& e : s.HeavyWaiting) {
    lines.push_back("  waiting  " + e.Session + sinceFragment(e) + " - " + e.Command);
  }

  // An unsampled health file gives a Sample with a zero At, whose words alone make the line:
  // "Machine: not sampled yet".
  const Sample last = s.Health.Last();
  std::string machine_line = "Machine: " + last.Words();
  if (last.At != Time{}) {
    // Cost is in nanoseconds: 1234567 ns prints as 1.23 ms.
    const double ms = static_cast<double>(last.Cost.count()) / 1e6;
    machine_line += fmt::format(" (sampled {}, in {:.2f} ms)", localClock(last.At, "15:04:05"), ms);
  }
  lines.push_back(std::move(machine_line));

  // The pressure line appears only while the health file names a pressure.
  if (!s.Health.Pressure.empty()) {
    lines.push_back(fmt::format(
        "  {} since {}: new sessions and heavy checks wait; nothing running is stopped",
        s.Health.Pressure, localClock(s.Health.Since, "15:04")));
  }
  return lines;
}

}  // namespace trelvik::capacity
