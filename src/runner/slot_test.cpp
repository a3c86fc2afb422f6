// The runner's session slot: taking it, the capacity tick's phase changes,
// giving it back, and the notice channels.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "capacity/folder.hpp"
#include "capacity/slots.hpp"
#include "core/text.hpp"
#include "re2/re2.h"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "testing/procs.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;
using testing::Reap;

class SlotTest : public RunnerTest {
 protected:
  // Each test starts from the fixture's bench with OneSessionSlot applied, so a single Holder
  // fills capacity, as the "1 of 1 in use (other)" reason below shows.
  void SetUp() override {
    RunnerTest::SetUp();
    OneSessionSlot();
  }
  void TearDown() override {
    RunnerTest::TearDown();
  }

  // Splits everything the runner printed to out_ into lines, so the tests can count the progress
  // lines as well as match them.
  std::vector<std::string> Printed() const {
    std::vector<std::string> lines;
    const std::string text = out_.str();
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }

};

// With a slot free at the first try, Take prints nothing and writes no record (the state file
// never appears), and the entry is active under this process's pid with the tool claude.
TEST_F(SlotTest, FreeSlotAtTheFirstTryIsTakenSilently) {
  auto r = MakeRunner(ArgsFor("s1"));
  EXPECT_TRUE(r->slot.Take());
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(core::Exists(r->A.StatePath));
  auto entry = capacity::PhaseOf(coding_, "s1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Phase, "active");
  EXPECT_EQ(entry->Pid, ::getpid());
  EXPECT_EQ(entry->Tool, "claude");
}

TEST_F(SlotTest, WaitsWhileAnotherProcessHoldsTheSlotThenStarts) {
  auto holder = Holder("other");
  std::atomic<int> stored_records{0};
  // on_record counts every record store, so the test can tell one queued record from one per poll.
  auto r = MakeRunner(ArgsFor("s1"), {.on_record = [&](const std::string&, const state::Record&) { ++stored_records; }});
  std::atomic<bool> took{false};
  std::thread wait([&] { took = r->slot.Take(); });

  // The queued state is awaited before the holder dies, and the assertion waits until after join:
  // an ASSERT that returned with the thread still joinable would end the process through
  // std::terminate.
  const bool queued = WaitForState(r->A.StatePath, "queued");
  // Several more refusals with the same reason: still one line, one record.
  std::this_thread::sleep_for(250ms);
  // SIGKILL ends the holder without a release; its slot frees only because the wait finds the
  // holder no longer alive.
  holder->End(SIGKILL);
  wait.join();
  ASSERT_TRUE(queued);
  // Several polls gave the same reason, yet only one record was stored, because Progress runs once
  // per new reason.
  EXPECT_EQ(stored_records, 1);

  EXPECT_TRUE(took);
  const std::string reason = "waiting for a session slot - 1 of 1 in use (other)";
  auto stored = state::Read(r->A.StatePath);
  EXPECT_EQ(stored->Get("State"), "queued");
  EXPECT_EQ(stored->Get("Reason"), reason);
  const auto lines = Printed();
  ASSERT_EQ(lines.size(), 2u) << out_.str();
  // Each progress line is the local clock as HH:MM:SS, two spaces, then the text.
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d\d:\d\d:\d\d  )" + RE2::QuoteMeta(reason))) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\d\d:\d\d:\d\d  a session slot is free - starting s1)")) << lines[1];
  EXPECT_EQ(capacity::PhaseOf(coding_, "s1")->Phase, "active");
}

