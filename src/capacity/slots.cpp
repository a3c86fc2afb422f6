/*
 * Session-slot admission and upkeep, kept as one entry file per session in the slots folder.
 * TrySlot works out the limit and the pressure first and then passes them to detail::try_, and
 * WaitSlot repeats such tries with a clock, pause and try that callers may replace. SetPhase,
 * SetChild and Release edit or remove a single session's file under the capacity lock, and only
 * act on the entry of the given pid. PhaseOf reads the file without the lock.
 */
#include "capacity/slots.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "core/files.hpp"
#include "effects/effects.hpp"
#include "proc/proc.hpp"

namespace trelvik::capacity {

namespace {

// The kind name that try_ is given and that wait reasons are built from.
constexpr std::string_view kSlotKind = "session slot";
constexpr std::chrono::seconds kSlotPoll{15};
constexpr std::chrono::seconds kDefaultReport{300};

std::string slotFile(const std::string& coding_folder, const std::string& session) {
  // safeName turns the session text into the file name used for it in the slots folder.
  return detail::entryPath(detail::slotsDir(coding_folder), detail::safeName(session));
}

}  // namespace

Entry Self(const std::string& session, const std::string& tool) {
  const proc::Identity me = proc::Self();
  Entry e;
  e.Session = session;
  e.Tool = tool;
  e.Pid = me.pid;
  e.Start = me.start;
  return e;
}

Result<Verdict> TrySlot(const Machine& machine, const std::string& coding_folder, Time now, const Entry& entry) {
  // Both may read files or sample the machine (which takes the capacity lock
  // itself), so they are worked out before the try takes the lock.
  const int limit = SessionLimit(machine, coding_folder).count;
  const std::string pressure = Pressure(machine, coding_folder, now);
  return detail::try_(machine, coding_folder, detail::slotsDir(coding_folder), kSlotKind,
                      detail::slotKey, limit, entry, pressure, now);
}

WaitResult WaitSlot(const Machine& machine, const std::string& coding_folder, const WaitOptions& options,
                    const Entry& entry) {
  // A non-positive pause or report interval falls back to 15 s or 300 s.
  const auto poll = options.Poll > std::chrono::nanoseconds::zero()
                        ? options.Poll
                        : std::chrono::nanoseconds(kSlotPoll);
  const auto report = options.Report > std::chrono::nanoseconds::zero()
                          ? options.Report
                          : std::chrono::nanoseconds(kDefaultReport);
  const std::function<Time()> now =
      options.Now ? options.Now : [] { return Time(std::chrono::system_clock::now()); };
  const std::function<void(std::chrono::nanoseconds)> sleep =
      options.Sleep ? options.Sleep
                    : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  const std::function<Result<Verdict>()> tryOnce =
      options.Try ? options.Try : [&] { return TrySlot(machine, coding_folder, now(), entry); };

  std::string lastReason;
  Time lastReport{};
  for (;;) {
    auto verdict = tryOnce();
    // Capacity that cannot be recorded must not keep a session from work.
    if (!verdict) return {true, Fail(std::move(verdict).error())};
    if (verdict->Granted) return {true, {}};

    const std::string reason = verdict->Reason(kSlotKind);
    if (options.Progress) {
      const Time at = now();
      // For example, with the 300 s interval, an unchanged reason seen at 0 s and again at 15 s is
      // reported once, then reported again at the first try 300 s or more after it was last
      // reported.
      if (reason != lastReason || at - lastReport >= report) {
        options.Progress(reason);
        lastReason = reason;
        lastReport = at;
      }
    }
    // Stop is checked after the try and its report and before the pause, so a stop requested
    // during a wait still gets one more try.
    if (options.Stop.stop_requested()) return {false, {}};
    sleep(poll);
  }
}

trelvik::Status SetPhase(const std::string& coding_folder, const std::string& session, int pid,
                std::string_view phase, std::string_view reason, Time now) {
  const std::string path = slotFile(coding_folder, session);
  // The existence check runs before the lock, so a session without a slot entry never waits for
  // the lock.
  if (!core::Exists(path)) return {};  // no slot entry: nothing to change, no lock
  return detail::withLock(coding_folder, [&]() -> trelvik::Status {
    auto text = core::ReadFile(path);
    if (!text) return {};
    auto e = detail::decode(*text);
    if (!e) return {};
    if (pid > 0 && pid != e->Pid) return {};
    // Leaving an unchanged entry alone keeps its Since stamp from the last real change.
    if (e->Phase == phase && e->Reason == reason) return {};  // keeps Since
    e->Phase = std::string(phase);
    e->Reason = std::string(reason);
    e->Since = detail::stamp(now);
    return detail::writeEntry(path, *e);
  });
}

trelvik::Status SetChild(const std::string& coding_folder, const std::string& session, int pid,
                int child_pid) {
  // The child's stamp is read before updateEntry is called, so that lookup happens before the
  // entry is updated.
  const ChildRef child = ChildStamp(child_pid);
  return detail::updateEntry(coding_folder, slotFile(coding_folder, session), pid,
                             [&](Entry& e) {
                               e.Child = child.pid;
                               e.ChildStart = child.start;
                             });
}

trelvik::Status Release(const std::string& coding_folder, const std::string& session, int pid) {
  const std::string path = slotFile(coding_folder, session);
  return detail::withLock(coding_folder, [&]() -> trelvik::Status {
    auto text = core::ReadFile(path);
    if (!text) return {};
    // A file that is not valid JSON is removed too: it can only be in the way.
    if (auto e = detail::decode(*text); e && e->Pid != pid) return {};
    // A failed remove is reported with errno and the path.
    if (std::remove(path.c_str()) != 0) return Fail(Error::Errno("remove " + path));
    return {};
  });
}

std::optional<Entry> PhaseOf(const std::string& coding_folder, const std::string& session) {
  auto text = core::ReadFile(slotFile(coding_folder, session));
  if (!text) return std::nullopt;
  return detail::decode(*text);
}

maintain::SessionCount SessionLimit(const Machine& machine, const std::string& coding_folder) {
  return maintain::ReadSettings(coding_folder).SessionLimit(detail::benchMemory(machine, coding_folder));
}

namespace detail {

uint64_t benchMemory(const Machine& machine, const std::string& coding_folder) {
  if (!effects::TestMode()) {
    // Outside test mode the newest health sample's total wins when it is above 0; otherwise the
    // machine is asked.
    const uint64_t sampled = ReadHealth(coding_folder).Last().MemTotal;
    if (sampled > 0) return sampled;
  }
  return machine.MemoryTotal();
}

}  // namespace detail
}  // namespace trelvik::capacity
