/*
 * Tests the launcher bundle code inside a temporary tree. Environment variables point the system
 * Applications folder, the home folder and the program path into that tree, so no real folder is
 * touched. TRELVIK_TEST and TRELVIK_TEST_RECORD make outside effects such as code signing leave a
 * record in files, and TRELVIK_TEST_FAIL makes a named effect fail on purpose. Each test lays out
 * bundles with Bundle, then runs buildApp, appState or a setup step. It checks the reported lines,
 * the files written and the console output captured by out_.
 */
#include "machine/appbundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "machine/assets.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// Fixture shared by all tests below; each test starts with an empty Applications folder, no
// bundles and nothing made to fail.
class AppBundleTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The coding folder is only a path here; no test needs it to exist, and the Linux case checks
    // that a step does not create one.
    coding_ = Path("code");
    // The system folder exists and is writable, so appFolder picks it and bundles land in
    // Applications inside the temp tree.
    ASSERT_TRUE(core::MakeDirs(Path("Applications")).has_value());
    env_.Set("TRELVIK_HOME", Path("home"))
        .Set("TRELVIK_EXE", "/opt/trelvik")
        .Set("TRELVIK_APPLICATIONS", Path("Applications"));
    // Test mode: outside tools are not run, and what they would have done is written under
    // "record".
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record"));
    // Unsets variables a test may set, so values from the outer environment do not change the
    // results; tests set them where needed.
    env_.Unset("TRELVIK_TEST_FAIL").Unset("TRELVIK_TERMINAL_PREFS").Unset("TRELVIK_WT");
  }

  std::string Take() { return out_.Take(); }

  // A bundle at `rel` whose Info.plist names `id`.
  void Bundle(const std::string& rel, const std::string& id) {
    // Writes only a minimal Info.plist with the given identifier and a placeholder executable,
    // "exe". Tests compare the placeholder's content to prove setup did not write into the bundle.
    Write(rel + "/Contents/Info.plist",
          "<plist><dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>\n");
    Write(rel + "/Contents/MacOS/exe", "#!/bin/sh\n");
  }

  testing::ScopedEnv env_;
  std::string coding_;
  testing::CapturedOut out_;
};

