/*
 * Checks the Windows Terminal entries against a temporary home: the search for wt.exe, the exact
 * fragment text, how each state check reacts to a changed program, folder, file or icon, which
 * icon files are replaced, how the loaded profile is found, the two shapes of the Start-menu
 * entry, the single restart note, and that RefreshDesktop only updates entries already there.
 * Every test passes the Os explicitly.
 */
#include "machine/wterminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/assets.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

constexpr char kNote[] =
    "Windows Terminal lists the Perchwick profile once every Terminal window is closed and Terminal is opened again. "
    "The Perchwick entry in the Start menu works now.";

// Fixes the home, program path and terminal so expected paths are predictable; the tests expect
// the shortcut write to leave a log line in record/shortcut.log, and TRELVIK_TEST_FAIL starts
// unset.
class WindowsTerminalTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    coding_ = Path("code");
    env_.Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "C:\\Tools\\trelvik.exe");
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record"));
    env_.Set("TRELVIK_WT", "C:\\wt\\wt.exe").Unset("TRELVIK_TEST_FAIL");
  }
  // The icon folder, the fragment and the settings files all lie under this folder.
  std::string Local(const std::string& rel) const { return Path("home/AppData/Local/" + rel); }

  testing::ScopedEnv env_;
  std::string coding_;
  const Os win_ = Os::Windows;
};

