/*
 * Implements the heavy-check lease. TryHeavy gathers the "Heavy checks" limit and the current
 * pressure, then hands one admission try to the shared detail::try_ for the heavy folder.
 * AcquireHeavy repeats that try on an injectable clock and sleep until one of four outcomes: it is
 * granted, it is refused once the wait has run out, it runs unchecked after a read error, or it
 * runs inside a lease held by the process named in the environment or by an ancestor. Lease
 * methods do nothing unless the lease is held; when held, they update or remove this process's
 * entry file.
 */
#include "capacity/heavy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "capacity/slots.hpp"
#include "core/text.hpp"
#include "maintain/settings.hpp"

namespace trelvik::capacity {

namespace {

using namespace std::chrono_literals;

// The kind word passed to try_ and used in waiting reasons, e.g. "waiting for a heavy-check lease
// - 1 of 1 in use (...)".
constexpr std::string_view kHeavyKind = "heavy-check lease";
constexpr std::chrono::seconds kDefaultWait{3600};
constexpr std::chrono::seconds kHeavyPoll{5};

std::string heavyFile(const std::string& coding_folder, const Entry& e) {
  return detail::entryPath(detail::heavyDir(coding_folder), detail::heavyKey(e));
}

// A positive decimal pid (an optional sign allowed); nullopt otherwise.
std::optional<int> parsePid(std::string_view text) {
  // from_chars rejects a leading '+', so it is stripped first. "-5" parses but fails pid <= 0, and
  // "12x" fails the end check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A clock reading of an entry's "since" in the process's local zone, or "".
std::string localSince(const std::string& since, std::string_view layout) {
  const Time t = detail::parseStamp(since);
  // A zero Time from parseStamp is treated as no stamp, so no " since" part is added.
  if (t == Time{}) return "";
  return core::Format(t, layout, core::Zone::Local());
}

// "<session>[ running <command>][ since 15:04]".
std::string describeHolder(const Entry& e) {
  std::string text = e.Session;
  if (!e.Command.empty()) text += " running " + e.Command;
  // e.g. "260411_ab_api running make test since 09:30".
  if (const std::string at = localSince(e.Since, "15:04"); !at.empty()) text += " since " + at;
  return text;
}

}  // namespace

bool Lease::Held() const {
  // entry_.Pid is 0 in a Lease that never got an entry, such as one returned before AcquireHeavy
  // built it.
  return !Inside && Refused.empty() && Unchecked.empty() && entry_.Pid != 0;
}

std::string Lease::Env() const {
  if (!Held()) return "";
  // insideLease in a child process splits this value at its first colon.
  return fmt::format("{}={}:{}", kHeavyLeaseVar, entry_.Pid, entry_.Start);
}

void Lease::SetChild(int pid) const {
  if (!Held()) return;
  // Recording the command's pid lets underHolder count it as a holder, so a check started below
  // the command runs inside the lease.
  const ChildRef child = ChildStamp(pid);
  (void)detail::updateEntry(coding_folder_, heavyFile(coding_folder_, entry_), entry_.Pid,
                            [&](Entry& e) {
                              e.Child = child.pid;
                              e.ChildStart = child.start;
                            });
}

void Lease::Release() const {
  if (!Held()) return;
  (void)detail::releaseHeavy(coding_folder_, entry_);
}

Result<Verdict> TryHeavy(const Machine& machine, const std::string& coding_folder, Time now, const Entry& entry) {
  // Both read files, and the pressure may sample the machine under the
  // capacity lock, so they come before the try takes the lock.
  const int limit = maintain::ReadSettings(coding_folder).HeavyChecks;
  const std::string pressure = Current(machine, coding_folder, now).Pressure;
  return detail::try_(machine, coding_folder, detail::heavyDir(coding_folder), kHeavyKind,
                      detail::heavyKey, limit, entry, pressure, now);
}

Lease AcquireHeavy(const Machine& machine, const std::string& coding_folder, const HeavyOptions& options) {
  Lease lease;
  lease.coding_folder_ = coding_folder;
  // Checked first, so a command running under a held lease neither writes an entry nor waits.
  if (detail::insideLease(machine)) {
    lease.Inside = true;
    return lease;
  }

  const std::function<Time()> now =
      options.Now ? options.Now : [] { return Time(std::chrono::system_clock::now()); };
  const std::function<void(std::chrono::nanoseconds)> sleep =
      options.Sleep ? options.Sleep
                    : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  // A value that is not positive falls back: Poll 0 becomes 5 s, and Wait -1s becomes 3600 s.
  const auto poll = options.Poll > 0ns ? options.Poll : std::chrono::nanoseconds(kHeavyPoll);
  const auto wait = options.Wait > 0ns ? options.Wait : std::chrono::nanoseconds(kDefaultWait);

  // One entry serves every try, so repeated tries all refer to the same file in the heavy folder.
  Entry entry = Self(options.Session, "");
  entry.Command = options.Command;
  lease.entry_ = entry;

  const Time began = now();
  std::string lastReason;
  for (int tries = 0;; ++tries) {
    auto verdict = TryHeavy(machine, coding_folder, now(), entry);
    // A failed try does not block: the caller runs without a lease and is told why.
    if (!verdict) {
      lease.Unchecked = "the heavy lease could not be read (" + verdict.error().message +
                        ") - running without it";
      return lease;
    }
    if (verdict->Granted) {
      lease.Waited = now() - began;
      return lease;
    }
    // A check started below a running check (which did not pass the
    // variable on) runs inside it rather than wait on its own parent.
    if (tries == 0 && detail::underHolder(machine, coding_folder)) {
      (void)detail::releaseHeavy(coding_folder, entry);
      // The waiting entry from the first try was removed just above. The tree check runs only on
      // try 0, so a later try never runs inside.
      lease.Inside = true;
      return lease;
    }
    const std::string reason = verdict->Reason(kHeavyKind);
    const auto waited = now() - began;
    // The deadline is checked after each try, so a grant on the last try still wins. With Wait 20
    // s, the loop stops at the first try at or after 20 s.
    if (waited >= wait) {
      (void)detail::releaseHeavy(coding_folder, entry);
      lease.Waited = waited;
      lease.Refused = detail::refusal(coding_folder, wait, *verdict);
      return lease;
    }
    // Progress hears a reason only when it differs from the last one, so a steady wait is reported
    // once.
    if (options.Progress && reason != lastReason) {
      options.Progress(reason);
      lastReason = reason;
    }
    sleep(poll);
  }
}

namespace detail {

bool insideLease(const Machine& machine) {
  const char* value = std::getenv(std::string(kHeavyLeaseVar).c_str());
  if (value == nullptr) return false;
  const std::string_view text(value);
  const size_t colon = text.find(':');
  // Without a colon or a valid pid (e.g. "abc:1"), the variable does not count.
  if (colon == std::string_view::npos) return false;
  const auto pid = parsePid(text.substr(0, colon));
  if (!pid) return false;
  Entry holder;
  holder.Pid = *pid;
  holder.Start = std::string(text.substr(colon + 1));
  // Liveness is decided by machine.Alive on the pid and start taken from the variable.
  return machine.Alive(holder);
}

bool underHolder(const Machine& machine, const std::string& coding_folder) {
  std::set<int> holders;
  for (const Entry& e : readDir(heavyDir(coding_folder))) {
    // Only live active entries count; the recorded Child also counts, so a check under a holder's
    // command is found by the process tree.
    if (e.Phase != kActive || !machine.Alive(e)) continue;
    holders.insert(e.Pid);
    if (e.Child > 0) holders.insert(e.Child);
  }
  if (holders.empty()) return false;  // no need to ask about the process tree
  const std::vector<int> ancestors = machine.Ancestors();
  return std::any_of(ancestors.begin(), ancestors.end(),
                     [&](int pid) { return holders.count(pid) > 0; });
}

std::string refusal(const std::string& coding_folder, std::chrono::nanoseconds wait,
                    const Verdict& last) {
  std::vector<std::string> parts;
  if (!last.Pressure.empty()) {
    // The health file is only read here, never sampled, and no lock is taken.
    const Health health = ReadHealth(coding_folder);
    std::string part = "the bench is under " + last.Pressure;
    if (health.Since != Time{}) {
      part += " since " + core::Format(health.Since, "15:04", core::Zone::Local());
    }
    // "not sampled yet" is left out, as it says nothing about the pressure.
    if (const std::string words = health.Last().Words();
        !words.empty() && words != "not sampled yet") {
      part += " (" + words + ")";
    }
    parts.push_back(std::move(part));
  }
  if (!last.Holders.empty()) {
    std::vector<std::string> described;
    for (const Entry& e : last.Holders) described.push_back(describeHolder(e));
    parts.push_back(fmt::format("{} of {} heavy checks in use ({})", last.Holders.size(),
                                last.Limit, core::JoinWords(described, ", ")));
  }
  // Neither a pressure nor any holders were known when the wait ended.
  if (parts.empty()) parts.push_back("the lease stayed taken");
  // The wait is shown rounded to whole minutes: 3600 s becomes "1h0m0s" and 90 s becomes "2m0s".
  return fmt::format(
      "not run - waited {} for the heavy-check lease: {}. Nothing was started; run the same "
      "command again to wait again, or see trelvik capacity",
      durationText(wait, std::chrono::minutes(1)), core::JoinWords(parts, "; "));
}

trelvik::Status releaseHeavy(const std::string& coding_folder, const Entry& entry) {
  // The pid scan and the remove run under one capacity lock, so no other process can write an
  // entry between them.
  return withLock(coding_folder, [&]() -> trelvik::Status {
    for (const Entry& e : readDir(heavyDir(coding_folder))) {
      if (e.Pid == entry.Pid && e.Start != entry.Start) return {};  // a later process's
    }
    const std::string path = heavyFile(coding_folder, entry);
    // A file that is already gone makes std::remove fail and comes back as an error; Release and
    // AcquireHeavy discard this Status.
    if (std::remove(path.c_str()) != 0) return Fail(Error::Errno("remove " + path));
    return {};
  });
}

std::string durationText(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  using std::chrono::nanoseconds;
  if (unit > 0ns) {
    // Example: d = 90 s and unit = 1 min give q = 1 and r = 30 s; 60 s >= 60 s, so q = 2. For -90
    // s, truncation gives q = -1 and r = -30 s, so q becomes -2.
    auto q = d / unit;
    const auto r = d % unit;
    // Halves round away from zero.
    if (r + r >= unit) ++q;
    if (r + r <= -unit) --q;
    d = q * unit;
  }
  // A duration that rounds to zero gives "0s" with no sign.
  if (d == 0ns) return "0s";
  std::string sign;
  if (d < 0ns) {
    sign = "-";
    d = -d;
  }
  // Hours are not capped: 25 h gives "25h0m0s".
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d - h - m);
  if (h.count() > 0) return fmt::format("{}{}h{}m{}s", sign, h.count(), m.count(), s.count());
  if (m.count() > 0) return fmt::format("{}{}m{}s", sign, m.count(), s.count());
  return fmt::format("{}{}s", sign, s.count());
}

}  // namespace detail
}  // namespace trelvik::capacity
