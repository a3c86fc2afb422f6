/*
 * Checks the settings module from end to end. It covers the exact text written for default and
 * changed records, and reading files over the defaults in other spellings and malformed forms. It
 * also covers writing through the .bench folder and reading back, concurrent writers in forked
 * processes, every settings reply word, keep matching, the memory rule for sessions and the view
 * lines. File tests use SettingsFileTest, whose temporary folder is passed as the coding folder.
 * Table cases build expected records with With, which applies one change to a default record.
 */
#include "maintain/settings.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "maintain/settings_detail.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::maintain {
namespace {

// One GiB in bytes, for the memory figures in the sessions and view tests.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// These are the module's heading and marker, each with its line end, so tests can compare whole
// file bytes. Any change to either text in the module has to be repeated here.
const std::string kHeading =
    "# Bench maintenance. Reply settings in the launcher to change these; delete this file for the defaults.\n";
const std::string kComment =
    "# Active sessions: auto follows this machine's memory - 1 session at 8 GB, 2 at 16 GB, 4 at 32 GB or more, "
    "1 when memory is unknown; a number is your own choice.\n";

class SettingsFileTest : public testing::TempDirTest {
 protected:
  // Writes the text as .bench/maintenance.md in the test folder, then reads it through
  // ReadSettings.
  Settings ReadText(const std::string& text) {
    Write(".bench/maintenance.md", text);
    return ReadSettings(dir());
  }
};

// An empty keep list is written as "Keep: " with a trailing space, and automatic sessions as
// "auto".
TEST(SettingsText, DefaultsWriteExactBytes) {
  EXPECT_EQ(DefaultSettings().Text(),
            kHeading +
                "Maintenance: on\n"
                "Leftover days: 7\n"
                "Diagnostic days: 30\n"
                "Low disk GB: 10\n"
                "Tool updates: auto\n"
                "Keep: \n"
                "Active sessions: auto\n"
                "Heavy checks: 1\n"
                "Model fallback: on\n" +
                kComment);
}

TEST(SettingsText, ChangedSettingsWriteExactBytesWithKeepSorted) {
  Settings s;
  s.Paused = true;
  s.LeftoverDays = 3;
  s.DiagnosticDays = 90;
  s.LowDiskGB = 0;
  s.ToolUpdates = "notify";
  // Sorting is by byte order, so upper-case "B" comes before "a", "b" and "c".
  s.Keep = {"b", "a", "c", "B"};
  s.ActiveSessions = 3;
  s.HeavyChecks = 8;
  s.ModelFallback = false;
  EXPECT_EQ(s.Text(), kHeading +
                          "Maintenance: paused\n"
                          "Leftover days: 3\n"
                          "Diagnostic days: 90\n"
                          "Low disk GB: 0\n"
                          "Tool updates: notify\n"
                          "Keep: B; a; b; c\n"
                          "Active sessions: 3\n"
                          "Heavy checks: 8\n"
                          "Model fallback: off\n" +
                          kComment);
}

TEST_F(SettingsFileTest, MissingOrUnreadableFileGivesDefaults) {
  EXPECT_EQ(ReadSettings(dir()), DefaultSettings());
  // A directory at the file's path makes the read fail, and that must still give the defaults.
  ASSERT_TRUE(core::MakeDirs(Path(".bench/maintenance.md")).has_value());  // a folder, not a file
  EXPECT_EQ(ReadSettings(dir()), DefaultSettings());
}

struct ReadCase {
  const char* name;
  std::string text;
  Settings want;
};

// Each expected record differs from the defaults only where the given change says.
Settings With(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST_F(SettingsFileTest, ReadsLinesOverDefaults) {
  // Each case is a whole file. Every setting the file does not name, or names with a refused
  // value, must keep its default.
  const std::vector<ReadCase> cases = {
      {"empty file", "", Settings{}},
      {"defaults as written", DefaultSettings().Text(), Settings{}},
      {"two without the session comment is automatic", "Active sessions: 2\n", Settings{}},
      {"two with the session comment counts", "Active sessions: 2\n" + kComment,
       With([](Settings& s) { s.ActiveSessions = 2; })},
      {"three without the comment counts", "Active sessions: 3\n", With([](Settings& s) { s.ActiveSessions = 3; })},
      {"auto is not a number", "Active sessions: auto\n" + kComment, Settings{}},
      {"values out of range are ignored",
       "Leftover days: 0\nDiagnostic days: 29\nHeavy checks: 9\nLow disk GB: -1\nActive sessions: 17\n", Settings{}},
      {"range ends are accepted",
       "Leftover days: 365\nDiagnostic days: 30\nHeavy checks: 8\nLow disk GB: 10000\nActive sessions: 16\n",
       With([](Settings& s) {
         // DiagnosticDays is left unset because its accepted lower end, 30, is also its default.
         s.LeftoverDays = 365;
         s.HeavyChecks = 8;
         s.LowDiskGB = 10000;
         s.ActiveSessions = 16;
       })},
      {"a sign is part of a number", "Leftover days: +12\nLow disk GB: -0\n",
       With([](Settings& s) {
         // "+12" is accepted as 12, and "-0" parses as 0, which lies inside the low-disk range.
         s.LeftoverDays = 12;
         s.LowDiskGB = 0;
       })},
      {"not integers", "Leftover days: 5 days\nHeavy checks: 2.0\nLow disk GB: \nDiagnostic days: 0x40\n", Settings{}},
      {"keys in other spellings",
       "leftover_days: 9\nDIAGNOSTIC-DAYS: 60\n  lowdiskgb :5\nTool Updates: NOTIFY\nHEAVY__checks: 2\n",
       With([](Settings& s) {
         // Keys differing in case, underscores, dashes or blanks reach the same setting. This
         // includes "  lowdiskgb :5", with blanks around the key, and "HEAVY__checks" with a
         // doubled underscore.
         s.LeftoverDays = 9;
         s.DiagnosticDays = 60;
         s.LowDiskGB = 5;
         s.ToolUpdates = "notify";
         s.HeavyChecks = 2;
       })},
      {"CR LF line ends", "Maintenance: paused\r\nLeftover days: 4\r\nKeep: x\r\n",
       With([](Settings& s) {
         // Line ends are converted before matching, so Maintenance reads "paused" and the keep
         // entry is plain "x".
         s.Paused = true;
         s.LeftoverDays = 4;
         s.Keep = {"x"};
       })},
      {"maintenance off pauses, any other value is on", "Maintenance: OFF\n", With([](Settings& s) { s.Paused = true; })},
      {"maintenance value other than paused or off", "Maintenance: stopped\n", Settings{}},
      {"fallback other than off stays on", "Model fallback: no\n", Settings{}},
      {"fallback off", "Model fallback: Off\n", With([](Settings& s) { s.ModelFallback = false; })},
      {"unknown tool-updates word", "Tool updates: sometimes\n", Settings{}},
      {"keep lines add up in order", "Keep: b; a;; c\nKeep: d\n",
       With([](Settings& s) { s.Keep = {"b", "a", "c", "d"}; })},
      {"later single-valued line wins", "Leftover days: 3\nLeftover days: 5\nLeftover days: 999\n",
       With([](Settings& s) { s.LeftoverDays = 5; })},
      {"comments, lines without colon and unknown keys are skipped",
       "# Leftover days: 3\n   # Heavy checks: 4\nLeftover days 5\nColour: blue\nHeavy checks: 3\n",
       With([](Settings& s) { s.HeavyChecks = 3; })},
      {"value keeps text after a second colon", "Keep: C:/work/wt-1\n",
       With([](Settings& s) { s.Keep = {"C:/work/wt-1"}; })},
  };
  // The case name is printed on failure, since one test runs every file.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadText(c.text), c.want) << c.name;
  }
}

TEST(SettingsNorm, RemovesBlanksDashesUnderscoresAndCase) {
  EXPECT_EQ(detail::norm("  Low disk GB "), "lowdiskgb");
  EXPECT_EQ(detail::norm("low_-disk\t gb"), "lowdiskgb");
  EXPECT_EQ(detail::norm("Model-Fallback"), "modelfallback");
}

// Combines a sorted keep list, a 2 that must survive through the marker, and a non-default word.
TEST_F(SettingsFileTest, WriteCreatesBenchFolderAndReadsBack) {
  Settings s;
  s.Paused = true;
  s.Keep = {"wt-b", "wt-a"};
  s.ActiveSessions = 2;  // written with the session comment, so it stays 2
  s.ToolUpdates = "notify";
  ASSERT_TRUE(WriteSettings(dir(), s).has_value());
  EXPECT_EQ(Read(".bench/maintenance.md"), s.Text());
  Settings back = ReadSettings(dir());
  EXPECT_EQ(back.Keep, (std::vector<std::string>{"wt-a", "wt-b"}));  // stored sorted
  // Keep is put back in the original order before comparing, because the file stores it sorted.
  back.Keep = s.Keep;
  EXPECT_EQ(back, s);

  // Only the settings file is left in .bench: no temporary file stays behind.
  std::vector<std::string> names;
  // Lists .bench to show that the temporary file used for the replace does not remain.
  DIR* d = ::opendir(Path(".bench").c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"maintenance.md"});
}

