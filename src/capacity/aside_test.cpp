/*
 * Tests stepping aside on a temporary coding folder whose settings allow one session at work,
 * using a fake machine and a simulated clock. A table of cases checks that nothing is given back
 * and no slot file changes. The other tests give a slot back, let another session hold the only
 * slot for 700 s and take it again, and end Back both by a stop request and by a failed try.
 */
#include "capacity/aside.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "capacity/fake_machine.hpp"
#include "capacity/heavy.hpp"
#include "core/files.hpp"
#include "maintain/settings.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "testing/clock.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = "260411_ab_api";
constexpr std::string_view kWaitsOn = "gh pr checks 12 --watch";

using trelvik::testing::At;

// A bench of one session slot whose entries are live when their pid is in
// live_, with a simulated clock and a machine sampler that measures nothing.
class AsideTest : public trelvik::testing::TempDirTest {
 protected:
  // The heavy-lease variable is cleared so that only cases which set it count as inside a heavy
  // check. Liveness comes from live_ and ancestors from ancestors_, and the tests change both.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset(std::string(kHeavyLeaseVar));
    machine_.alive = [this](const Entry& e) { return live_.count(e.Pid) > 0; };
    machine_.ancestors = [this] { return ancestors_; };
    machine_.sample = [](const std::string&) { return Sample{}; };
    maintain::Settings s;
    // One slot: a second live active entry fills it, which is what makes Back wait.
    s.ActiveSessions = 1;
    ASSERT_TRUE(maintain::WriteSettings(dir(), s).has_value());
  }

  // Writes an entry file for the session and marks its pid live. The child pid is pid + 1, so each
  // identity field differs from the others.
  Entry Slot(std::string session, int pid, std::string phase, std::string reason = "") {
    Entry e;
    e.Session = std::move(session);
    e.Tool = "claude";
    e.Pid = pid;
    e.Start = "2025-04-11T08:00:00.0000000Z";
    e.Phase = std::move(phase);
    e.Since = "2025-04-11T09:00:00Z";
    e.Queued = "2025-04-11T09:00:00Z";
    e.Reason = std::move(reason);
    e.Child = pid + 1;
    e.ChildStart = "2025-04-11T08:00:01.0000000Z";
    live_.insert(pid);
    EXPECT_TRUE(detail::writeEntry(SlotFile(e.Session), e).has_value());
    return e;
  }
  std::string SlotFile(const std::string& session) const {
    return detail::entryPath(detail::slotsDir(dir()), detail::safeName(session));
  }
  // A missing or undecodable file fails the expectation and yields a default Entry rather than
  // stopping the test.
  Entry Stored(const std::string& session) const {
    auto text = core::ReadFile(SlotFile(session));
    EXPECT_TRUE(text.has_value());
    return text ? detail::decode(*text).value_or(Entry{}) : Entry{};
  }

  WaitOptions Options() {
    WaitOptions o;
    o.Progress = [this](const std::string& reason) { reports_.emplace_back(now_, reason); };
    o.Now = [this] { return now_; };
    // Sleeping only moves now_ forward and then runs on_sleep_, so no real time passes and a test
    // can end a holder at a chosen simulated moment.
    o.Sleep = [this](std::chrono::nanoseconds d) {
      now_ += d;
      if (on_sleep_) on_sleep_();
    };
    return o;
  }

  trelvik::testing::ScopedEnv env_;
  std::set<int> live_;
  std::vector<int> ancestors_;
  FakeMachine machine_;
  Time now_ = At("2025-04-11T10:00:00Z");
  std::vector<std::pair<Time, std::string>> reports_;
  std::function<void()> on_sleep_;
};

TEST_F(AsideTest, NothingIsGivenBackWhen) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string session;
    std::string why;
  };
  // The cases run in order on one fixture, so each setup adds to what earlier cases left behind.
  // The loop end resets only the lease variable and the ancestors.
  const Case cases[] = {
      {"inside a named heavy lease",
       [&] {
         Slot(std::string(kSession), 100, "active");
         live_.insert(4242);
         env_.Set(std::string(kHeavyLeaseVar), "4242:2025-04-11T08:00:00.0000000Z");
       },
       std::string(kSession), "inside a heavy check, which keeps its session's slot"},
      {"below a holder of an active heavy entry",
       [&] {
         Slot(std::string(kSession), 100, "active");
         Entry heavy;
         heavy.Pid = 4242;
         heavy.Phase = "active";
         live_.insert(4242);
         ASSERT_TRUE(
             detail::writeEntry(detail::entryPath(detail::heavyDir(dir()), "4242"), heavy).has_value());
         // 4242 holds an active heavy entry and is among this process's ancestors, so StepAside
         // finds this process below a holder.
         ancestors_ = {4242, 1};
       },
       std::string(kSession), "inside a heavy check, which keeps its session's slot"},
      {"no session name", [&] { Slot("", 100, "active"); }, "", "no session slot to give back"},
      {"no slot file", [] {}, std::string(kSession), "no session slot to give back"},
      {"a holder that has ended",
       [&] {
         Slot(std::string(kSession), 100, "active");
         live_.erase(100);
       },
       std::string(kSession), "no session slot to give back"},
      {"idle between turns", [&] { Slot(std::string(kSession), 100, "idle", "waiting at its prompt"); },
       std::string(kSession), "its slot is not at work (idle)"},
      {"the change fails",
       [&] {
         // A directory at the lock path makes SetPhase fail. Why is matched by prefix because the
         // error message follows the fixed text.
         Slot(std::string(kSession), 100, "active");
         // A folder where the lock file belongs: the lock cannot be had.
         std::filesystem::remove(detail::lockPath(dir()));
         ASSERT_TRUE(core::MakeDirs(detail::lockPath(dir())).has_value());
       },
       std::string(kSession), "the slot could not be changed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string before = Read(".bench/capacity/slots/" + detail::safeName(c.session) + ".json");
    const Aside aside = StepAside(machine_, dir(), c.session, std::string(kWaitsOn), now_);
    EXPECT_FALSE(aside.Gave());
    EXPECT_TRUE(aside.Why.starts_with(c.why)) << aside.Why;
    EXPECT_EQ(Read(".bench/capacity/slots/" + detail::safeName(c.session) + ".json"), before);
    // Coming back from nothing touches nothing.
    std::filesystem::remove_all(Path(".bench/capacity"));
    EXPECT_TRUE(aside.Back(machine_, Options()).has_value());
    EXPECT_FALSE(core::Exists(Path(".bench/capacity")));
    env_.Unset(std::string(kHeavyLeaseVar));
    ancestors_.clear();
  }
}

