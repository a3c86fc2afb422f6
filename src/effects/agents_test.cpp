/*
 * Checks the macOS effects in both modes. With TRELVIK_TEST set, each effect only writes record
 * lines and markers under the temporary record folder. After RealMode, effects run shell stubs in
 * place of launchctl, open, osascript, pkill, codesign and defaults. The stubs report the
 * arguments they received, so tests compare exact command lines and choose exit codes and output
 * to reach each failure path. The Windows-only operations are checked through their test markers,
 * and detail::lastLine against a table of inputs.
 */
#include "effects/agents.hpp"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "effects/system_tools.hpp"
#include "effects/test_stubs.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using stubs::Say;
using Calls = std::vector<std::vector<std::string>>;

class AgentsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Every test starts in test-fixture mode, with records under rec and no forced failures or
    // preferences file, whatever the outer environment held.
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TERMINAL_PREFS");
  }
  // TRELVIK_TEST stays unset for the rest of the test, so later calls take the real-program paths.
  void RealMode() { env_.Unset("TRELVIK_TEST"); }

  // Points `tool` at a new stub for the rest of the test.
  stubs::Stub StubTool(SystemTool tool, const std::string& name, const std::string& tail = Say("")) {
    stubs::Stub stub = stubs::MakeStub(Path("bin"), name, tail);
    // Each stub stays in tools_ until the test ends. A later stub for the same tool takes over
    // from the earlier one, which the failure cases rely on.
    tools_.push_back(std::make_unique<ScopedSystemTool>(tool, stub.path));
    return stub;
  }
  void MissingTool(SystemTool tool) {
    // Points the tool at a path with no program behind it, to reach the branch where the tool
    // cannot run.
    tools_.push_back(std::make_unique<ScopedSystemTool>(tool, Path("bin/not-there")));
  }
  // Mirrors GuiDomain, so expected launchctl arguments match the current user.
  std::string Domain() const { return "gui/" + std::to_string(::getuid()); }

  testing::ScopedEnv env_;
  std::vector<std::unique_ptr<ScopedSystemTool>> tools_;
};

// ---- Test-fixture mode ----------------------------------------------------------

// Each effect's record line, and its outcome with and without its forced
// failure.
TEST_F(AgentsTest, TestModeRecordsEveryEffect) {
  const struct {
    const char* kind;
    std::function<bool()> act;  // true when the effect succeeded
    const char* line;
  } cases[] = {
      {"launch-agent", [] { return LoadLaunchAgent("/L/a.plist").has_value(); }, "/L/a.plist"},
      {"launch-agent-unloaded", [] { return UnloadLaunchAgent("/L/a.plist").has_value(); },
       "/L/a.plist"},
      {"open", [] { return OpenFile("https://example.test/x y"); }, "https://example.test/x y"},
      {"open-app", [] { return OpenApp("/Applications/Perchwick.app", {"--menu-bar-only"}); },
       "/Applications/Perchwick.app --menu-bar-only"},
      {"codesign", [] { return AdHocSign("/A/Perchwick.app").has_value(); }, "/A/Perchwick.app"},
      {"quit-app", [] { return QuitApp("com.example.perchwick"); }, "com.example.perchwick"},
  };
  for (const auto& c : cases) {
    env_.Unset("TRELVIK_TEST_FAIL");
    EXPECT_TRUE(c.act()) << c.kind;
    // Listing another kind as well shows that only a listed kind fails and that a comma separates
    // kinds.
    env_.Set("TRELVIK_TEST_FAIL", std::string("other,") + c.kind);
    EXPECT_FALSE(c.act()) << c.kind;
    // Both calls leave a line, which shows the record is written before the forced failure is
    // checked.
    EXPECT_EQ(Read(std::string("rec/") + c.kind + ".log"), std::string(c.line) + "\n" + c.line + "\n")
        << c.kind;
  }
}