TEST_F(SettingsFileTest, KeepWithSemicolonComesBackAsTwoEntries) {
  // Change keeps "one;two" as a single entry. The file separates entries with ';', so reading back
  // gives two.
  auto changed = Change(Settings{}, "keep one;two");
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(WriteSettings(dir(), changed->settings).has_value());
  EXPECT_NE(Read(".bench/maintenance.md").find("\nKeep: one;two\n"), std::string::npos);
  EXPECT_EQ(ReadSettings(dir()).Keep, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SettingsFileTest, WriteFailsWhenBenchFolderCannotBeMade) {
  // A plain file named .bench stops the folder from being made. The write must fail and leave that
  // file's text as it was.
  Write(".bench", "a file where the folder belongs");
  EXPECT_FALSE(WriteSettings(dir(), Settings{}).has_value());
  EXPECT_EQ(Read(".bench"), "a file where the folder belongs");
}

// Several launchers write at once: every read sees one writer's whole file.
TEST_F(SettingsFileTest, ConcurrentWritersNeverMixFiles) {
  // Four children each write forty times while the parent reads, so the replaces overlap often.
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Settings s;
      s.LeftoverDays = 10 + w;
      // Writer w stores leftover 10+w and diagnostics 100+w. A file mixing two writers would break
      // the equal offsets the reader checks.
      s.DiagnosticDays = 100 + w;
      for (int i = 0; i < kRounds; ++i) {
        // _exit ends the child without returning into the test framework; exit code 1 tells the
        // parent that a write failed.
        if (!WriteSettings(dir(), s)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 200; ++i) {
    auto text = core::ReadFile(Path(".bench/maintenance.md"));
    // A read before the first rename finds no file and is skipped.
    if (!text) continue;
    const Settings s = ReadSettings(dir());
    // Equal offsets show that both values came from the same writer's file; the text is printed on
    // failure.
    ASSERT_EQ(s.DiagnosticDays - 100, s.LeftoverDays - 10) << *text;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Each child must end normally with code 0, meaning all forty writes succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Settings last = ReadSettings(dir());
  // After every child has finished, the file must hold the values of exactly one of the writers.
  EXPECT_GE(last.LeftoverDays, 10);
  EXPECT_LT(last.LeftoverDays, 10 + kWriters);
}

struct ChangeCase {
  std::string reply;
  Settings before;
  Settings want;        // when accepted
  // For refused cases this is the error message compared exactly, and want is left empty.
  std::string text;     // reply text, or the error text when `refused`
  bool refused = false;
};

TEST(SettingsChange, AppliesRepliesToACopy) {
  const Settings paused = With([](Settings& s) { s.Paused = true; });
  const Settings kept = With([](Settings& s) { s.Keep = {"WT-1"}; });
  // custom differs from the defaults in several fields, so reset and partial changes show what is
  // replaced and what is left alone.
  const Settings custom = With([](Settings& s) {
    s.Paused = true;
    s.LeftoverDays = 2;
    s.Keep = {"x"};
    s.ActiveSessions = 5;
    s.ModelFallback = false;
  });
  // Cases cover each command word and its aliases, upper-case words, extra words, and values just
  // outside each range.
  const std::vector<ChangeCase> cases = {
      {"", custom, custom, ""},
      {"   ", custom, custom, ""},
      {"pause", Settings{}, paused,
       "Automatic maintenance is paused, and stays paused until you reply settings resume. cleanup still works "
       "when you ask for it."},
      {"OFF now please", Settings{}, paused,
       "Automatic maintenance is paused, and stays paused until you reply settings resume. cleanup still works "
       "when you ask for it."},
      {"resume", paused, Settings{}, "Automatic maintenance is on again."},
      {"on", paused, Settings{}, "Automatic maintenance is on again."},
      {"defaults", custom, Settings{}, "Every maintenance setting is back to its default."},
      {"reset", custom, Settings{}, "Every maintenance setting is back to its default."},
      {"leftover 14", Settings{}, With([](Settings& s) { s.LeftoverDays = 14; }),
       "Finished leftovers are now removed 14 days after they were last used."},
      {"leftovers 0", Settings{}, {}, "leftover takes a number of days from 1 to 365", true},
      {"leftover", Settings{}, {}, "leftover takes a number of days from 1 to 365", true},
      {"diagnostics 45", Settings{}, With([](Settings& s) { s.DiagnosticDays = 45; }),
       "Transcripts and recovery records are now kept 45 days."},
      {"diagnostic 10", Settings{}, {}, "diagnostics takes a number of days from 30 to 365", true},
      {"logs many", Settings{}, {}, "diagnostics takes a number of days from 30 to 365", true},
      {"low-disk 20gb", Settings{}, With([](Settings& s) { s.LowDiskGB = 20; }),
       "Below 20 GB free, finished leftovers go without waiting."},
      {"disk 20GB", Settings{}, With([](Settings& s) { s.LowDiskGB = 20; }),
       "Below 20 GB free, finished leftovers go without waiting."},
      {"lowdisk 0", Settings{}, With([](Settings& s) { s.LowDiskGB = 0; }),
       "Below 0 GB free, finished leftovers go without waiting."},
      {"low-disk 20 gb", Settings{}, {}, "low-disk takes a number of GB, 0 to turn it off", true},
      {"low-disk 10001", Settings{}, {}, "low-disk takes a number of GB, 0 to turn it off", true},
      {"updates NOTIFY", Settings{}, With([](Settings& s) { s.ToolUpdates = "notify"; }),
       "Tool updates are only reported; reply update to apply them."},
      {"update auto", With([](Settings& s) { s.ToolUpdates = "notify"; }), Settings{},
       "Compatible tool updates are applied when no session needs the tool."},
      {"updates never", Settings{}, {}, "updates takes auto or notify", true},
      {"keep wt-1030_AB_x", Settings{}, With([](Settings& s) { s.Keep = {"wt-1030_AB_x"}; }),
       "wt-1030_AB_x is kept until you reply settings unkeep wt-1030_AB_x."},
      {"keep /x/y/wt-1", kept, kept, "/x/y/wt-1 is kept until you reply settings unkeep /x/y/wt-1."},
      {"keep My Folder", Settings{}, With([](Settings& s) { s.Keep = {"My Folder"}; }),
       "My Folder is kept until you reply settings unkeep My Folder."},
      {"keep", Settings{}, {}, "keep takes a worktree name, such as keep wt-1030_AB_x", true},
      {"unkeep WT-1", With([](Settings& s) { s.Keep = {"wt-1", "/x/y/wt-1", "Wt-1"}; }),
       With([](Settings& s) { s.Keep = {"/x/y/wt-1"}; }), "WT-1 is no longer kept specially."},
      {"release other", kept, kept, "other is no longer kept specially."},
      {"sessions 4", Settings{}, With([](Settings& s) { s.ActiveSessions = 4; }),
       "Up to 4 sessions now work at once on this bench; more wait, queued, for a slot. Reply settings sessions "
       "auto to follow memory again."},
      {"sessions AUTO", custom, With([&](Settings& s) { s = custom, s.ActiveSessions = 0; }),
       "The number of sessions at work follows this machine's memory again (auto)."},
      {"sessions default", custom, With([&](Settings& s) { s = custom, s.ActiveSessions = 0; }),
       "The number of sessions at work follows this machine's memory again (auto)."},
      {"sessions 0", Settings{}, {}, "sessions takes a number from 1 to 16, or auto", true},
      {"sessions 17", Settings{}, {}, "sessions takes a number from 1 to 16, or auto", true},
      {"heavy 2", Settings{}, With([](Settings& s) { s.HeavyChecks = 2; }),
       "Up to 2 heavy checks (full suites, race passes) now run at once."},
      {"heavy 2 3", Settings{}, {}, "heavy takes a number from 1 to 8", true},
      {"heavy 9", Settings{}, {}, "heavy takes a number from 1 to 8", true},
      {"fallback OFF", Settings{}, With([](Settings& s) { s.ModelFallback = false; }),
       "A Claude row whose Fable allowance runs out now waits for you instead of moving to Opus 5.5."},
      {"fallback on", custom, With([&](Settings& s) { s = custom, s.ModelFallback = true; }),
       "A Claude row whose Fable allowance runs out carries on in the same conversation on Opus 5.5, unless its "
       "brief names a model."},
      {"fallback maybe", Settings{}, {}, "fallback takes on or off", true},
      {"Colour blue", Settings{}, {}, "settings does not know \"Colour\"", true},
  };
  for (const auto& c : cases) {
    // Each case starts from its own before record, which Change receives by const reference.
    const auto got = Change(c.before, c.reply);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_EQ(got.error().message, c.text) << c.reply;
      continue;
    }
    // Accepted replies must give both the expected record and the exact reply text.
    ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().message;
    EXPECT_EQ(got->settings, c.want) << c.reply;
    EXPECT_EQ(got->reply, c.text) << c.reply;
  }
}

TEST(SettingsKept, MatchesNameLastElementOrCleanPathIgnoringCase) {
  Settings s;
  // The entries are a plain name, a path with a doubled slash and a dot element, and a tool name.
  s.Keep = {"WT-1", "/Work/Dev//old/./wt-9", "codex"};
  struct Case {
    std::string name, path;
    bool want;
  } cases[] = {
      {"wt-1", "", true},
      {"", "/x/y/wt-1", true},
      {"", "/work/dev/old/wt-9", true},
      {"", "/work/dev/old/sub/../wt-9", true},
      {"wt-9", "/elsewhere/wt-8", false},  // the entry's last element is not compared with the name
      {"Codex", "Codex", true},
      {"wt-2", "/x/wt-2", false},
      {"", "/x/wt-1/inner", false},
  };
  // The case "/work/dev/old/sub/../wt-9" matches because both sides clean to the same path,
  // compared ignoring case.
  for (const auto& c : cases) EXPECT_EQ(s.Kept(c.name, c.path), c.want) << c.name << " | " << c.path;
  // An empty keep list matches nothing.
  EXPECT_FALSE(Settings{}.Kept("anything", "/any/thing"));
}

TEST(SettingsSessions, AutomaticCountFollowsMemory) {
  struct Case {
    uint64_t memory;
    SessionCount want;
  } cases[] = {
      {0, {1, "memory unknown"}},
      {8 * kGiB, {1, "8 GB memory"}},
      {12 * kGiB - 1, {1, "12 GB memory"}},
      {12 * kGiB, {2, "12 GB memory"}},
      {16 * kGiB, {2, "16 GB memory"}},
      {24 * kGiB - 1, {2, "24 GB memory"}},
      {24 * kGiB, {4, "24 GB memory"}},
      {64 * kGiB, {4, "64 GB memory"}},
      {kGiB / 2 - 1, {1, "0 GB memory"}},
  };
  // The cases sit on both sides of the 12 GiB and 24 GiB cutoffs. The reason rounds to whole GiB,
  // so one byte under 12 GiB reads "12 GB" while counting 1, and just under half a GiB reads "0
  // GB".
  for (const auto& c : cases) EXPECT_EQ(AutoSessions(c.memory), c.want) << c.memory;

  EXPECT_EQ(Settings{}.SessionLimit(16 * kGiB), (SessionCount{2, "auto, 16 GB memory"}));
  EXPECT_EQ(Settings{}.SessionLimit(0), (SessionCount{1, "auto, memory unknown"}));
  // An own choice ignores memory, so 6 is used even at 8 GiB.
  EXPECT_EQ(With([](Settings& s) { s.ActiveSessions = 6; }).SessionLimit(8 * kGiB), (SessionCount{6, "your setting"}));
}

TEST(SettingsView, DefaultsOnSixteenGiB) {
  // On the default record at 16 GiB, the sessions row shows the automatic 2 and the hint for
  // choosing a number.
  EXPECT_EQ(Settings{}.Lines(16 * kGiB),
            (std::vector<std::string>{
                "  maintenance        on",
                "  finished leftovers 7 days after last use",
                "  diagnostics kept   30 days",
                "  low disk           below 10 GB free, leftovers go without waiting",
                "  tool updates       applied when no session needs the tool (auto)",
                "  kept by you        nothing",
                "  active sessions    2 at once (auto, 16 GB memory); more wait, queued, for a slot - settings "
                "sessions <n> to choose your own",
                "  heavy checks       1 at once through the heavy lease (settings heavy <n>)",
                "  model fallback     Fable to Opus 5.5 in the same conversation when the Fable allowance runs out "
                "(on)",
            }));
}

TEST(SettingsView, ChangedSettingsKeepStoredOrder) {
  Settings s;
  s.Paused = true;
  s.ToolUpdates = "notify";
  // Keep is given out of order to show that the view keeps the stored order, unlike the sorted
  // file.
  s.Keep = {"b", "a", "c", "d"};
  s.ActiveSessions = 3;
  s.HeavyChecks = 2;
  s.ModelFallback = false;
  const auto lines = s.Lines(32 * kGiB);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "  maintenance        paused - nothing is removed or changed automatically");
  EXPECT_EQ(lines[4], "  tool updates       only reported (notify)");
  EXPECT_EQ(lines[5], "  kept by you        b, a, c, d");
  // With an own choice of 3, the hint names what auto would give at 32 GiB, which is 4.
  EXPECT_EQ(lines[6],
            "  active sessions    3 at once (your setting); more wait, queued, for a slot - settings sessions auto "
            "for 4 (32 GB memory)");
  EXPECT_EQ(lines[7], "  heavy checks       2 at once through the heavy lease (settings heavy <n>)");
  EXPECT_EQ(lines[8], "  model fallback     off - a row whose Fable allowance runs out waits for you");
  // SessionsLine is the view's sessions row without its two-space indent.
  EXPECT_EQ(SessionsLine(s, 32 * kGiB), lines[6].substr(2));
}

}  // namespace
}  // namespace trelvik::maintain
