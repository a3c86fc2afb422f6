/*
 * Tests the uninstall command against a temporary home: how its switches are parsed, the guidance
 * printed without --integrations, and the removals on Linux, macOS and Windows. SetUp points the
 * home and the executable at fixed places, so the machine helpers that register the resume entry,
 * write the terminal profile, the shortcut and the icons put them under the temp folder, where
 * uninstall later finds them. Each test compares the whole captured output, then checks the files:
 * a what-if run must leave them in place and a real run must remove them.
 */
#include "machine/uninstall.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "core/files.hpp"
#include "machine/resume.hpp"
#include "machine/wterminal.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// The closing line of every --integrations run, whether or not anything was removed, so each
// expected output ends with it.
constexpr char kUntouched[] =
    "Your coding folder, planning folder, repositories, worktrees, session records, bench file, profile, sign-ins and "
    "separately installed tools were not touched.\n";

class UninstallTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The executable path set here is what the tray callback later receives as self; the home
    // decides where every removed file lives.
    env_.Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "/opt/trelvik");
    // The failure switch is cleared so a value from the surrounding environment cannot change what
    // the helpers do here.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Unset("TRELVIK_TEST_FAIL");
  }

  // Each call yields only what was printed since the previous one; the successive comparisons in
  // one test, and the empty output of a quiet run, rely on that.
  std::string Take() { return out_.Take(); }

  testing::ScopedEnv env_;
  testing::CapturedOut out_;
};

// Dashes and letter case do not matter, and dry-run with non-interactive sets what-if and quiet
// just as the plain names do. A bare "--" or "-" is an unknown word. A word that is refused still
// leaves the flags read before it, so "--integrations --" keeps integrations true. A tab stays in
// the word and shows escaped in the message.
TEST_F(UninstallTest, SwitchesAreReadWithAnyDashesAndCase) {
  struct Case {
    std::vector<std::string> words;
    bool integrations, quiet, whatIf;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{"--Integrations", "-q", "WHATIF"}, true, true, true, ""},
      {{"integrations", "---dry-run", "--non-interactive"}, true, true, true, ""},
      {{"--integrations", "--"}, true, false, false,
       "trelvik uninstall takes --integrations, --quiet and --what-if, not \"--\""},
      {{"-"}, false, false, false, "trelvik uninstall takes --integrations, --quiet and --what-if, not \"-\""},
      {{"--All\t"}, false, false, false, "trelvik uninstall takes --integrations, --quiet and --what-if, not \"--All\\t\""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's first word.
    SCOPED_TRACE(c.words[0]);
    const auto p = ParseUninstallFlags(c.words);
    EXPECT_EQ(p.flags.integrations, c.integrations);
    EXPECT_EQ(p.flags.quiet, c.quiet);
    EXPECT_EQ(p.flags.whatIf, c.whatIf);
    // A case with no refusal compares as an empty message.
    EXPECT_EQ(p.refused ? p.refused->message : "", c.refused);
  }
}

// Without --integrations nothing is removed and the result is 0; quiet does not silence this
// guidance.
TEST_F(UninstallTest, WithoutIntegrationsItOnlyGuides) {
  EXPECT_EQ(Uninstall("", {.quiet = true, .whatIf = true}, {}, Os::Linux), 0);
  EXPECT_EQ(Take(),
            "Trelvik is uninstalled by removing ~/.local/bin/trelvik.\n\n"
            "  trelvik uninstall --integrations    remove only what this bench's setup added for this account\n");
  EXPECT_EQ(Uninstall("", {}, {}, Os::Darwin), 0);
  // The macOS guidance is worded differently, so only its first 39 characters are pinned.
  EXPECT_EQ(Take().substr(0, 39), "Trelvik is uninstalled by moving /Appli");
}

// The autostart file is registered first. A what-if run names it with "Would remove" and keeps it,
// the real run deletes it, and a third run finds nothing left and still returns 0.
TEST_F(UninstallTest, IntegrationsLeaveNothingBehindOnLinux) {
  ASSERT_TRUE(registerResume(Os::Linux).has_value());
  const std::string file = resumeAutostartFile(Os::Linux);
  EXPECT_EQ(Uninstall("", {.integrations = true, .whatIf = true}, {}, Os::Linux), 0);
  EXPECT_EQ(Take(), "  Would remove the autostart entry that resumes this bench (" + file + ")\n" + kUntouched);
  EXPECT_TRUE(core::Exists(file));

  EXPECT_EQ(Uninstall("", {.integrations = true}, {}, Os::Linux), 0);
  EXPECT_EQ(Take(), "  Removed the autostart entry that resumes this bench (" + file + ")\n" + kUntouched);
  EXPECT_FALSE(core::Exists(file));
  EXPECT_EQ(resumeState(Os::Linux), "missing");

  EXPECT_EQ(Uninstall("", {.integrations = true}, {}, Os::Linux), 0);
  EXPECT_EQ(Take(), std::string("Nothing this bench's setup added for this account is still here.\n") + kUntouched);
}

