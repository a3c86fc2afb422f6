/*
 * Gives a session's slot back while it waits, and takes one again afterwards. StepAside refuses in
 * this order: when inside a heavy check, when there is no live slot, and when the slot is not at
 * work. Otherwise it turns the entry idle and keeps its identity in saved_. Back then waits
 * through WaitSlot until that identity holds a slot again.
 */
#include "capacity/aside.hpp"

#include "capacity/heavy.hpp"

namespace trelvik::capacity {

bool Aside::Gave() const { return saved_.Pid != 0; }

trelvik::Status Aside::Back(const Machine& machine, const WaitOptions& options) const {
  if (!Gave()) return {};
  WaitResult result = WaitSlot(machine, coding_folder_, options, saved_);
  // A failed try ends the wait with that try's error.
  if (!result.error) return result.error;
  if (!result.proceed) return Fail("stopped before the slot came back");
  return {};
}

Aside StepAside(const Machine& machine, const std::string& coding_folder, const std::string& session,
                const std::string& waits_on, Time now) {
  Aside aside;
  aside.coding_folder_ = coding_folder;
  // Checked before any slot file is read, so a heavy check keeps its slot even when that slot is
  // at work.
  if (detail::insideLease(machine) || detail::underHolder(machine, coding_folder)) {
    aside.Why = "inside a heavy check, which keeps its session's slot";
    return aside;
  }
  const std::optional<Entry> slot =
      session.empty() ? std::nullopt : PhaseOf(coding_folder, session);
  if (!slot || !machine.Alive(*slot)) {
    aside.Why = "no session slot to give back";
    return aside;
  }
  if (slot->Phase != kActive) {
    aside.Why = "its slot is not at work (" + slot->Phase + ")";
    return aside;
  }
  if (auto changed = SetPhase(coding_folder, session, slot->Pid, kIdle, "waiting on " + waits_on, now);
      !changed) {
    aside.Why = "the slot could not be changed (" + changed.error().message + ")";
    return aside;
  }
  // Filled only after SetPhase succeeded. Gave reads this Pid, so every earlier return leaves
  // nothing to take back.
  aside.saved_.Session = slot->Session;
  aside.saved_.Tool = slot->Tool;
  aside.saved_.Pid = slot->Pid;
  aside.saved_.Start = slot->Start;
  aside.saved_.Child = slot->Child;
  aside.saved_.ChildStart = slot->ChildStart;
  return aside;
}

}  // namespace trelvik::capacity