TEST_F(AgentsTest, TestModeFailureTexts) {
  // Kinds separated by spaces work as well as commas.
  env_.Set("TRELVIK_TEST_FAIL", "launch-agent launch-agent-unloaded codesign");
  EXPECT_EQ(LoadLaunchAgent("/p").error().message, "launchctl failed (test)");
  EXPECT_EQ(UnloadLaunchAgent("/p").error().message, "launchctl failed (test)");
  EXPECT_EQ(AdHocSign("/a").error().message, "codesign failed (test)");
}

TEST_F(AgentsTest, OpenAppWithoutArgumentsRecordsTheAppAlone) {
  EXPECT_TRUE(OpenApp("/Applications/Perchwick.app", {}));
  EXPECT_EQ(Read("rec/open-app.log"), "/Applications/Perchwick.app\n");
}

TEST_F(AgentsTest, TrayMarkerFollowsStartAndQuit) {
  EXPECT_FALSE(TrayRunning());
  TestTrayStarted();
  EXPECT_EQ(Read("rec/tray-running.txt"), "running\n");
  EXPECT_TRUE(TrayRunning());

  // A failed quit leaves the marker, so the tray still counts as running.
  env_.Set("TRELVIK_TEST_FAIL", "quit-app");
  EXPECT_FALSE(QuitApp("com.example.perchwick"));
  EXPECT_TRUE(TrayRunning());

  env_.Unset("TRELVIK_TEST_FAIL");
  EXPECT_TRUE(QuitApp("com.example.perchwick"));
  EXPECT_FALSE(TrayRunning());
}

TEST_F(AgentsTest, InTestModeTheTrayLockIsNeverTried) {
  // A path no lock can be made at: outside test-fixture mode it is an error.
  const std::string lock = Write("file", "x") + "/tray.lock";
  const Result<bool> before = TrayHoldsLock(lock);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  EXPECT_FALSE(*before);
  TestTrayStarted();
  const Result<bool> started = TrayHoldsLock(lock);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(*started);
  RealMode();
  // In real mode the lock is actually tried, and the impossible path is an error rather than
  // false.
  EXPECT_FALSE(TrayHoldsLock(lock).has_value());
}