// The tray callback receives the executable from the environment and the coding folder given to
// Uninstall. Its done line is printed with "Removed" before the agent's line.
TEST_F(UninstallTest, MacRemovesTheAgentAndTheTrayButNotAForeignAgent) {
  ASSERT_TRUE(registerResume(Os::Darwin).has_value());
  const std::string agent = resumeAgentFile(Os::Darwin);
  std::vector<bool> trayAsked;
  TrayRemover tray = [&](const std::string& self, const std::string& coding, bool whatIf) {
    EXPECT_EQ(self, "/opt/trelvik");
    EXPECT_EQ(coding, "/code");
    trayAsked.push_back(whatIf);
    return TrayRemoval{{"closed Trelvik in the menu bar"}, {}};
  };
  const std::string note = "  the Kelmora profile in Terminal, and Trelvik.app and Perchwick.app in /Applications, are "
                           "yours to remove\n";
  EXPECT_EQ(Uninstall("/code", {.integrations = true}, tray, Os::Darwin), 0);
  EXPECT_EQ(Take(), "  Removed closed Trelvik in the menu bar\n  Removed the launch agent that resumes this bench (" +
                        agent + ")\n" + note + kUntouched);
  EXPECT_FALSE(core::Exists(agent));

  // Content that uninstall did not write, placed at the agent's path, makes it a foreign agent.
  Write("home/Library/LaunchAgents/com.kelmora.trelvik.resume.plist", "someone else's\n");
  // The foreign agent is left, so the result is 1; quiet prints nothing at all, not even the
  // untouched line.
  EXPECT_EQ(Uninstall("/code", {.integrations = true, .quiet = true}, tray, Os::Darwin), 1);
  EXPECT_EQ(Take(), "");
  EXPECT_TRUE(core::Exists(agent));
  EXPECT_EQ(Uninstall("/code", {.integrations = true, .whatIf = true}, {}, Os::Darwin), 1);
  // The left line appears in a what-if run too, and it still makes the result 1.
  EXPECT_EQ(Take(), "Nothing this bench's setup added for this account is still here.\n" + note + "  left: the launch agent runs something else, so it was left alone\n" + kUntouched);
  // The what-if run passed an empty remover, so only the two earlier runs reached the tray, both
  // without what-if.
  EXPECT_EQ(trayAsked, (std::vector<bool>{false, false}));
}

// On Windows the terminal profile, the Start menu entry, their icons and the bench's note are
// removed, while an unrelated file in the icon folder is kept.
TEST_F(UninstallTest, WindowsRemovesTheTerminalProfileTheStartMenuEntryAndTheirIcons) {
  env_.Set("TRELVIK_WT", "C:\\wt\\wt.exe").Set("TRELVIK_COLOR", "never");
  const std::string coding = Path("code");
  ASSERT_TRUE(writeFragment(coding, Os::Windows).status.has_value());
  ASSERT_TRUE(writeShortcut(coding, Os::Windows).status.has_value());
  Write("home/AppData/Local/Trel-Vik/perchwick-0badf00d.png", "an earlier icon left behind");
  Write("home/AppData/Local/Trel-Vik/keep.txt", "the person's");
  const std::vector<std::string> icons = ownIcons(Os::Windows);
  // keep.txt is not one of these three, since it is still there after the real run.
  ASSERT_EQ(icons.size(), 3u);
  std::string lines = "  Would remove the Perchwick Start menu entry (" + shortcutFile(Os::Windows) + ")\n" +
                      "  Would remove the Perchwick Windows Terminal profile (" + fragmentFile(Os::Windows) + ")\n";
  for (const auto& icon : icons) lines += "  Would remove the Perchwick icon (" + icon + ")\n";
  lines += "  Would remove this bench's note of what it wrote for the Perchwick (" + Path("code/.bench/perchwick.md") +
           ")\n";
  EXPECT_EQ(Uninstall(coding, {.integrations = true, .whatIf = true}, {}, Os::Windows), 0);
  EXPECT_EQ(Take(), lines + kUntouched);
  EXPECT_TRUE(core::Exists(fragmentFile(Os::Windows)));

  EXPECT_EQ(Uninstall(coding, {.integrations = true}, {}, Os::Windows), 0);
  const std::string removed = Take();
  // Seven lines: the shortcut, the profile, three icons, the note, and the untouched line.
  EXPECT_EQ(std::count(removed.begin(), removed.end(), '\n'), 7) << removed;
  EXPECT_FALSE(core::Exists(shortcutFile(Os::Windows)));
  // The profile's whole folder goes, not only the file.
  EXPECT_FALSE(core::Exists(core::Dir(fragmentFile(Os::Windows))));
  EXPECT_TRUE(ownIcons(Os::Windows).empty());
  EXPECT_EQ(Read("home/AppData/Local/Trel-Vik/keep.txt"), "the person's");
  EXPECT_FALSE(core::Exists(Path("code/.bench/perchwick.md")));
  // With the person's file gone too, the emptied icon folder goes.
  ASSERT_TRUE(writeFragment(coding, Os::Windows).status.has_value());
  // With the fragment written again and the other file deleted, the icon folder is empty once this
  // run removes the icons, so the folder itself is removed.
  ASSERT_EQ(::unlink(Path("home/AppData/Local/Trel-Vik/keep.txt").c_str()), 0);
  EXPECT_EQ(Uninstall(coding, {.integrations = true, .quiet = true}, {}, Os::Windows), 0);
  EXPECT_FALSE(core::Exists(iconDir(Os::Windows)));
}

}  // namespace
}  // namespace trelvik::machine