TEST_F(WindowsTerminalTest, WindowsTerminalIsFoundAsTheStandInSays) {
  struct Case {
    std::string what;
    std::optional<std::string> wt;
    Os os;
    bool apps_exe;
    std::string want;
  };
  const std::string apps = Path("home/AppData/Local/Microsoft/WindowsApps/wt.exe");
  // The WindowsApps file is written by the first case and never removed, so later cases show it
  // ignored off Windows and found on Windows, while "none" wins even with it present.
  const std::vector<Case> cases = {
      {"none means none", "none", Os::Windows, true, ""},
      {"a path is taken as it is, even on a Mac", "/some/wt", Os::Darwin, false, "/some/wt"},
      {"without the stand-in, nothing off Windows", std::nullopt, Os::Linux, true, ""},
      {"without the stand-in, WindowsApps on Windows", std::nullopt, Os::Windows, true, apps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with no value remove the variable instead of setting it.
    env_.SetOrUnset("TRELVIK_WT", c.wt);
    if (c.apps_exe) Write("home/AppData/Local/Microsoft/WindowsApps/wt.exe", "");
    EXPECT_EQ(wtExe(c.os), c.want);
  }
}

TEST_F(WindowsTerminalTest, TheFragmentIsTheProfileAndItsScheme) {
  const std::string png = iconFiles(win_).first;
  // The last 12 characters are the 8-character tag and ".png"; the rest is the fixed folder and
  // prefix.
  EXPECT_EQ(png.substr(0, png.size() - 12), Local("Trel-Vik/perchwick-"));
  // Quotes and backslashes in the folder and program are escaped; < and & are written as they are.
  EXPECT_EQ(fragmentText("C:\\Code <R&D> \"x\"", "C:\\T\\trelvik.exe", win_),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"guid\": \"{895b1cde-fea7-4eff-a0ac-a1c2703d6839}\",\n"
            "      \"name\": \"Perchwick\",\n"
            "      \"commandline\": \"\\\"C:\\\\T\\\\trelvik.exe\\\"\",\n"
            "      \"startingDirectory\": \"C:\\\\Code <R&D> \\\"x\\\"\",\n"
            "      \"icon\": \"" +
                png +
                "\",\n"
                "      \"tabTitle\": \"Perchwick\",\n"
                "      \"suppressApplicationTitle\": true,\n"
                "      \"colorScheme\": \"Kelmora\"\n"
                "    }\n"
                "  ],\n"
                "  \"schemes\": [\n"
                "    {\n"
                "      \"name\": \"Kelmora\",\n"
                "      \"background\": \"#1A1D21\",\n"
                "      \"foreground\": \"#D8DEE6\",\n"
                "      \"cursorColor\": \"#F77D26\",\n"
                "      \"selectionBackground\": \"#F77D26\",\n"
                "      \"black\": \"#868E99\",\n"
                "      \"red\": \"#FF6B63\",\n"
                "      \"green\": \"#5FD97A\",\n"
                "      \"yellow\": \"#F77D26\",\n"
                "      \"blue\": \"#27ACD8\",\n"
                "      \"purple\": \"#E08BE0\",\n"
                "      \"cyan\": \"#27ACD8\",\n"
                "      \"white\": \"#D8DEE6\",\n"
                "      \"brightBlack\": \"#99A2AC\",\n"
                "      \"brightRed\": \"#FF938C\",\n"
                "      \"brightGreen\": \"#8AE89E\",\n"
                "      \"brightYellow\": \"#F77D26\",\n"
                "      \"brightBlue\": \"#27ACD8\",\n"
                "      \"brightPurple\": \"#F0AFF0\",\n"
                "      \"brightCyan\": \"#27ACD8\",\n"
                "      \"brightWhite\": \"#F2F5F8\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
}

TEST_F(WindowsTerminalTest, FragmentStateFollowsTheFileTheProgramAndTheIcons) {
  EXPECT_EQ(fragmentState(coding_, win_), "missing");
  WtWrite w = writeFragment(coding_, win_);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message;
  const auto [png, ico] = iconFiles(win_);
  const std::string file = Local("Microsoft/Windows Terminal/Fragments/Trel-Vik/perchwick.json");
  EXPECT_EQ(w.lines,
            (std::vector<std::string>{"wrote the Perchwick icon " + png + " and " + ico,
                                      "wrote the Perchwick Windows Terminal profile and its Kelmora colour scheme: " +
                                          file + " (Terminal's settings file and default profile are not changed)"}));
  // The substr turns the absolute path into one relative to the temporary folder, as Read expects.
  EXPECT_TRUE(Read(png.substr(dir().size() + 1)) == assets::kPerchwickPng);
  EXPECT_TRUE(Read(ico.substr(dir().size() + 1)) == assets::kPerchwickIco);
  EXPECT_EQ(fragmentState(coding_, win_), "present");
  // A different program path alone makes the stored fragment stale; it is restored before the next
  // check.
  env_.Set("TRELVIK_EXE", "C:\\Elsewhere\\trelvik.exe");
  EXPECT_EQ(fragmentState(coding_, win_), "out of date");
  env_.Set("TRELVIK_EXE", "C:\\Tools\\trelvik.exe");
  EXPECT_EQ(fragmentState(Path("other"), win_), "out of date");
  const std::string text = Read(file.substr(dir().size() + 1));
  // One trailing space makes the file differ by a byte, which is enough for out of date.
  Write(file.substr(dir().size() + 1), core::CrLfToLf(text) + " ");
  EXPECT_EQ(fragmentState(coding_, win_), "out of date");
  ASSERT_TRUE(writeFragment(coding_, win_).status.has_value());
  // After a fresh write only the .ico bytes change, and that alone is also out of date.
  Write(ico.substr(dir().size() + 1), "an older icon");
  EXPECT_EQ(fragmentState(coding_, win_), "out of date");
}

TEST_F(WindowsTerminalTest, WritingIconsRemovesOnlyEarlierTaggedOnes) {
  // An untagged icon, an earlier tagged icon in upper case and an unrelated file: only the tagged
  // one should go.
  Write("home/AppData/Local/Trel-Vik/perchwick.png", "untagged");
  Write("home/AppData/Local/Trel-Vik/PERCHWICK-0000ABCD.ICO", "earlier");
  Write("home/AppData/Local/Trel-Vik/notes.txt", "unrelated");
  const auto [png, ico] = iconFiles(win_);
  EXPECT_FALSE(iconsCurrent(win_));
  EXPECT_EQ(writeIcons(win_), (std::vector<std::string>{
                                  "wrote the Perchwick icon " + png + " and " + ico,
                                  "removed the earlier Perchwick icon " + Local("Trel-Vik/PERCHWICK-0000ABCD.ICO")}));
  EXPECT_TRUE(iconsCurrent(win_));
  EXPECT_TRUE(writeIcons(win_).empty());
  EXPECT_EQ(Read("home/AppData/Local/Trel-Vik/perchwick.png"), "untagged");
  EXPECT_EQ(Read("home/AppData/Local/Trel-Vik/notes.txt"), "unrelated");
  // The untagged png plus the new tagged pair make three.
  EXPECT_EQ(ownIcons(win_).size(), 3u);
}

TEST_F(WindowsTerminalTest, TheLoadedProfileIsFoundInTheSettingsFiles) {
  ProfileLoaded none = profileLoaded(win_);
  // No settings file is readable, so neither loaded nor known.
  EXPECT_FALSE(none.loaded || none.known);
  Write("home/AppData/Local/Microsoft/Windows Terminal/settings.json", "{\"profiles\": []}");
  ProfileLoaded other = profileLoaded(win_);
  EXPECT_TRUE(other.known);
  EXPECT_FALSE(other.loaded);
  // The GUID in upper case, in the preview package's file, still counts as loaded.
  Write("home/AppData/Local/Packages/Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe/LocalState/settings.json",
        "{\"guid\": \"{895B1CDE-FEA7-4EFF-A0AC-A1C2703D6839}\"}");
  EXPECT_TRUE(profileLoaded(win_).loaded);
}

TEST_F(WindowsTerminalTest, TheStartMenuEntryOpensWindowsTerminalOrTheProgram) {
  const std::string lnk = Path("home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Perchwick.lnk");
  const std::string ico = iconFiles(win_).second;
  EXPECT_EQ(shortcutState(coding_, win_), "missing");
  WtWrite w = writeShortcut(coding_, win_);
  ASSERT_TRUE(w.status.has_value());
  EXPECT_EQ(w.lines.back(), "added Perchwick to the Start menu: " + lnk +
                                " (opens Windows Terminal running trelvik in the Perchwick profile)");
  // The logged fields, tab-separated: path, target, arguments, working folder, icon and app ID.
  EXPECT_EQ(Read("record/shortcut.log"), lnk + "\tC:\\wt\\wt.exe\t-p \"Perchwick\" --title \"Perchwick\" -d \"" +
                                             coding_ + "\" \"C:\\Tools\\trelvik.exe\"\t" + coding_ + "\t" + ico +
                                             "\tKelmora.Perchwick\n");
  EXPECT_EQ(shortcutState(coding_, win_), "present");
  // Windows Terminal gone: the entry starts the program itself.
  env_.Set("TRELVIK_WT", "none");
  // Without the terminal the spec's target and arguments change, so the recorded fingerprint no
  // longer matches.
  EXPECT_EQ(shortcutState(coding_, win_), "out of date");
  w = writeShortcut(coding_, win_);
  ASSERT_TRUE(w.status.has_value());
  // The icons are already current, so the only line is the Start-menu one naming the program
  // itself.
  EXPECT_EQ(w.lines, std::vector<std::string>{"added Perchwick to the Start menu: " + lnk + " (opens trelvik)"});
  EXPECT_EQ(shortcutSpec(coding_, win_).Arguments, "");
  EXPECT_EQ(shortcutState(coding_, win_), "present");
  // A failed write keeps the old record, so the entry stays out of date.
  env_.Set("TRELVIK_WT", "C:\\wt\\wt.exe").Set("TRELVIK_TEST_FAIL", "shortcut");
  // The record still holds the fingerprint of the entry without the terminal, which no longer
  // matches once the terminal is set again.
  w = writeShortcut(coding_, win_);
  ASSERT_FALSE(w.status.has_value());
  EXPECT_EQ(w.status.error().message, "shortcut failed (test)");
  EXPECT_EQ(shortcutState(coding_, win_), "out of date");
}

TEST_F(WindowsTerminalTest, ThePersonIsToldOnceToRestartWindowsTerminal) {
  // A fixed instant, written as the stamp on the told line.
  const core::Time now = core::Time{} + std::chrono::seconds(1765700000);
  EXPECT_EQ(restartNote(coding_, now, win_), kNote);
  EXPECT_EQ(Read("code/.bench/perchwick.md"),
            "# The Perchwick Start menu entry this bench wrote. `bench setup` rewrites it.\n\n"
            "told: 2025-12-14T08:13:20Z\n");
  // A told line is recorded, so the note is not given again.
  EXPECT_EQ(restartNote(coding_, now, win_), "");
  ASSERT_TRUE(writeShortcut(coding_, win_).status.has_value());
  // Rewriting the record for the shortcut carries the told line over unchanged.
  EXPECT_NE(Read("code/.bench/perchwick.md").find("\ntold: 2025-12-14T08:13:20Z\n"), std::string::npos);
  EXPECT_EQ(restartNote(coding_, now, win_), "");
  // Once Windows Terminal has loaded the profile there is nothing to say.
  Write("home/AppData/Local/Microsoft/Windows Terminal/settings.json", kWtProfileGuid);
  // A fresh folder has no told line, yet the GUID in a settings file alone silences the note.
  EXPECT_EQ(restartNote(Path("fresh"), now, win_), "");
}

TEST_F(WindowsTerminalTest, RefreshDesktopOnlyBringsExistingEntriesUpToDate) {
  // Nothing exists yet, so nothing is written and not even the home folder is created.
  EXPECT_TRUE(RefreshDesktop(coding_, win_).empty());
  EXPECT_FALSE(core::Exists(Path("home")));
  ASSERT_TRUE(writeFragment(coding_, win_).status.has_value());
  ASSERT_TRUE(writeShortcut(coding_, win_).status.has_value());
  // Both entries are present, so there is nothing to rewrite.
  EXPECT_TRUE(RefreshDesktop(coding_, win_).empty());
  env_.Set("TRELVIK_EXE", "C:\\New\\trelvik.exe");
  // After the program path changes, Darwin and an empty coding folder still return nothing.
  EXPECT_TRUE(RefreshDesktop(coding_, Os::Darwin).empty());
  EXPECT_TRUE(RefreshDesktop("", win_).empty());
  const std::vector<std::string> lines = RefreshDesktop(coding_, win_);
  // No icon line: the icons are current, so only the profile and Start-menu rewrites are reported.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("wrote the Perchwick Windows Terminal profile"));
  EXPECT_TRUE(lines[1].starts_with("added Perchwick to the Start menu"));
  EXPECT_EQ(fragmentState(coding_, win_), "present");
  EXPECT_EQ(shortcutState(coding_, win_), "present");
}

}  // namespace
}  // namespace trelvik::machine