TEST_F(AgentsTest, LaunchAgentFilesLiveInTheRecordInTestMode) {
  EXPECT_EQ(LaunchAgentFolder(), Path("rec/LaunchAgents"));
  const std::string agent = Write("rec/LaunchAgents/a.plist", "<plist/>");
  ASSERT_TRUE(RemoveLaunchAgentFile(agent).has_value());
  EXPECT_FALSE(core::Exists(agent));
  ASSERT_TRUE(RemoveLaunchAgentFile(agent).has_value()) << "one that is not there is no error";
  EXPECT_EQ(Read("rec/launch-agent-remove.log"), agent + "\n" + agent + "\n");
  // In test-fixture mode any app counts as installed, even one never written.
  EXPECT_TRUE(AppInstalled(Path("Applications/Perchwick.app")));

  RealMode();
  // HOME is redirected so the real launch agents folder falls inside the temporary folder.
  env_.Set("HOME", Path("home"));
  EXPECT_EQ(LaunchAgentFolder(), Path("home/Library/LaunchAgents"));
  EXPECT_FALSE(AppInstalled(Path("Applications/Perchwick.app")));
  // Exists turns true once the bundle folder is there; the Info.plist inside can be empty.
  Write("Applications/Perchwick.app/Contents/Info.plist", "");
  EXPECT_TRUE(AppInstalled(Path("Applications/Perchwick.app")));
  const std::string real = Write("home/Library/LaunchAgents/b.plist", "<plist/>");
  ASSERT_TRUE(RemoveLaunchAgentFile(real).has_value());
  EXPECT_FALSE(core::Exists(real));
  EXPECT_EQ(Read("rec/launch-agent-remove.log"), agent + "\n" + agent + "\n") << "recorded in test mode only";
  // A file that cannot be removed says which.
  const Status refused = RemoveLaunchAgentFile(Path("home/Library/LaunchAgents"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("remove " + Path("home/Library/LaunchAgents"), 0), 0u)
      << refused.error().message;
}

TEST_F(AgentsTest, OutsideTestModeMarkersAreNeverConsulted) {
  Write("rec/tray-running.txt", "running\n");
  Write("rec/run-key.txt", "value");
  Write("rec/logon-task.txt", "\"/p\" a");
  RealMode();
  EXPECT_FALSE(TrayRunning());
  EXPECT_FALSE(StartupValue());
  EXPECT_EQ(LogonTask(), "");
  // The answer is false and nothing is removed: the marker is still there afterwards.
  EXPECT_EQ(RemoveStartupValue("v").value(), false);
  EXPECT_TRUE(core::Exists(Path("rec/run-key.txt")));

  // Starting the tray writes no marker outside test-fixture mode.
  env_.Set("TRELVIK_TEST_RECORD", Path("rec2"));
  TestTrayStarted();
  EXPECT_FALSE(core::Exists(Path("rec2")));
}

// ---- Terminal preferences -------------------------------------------------------

TEST_F(AgentsTest, TerminalPrefsFromFileInAndOutOfTestMode) {
  const auto defaults = StubTool(SystemTool::kDefaults, "defaults", Say("<plist/>"));
  env_.Set("TRELVIK_TERMINAL_PREFS", Write("prefs.plist", "<plist>file</plist>\n"));
  EXPECT_EQ(TerminalPrefs(), "<plist>file</plist>\n");
  RealMode();
  EXPECT_EQ(TerminalPrefs(), "<plist>file</plist>\n");

  // A named file that is missing gives nothing; defaults is not asked.
  env_.Set("TRELVIK_TERMINAL_PREFS", Path("missing.plist"));
  EXPECT_EQ(TerminalPrefs(), "");
  // defaults was stubbed from the start yet never ran, because a named file is used in both modes.
  EXPECT_EQ(defaults.Calls(), Calls{});
}

TEST_F(AgentsTest, TerminalPrefsExportsThroughDefaults) {
  const auto defaults = StubTool(SystemTool::kDefaults, "defaults", Say("<plist>\r\n</plist>\n"));
  EXPECT_EQ(TerminalPrefs(), "");  // test-fixture mode without a file
  RealMode();
  // The stub prints CRLF line ends and the answer holds plain newlines.
  EXPECT_EQ(TerminalPrefs(), "<plist>\n</plist>\n");
  EXPECT_EQ(defaults.Calls(), (Calls{{"export", "com.apple.Terminal", "-"}}));

  // A failing export with exit 1 gives empty text, not the printed message.
  StubTool(SystemTool::kDefaults, "defaults-broken", Say("Domain not found\n", 1));
  EXPECT_EQ(TerminalPrefs(), "");
}

// ---- Real runs against stub programs --------------------------------------------

TEST_F(AgentsTest, LoadBootsOutThenBootstraps) {
  RealMode();
  // bootout complains (nothing was loaded); bootstrap succeeds.
  const auto launchctl = StubTool(SystemTool::kLaunchctl, "launchctl",
                                  "[ \"$1\" = bootout ] && { echo 'Boot-out failed: 3'; exit 3; }\nexit 0\n");
  EXPECT_TRUE(LoadLaunchAgent("/L/agent.plist").has_value());
  EXPECT_EQ(launchctl.Calls(), (Calls{{"bootout", Domain(), "/L/agent.plist"},
                                      {"bootstrap", Domain(), "/L/agent.plist"}}));

  StubTool(SystemTool::kLaunchctl, "launchctl-fails",
           Say("Warning: something\nBootstrap failed: 5: Input/output error  \n\n", 5));
  auto loaded = LoadLaunchAgent("/L/agent.plist");
  ASSERT_FALSE(loaded.has_value());
  // The warning line is dropped, and the trailing spaces and blank lines are trimmed off the last
  // line.
  EXPECT_EQ(loaded.error().message, "Bootstrap failed: 5: Input/output error");

  MissingTool(SystemTool::kLaunchctl);
  // With no launchctl at all, the load fails.
  EXPECT_FALSE(LoadLaunchAgent("/L/agent.plist").has_value());
}

TEST_F(AgentsTest, UnloadToleratesAnAgentThatWasNotLoaded) {
  RealMode();
  // A null error means success; otherwise it is the expected message, which is empty when the
  // failing bootout printed nothing. "no such process" is matched regardless of case and exit
  // code.
  const struct {
    std::string output;
    int code;
    const char* error;  // null: success
  } cases[] = {
      {"", 0, nullptr},
      {"Boot-out failed: 3: No Such Process\n", 3, nullptr},
      {"warning\nBOOT-OUT FAILED: NO SUCH PROCESS", 113, nullptr},
      {"first\nBoot-out failed: 5: Input/output error\n", 5, "Boot-out failed: 5: Input/output error"},
      {"", 1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto launchctl =
        StubTool(SystemTool::kLaunchctl, "launchctl" + std::to_string(n++), Say(c.output, c.code));
    auto unloaded = UnloadLaunchAgent("/L/agent.plist");
    EXPECT_EQ(launchctl.Calls(), (Calls{{"bootout", Domain(), "/L/agent.plist"}}));
    if (c.error == nullptr) {
      EXPECT_TRUE(unloaded.has_value()) << c.output;
    } else {
      ASSERT_FALSE(unloaded.has_value()) << c.output;
      EXPECT_EQ(unloaded.error().message, c.error);
    }
  }
}

TEST_F(AgentsTest, OpenRunsOpenWithItsArguments) {
  RealMode();
  const auto open = StubTool(SystemTool::kOpen, "open");
  EXPECT_TRUE(OpenFile("/tmp/a file.txt"));
  EXPECT_TRUE(OpenApp("/Applications/Perchwick.app", {"--menu-bar-only"}));
  // A bare app name goes to open -a the same way as a path, and --args is passed even with no
  // arguments.
  EXPECT_TRUE(OpenApp("Perchwick", {}));
  EXPECT_EQ(open.Calls(),
            (Calls{{"/tmp/a file.txt"},
                   {"-g", "-a", "/Applications/Perchwick.app", "--args", "--menu-bar-only"},
                   {"-g", "-a", "Perchwick", "--args"}}));

  StubTool(SystemTool::kOpen, "open-fails", Say("Unable to find application", 1));
  EXPECT_FALSE(OpenFile("/x"));
  EXPECT_FALSE(OpenApp("Nope", {}));
  MissingTool(SystemTool::kOpen);
  EXPECT_FALSE(OpenFile("/x"));
}

TEST_F(AgentsTest, QuitAsksByBundleIdentifierThenSignalsByName) {
  RealMode();
  const auto osascript = StubTool(SystemTool::kOsascript, "osascript");
  const auto pkill = StubTool(SystemTool::kPkill, "pkill");
  EXPECT_TRUE(QuitApp("com.example.perchwick"));
  EXPECT_EQ(osascript.Calls(), (Calls{{"-e", "tell application id \"com.example.perchwick\" to quit"}}));
  EXPECT_EQ(pkill.Calls(), Calls{});

  StubTool(SystemTool::kOsascript, "osascript-fails", Say("not running", 1));
  // The call still returns true, because pkill succeeded after osascript failed.
  EXPECT_TRUE(QuitApp("com.example.perchwick"));
  EXPECT_EQ(pkill.Calls(), (Calls{{"-TERM", "-x", "Perchwick"}}));

  StubTool(SystemTool::kPkill, "pkill-none", Say("", 1));
  // With the failing osascript stub still in place, a pkill that exits 1 makes the quit fail.
  EXPECT_FALSE(QuitApp("com.example.perchwick"));

  MissingTool(SystemTool::kOsascript);
  MissingTool(SystemTool::kPkill);
  EXPECT_FALSE(QuitApp("com.example.perchwick"));
}

// An identifier cannot end the string literal and add statements.
TEST_F(AgentsTest, QuitEscapesTheIdentifier) {
  RealMode();
  const auto osascript = StubTool(SystemTool::kOsascript, "osascript");
  // The identifier holds quotes, a newline and a trailing backslash. The expected script escapes
  // each quote and backslash, so all of it stays inside the one string literal after "application
  // id".
  EXPECT_TRUE(QuitApp("x\" to quit\ndo shell script \"touch /tmp/pwned\" --\\"));
  EXPECT_EQ(osascript.Calls(),
            (Calls{{"-e",
                    "tell application id \"x\\\" to quit\ndo shell script \\\"touch /tmp/pwned\\\" "
                    "--\\\\\" to quit"}}));
}

TEST_F(AgentsTest, AdHocSignRunsCodesign) {
  RealMode();
  const auto codesign = StubTool(SystemTool::kCodesign, "codesign");
  EXPECT_TRUE(AdHocSign("/A/Perchwick.app").has_value());
  EXPECT_EQ(codesign.Calls(), (Calls{{"--force", "--sign", "-", "/A/Perchwick.app"}}));

  StubTool(SystemTool::kCodesign, "codesign-fails",
           Say("/A/Perchwick.app: replacing existing signature\n/A/Perchwick.app: bundle format unrecognized\n", 1));
  // Only the last output line follows the "codesign: " prefix.
  EXPECT_EQ(AdHocSign("/A/Perchwick.app").error().message,
            "codesign: /A/Perchwick.app: bundle format unrecognized");
  StubTool(SystemTool::kCodesign, "codesign-silent", Say("", 1));
  EXPECT_EQ(AdHocSign("/A/Perchwick.app").error().message, "codesign: ");
}

// ---- Windows-only operations ----------------------------------------------------

TEST_F(AgentsTest, LogonTaskRoundTripInTestMode) {
  EXPECT_EQ(LogonTask(), "");
  auto registered = RegisterLogonTask("T", "not used", "/p", {"a", "b"});
  ASSERT_TRUE(registered.has_value());
  // Only the program is quoted in the action, while core::Quote quotes the name in the message.
  EXPECT_EQ(*registered, "registered the scheduled task \"T\" at your logon: \"/p\" a b");
  EXPECT_EQ(Read("rec/logon-task.txt"), "\"/p\" a b");
  EXPECT_EQ(Read("rec/logon-task.log"), "T\t\"/p\" a b\n");
  EXPECT_EQ(LogonTask(), "\"/p\" a b");

  env_.Set("TRELVIK_TEST_FAIL", "logon-task");
  auto failed = RegisterLogonTask("Trelvik \"resume\"", "", "/q", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "task registration failed (test)");
  // A forced registration failure still leaves the new action in the marker.
  EXPECT_EQ(LogonTask(), "\"/q\"");  // the file is written before the forced failure

  env_.Unset("TRELVIK_TEST_FAIL");
  // core::Quote escapes the quotes inside the name. With no args, the message keeps the action's
  // trailing space, while LogonTask's trimmed read drops it.
  EXPECT_EQ(RegisterLogonTask("Trelvik \"resume\"", "", "/q", {}).value(),
            "registered the scheduled task \"Trelvik \\\"resume\\\"\" at your logon: \"/q\" ");
}

TEST_F(AgentsTest, RemoveLogonTaskInTestMode) {
  // Nothing registered: success, even when the removal is forced to fail.
  env_.Set("TRELVIK_TEST_FAIL", "logon-task-removed");
  // With no marker, the forced failure is never reported.
  EXPECT_TRUE(RemoveLogonTask("T").has_value());

  ASSERT_TRUE(RegisterLogonTask("T", "", "/p", {}).has_value());
  auto forced = RemoveLogonTask("T");
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().message, "task removal failed (test)");

  env_.Unset("TRELVIK_TEST_FAIL");
  ASSERT_TRUE(RegisterLogonTask("T", "", "/p", {}).has_value());
  EXPECT_TRUE(RemoveLogonTask("T").has_value());
  EXPECT_EQ(LogonTask(), "");
  // All three calls are recorded, including the one that found nothing to remove.
  EXPECT_EQ(Read("rec/logon-task-removed.log"), "T\nT\nT\n");
}

TEST_F(AgentsTest, LogonTaskIsAWindowsThing) {
  RealMode();
  EXPECT_EQ(RegisterLogonTask("T", "", "/p", {}).error().message, "a scheduled task is a Windows thing");
  EXPECT_EQ(RemoveLogonTask("T").error().message, "a scheduled task is a Windows thing");
  // Refusing writes no record line, so the record folder is never created.
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(AgentsTest, ShortcutInTestMode) {
  const Shortcut s{Path("menu/sub/Trelvik.lnk"), "/p/trelvik", "launch --x", "/w", "/i.ico",
                   "Quenlo.Trelvik", "the description"};
  ASSERT_TRUE(WriteShortcut(s).has_value());
  EXPECT_EQ(Read("menu/sub/Trelvik.lnk"),
            "shortcut recorded (test)\n/p/trelvik\nlaunch --x\n/w\n/i.ico\nQuenlo.Trelvik\n");
  // Description is absent from both the marker and the record line.
  EXPECT_EQ(Read("rec/shortcut.log"),
            Path("menu/sub/Trelvik.lnk") + "\t/p/trelvik\tlaunch --x\t/w\t/i.ico\tQuenlo.Trelvik\n");

  env_.Set("TRELVIK_TEST_FAIL", "shortcut");
  EXPECT_EQ(WriteShortcut(s).error().message, "shortcut failed (test)");
}

TEST_F(AgentsTest, ShortcutIsAWindowsThing) {
  RealMode();
  const Shortcut s{Path("menu/Trelvik.lnk"), "/p", "", "", "", "", ""};
  EXPECT_EQ(WriteShortcut(s).error().message, "a .lnk shortcut is a Windows thing");
  // Only the refusal happens: no file is written, although its folder is created first.
  EXPECT_FALSE(core::Exists(s.Path));
}

TEST_F(AgentsTest, StartupValueInTestMode) {
  EXPECT_FALSE(StartupValue());
  EXPECT_EQ(RemoveStartupValue("Trelvik").value(), false);

  Write("rec/run-key.txt", "\"/p\" tray\n");
  // The value comes back untrimmed, trailing newline included.
  EXPECT_EQ(StartupValue(), "\"/p\" tray\n");

  env_.Set("TRELVIK_TEST_FAIL", "startup-removed");
  auto forced = RemoveStartupValue("Trelvik");
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().message, "start at sign-in could not be removed (test)");
  // A forced failure leaves the value in place.
  EXPECT_TRUE(StartupValue());

  env_.Unset("TRELVIK_TEST_FAIL");
  EXPECT_EQ(RemoveStartupValue("Trelvik").value(), true);
  EXPECT_FALSE(StartupValue());
  // Three lines appear, because the first call recorded even though there was no value.
  EXPECT_EQ(Read("rec/startup-removed.log"), "Trelvik\nTrelvik\nTrelvik\n");
}

// ---- Helpers ----------------------------------------------------------------------

TEST(AgentsHelpers, LastLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},          {"  \n\n", ""},          {"one", "one"},
      {"a\nb\n", "b"},   {"a\n  b  \n\n  ", "b"}, {"a\r\nb\r\n", "b"},
  };
  // The "\r\n" case shows that trimming removes carriage returns as well.
  for (const auto& c : cases) EXPECT_EQ(detail::lastLine(c.in), c.out) << c.in;
}


}  // namespace
}  // namespace trelvik::effects
