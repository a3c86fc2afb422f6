/*
 * Checks the agent text byte for byte, the LaunchAgent calls, and the Apply, Ensure, Reinstalled
 * and Remove steps in test-fixture mode, where the agent file lies under the record folder and
 * opens, quits and removals are logged there. TrayStartTest points the environment at that folder
 * and at an app path that need not exist; RunningTest clears test-fixture mode so Running and
 * WaitStopped work on a real tray lock. Within a test the steps share state, so each later
 * expectation depends on the calls before it.
 */
#include "traystart/traystart.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "effects/agents.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "traystart/prefs.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::traystart {
namespace {

// The fixed text before the ProgramArguments line; only the executable path varies between
// bundles.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key><string>com.kelmora.trelvik.menubar</string>\n";
const std::string kTail =
    "\t<key>RunAtLoad</key><true/>\n"
    "\t<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
    "\t<key>ProcessType</key><string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

std::string Args(const std::string& exe) {
  return "\t<key>ProgramArguments</key><array><string>" + exe +
         "</string><string>--menu-bar-only</string></array>\n";
}

TEST(AgentPlistTest, TheAgentFileByteForByte) {
  // A bundle with and without ".app", one with a doubled and a trailing slash plus &, < and >,
  // escaped in both the folder and the executable name, and one with quotes, which stay unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Perchwick.app", "/Applications/Perchwick.app/Contents/MacOS/Perchwick"},
      {"/Applications/Perchwick", "/Applications/Perchwick/Contents/MacOS/Perchwick"},
      {"/Users/a/Apps//Tom & Jerry <2>.app/", "/Users/a/Apps/Tom &amp; Jerry &lt;2&gt;.app/Contents/MacOS/Tom &amp; Jerry &lt;2&gt;"},
      {"/Apps/\"quoted\".app", "/Apps/\"quoted\".app/Contents/MacOS/\"quoted\""},
  };
  for (const auto& [app, exe] : cases) {
    SCOPED_TRACE(app);
    EXPECT_EQ(AgentPlist(app), kHeader + Args(exe) + kTail);
  }
}

// Start at sign-in in test-fixture mode: the agent file in the record folder.
class TrayStartTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fixed app path keeps the expected agent text fixed; the failure variable is cleared so
    // nothing carries over from the environment.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("rec")).Set("TRELVIK_MENUBAR_APP", "/Apps/P.app");
    env_.Unset("TRELVIK_TEST_FAIL");
  }
  std::string coding() const { return Path("code"); }
  std::string agent() const { return Path("rec/LaunchAgents/com.kelmora.trelvik.menubar.plist"); }
  testing::ScopedEnv env_;
};

TEST_F(TrayStartTest, SetOnOffCurrentAndEnabled) {
  const LaunchAgent a("/Apps/P.app");
  EXPECT_EQ(a.Where(), agent());
  EXPECT_FALSE(a.Enabled());
  ASSERT_TRUE(a.Set(false).has_value()) << "off without a file";
  ASSERT_TRUE(a.Set(true).has_value());
  EXPECT_TRUE(a.Enabled());
  EXPECT_TRUE(a.Current());
  EXPECT_EQ(Read("rec/LaunchAgents/com.kelmora.trelvik.menubar.plist"), AgentPlist("/Apps/P.app"));
  // One byte less is another program's agent.
  const std::string text = AgentPlist("/Apps/P.app");
  // Dropping the last byte keeps the file present but not this program's text, so Enabled and
  // Current part ways.
  Write("rec/LaunchAgents/com.kelmora.trelvik.menubar.plist", text.substr(0, text.size() - 1));
  EXPECT_TRUE(a.Enabled());
  EXPECT_FALSE(a.Current());
  ASSERT_TRUE(a.Set(false).has_value());
  EXPECT_FALSE(core::Exists(agent()));
  // Each turning off is recorded, also the first one without a file.
  EXPECT_EQ(Read("rec/launch-agent-remove.log"), agent() + "\n" + agent() + "\n");
}