TEST_F(SlotTest, CapacityFailureStartsWithoutASlot) {
  // A file where the slot folder belongs: no entry can be written.
  Write("dev/.bench/capacity/slots", "in the way\n");
  auto r = MakeRunner(ArgsFor("s1"));
  EXPECT_TRUE(r->slot.Take());
  const auto lines = Printed();
  ASSERT_EQ(lines.size(), 1u) << out_.str();
  EXPECT_TRUE(lines[0].starts_with("capacity : ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" - starting without a session slot")) << lines[0];
  EXPECT_FALSE(core::Exists(r->A.StatePath));
}

// A run that waits for a slot again (to reopen its conversation after a
// usage limit) while the bench "laptop" carries its session on stores no
// "queued" record over laptop's: the wait ends without a slot, and so does
// the run, saying where the session went.
TEST_F(SlotTest, ASlotWaitFindingTheSessionCarriedOnAtAnotherBenchEndsTheRun) {
  // The holder keeps the only slot taken, so Take must reach Progress, whose record write finds
  // laptop's newer record and requests the stop.
  auto holder = Holder("other");
  auto r = MakeRunner(ArgsFor("s1"));
  r->A.Notify = "none";
  const state::Record launcher = BeginOverTheLaunchersRecord(*r, Now());
  r->record.Write("running", "");
  ASSERT_TRUE(WriteSinceTheRunStarted(*r, launcher, "laptop", Now()));
  const std::string laptop = Read("plan/app/Code-Sessions/s1.state.md");

  // Bounded: a wait that went on over laptop's record would hold until the
  // holder ends.
  std::atomic<int> took{-1};
  std::thread wait([&] { took = r->slot.Take() ? 1 : 0; });
  // Polls the result for at most 10 s, so a wait that wrongly went on fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (took < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  holder->End(SIGKILL);
  wait.join();
  EXPECT_EQ(took, 0);
  // slotRefused reports the run as carried on elsewhere (status 1), and the laptop record is left
  // exactly as written.
  EXPECT_EQ(r->slotRefused(), 1);
  EXPECT_EQ(Read("plan/app/Code-Sessions/s1.state.md"), laptop);
  EXPECT_EQ(Printed(), (std::vector<std::string>{"",
                                                 "carried on elsewhere  s1: its record was taken over on the "
                                                 "bench laptop; this run stops here and writes nothing more"}));
  // No s1 entry remains, so the refused wait left nothing in the capacity table.
  EXPECT_FALSE(capacity::PhaseOf(coding_, "s1").has_value());
}

// A runner process waiting for a slot is stopped by SIGTERM after it showed
// its wait: its record says so and it exits with 130.
TEST_F(SlotTest, SigtermDuringTheSlotWaitStopsTheRunner) {
  auto holder = Holder("other");
  // The SIGTERM's handler ends the whole process with 130, so the runner runs in a forked child;
  // exit 0 or 3 would mean Take returned instead.
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = MakeRunner(ArgsFor("s1"));
    r->record.SetOutstanding({});
    ::_exit(r->slot.Take() ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  const std::string path = core::Join(sessions_, "s1.state.md");
  ASSERT_TRUE(WaitForState(path, "queued"));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_EQ(Reap(child, 5s), 130);
  auto stored = state::Read(path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Get("State"), "stopped");
  EXPECT_EQ(stored->Get("Reason"), "its runner stopped while waiting for a session slot");
  // A stopped record also carries an Ended time.
  EXPECT_FALSE(stored->Get("Ended").empty());
}

// A tick uses 15 CPU seconds as the threshold: 25 - 10 = 15 marks an idle slot busy, while 24.9 -
// 10 = 14.9 leaves it idle. Limit and person waits stay idle even at 40 seconds. An active slot
// turns idle only when its reason is child work. A sample of -1 on either side changes nothing.
TEST_F(SlotTest, TickTurnsIdleAndBackOnlyForChildWork) {
  struct Case {
    std::string phase, reason;
    double previous, sample;
    std::string wantPhase, wantReason;
  };
  const Case cases[] = {
      {"idle", "waiting at its prompt", 10, 25.0, "active", "child work after its turn"},
      {"idle", "waiting at its prompt", 10, 24.9, "idle", "waiting at its prompt"},
      {"idle", "waiting: usage limit until 14:00", 0, 40, "idle", "waiting: usage limit until 14:00"},
      {"idle", "needs a person", 0, 40, "idle", "needs a person"},
      {"active", "child work after its turn", 10, 24.9, "idle", "waiting at its prompt"},
      {"active", "child work after its turn", 10, 25, "active", "child work after its turn"},
      {"active", "a turn started", 10, 10, "active", "a turn started"},
      {"active", "", 10, 10, "active", ""},
      {"idle", "waiting at its prompt", 0, -1, "idle", "waiting at its prompt"},
      {"idle", "waiting at its prompt", -1, 40, "idle", "waiting at its prompt"},
  };
  auto r = MakeRunner(ArgsFor("s1"));
  // The slot is taken directly through TrySlot rather than through Take, and each case then sets
  // its phase under this pid before the tick.
  auto held = capacity::TrySlot(r->machine, coding_, Now(), r->slot.Entry());
  ASSERT_TRUE(held && held->Granted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + " / " + c.reason + " / " + std::to_string(c.sample - c.previous));
    ASSERT_TRUE(capacity::SetPhase(coding_, "s1", ::getpid(), c.phase, c.reason, Now()).has_value());
    r->slot.Tick(c.previous, c.sample);
    auto entry = capacity::PhaseOf(coding_, "s1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Phase, c.wantPhase);
    EXPECT_EQ(entry->Reason, c.wantReason);
  }
  // Without an entry the tick changes nothing and creates nothing.
  r->slot.Release();
  r->slot.Tick(0, 40);
  EXPECT_FALSE(capacity::PhaseOf(coding_, "s1").has_value());
}

// Release is keyed on this process's pid: a repeat call is harmless, and an entry that
// Holder("s1") took for the same session survives it.
TEST_F(SlotTest, ReleaseRemovesOnlyThisProcessesEntryAndMayRepeat) {
  auto r = MakeRunner(ArgsFor("s1"));
  ASSERT_TRUE(r->slot.Take());
  r->slot.Release();
  EXPECT_FALSE(capacity::PhaseOf(coding_, "s1").has_value());
  r->slot.Release();

  // Another runner of the same session took a slot since: its entry stays.
  auto other = Holder("s1");
  r->slot.Release();
  auto entry = capacity::PhaseOf(coding_, "s1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Pid, other->pid());
}

TEST_F(SlotTest, DesktopChannelIsOffOnlyForNotifyExactlyNone) {
  // Notify is compared exactly, so "None" keeps the desktop channel on.
  for (const auto& [notify, off] : {std::pair<std::string, bool>{"none", true}, {"None", false}, {"toast", false}}) {
    SCOPED_TRACE(notify);
    auto r = MakeRunner(ArgsFor("s1"));
    r->A.Notify = notify;
    const notices::ChannelList channels = r->channels();
    // The channel list is the desktop channel, then the chat channel; the bench name "studio"
    // comes from the fixture's bench.
    ASSERT_EQ(channels.size(), 2u);
    auto* desktop = dynamic_cast<notices::Desktop*>(channels[0].get());
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(desktop->Bench, "studio");
    EXPECT_EQ(desktop->Off, off);
    EXPECT_NE(dynamic_cast<notices::QuenloChat*>(channels[1].get()), nullptr);
  }
}

TEST_F(SlotTest, PurposeIsTheSummaryOfTheSessionFile) {
  auto r = MakeRunner(ArgsFor("s1"));
  // The header key is written "Summary" while purpose asks for "summary", and it still matches. A
  // session file without the key, or a missing file, gives "".
  r->A.SessionFile = SessionFile("s1", "tool: claude\nSummary: Fix the login page\n");
  EXPECT_EQ(r->purpose(), "Fix the login page");
  r->A.SessionFile = SessionFile("s2");
  EXPECT_EQ(r->purpose(), "");
  r->A.SessionFile = Path("missing.md");
  EXPECT_EQ(r->purpose(), "");
}

}  // namespace
}  // namespace trelvik::runner
