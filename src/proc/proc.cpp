/*
 * Decides whether a recorded pid and start still name one live process, and walks the process
 * table. StartTime checks that the pid exists with signal 0 before asking the platform's
 * KernelStartTime. Alive and Same compare that start, within 2 s, to a record read by parseAny; a
 * record older than the cached boot time less 60 s is dead without asking. Descendants, Ancestors
 * and TreeCPU each take a fresh Snapshot and hand it to the detail walkers, which link entries by
 * parent pid.
 */
#include "proc/proc.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "proc/kernel.hpp"

namespace trelvik::proc {
namespace {

constexpr std::string_view kStampLayout = "2006-01-02T15:04:05.0000000Z";

// Two starts further apart than this belong to different processes.
constexpr auto kStartTolerance = std::chrono::seconds(2);

// Records older than the boot, less this margin, belong to an earlier boot.
constexpr auto kBootMargin = std::chrono::seconds(60);

// A decimal integer, with an optional sign as Go's Atoi takes it.
std::optional<long long> ParseInt(std::string_view text) {
  // from_chars takes a leading minus but not a plus, so the plus is stripped here; "+-5" is then
  // refused, since from_chars would otherwise read the remaining "-5".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  long long value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12x", an empty text and a value outside long long all give nullopt
  // rather than a partial number.
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A finite decimal floating-point number, with an optional leading "+".
std::optional<double> ParseFloat(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Infinity and NaN are refused, so FromSeconds only ever sees finite values.
  if (err != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

int IntOrZero(std::string_view text) {
  const auto value = ParseInt(text);
  // An unreadable or out-of-int value becomes 0, the same pid as a missing one.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(*value);
}

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Whole seconds since 1970 as a Time, kept inside the range Time covers so
// that a far-off number still compares as far off instead of wrapping.
Time FromSeconds(double seconds) {
  // The limit is the int64 maximum divided by 1e9, less one, so seconds near it cannot overflow on
  // conversion; 1e12, for example, clamps to Time::max().
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  // The fraction is dropped: 1.9 becomes 1 s and -1.9 becomes -1 s.
  const double whole = std::trunc(seconds);
  if (whole >= kLimit) return Time::max();
  if (whole <= -kLimit) return Time::min();
  return Time(std::chrono::seconds(static_cast<std::int64_t>(whole)));
}

}  // namespace

std::string FormatStamp(Time t) { return core::Format(t, kStampLayout); }

Identity Self() {
  Identity self;
  self.pid = static_cast<int>(::getpid());
  const auto start = StartTime(self.pid);
  // A start that is missing or unreadable is replaced by the current time, so the stamp is never
  // empty.
  self.start = FormatStamp(start && *start != Time{} ? *start : Now());
  return self;
}

std::optional<Time> StartTime(int pid) {
  // Signal 0 to a pid of 0 or below would address whole process groups.
  if (pid <= 0) return std::nullopt;
  // ESRCH and other errors mean no such process; EPERM means it exists but belongs to another
  // user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return detail::KernelStartTime(pid);
}

namespace detail {
std::optional<std::int64_t> KernelBootSeconds() {
  // Initialised once per process, even when the read gives nullopt, so the kernel is asked only on
  // the first call.
  static const std::optional<std::int64_t> boot = ReadKernelBootSeconds();
  return boot;
}
}  // namespace detail

Time BootTime() {
  const std::int64_t boot = detail::KernelBootSeconds().value_or(0);
  // With boot at 1000 s, records before 940 s count as an earlier boot; with no boot time, the
  // cutoff is 60 s before 1970.
  return Time(std::chrono::seconds(boot)) - kBootMargin;
}

Liveness Alive(std::string_view pid_text, std::string_view start_text) {
  const auto pid = ParseInt(core::TrimSpace(pid_text));
  // Only here is `known` false: the pid text was missing, unreadable or not positive.
  if (!pid || *pid <= 0) return {false, false};
  // A number no pid can reach names no process.
  if (*pid > std::numeric_limits<int>::max()) return {false, true};

  std::optional<Time> recorded;
  // A start text that is present but unreadable leaves `recorded` empty, so the pid alone decides
  // below.
  if (!start_text.empty()) recorded = detail::parseAny(start_text);
  if (recorded && *recorded < BootTime()) return {false, true};

  const auto actual = StartTime(static_cast<int>(*pid));
  if (!actual) return {false, true};
  // With no record, or a kernel start that does not read, the existing pid alone counts as alive.
  if (!recorded || *actual == Time{}) return {true, true};

  // Compared against the actual start moved both ways, which cannot leave
  // the range of Time the way a difference with a far-off record could.
  const bool same = *recorded >= *actual - kStartTolerance && *recorded <= *actual + kStartTolerance;
  // With the actual start at 100 s, a record of 101.5 s is the same process, and one of 103 s is a
  // reused pid.
  return {same, true};
}

bool Same(int pid, Time start) {
  // Time{} means no start, and an unknown start can never confirm identity.
  if (pid <= 0 || start == Time{}) return false;
  const auto actual = StartTime(pid);
  if (!actual || *actual == Time{}) return false;
  return start >= *actual - kStartTolerance && start <= *actual + kStartTolerance;
}

bool Same(std::string_view pid_text, std::string_view start_text) {
  const auto pid = ParseInt(core::TrimSpace(pid_text));
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<int>::max()) return false;
  // Unlike Alive, an empty or unreadable start gives false here instead of trusting the pid.
  const std::optional<Time> recorded = detail::parseAny(core::TrimSpace(start_text));
  return recorded && Same(static_cast<int>(*pid), *recorded);
}

Result<std::vector<Info>> Snapshot() { return detail::KernelSnapshot(); }

std::optional<std::vector<std::string>> CommandLine(int pid) {
  if (pid <= 0) return std::nullopt;
  return detail::KernelCommandLine(pid);
}

std::vector<int> Descendants(int pid) {
  const auto snapshot = Snapshot();
  if (!snapshot) return {};
  std::vector<int> pids;
  // The root itself is not included; the order is tree's breadth-first order.
  for (const Info& info : detail::tree(*snapshot, pid)) pids.push_back(info.Pid);
  return pids;
}

std::vector<int> Ancestors(int pid) {
  const auto snapshot = Snapshot();
  if (!snapshot) return {};
  return detail::ancestors(*snapshot, pid);
}

double TreeCPU(int pid, bool include_self) {
  if (pid <= 0) return -1;
  const auto snapshot = Snapshot();
  if (!snapshot) return -1;
  return detail::treeCPU(*snapshot, pid, include_self);
}

Status Kill(int pid) {
  // kill(2) with 0 or a negative pid signals whole process groups, our own
  // among them; a pid read from a damaged record must never do that.
  if (pid <= 0) return Fail(Error::FromErrno("kill " + std::to_string(pid), EINVAL));
  // Only SIGTERM is sent; whether the process stops is left to it.
  if (::kill(pid, SIGTERM) != 0) return Fail(Error::Errno("kill " + std::to_string(pid)));
  return {};
}

namespace detail {

std::optional<Time> parseAny(std::string_view text) {
  text = core::TrimSpace(text);
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02T15:04:05.999999999Z07:00",
      "2006-01-02T15:04:05Z07:00",
      "2006-01-02T15:04:05.9999999",
      "2006-01-02T15:04:05",
  };
  for (const std::string_view layout : kLayouts) {
    // Layouts are tried in order and the first that reads wins; text without a zone is read as
    // UTC.
    if (auto t = core::Parse(layout, text, core::Zone::Utc())) return *t;
  }
  // A plain number counts as seconds since 1970, so "1700000000.7" reads as its whole second.
  if (const auto seconds = ParseFloat(text)) return FromSeconds(*seconds);
  return std::nullopt;
}

double cpuSeconds(std::string_view text) {
  double days = 0;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    days = ParseFloat(text.substr(0, dash)).value_or(0);
    text = text.substr(dash + 1);
  }
  double total = 0;
  // Each colon part shifts the total by 60: "1-02:03:04.5" gives (2·60+3)·60+4.5 = 7384.5, plus
  // 86400 for the day, 93784.5. Unreadable parts count as 0.
  for (const std::string_view part : core::Split(text, ':')) total = total * 60 + ParseFloat(part).value_or(0);
  return total + days * 86400;
}

std::vector<Info> parseSnapshot(std::string_view text) {
  std::vector<Info> list;
  for (const std::string_view line : core::Split(text, '\n')) {
    const auto fields = core::Fields(line);
    // Lines with fewer than three fields, such as blank ones, are skipped; Start is left as
    // Time{}.
    if (fields.size() < 3) continue;
    Info info;
    info.Pid = IntOrZero(fields[0]);
    info.Parent = IntOrZero(fields[1]);
    info.CPU = cpuSeconds(fields[2]);
    list.push_back(info);
  }
  return list;
}

bool childOf(const Info& child, Time parent_start) {
  return child.Start == Time{} || parent_start == Time{} || child.Start >= parent_start;
}

std::vector<Info> tree(const std::vector<Info>& snapshot, int root) {
  std::unordered_map<int, std::vector<const Info*>> children;
  std::unordered_map<int, Time> starts;
  for (const Info& info : snapshot) {
    // Pointers into `snapshot` stay valid because the vector is not changed during the walk; a
    // duplicate pid keeps the last start seen.
    children[info.Parent].push_back(&info);
    starts[info.Pid] = info.Start;
  }
  const auto start_of = [&](int pid) {
    const auto found = starts.find(pid);
    return found == starts.end() ? Time{} : found->second;
  };

  std::vector<Info> result;
  // Seeding `seen` with the root keeps the root out of the result even if a cycle leads back to
  // it.
  std::unordered_set<int> seen{root};
  std::deque<int> queue{root};
  while (!queue.empty()) {
    const int parent = queue.front();
    queue.pop_front();
    const auto group = children.find(parent);
    if (group == children.end()) continue;
    const Time parent_start = start_of(parent);
    for (const Info* child : group->second) {
      // Skipping self-parented entries and already seen pids stops loops; childOf drops a child
      // that started before its parent, a sign of a reused parent pid.
      if (child->Pid == parent || seen.contains(child->Pid) || !childOf(*child, parent_start)) continue;
      seen.insert(child->Pid);
      result.push_back(*child);
      queue.push_back(child->Pid);
    }
  }
  return result;
}

std::vector<int> ancestors(const std::vector<Info>& snapshot, int pid) {
  std::unordered_map<int, const Info*> by_pid;
  for (const Info& info : snapshot) by_pid[info.Pid] = &info;

  std::vector<int> result;
  auto current = by_pid.find(pid);
  if (current == by_pid.end()) return result;
  std::unordered_set<int> seen{pid};
  while (true) {
    const Info& entry = *current->second;
    const auto parent = by_pid.find(entry.Parent);
    // The walk stops at a missing parent, at a cycle, or where the entry started before its
    // supposed parent.
    if (parent == by_pid.end() || seen.contains(parent->first) || !childOf(entry, parent->second->Start)) break;
    result.push_back(parent->first);
    seen.insert(parent->first);
    current = parent;
  }
  return result;
}

double treeCPU(const std::vector<Info>& snapshot, int pid, bool include_self) {
  double total = 0;
  if (include_self) {
    for (const Info& info : snapshot)
      if (info.Pid == pid) total += info.CPU;
  }
  for (const Info& info : tree(snapshot, pid)) total += info.CPU;
  return total;
}

}  // namespace detail
}  // namespace trelvik::proc