// "build 10.20x" gives "10.20" because the trailing "x" ends the minor digits; "7" has no minor
// part and gives "0"; "7.x 3.1" skips the broken pair.
TEST_F(AppBundleTest, AppVersionIsTheFirstVersionAfterTheTagPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.2.4", "0.2.4"},
      {"v0.2.4", "0.2.4"},
      {"trelvik-v1.2", "1.2"},
      {"trelvik-v2.0.0-rc1", "2.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"build 10.20x", "10.20"},
      {"dev", "0"},
      {"7", "0"},
      {"7.x 3.1", "3.1"},
      {"", "0"},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(appVersionOf(version), want) << version;
}

// Pins the exact bytes, since appState compares a bundle's Info.plist with this text and any drift
// would mark every built bundle out of date.
TEST_F(AppBundleTest, InfoPlistNamesTheSelfBuiltApp) {
  const std::string v = appVersion();
  EXPECT_EQ(
      appInfoPlist(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleDevelopmentRegion</key><string>en</string>\n"
      "\t<key>CFBundleDisplayName</key><string>Perchwick</string>\n"
      "\t<key>CFBundleExecutable</key><string>Perchwick</string>\n"
      "\t<key>CFBundleIconFile</key><string>Trelvik</string>\n"
      "\t<key>CFBundleIdentifier</key><string>link.kelmora.trelvik.launcher</string>\n"
      "\t<key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n"
      "\t<key>CFBundleName</key><string>Perchwick</string>\n"
      "\t<key>CFBundlePackageType</key><string>APPL</string>\n"
      "\t<key>CFBundleShortVersionString</key><string>" +
          v +
          "</string>\n"
          "\t<key>CFBundleVersion</key><string>" +
          v +
          "</string>\n"
          "\t<key>LSMinimumSystemVersion</key><string>12.0</string>\n"
          "\t<key>NSHighResolutionCapable</key><true/>\n"
          "</dict>\n</plist>\n");
}

// The start script, run by a real sh with osascript replaced by a reader of
// the AppleScript's command, runs the program in the coding folder however
// odd their names.
TEST_F(AppBundleTest, StartScriptRunsTheProgramInTheCodingFolder) {
  // Each character in `odd` is special to sh or to AppleScript strings: quotes, backslash, $,
  // backtick, & and ;.
  const std::string odd = "it's \"odd\" \\ $HOME `x` & ;";
  const std::string folder = Path("co " + odd);
  ASSERT_TRUE(core::MakeDirs(folder).has_value());
  // The program writes its working directory to a file beside itself, named after $0 with ".ran"
  // added, so the test can see where it ran.
  const std::string program = Write("bin " + odd + "/trelvik", "#!/bin/sh\npwd > \"$0.ran\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The start script embeds SelfExe, which follows TRELVIK_EXE here, so this must be set before
  // appExecutable is called.
  env_.Set("TRELVIK_EXE", program);
  const std::string script = appExecutable(folder);
  ASSERT_TRUE(
      script.starts_with("#!/bin/sh\n# Written by trelvik setup. Rebuilt by setup; edits are overwritten.\n"
                         "exec /usr/bin/osascript -e '"));
  // Double quotes and backslashes each gain one backslash; nothing else changes.
  EXPECT_EQ(terminalScript("a \"b\" \\c"),
            "tell application \"Terminal\"\n  set trelvikTab to do script \"a \\\"b\\\" \\\\c\"\n  try\n"
            "    set current settings of trelvikTab to settings set \"Kelmora\"\n  end try\n  activate\nend tell");
  // A stand-in osascript: takes the string after "do script", undoes the
  // AppleScript escapes and runs it with sh.
  const std::string fake =
      Write("osascript",
            "#!/bin/sh\n"
            "cmd=$(printf '%s\\n' \"$2\" | sed -n 's/^  set trelvikTab to do script \"\\(.*\\)\"$/\\1/p'"
            " | sed -e 's/\\\\\\(.\\)/\\1/g')\n"
            "exec sh -c \"$cmd\"\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  std::string runnable = script;
  // 18 is the length of "/usr/bin/osascript", so only that path is swapped for the quoted fake.
  runnable.replace(runnable.find("/usr/bin/osascript"), 18, core::ShellQuote(fake));
  // Run by /bin/sh as an argument, so the written file does not need execute permission.
  const std::string file = Write("Perchwick", runnable);
  core::RunOptions o;
  o.spawn.program = "/bin/sh";
  o.spawn.args = {file};
  // stderr is piped so a failing run shows its message in ran->err; the timeout stops a hung shell
  // from stalling the suite.
  o.spawn.err = core::StdStream::Pipe();
  o.timeout = std::chrono::seconds(20);
  auto ran = core::Run(o);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->status.Code(), 0) << ran->err;
  // Exactly the odd folder and a newline: the cd in the start script reached it, and the program
  // ran there.
  EXPECT_EQ(Read("bin " + odd + "/trelvik.ran"), folder + "\n");
}

TEST_F(AppBundleTest, BuildsTheBundleOnceAndSignsIt) {
  const std::string bundle = Path("Applications/Perchwick.app");
  // The system folder exists and is writable, so the bundle goes there.
  EXPECT_EQ(appBundle(), bundle);
  EXPECT_EQ(appState(coding_), "missing");
  AppBuild b = buildApp(coding_);
  ASSERT_TRUE(b.status.has_value()) << b.status.error().message;
  // One line only: nothing older to rename or remove, and signing succeeded in test mode.
  EXPECT_EQ(b.lines, std::vector<std::string>{"built " + bundle + " (signed ad hoc; nothing was added to the Dock)"});
  EXPECT_EQ(Read("Applications/Perchwick.app/Contents/Info.plist"), appInfoPlist());
  EXPECT_EQ(Read("Applications/Perchwick.app/Contents/MacOS/Perchwick"), appExecutable(coding_));
  EXPECT_TRUE(Read("Applications/Perchwick.app/Contents/Resources/Trelvik.icns") == assets::kTrelvikIcns);
  struct stat st {};
  ASSERT_EQ(::stat(Path("Applications/Perchwick.app/Contents/MacOS/Perchwick").c_str(), &st), 0);
  // The start script must be executable for the bundle to launch.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The record holds exactly this one bundle, so it was signed once.
  EXPECT_EQ(Read("record/codesign.log"), bundle + "\n");
  EXPECT_TRUE(isOurBundle(bundle));
  EXPECT_EQ(appState(coding_), "present");
  // A moved program, an edited script and a lost icon each call for a rebuild.
  env_.Set("TRELVIK_EXE", "/elsewhere/trelvik");
  EXPECT_EQ(appState(coding_), "out of date");
  env_.Set("TRELVIK_EXE", "/opt/trelvik");
  // Restores the program path first, so only the edited script is what makes it out of date.
  Write("Applications/Perchwick.app/Contents/MacOS/Perchwick", "#!/bin/sh\necho edited\n");
  EXPECT_EQ(appState(coding_), "out of date");
  ASSERT_TRUE(buildApp(coding_).status.has_value());
  EXPECT_EQ(appState(coding_), "present");
  // Both generated files still match; only the missing icon makes it out of date.
  ASSERT_EQ(::unlink(Path("Applications/Perchwick.app/Contents/Resources/Trelvik.icns").c_str()), 0);
  EXPECT_EQ(appState(coding_), "out of date");
}

TEST_F(AppBundleTest, AFailedSigningStillBuilds) {
  // Makes the signing fail; the build must still succeed and only the wording of the line changes.
  env_.Set("TRELVIK_TEST_FAIL", "codesign");
  AppBuild b = buildApp(coding_);
  ASSERT_TRUE(b.status.has_value());
  EXPECT_EQ(b.lines, std::vector<std::string>{"built " + Path("Applications/Perchwick.app") +
                                              " (not signed: codesign failed (test); nothing was added to the Dock)"});
  EXPECT_EQ(appState(coding_), "present");
}

TEST_F(AppBundleTest, WithoutASystemFolderTheBundleGoesToTheHomeApplications) {
  // A missing system folder sends the bundle to the home Applications folder, which SetUp did not
  // create.
  env_.Set("TRELVIK_APPLICATIONS", Path("no-such-folder"));
  EXPECT_EQ(appFolder(), Path("home/Applications"));
  AppBuild b = buildApp(coding_);
  ASSERT_TRUE(b.status.has_value()) << b.status.error().message;
  EXPECT_TRUE(isOurBundle(Path("home/Applications/Perchwick.app")));
  EXPECT_EQ(appState(coding_), "present");
}

TEST_F(AppBundleTest, TheOlderBundleIsTakenOverByRenaming) {
  // An older bundle with the self-built identifier, its old executable and an extra file that must
  // survive the rename.
  Bundle("Applications/Trel-Vik.app", "link.kelmora.trelvik.launcher");
  Write("Applications/Trel-Vik.app/Contents/MacOS/Trel-Vik", "#!/bin/sh\n");
  Write("Applications/Trel-Vik.app/Contents/Resources/kept.txt", "kept\n");
  AppBuild b = buildApp(coding_);
  ASSERT_TRUE(b.status.has_value());
  const std::string bundle = Path("Applications/Perchwick.app");
  // The rename line comes before the build line, and the old bundle then counts as current rather
  // than stale.
  EXPECT_EQ(b.lines, (std::vector<std::string>{"renamed " + Path("Applications/Trel-Vik.app") + " to " + bundle,
                                               "built " + bundle + " (signed ad hoc; nothing was added to the Dock)"}));
  EXPECT_FALSE(core::Exists(Path("Applications/Trel-Vik.app")));
  EXPECT_FALSE(core::Exists(bundle + "/Contents/MacOS/Trel-Vik"));
  EXPECT_EQ(Read("Applications/Perchwick.app/Contents/Resources/kept.txt"), "kept\n");
  EXPECT_EQ(appState(coding_), "present");
}

TEST_F(AppBundleTest, BesideThePackagedAppOnlyOlderBundlesGo) {
  // The packaged identifier in the system folder makes this the packaged app; with nothing stale
  // it is "present".
  Bundle("Applications/Perchwick.app", "com.kelmora.trelvik.launcher");
  EXPECT_EQ(appState(coding_), "present");
  Bundle("home/Applications/Trel-Vik.app", "link.kelmora.trelvik.launcher");
  // A bundle with a foreign identifier is never stale, even under the current name.
  Bundle("home/Applications/Perchwick.app", "org.example.other");  // not ours: never removed
  EXPECT_EQ(staleBundles(), std::vector<std::string>{Path("home/Applications/Trel-Vik.app")});
  EXPECT_EQ(appState(coding_), "out of date");
  AppBuild b = buildApp(coding_);
  ASSERT_TRUE(b.status.has_value());
  // The packaged branch gives its notice and then only removes stale bundles.
  EXPECT_EQ(b.lines, (std::vector<std::string>{
                         Path("Applications/Perchwick.app") +
                             " is installed by trelvik-macos.pkg (signed, with the menu bar); setup leaves it alone",
                         "removed the older " + Path("home/Applications/Trel-Vik.app")}));
  EXPECT_FALSE(core::Exists(Path("home/Applications/Trel-Vik.app")));
  EXPECT_TRUE(core::Exists(Path("home/Applications/Perchwick.app/Contents/MacOS/exe")));
  // The packaged app's placeholder is untouched, so nothing was written into it.
  EXPECT_EQ(Read("Applications/Perchwick.app/Contents/MacOS/exe"), "#!/bin/sh\n");
  EXPECT_EQ(appState(coding_), "present");
  // No codesign record was written, so nothing was signed on the packaged branch.
  EXPECT_EQ(Read("record/codesign.log"), "<missing>");
}

// Another app named Perchwick.app is the person's: setup neither writes
// into it nor removes it, and says so.
TEST_F(AppBundleTest, AnotherAppOfTheSameNameIsLeftAlone) {
  // Tries a foreign identifier and an empty one; neither matches the self-built identifier.
  for (const std::string id : {"org.example.other", ""}) {
    SCOPED_TRACE(id);
    Bundle("Applications/Perchwick.app", id);
    // Neither stale nor packaged, and the generated start script is absent, so the state is "out
    // of date" and a build is attempted.
    EXPECT_EQ(appState(coding_), "out of date");
    AppBuild b = buildApp(coding_);
    ASSERT_FALSE(b.status.has_value());
    EXPECT_EQ(b.status.error().message, Path("Applications/Perchwick.app") +
                                            " is another app, not one setup built, so it was left alone and "
                                            "Perchwick.app was not built");
    // The refusal comes before any write, so there are no lines and the placeholder is unchanged.
    EXPECT_TRUE(b.lines.empty());
    EXPECT_EQ(Read("Applications/Perchwick.app/Contents/MacOS/exe"), "#!/bin/sh\n");
    EXPECT_FALSE(core::Exists(Path("Applications/Perchwick.app/Contents/MacOS/Perchwick")));
  }
}

TEST_F(AppBundleTest, AnUnwritableFolderFailsTheBuild) {
  // Skipped as root, which can write into a 0555 folder.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  env_.Set("TRELVIK_APPLICATIONS", Path("no-such-folder"));
  ASSERT_TRUE(core::MakeDirs(Path("home/Applications")).has_value());
  // Makes the existing home Applications folder read-only, so the writability check fails.
  ASSERT_EQ(::chmod(Path("home/Applications").c_str(), 0555), 0);
  AppBuild b = buildApp(coding_);
  // Permissions are restored before the assertions, so a failing assertion does not leave a folder
  // the temp tree cannot remove.
  ASSERT_EQ(::chmod(Path("home/Applications").c_str(), 0755), 0);
  ASSERT_FALSE(b.status.has_value());
  EXPECT_EQ(b.status.error().message, Path("home/Applications") +
                                          " is not writable by you - something installed as root owns it, so "
                                          "Perchwick.app was not built there");
}

TEST_F(AppBundleTest, LauncherStepImportsTheProfileAndBuildsTheAppOnce) {
  const core::Time now{};
  // First run on a Mac: the Terminal profile is imported and the app built, each reported once,
  // with the Dock advice.
  StepReport r = launcherStep(coding_, now, Os::Darwin);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.outside,
            (std::vector<std::string>{
                "imported the Kelmora Terminal profile (Terminal's own default profile is unchanged)",
                "built " + Path("Applications/Perchwick.app") + " (signed ad hoc; nothing was added to the Dock)"}));
  EXPECT_EQ(r.notes, std::vector<std::string>{"Perchwick is in " + Path("Applications") +
                                              "; drag it to the Dock to keep it there."});
  // Second run: both parts are present, so nothing is reported or printed.
  StepReport again = launcherStep(coding_, now, Os::Darwin);
  EXPECT_TRUE(again.outside.empty() && again.notes.empty() && again.unfinished.empty());
  EXPECT_EQ(Take(), "");
  // On Linux the step does nothing, and does not even create the coding folder it is given.
  StepReport linux_step = launcherStep(Path("other"), now, Os::Linux);
  EXPECT_TRUE(linux_step.outside.empty() && linux_step.unfinished.empty());
  EXPECT_FALSE(core::Exists(Path("other")));
}

TEST_F(AppBundleTest, LauncherStepFailuresAreCountedAndShown) {
  // Makes opening the profile fail; the foreign bundle makes the app build fail, giving two
  // failures in step order.
  env_.Set("TRELVIK_TEST_FAIL", "open").Set("TRELVIK_COLOR", "never");
  Bundle("Applications/Perchwick.app", "org.example.other");
  StepReport r = launcherStep(coding_, core::Time{}, Os::Darwin);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.unfinished, (std::vector<std::string>{"Terminal profile", "Perchwick.app"}));
  EXPECT_TRUE(r.notes.empty());
  const std::string out = Take();
  EXPECT_NE(
      out.find("could not import the Terminal profile: Terminal did not open " + Path("code/.bench/Kelmora.terminal")),
      std::string::npos)
      << out;
  // Both warnings reach the console, while unfinished names the two parts.
  EXPECT_NE(out.find(Path("Applications/Perchwick.app") + " is another app"), std::string::npos) << out;
}

TEST_F(AppBundleTest, OnWindowsTheLauncherStepWritesTheTerminalProfileAndTheStartMenuEntry) {
  // A terminal path makes wtExe non-empty, so the profile is written along with the icon and the
  // Start menu entry.
  env_.Set("TRELVIK_WT", "C:\\wt\\wt.exe").Set("TRELVIK_COLOR", "never");
  StepReport r = launcherStep(coding_, core::Time{}, Os::Windows);
  EXPECT_EQ(r.failed, 0);
  ASSERT_EQ(r.outside.size(), 3u);
  EXPECT_TRUE(r.outside[0].starts_with("wrote the Perchwick icon "));
  EXPECT_TRUE(r.outside[1].starts_with("wrote the Perchwick Windows Terminal profile"));
  EXPECT_TRUE(r.outside[2].starts_with("added Perchwick to the Start menu: "));
  ASSERT_EQ(r.notes.size(), 1u);
  // The fragment was just written, so the restart advice is added.
  EXPECT_TRUE(r.notes[0].starts_with("Windows Terminal lists the Perchwick profile"));
  // A second run finds everything present and reports nothing.
  StepReport again = launcherStep(coding_, core::Time{}, Os::Windows);
  EXPECT_TRUE(again.outside.empty() && again.notes.empty() && again.failed == 0);
  // Without Windows Terminal only the Start menu entry is written; a failure
  // there is counted and shown.
  env_.Set("TRELVIK_WT", "none").Set("TRELVIK_TEST_FAIL", "shortcut");
  StepReport failed = launcherStep(Path("other"), core::Time{}, Os::Windows);
  EXPECT_EQ(failed.failed, 1);
  EXPECT_EQ(failed.unfinished, std::vector<std::string>{"Start menu entry"});
  // Only the Start menu warning is printed; the profile was never attempted.
  EXPECT_EQ(Take(), "could not write the Start menu entry: shortcut failed (test)\n");
}

TEST_F(AppBundleTest, TrayStepHandsTheChoiceToTheTray) {
  int calls = 0;
  // Checks that the tray gets the program path, the bench file and the coding folder as given.
  TrayApplier apply = [&](const std::string& self, const std::string& bench, const std::string& coding) {
    ++calls;
    EXPECT_EQ(self, "/opt/trelvik");
    EXPECT_EQ(bench, "/b/BENCH.md");
    EXPECT_EQ(coding, "/b");
    return TrayApplied{{"wrote the agent"}, {"a note"}, Error("the tray failed")};
  };
  // With no_tray, apply is never called and nothing is counted.
  StepReport skipped = trayStep(true, "/b/BENCH.md", "/b", apply);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(skipped.failed, 0);
  env_.Set("TRELVIK_COLOR", "never");
  StepReport r = trayStep(false, "/b/BENCH.md", "/b", apply);
  EXPECT_EQ(calls, 1);
  // The tray's lines and notes pass through as given, and its error counts one failure under
  // "tray" and is printed.
  EXPECT_EQ(r.outside, std::vector<std::string>{"wrote the agent"});
  EXPECT_EQ(r.notes, std::vector<std::string>{"a note"});
  EXPECT_EQ(r.unfinished, std::vector<std::string>{"tray"});
  EXPECT_EQ(r.failed, 1);
  EXPECT_NE(Take().find("the tray failed"), std::string::npos);
}

}  // namespace
}  // namespace trelvik::machine
