// The runner's side of its session slot: taking it (waiting when none is
// free), marking it busy or idle, the capacity tick, giving it back, and the
// notice channels and purpose line of the runner's notices.

#include "runner/slot.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "benchfile/bench.hpp"
#include "brief/brief.hpp"
#include "capacity/health.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "proc/proc.hpp"
#include "runner/interrupt.hpp"
#include "runner/runner.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlotPoll = 15s;
constexpr auto kTickPeriod = 60s;
// CPU seconds of the tool's process tree within one tick that count as work.
constexpr double kBusyCPU = 15.0;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The local wall-clock time of the progress lines.
std::string Clock() { return core::Format(Now(), "15:04:05", core::Zone::Local()); }

// How often a waiting runner asks for a slot: 15 s, or in test-fixture mode
// TRELVIK_TEST_SLOT_POLL seconds (fractions allowed) when that reads as a
// number above 0.
std::chrono::nanoseconds SlotPoll() { return effects::Poll(effects::Wait::Slot, kSlotPoll); }

// The CPU seconds of the runner's process tree, the runner itself not
// counted; -1 when they cannot be measured.
double TreeSample() { return proc::TreeCPU(static_cast<int>(::getpid()), false); }

}  // namespace

std::string Slot::devRoot() const { return bench_ ? bench_->DevRoot : std::string(); }

capacity::Entry Slot::Entry() const { return capacity::Self(args_.Session, args_.Tool); }

bool Slot::Take() {
  const auto poll = SlotPoll();
  std::stop_source stop;
  std::atomic<bool> waited{false};
  auto disarm = interrupt([this, &stop, &waited] {
    stop.request_stop();
    if (waited) record_.Write(state::kStopped, "its runner stopped while waiting for a session slot");
  });

  capacity::WaitOptions options;
  options.Poll = poll;
  options.Stop = stop.get_token();
  options.Progress = [this, &waited, &stop](const std::string& reason) {
    waited = true;
    if (!record_.Write(state::kQueued, reason)) {
      stop.request_stop();  // carried on elsewhere: the run ends without a slot
      return;
    }
    ui::Println(ui::Warn(Clock() + "  " + reason));
  };
  const capacity::WaitResult result = capacity::WaitSlot(machine_, devRoot(), options, Entry());

  if (!result.error) {
    ui::Println(ui::Warn("capacity : " + result.error.error().message + " - starting without a session slot"));
  } else if (result.proceed && waited) {
    ui::Println(ui::Good(Clock() + "  a session slot is free - starting " + args_.Session));
  }
  disarm();
  return result.proceed;
}

void Slot::Idle(std::string_view reason) {
  const std::string dev = devRoot();
  if (dev.empty()) return;
  (void)capacity::SetPhase(dev, args_.Session, static_cast<int>(::getpid()), capacity::kIdle, reason, Now());
}

void Slot::Busy(std::string_view reason) {
  const std::string dev = devRoot();
  if (dev.empty()) return;
  (void)capacity::SetPhase(dev, args_.Session, static_cast<int>(::getpid()), capacity::kActive, reason, Now());
}

void Slot::Release() {
  if (!bench_) return;
  (void)capacity::Release(devRoot(), args_.Session, static_cast<int>(::getpid()));
}

void Slot::Tick(double previous, double sample) {
  // A sample that could not be taken, on either side, measures nothing.
  if (sample < 0 || previous < 0) return;
  const auto entry = capacity::PhaseOf(devRoot(), args_.Session);
  if (!entry) return;
  const double used = sample - previous;
  // An idle slot that waits on a limit or on the person stays idle: the
  // tool's leftover CPU use does not make that wait work.
  const capacity::HoldReason why = capacity::HoldReasonKind(entry->Reason);
  if (entry->Phase == capacity::kIdle && used >= kBusyCPU && why != capacity::HoldReason::kOnPurpose) {
    Busy(capacity::kChildWork);
  } else if (entry->Phase == capacity::kActive && why == capacity::HoldReason::kChildWork && used < kBusyCPU) {
    Idle(capacity::kAtPrompt);
  }
}

void R::capacityTick(std::stop_token done) {
  double previous = TreeSample();
  while (!ctx.clock.Sleep(kTickPeriod, done)) {
    const Time now = ctx.clock.Now();
    (void)capacity::Current(machine, devRoot(), now);
    notices::Retry(devRoot(), channels(), now);
    const double sample = TreeSample();
    slot.Tick(previous, sample);
    previous = sample;
  }
}

std::string R::purpose() {
  if (A.SessionFile.empty()) return {};
  auto text = core::ReadFile(A.SessionFile);
  if (!text) return {};
  return brief::ReadHeader(*text).Get("summary");
}

notices::ChannelList R::channels() {
  return notices::Channels(Bench ? Bench->Name : std::string(), A.Notify == "none", Chat);
}

}  // namespace trelvik::runner
