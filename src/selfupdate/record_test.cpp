/*
 * Tests the release record, the channel reply and the rollback copy in the fixture's folder tree.
 * The table-driven cases each remove the record first, write their "before" text if any, and call
 * WriteRecord or Channel. They then compare the file byte for byte and the screen text line for
 * line. Read gives "<missing>" for a file that is absent, which the channel cases use to show that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "maintain/maintain.hpp"
#include "menu/screen_testing.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/test_selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

using menu::testing::Screen;

// The writer's heading with its newline. New-record expectations add the blank line the writer
// puts after it.
constexpr const char* kHeading = "# trelvik on this bench: its release channel and versions. Written by trelvik.\n";

class RecordTest : public testing::Fixture {
 protected:
  std::string RecordFile() const { return Path("coding/.bench/trelvik.md"); }
  // DevRoot is the fixture's bench folder, so the channel reply reads and writes RecordFile.
  launcher::Env Env(bool dry = false) const {
    launcher::Env e;
    e.DevRoot = Coding();
    e.DryRun = dry;
    return e;
  }
};

TEST_F(RecordTest, EditsKeepEveryOtherLine) {
  struct Case {
    const char* name;
    std::string before;  // empty: no file
    std::vector<std::pair<std::string, std::string>> set;
    std::string after;
  };
  // These cases show the writer's rules: first match only, caller's spelling, carriage returns and
  // trailing blank lines dropped, appended keys in fixed order, and colons kept inside values.
  const Case cases[] = {
      {"new record", "", {{"Checked", ""}, {"Channel", "beta"}},
       std::string(kHeading) + "\nChannel: beta\nChecked: \n"},
      {"line rewritten in the writer's spelling", "# mine\n\n  channel :  BETA  \nnote-1: x\n\n",
       {{"Channel", "stable"}}, "# mine\n\nChannel: stable\nnote-1: x\n"},
      {"only the first of two lines", "Skip: a\nSkip: b\n", {{"Skip", ""}}, "Skip: \nSkip: b\n"},
      {"carriage returns dropped", "Current: x\r\nPrevious: y\r\n\r\n\r\n", {{"Previous", "z"}},
       "Current: x\nPrevious: z\n"},
      {"missing keys appended in order", "Skip: s\n", {{"Checked", "c"}, {"Previous", "p"}, {"Current", "n"}},
       "Skip: s\nCurrent: n\nPrevious: p\nChecked: c\n"},
      {"a value with colons", "Checked: 2025-01-02T03:04:05Z\n", {{"Channel", "beta"}},
       "Checked: 2025-01-02T03:04:05Z\nChannel: beta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(RecordFile().c_str());
    if (!c.before.empty()) Write("coding/.bench/trelvik.md", c.before);
    ASSERT_TRUE(WriteRecord(RecordFile(), c.set));
    EXPECT_EQ(Read("coding/.bench/trelvik.md"), c.after);
  }
}

TEST_F(RecordTest, ReadingTakesTheFirstLineOfAKey) {
  // The hyphenated key is no record line, and the padded "Channel : Beta" still reads as beta. A
  // folder with no record reads as stable.
  Write("coding/.bench/trelvik.md", "# x\nSKIP: first\nskip: second\nChannel : Beta\nbad-key: 1\n");
  const Record rec = ReadRecord(RecordFile());
  EXPECT_EQ(rec.at("skip"), "first");
  EXPECT_EQ(rec.at("channel"), "Beta");
  EXPECT_FALSE(rec.contains("bad-key"));
  EXPECT_EQ(ChannelOf(Coding()), "beta");
  EXPECT_EQ(ChannelOf(Path("elsewhere")), "stable");
}

TEST_F(RecordTest, WithoutABenchTheRecordLiesBesideThePointerFile) {
  // Without a bench the record is release.md beside the pointer file, here in the fixture's config
  // folder.
  EXPECT_EQ(RecordPath(""), Path("config/release.md"));
  EXPECT_EQ(RecordPath(Coding()), RecordFile());
}

TEST_F(RecordTest, ChannelReplies) {
  // With the source failing, NewestNote is empty, so no note appears in the expected lines.
  source->failure = "offline (test)";
  struct Case {
    const char* name;
    std::string word;
    bool dry;
    std::string record;  // before
    std::string line;
    int status;
    std::string after;  // "" : unchanged
  };
  const std::string beta = "Channel: beta\n";
  const Case cases[] = {
      {"show", "", false, "", "trelvik updates from the stable channel (finished releases only). Reply channel beta to switch.",
       0, ""},
      {"show beta", " ", false, beta,
       "trelvik updates from the beta channel (pre-releases as soon as they are published). Reply channel stable to switch.",
       0, ""},
      {"switch with blanks and capitals", "  Beta ", false, "",
       "trelvik now updates from the beta channel (pre-releases as soon as they are published); the next launch looks for it.",
       0, std::string(kHeading) + "\nChannel: beta\nChecked: \n"},
      {"two words refused", "beta now", false, "", "There is no \"beta now\" channel. Reply channel stable or channel beta.",
       1, ""},
      {"already", "beta", false, beta, "trelvik already updates from the beta channel.", 0, ""},
      {"already, dry run", "stable", true, "", "trelvik already updates from the stable channel.", 0, ""},
      {"dry run writes nothing", "beta", true, "", "Would switch trelvik updates to the beta channel.", 0, ""},
      {"switch back empties Checked", "stable", false, "Channel: beta\nChecked: 2026-01-01T00:00:00Z\n",
       "trelvik now updates from the stable channel (finished releases only); the next launch looks for it.", 0,
       "Channel: stable\nChecked: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(RecordFile().c_str());
    if (!c.record.empty()) Write("coding/.bench/trelvik.md", c.record);
    Screen screen;
    EXPECT_EQ(Channel(values, Env(c.dry), c.word), c.status);
    EXPECT_EQ(screen.Text(), c.line + "\n");
    // An empty "after" means the file is unchanged: the starting record, or still missing when
    // there was none.
    EXPECT_EQ(Read("coding/.bench/trelvik.md"), c.after.empty() ? (c.record.empty() ? "<missing>" : c.record) : c.after);
  }
  EXPECT_NE(Log().find("channel set to beta"), std::string::npos);
}

// The stable note adds "which this bench runs" because the fixture's running tag equals
// trelvik-v1.0.0. Once the listing is emptied, the source answers with nothing and the note says
// so.
TEST_F(RecordTest, ChannelNoteNamesTheNewestReleaseOfTheFirstSourceThatAnswers) {
  source->Publish("trelvik-v1.0.0", {});
  source->Publish("trelvik-v2.0.0-rc.1", {}, true);
  Screen screen;
  EXPECT_EQ(Channel(values, Env(), ""), 0);
  EXPECT_EQ(Channel(values, Env(), "beta"), 0);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{
                                "trelvik updates from the stable channel (finished releases only); newest trelvik-v1.0.0, "
                                "which this bench runs (store.test). Reply channel beta to switch.",
                                "trelvik now updates from the beta channel (pre-releases as soon as they are published); "
                                "newest trelvik-v2.0.0-rc.1 (store.test); the next launch looks for it.",
                            }));
  source->list.clear();
  EXPECT_EQ(NewestNote(values, "stable"), "; nothing is published on it yet (store.test)");
}

TEST_F(RecordTest, NoFolderForTheRecord) {
  trelvik::testing::ScopedEnv env;
  env.Unset("TRELVIK_POINTER").Unset("HOME").Unset("XDG_CONFIG_HOME");
  source->failure = "offline (test)";
  Screen screen;
  // With no pointer variables there is no record path. Showing still works with status 0, but
  // switching fails with status 1 and the reason is printed on the second line.
  EXPECT_EQ(Channel(values, launcher::Env{}, ""), 0);
  EXPECT_EQ(Channel(values, launcher::Env{}, "beta"), 1);
  EXPECT_EQ(screen.Lines()[1], "Could not change the channel: no folder to keep trelvik's record in");
}

TEST_F(RecordTest, PreviousCopyOfABareProgramAndOfABundle) {
  EXPECT_EQ(PreviousPath("/usr/local/bin/trelvik"), "/usr/local/bin/trelvik.old");
  EXPECT_EQ(PreviousPath("C:/x/trelvik.EXE"), "C:/x/trelvik.old.EXE");
  EXPECT_EQ(PreviousPath("/A/Trelvik.app/Contents/MacOS/trelvik"), "/A/Trelvik.app/Contents/MacOS/trelvik.old");

  EXPECT_FALSE(RollbackCopy(values));
  Write("bin/trelvik.old", "12345");
  auto copy = RollbackCopy(values);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Path, exe + ".old");
  // Five bytes, the stat size of "12345".
  EXPECT_EQ(copy->Bytes, 5);
  const auto items = Keep(values, Coding());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "runtime");
  EXPECT_EQ(items[0].Why, "the previous trelvik, kept so rollback can return to it");

  // The running program now lies inside a bundle. The kept bundle under previous/ counts only once
  // it has Contents, and its Bytes, 3 + 4 = 7, sum both files.
  exe = Write("Applications/Trelvik.app/Contents/MacOS/trelvik", "x");
  ASSERT_TRUE(core::MakeDirs(Path("previous/Trelvik.app")));
  EXPECT_FALSE(RollbackCopy(values)) << "a kept bundle without Contents is no copy";
  Write("previous/Trelvik.app/Contents/MacOS/trelvik", "abc");
  Write("previous/Trelvik.app/Contents/Info.plist", "1234");
  copy = RollbackCopy(values);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Path, Path("previous/Trelvik.app"));
  EXPECT_EQ(copy->Bytes, 7);
}

}  // namespace
}  // namespace trelvik::selfupdate
