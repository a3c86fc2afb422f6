/*
 * Tests the tray preferences file through its public calls in a temporary folder: reading with no
 * file, rewriting the whole file in key order, the permissions it creates, how lines are parsed,
 * which words Choice accepts, and how Quit is rounded, compared and cleared. Every test works on
 * the one fixed file path under the "code" folder.
 */
#include "traystart/prefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::traystart {
namespace {

class PrefsTest : public testing::TempDirTest {
 protected:
  std::string coding() const { return Path("code"); }
  std::string file() const { return Path("code/.bench/development/tray.md"); }
  // Only the permission bits are compared; -1 stands for a path stat cannot reach, so a missing
  // file never matches an expected mode.
  static int mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static core::Time at(std::string_view stamp) {
    return *core::Parse("2006-01-02T15:04:05.000Z", stamp, core::Zone::Utc());
  }
};

TEST_F(PrefsTest, NoFileReadsAsNoChoice) {
  EXPECT_TRUE(ReadPrefs(coding()).empty());
  EXPECT_EQ(Choice(coding()), "");
  EXPECT_FALSE(QuitSince(coding(), at("2000-01-01T00:00:00.000Z")));
  // Clearing with nothing recorded must not create any folder, as the next check proves.
  ClearQuit(coding());
  EXPECT_FALSE(core::Exists(Path("code/.bench")));
}

TEST_F(PrefsTest, WrittenWholeInKeyOrderKeepingUnknownKeys) {
  // The input has CRLF endings, a hand-written header and padding around key and value; the
  // expected text shows the header replaced, CR and padding dropped, and the keys sorted byte-wise
  // with the unknown Note kept.
  Write("code/.bench/development/tray.md", "# by hand\r\n  Note :  keep me  \r\nStartAtSignIn: off\r\n");
  ASSERT_TRUE(RecordChoice(coding(), true).has_value());
  ASSERT_TRUE(SetPrefs(coding(), {{"Available", "yes"}}).has_value());
  ASSERT_TRUE(RecordQuit(coding(), at("2025-03-14T09:05:07.900Z")).has_value());
  EXPECT_EQ(Read("code/.bench/development/tray.md"),
            "# The tray's record of what the person chose - Trelvik writes it.\n"
            "Available: yes\n"
            "Note: keep me\n"
            "Quit: 2025-03-14T09:05:07Z\n"
            "StartAtSignIn: on\n");
  EXPECT_EQ(mode(file()), 0600);
  // An empty value deletes the key instead of writing an empty one.
  ASSERT_TRUE(SetPrefs(coding(), {{"Note", ""}}).has_value());
  EXPECT_EQ(ReadPrefs(coding()).count("Note"), 0u);
}

TEST_F(PrefsTest, NewFolderAndFileArePrivate) {
  ASSERT_TRUE(RecordChoice(coding(), true).has_value());
  EXPECT_EQ(mode(Path("code/.bench")), 0700);
  EXPECT_EQ(mode(Path("code/.bench/development")), 0700);
  EXPECT_EQ(Read("code/.bench/development/tray.md"),
            "# The tray's record of what the person chose - Trelvik writes it.\nStartAtSignIn: on\n");
}

TEST_F(PrefsTest, LinesThatDoNotParseAreSkipped) {
  // Skipped: a comment even after leading spaces, a line without a colon, and one with an empty
  // key; the padded Quit line is trimmed, and of the two A lines the later one wins.
  Write("code/.bench/development/tray.md",
        "   # Quit: 2000-01-01T00:00:00Z\nno colon here\n: leading colon\n  Quit  :  2025-03-14T09:05:07Z  \n"
        "A: 1\nA: 2\n");
  const Prefs got = ReadPrefs(coding());
  EXPECT_EQ(got, (Prefs{{"A", "2"}, {"Quit", "2025-03-14T09:05:07Z"}}));
}

TEST_F(PrefsTest, ChoiceWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"on", "on"}, {"YES", "on"}, {"Off", "off"}, {"no", "off"}, {"true", ""}, {"maybe", ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Write("code/.bench/development/tray.md", "StartAtSignIn: " + value + "\n");
    EXPECT_EQ(Choice(coding()), want);
  }
}

TEST_F(PrefsTest, QuitIsStoredToTheSecond) {
  ASSERT_TRUE(RecordQuit(coding(), at("2025-03-14T09:05:07.900Z")).has_value());
  // The quit at 07.900 is stored as 07, so moments of 07.500 and 07.000 are not earlier than it;
  // only 06 gives true, because the comparison is strict.
  EXPECT_FALSE(QuitSince(coding(), at("2025-03-14T09:05:07.500Z")));
  EXPECT_FALSE(QuitSince(coding(), at("2025-03-14T09:05:07.000Z")));
  EXPECT_TRUE(QuitSince(coding(), at("2025-03-14T09:05:06.000Z")));
  ClearQuit(coding());
  EXPECT_FALSE(QuitSince(coding(), at("2000-01-01T00:00:00.000Z")));
  // A Quit value that does not parse reads as no quit.
  Write("code/.bench/development/tray.md", "Quit: yesterday\n");
  EXPECT_FALSE(QuitSince(coding(), at("2000-01-01T00:00:00.000Z")));
}

TEST_F(PrefsTest, AFailedReplaceLeavesNoTemporaryFile) {
  // A folder where the file should be: the rename over it fails.
  ASSERT_TRUE(core::MakeDirs(file()).has_value());
  EXPECT_FALSE(RecordChoice(coding(), true).has_value());
  int entries = 0;
  // Only the blocking folder may be there; a temporary file left beside it would make two entries.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Path("code/.bench/development"))) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace trelvik::traystart