TEST_F(AsideTest, GivesTheSlotBackAndTakesItAgain) {
  const Entry before = Slot(std::string(kSession), 100, "active", "a turn started");
  const Aside aside = StepAside(machine_, dir(), std::string(kSession), std::string(kWaitsOn), now_);
  ASSERT_TRUE(aside.Gave()) << aside.Why;
  EXPECT_EQ(aside.Why, "");
  Entry idle = Stored(std::string(kSession));
  EXPECT_EQ(idle.Phase, "idle");
  EXPECT_EQ(idle.Reason, "waiting on gh pr checks 12 --watch");
  // Since takes the now_ passed to StepAside, 10:00, not the 09:00 written by Slot.
  EXPECT_EQ(idle.Since, "2025-04-11T10:00:00Z");

  // Meanwhile another session takes the free slot and works for 700 s.
  Slot("260412_cd_ui", 200, "active");
  // Ends the other holder 700 s after 10:00. With 60 s sleeps the clock first passes that point at
  // 10:12, and the next try takes the slot.
  on_sleep_ = [&] {
    if (now_ >= At("2025-04-11T10:11:40Z")) live_.erase(200);
  };
  WaitOptions o = Options();
  o.Poll = 60s;  // fewer tries; the report rhythm is the same
  ASSERT_TRUE(aside.Back(machine_, o).has_value());

  // Reported at the first refusal and again every 300 s while unchanged.
  const std::string reason = "waiting for a session slot - 1 of 1 in use (260412_cd_ui)";
  // Three reports: 10:00 at the first refusal, then 10:05 and 10:10. There is none at 10:15
  // because the slot was free again by then.
  EXPECT_EQ(reports_, (std::vector<std::pair<Time, std::string>>{
                          {At("2025-04-11T10:00:00Z"), reason},
                          {At("2025-04-11T10:05:00Z"), reason},
                          {At("2025-04-11T10:10:00Z"), reason},
                      }));
  const Entry back = Stored(std::string(kSession));
  EXPECT_EQ(back.Phase, "active");
  EXPECT_EQ(back.Reason, "");
  // Every identity field saved by StepAside comes back unchanged, while phase and reason show the
  // slot at work again.
  EXPECT_EQ(back.Session, before.Session);
  EXPECT_EQ(back.Tool, before.Tool);
  EXPECT_EQ(back.Pid, before.Pid);
  EXPECT_EQ(back.Start, before.Start);
  EXPECT_EQ(back.Child, before.Child);
  EXPECT_EQ(back.ChildStart, before.ChildStart);
}

TEST_F(AsideTest, BackEndsOnStopOrAFailedTry) {
  Slot(std::string(kSession), 100, "active");
  // Pid 200 stays live, so once 100 gives its slot back, the only slot is held by the other
  // session.
  Slot("260412_cd_ui", 200, "active");  // both run: the slot stays taken
  const Aside aside = StepAside(machine_, dir(), std::string(kSession), std::string(kWaitsOn), now_);
  ASSERT_TRUE(aside.Gave());

  std::stop_source stop;
  // The stop is requested before Back starts, so the wait ends after its first refusal with the
  // stop message.
  stop.request_stop();
  WaitOptions o = Options();
  o.Stop = stop.get_token();
  auto stopped = aside.Back(machine_, o);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "stopped before the slot came back");

  // With a directory at the lock path every try fails, so this Back returns the try's error
  // without a refusal report.
  std::filesystem::remove(detail::lockPath(dir()));
  ASSERT_TRUE(core::MakeDirs(detail::lockPath(dir())).has_value());
  auto failed = aside.Back(machine_, Options());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(reports_.size(), 1u);  // only the stopped wait was refused
}

}  // namespace
}  // namespace trelvik::capacity