TEST_F(TrayStartTest, ApplyFollowsTheChoice) {
  // Not chosen: the agent is written and the app opened.
  Outcome got = Apply("/bin/trelvik", "", coding());
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.done, (std::vector<std::string>{
                          "Trelvik now starts in the menu bar when you sign in (" + agent() +
                              "); its menu's Start when I sign in turns it off",
                          "started Trelvik in the menu bar for this session"}));
  EXPECT_TRUE(got.notes.empty());
  // Current and running: nothing at all.
  got = Apply("/bin/trelvik", "", coding());
  EXPECT_TRUE(got.done.empty() && got.notes.empty() && !got.error);
  // Another program's agent is rewritten.
  Write("rec/LaunchAgents/com.kelmora.trelvik.menubar.plist", "old");
  // A different agent already present gets the replaced-agent line, and the tray still runs, so no
  // start line follows.
  got = Apply("/bin/trelvik", "", coding());
  EXPECT_EQ(got.done, (std::vector<std::string>{"start at sign-in now starts /bin/trelvik (" + agent() +
                                                "); its menu's Start when I sign in turns it off"}));
  // Chosen off: nothing changes, the agent stays.
  ASSERT_TRUE(RecordChoice(coding(), false).has_value());
  got = Apply("/bin/trelvik", "", coding());
  EXPECT_TRUE(got.done.empty());
  EXPECT_EQ(got.notes, (std::vector<std::string>{"Trelvik does not start in the menu bar when you sign in, as you "
                                                 "chose. Its menu's Start when I sign in turns that back on."}));
  EXPECT_TRUE(core::Exists(agent()));
}

TEST_F(TrayStartTest, EnsureOpensOnlyWhenStartAtSignInIsOnAndNothingHoldsItBack) {
  const core::Time boot = *core::Parse("2006-01-02T15:04:05Z", "2025-03-14T08:00:00Z", core::Zone::Utc());
  EXPECT_EQ(Ensure("/bin/trelvik", "", coding(), boot), "") << "no agent file";
  ASSERT_TRUE(LaunchAgent("/Apps/P.app").Set(true).has_value());
  ASSERT_TRUE(RecordQuit(coding(), boot + std::chrono::hours(1)).has_value());
  // The quit at boot plus one hour is later than boot, so the app stays closed.
  EXPECT_EQ(Ensure("/bin/trelvik", "", coding(), boot), "") << "quit since the boot";
  // With `since` two hours after boot the quit is older, so the app opens; the next call sees it
  // running.
  EXPECT_EQ(Ensure("/bin/trelvik", "", coding(), boot + std::chrono::hours(2)),
            "tray: started; start at sign-in is on and it was not running");
  EXPECT_EQ(Ensure("/bin/trelvik", "", coding(), boot + std::chrono::hours(2)), "") << "running now";
}

TEST_F(TrayStartTest, RemoveInADryRunTouchesNothing) {
  ASSERT_TRUE(LaunchAgent("/Apps/P.app").Set(true).has_value());
  const Removal dry = Remove("/bin/trelvik", coding(), true);
  EXPECT_EQ(dry.removed,
            (std::vector<std::string>{"Trelvik in the menu bar, and its start at sign-in, if either is there"}));
  EXPECT_TRUE(core::Exists(agent()));
  const Removal wet = Remove("/bin/trelvik", coding(), false);
  // Nothing runs, so there is no closing line, only the agent removal.
  EXPECT_EQ(wet.removed, (std::vector<std::string>{"start at sign-in for Trelvik (" + agent() + ")"}));
  EXPECT_FALSE(core::Exists(agent()));
}

TEST_F(TrayStartTest, EnsureKeepsThePersonsOffEvenWithTheAgentInPlace) {
  const core::Time boot = *core::Parse("2006-01-02T15:04:05Z", "2025-03-14T08:00:00Z", core::Zone::Utc());
  ASSERT_TRUE(LaunchAgent("/Apps/P.app").Set(true).has_value());
  ASSERT_TRUE(RecordChoice(coding(), false).has_value());
  EXPECT_EQ(Ensure("/bin/trelvik", "", coding(), boot), "");
  // No open is logged at all: the agent alone does not override the recorded off.
  EXPECT_FALSE(core::Exists(Path("rec/open-app.log")));
}

TEST_F(TrayStartTest, AnAgentThatCannotBeWrittenFailsApplyWithoutLinesOrAStart) {
  // A file in place of the agents' folder makes creating that folder fail.
  Write("rec/LaunchAgents", "a file where the agents' folder belongs\n");
  const Outcome got = Apply("/bin/trelvik", "", coding());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(
      got.error->message.starts_with("could not set Trelvik to start when you sign in: " + Path("rec/LaunchAgents")))
      << got.error->message;
  EXPECT_TRUE(got.done.empty());
  EXPECT_TRUE(got.notes.empty());
  EXPECT_FALSE(core::Exists(Path("rec/open-app.log")));
}

