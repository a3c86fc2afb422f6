/*
 * Tests terminalProfileState against records and Terminal preferences built by Prefs, and
 * importTerminalProfile's writing, opening and recording. TRELVIK_TEST is set for every test, and
 * TRELVIK_TEST_RECORD points at a "record" folder; the tests read record/open.log to see which
 * files were opened. Each test starts with no preferences and no forced failure.
 */
#include "machine/terminalprofile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "core/text.hpp"
#include "machine/assets.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class TerminalProfileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    coding_ = Path("code");
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record"));
    env_.Unset("TRELVIK_TEST_FAIL").Unset("TRELVIK_TERMINAL_PREFS");
  }

  // Terminal's preferences holding a profile "Kelmora" whose entries are
  // `body` (dict lines), beside another profile.
  void Prefs(const std::string& body) {
    // The preferences file holds a "Basic" profile next to "Kelmora", so lookup has to pick the
    // profile by name.
    env_.Set("TRELVIK_TERMINAL_PREFS",
             Write("prefs.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "\t<key>Default Window Settings</key>\n\t<string>Basic</string>\n"
                   "\t<key>Window Settings</key>\n\t<dict>\n"
                   "\t\t<key>Basic</key>\n\t\t<dict><key>Font</key><data>AAAA</data></dict>\n"
                   "\t\t<key>Kelmora</key>\n\t\t<dict>\n" +
                       body + "\t\t</dict>\n\t</dict>\n</dict>\n</plist>\n"));
  }

  // The carried profile's entries.
  static std::string carriedBody() {
    const std::string text(assets::kKelmoraTerminal);
    // The +7 skips "<dict>\n", leaving the carried profile's entries up to its last "</dict>".
    const size_t from = text.find("<dict>\n") + 7;
    return text.substr(from, text.rfind("</dict>") - from);
  }

  void Record(const std::string& fingerprint) {
    // The same path the import writes its record to, as the import test reads it back.
    Write("code/.bench/terminal-profile.md", "profile: Kelmora\nfingerprint: " + fingerprint + "\n");
  }

  testing::ScopedEnv env_;
  std::string coding_;
};

TEST_F(TerminalProfileTest, StateFollowsTheRecordAndThenTerminal) {
  const std::string body = carriedBody();
  std::string reindented;
  // Lines with tags are only indented; bare data lines are split after 20 characters with a CRLF
  // and extra indentation, all of which withoutSpace removes.
  for (std::string_view line : core::Lines(body)) {
    if (line.find('<') != std::string_view::npos) {
      reindented += "  " + std::string(line) + "\n";
      continue;
    }
    // Base64 lines broken in two and indented otherwise.
    const std::string_view b64 = core::TrimSpace(line);
    reindented += "    " + std::string(b64.substr(0, 20)) + "\r\n      " + std::string(b64.substr(20)) + "\n";
  }
  std::string other_font = carriedBody();
  // 25 is the length of "<key>Font</key>\n\t<data>\n\t", so the first four data characters are
  // replaced and the font part of the fingerprint changes.
  const size_t font = other_font.find("<key>Font</key>\n\t<data>\n\t") + 25;
  other_font.replace(font, 4, "QUJD");
  std::string other_background = carriedBody();
  // 36 is the length of "<key>BackgroundColor</key>\n\t<data>\n\t", used the same way for the
  // background data.
  const size_t bg = other_background.find("<key>BackgroundColor</key>\n\t<data>\n\t") + 36;
  other_background.replace(bg, 4, "QUJD");
  const std::string carried = detail::carriedProfileFingerprint();

  struct Case {
    std::string what;
    std::string record;  // "" for none
    std::string prefs;   // "" for no Terminal preferences
    std::string want;
  };
  // A matching record wins whatever Terminal holds; a non-matching record still lets Terminal's
  // profile decide, and a profile lacking the font fingerprints as empty, which is "out of date".
  const std::vector<Case> cases = {
      {"no record, Terminal lacks the profile", "", "", "missing"},
      {"another record, Terminal lacks the profile", "0123456789ABCDEF", "", "out of date"},
      {"a matching record, whatever Terminal holds", carried, "", "present"},
      {"no record, Terminal holds it", "", carriedBody(), "present"},
      {"only line breaks and indentation differ", "", reindented, "present"},
      {"another font", "", other_font, "out of date"},
      {"another background", "0123456789ABCDEF", other_background, "out of date"},
      {"a profile lacking the font", "", "\t<key>BackgroundColor</key><data>AAAA</data>\n", "out of date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code gone;
    // Removing the coding folder drops any record left by an earlier case.
    std::filesystem::remove_all(Path("code"), gone);
    env_.Unset("TRELVIK_TERMINAL_PREFS");
    if (!c.record.empty()) Record(c.record);
    if (!c.prefs.empty()) Prefs(c.prefs);
    EXPECT_EQ(terminalProfileState(coding_), c.want);
    if (c.record.empty()) {
      // Reading the state never writes a record.
      EXPECT_FALSE(core::Exists(Path("code/.bench/terminal-profile.md")));
    }
  }
  // Reading the state never opens a file.
  EXPECT_EQ(Read("record/open.log"), "<missing>");
}

TEST_F(TerminalProfileTest, ImportWritesTheProfileIntoANewBenchFolderAndRecordsIt) {
  auto note = importTerminalProfile(coding_);
  ASSERT_TRUE(note.has_value()) << note.error().message;
  EXPECT_EQ(*note, "imported the Kelmora Terminal profile (Terminal's own default profile is unchanged)");
  EXPECT_TRUE(Read("code/.bench/Kelmora.terminal") == assets::kKelmoraTerminal);
  EXPECT_EQ(Read("record/open.log"), Path("code/.bench/Kelmora.terminal") + "\n");
  const std::string fingerprint = detail::carriedProfileFingerprint();
  // The record holds a 16-character, upper-case fingerprint.
  ASSERT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(core::AsciiUpper(fingerprint), fingerprint);
  EXPECT_EQ(Read("code/.bench/terminal-profile.md"),
            "# The Terminal profile this bench imported. `bench setup` rewrites it.\n\nprofile: Kelmora\n"
            "fingerprint: " +
                fingerprint + "\n");
  // After import the record alone makes the state "present", with no preferences set.
  EXPECT_EQ(terminalProfileState(coding_), "present");
}

TEST_F(TerminalProfileTest, ATerminalThatDoesNotOpenTheFileLeavesNoRecord) {
  // TRELVIK_TEST_FAIL=open makes the open fail, giving the "Terminal did not open" error.
  env_.Set("TRELVIK_TEST_FAIL", "open");
  auto note = importTerminalProfile(coding_);
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().message, "Terminal did not open " + Path("code/.bench/Kelmora.terminal"));
  EXPECT_FALSE(core::Exists(Path("code/.bench/terminal-profile.md")));
  EXPECT_EQ(terminalProfileState(coding_), "missing");
}

TEST_F(TerminalProfileTest, AnUnwritableProfileIsTheFileSystemsError) {
  // A plain file where .bench belongs makes writing Kelmora.terminal fail, so nothing is opened.
  Write("code/.bench", "a file where the folder belongs");
  auto note = importTerminalProfile(coding_);
  ASSERT_FALSE(note.has_value());
  EXPECT_NE(note.error().message, "");
  EXPECT_EQ(Read("record/open.log"), "<missing>");
}

}  // namespace
}  // namespace trelvik::machine