// After an installation the running tray is stopped and opened again; one
// that will not stop is left as it was after 15 seconds.
TEST_F(TrayStartTest, ReinstalledStopsTheOldTrayBeforeApplyingTheChoiceAgain) {
  const std::string wrote = "Trelvik now starts in the menu bar when you sign in (" + agent() +
                            "); its menu's Start when I sign in turns it off";
  const std::string started = "started Trelvik in the menu bar for this session";
  testing::TestClock clock;
  // Nothing runs yet, so there is no stopped line, only the written agent and the start.
  Outcome got = Reinstalled("/bin/trelvik", "", coding(), clock);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.done, (std::vector<std::string>{wrote, started})) << "nothing ran: no stopped line";

  // The tray left running is asked to quit and stops; the agent is already current, so Apply only
  // starts it again.
  got = Reinstalled("/bin/trelvik", "", coding(), clock);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.done, (std::vector<std::string>{"stopped the Trelvik tray that ran the replaced program", started}));
  EXPECT_EQ(Read("rec/quit-app.log"), "com.kelmora.trelvik.launcher\n");

  // Makes the quit fail, so the running mark stays and WaitStopped runs out.
  env_.Set("TRELVIK_TEST_FAIL", "quit-app");
  const core::Time asked = clock.Now();
  got = Reinstalled("/bin/trelvik", "", coding(), clock);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message,
            "the Trelvik tray that was running did not stop within 15 seconds; it is left as it was");
  // Given up after 15 s of the clock, asking every 200 ms.
  EXPECT_GT(clock.Now() - asked, std::chrono::seconds(15));
  // The upper bound is the one extra 200 ms step: at 15000 ms the deadline is not yet passed, so
  // the last check falls at 15200 ms.
  EXPECT_LE(clock.Now() - asked, std::chrono::milliseconds(15200));
  EXPECT_TRUE(got.done.empty());
  EXPECT_TRUE(got.notes.empty());
  // Two opens, from the first two calls; the third stopped before Apply.
  EXPECT_EQ(Read("rec/open-app.log"), "/Apps/P.app --menu-bar-only\n/Apps/P.app --menu-bar-only\n");
  EXPECT_TRUE(*Running(coding()));
}

// The tray lock itself, outside test-fixture mode.
class RunningTest : public testing::TempDirTest {
 protected:
  // Unsets test-fixture mode for the fixture's lifetime, so the real lock file is used.
  testing::ScopedEnv env_{"TRELVIK_TEST", static_cast<const char*>(nullptr)};
};

TEST_F(RunningTest, BusyIsToldApartFromALockThatCannotBeTried) {
  const std::string coding = Path("code");
  ASSERT_TRUE(core::MakeDirs(coding).has_value());
  Result<bool> free = Running(coding);
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(*free);
  {
    auto held = writerlock::Mutex(LockPath(coding), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());
    Result<bool> busy = Running(coding);
    ASSERT_TRUE(busy.has_value());
    EXPECT_TRUE(*busy);
    testing::TestClock clock;
    // Checks fall at 0, 200 and 400 ms of the test clock; the third is past 300 ms while the lock
    // is still held, so false.
    Result<bool> waited = WaitStopped(coding, std::chrono::milliseconds(300), clock);
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
  }
  // The lock was released at the end of the block, so even a zero wait answers true on its first
  // check.
  EXPECT_TRUE(*WaitStopped(coding, std::chrono::milliseconds(0), context::SystemClock()));
  // ".bench" is a file: the lock cannot be tried at all.
  const std::string broken = Path("broken");
  Write("broken/.bench", "not a folder");
  Result<bool> unknown = Running(broken);
  ASSERT_FALSE(unknown.has_value());
  // A lock that cannot be tried is an error naming the lock path, not a plain answer.
  EXPECT_NE(unknown.error().message.find("the tray lock " + LockPath(broken)), std::string::npos);
}

// Without the menu-bar app there is no start at sign-in to turn off: an
// agent file that is there stays, and nothing is reported.
TEST_F(RunningTest, RemoveWithoutTheAppLeavesTheAgentFile) {
  testing::ScopedEnv env;
  // HOME moves the agents' folder into the temporary tree, and the app path names a bundle that is
  // not installed there.
  env.Set("HOME", Path("home")).Set("TRELVIK_MENUBAR_APP", Path("Applications/Perchwick.app"));
  const std::string agent = Write("home/Library/LaunchAgents/com.kelmora.trelvik.menubar.plist",
                                  AgentPlist(Path("Applications/Perchwick.app")));
  const Removal got = Remove("/bin/trelvik", Path("code"), false);
  EXPECT_TRUE(got.removed.empty()) << ::testing::PrintToString(got.removed);
  EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
  EXPECT_EQ(Read("home/Library/LaunchAgents/com.kelmora.trelvik.menubar.plist"),
            AgentPlist(Path("Applications/Perchwick.app")));
}

}  // namespace
}  // namespace trelvik::traystart
