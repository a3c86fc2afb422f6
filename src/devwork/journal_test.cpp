/*
 * Tests settings parsing and writing, journal round trips and listing, the number rules for
 * journal integers, the presence counter per epoch, and lease deadlines. Each test works on files
 * under a temporary folder from TempDirTest. Most run a table of cases through one reader and tag
 * each failure with the case text.
 */
#include "devwork/journal.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "devwork/test_records.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::devwork {
namespace {

class JournalTest : public trelvik::testing::TempDirTest {
 protected:
  // Dereferences without checking, so use it only for text known to parse.
  static Time At(const char* text) { return *ParseRfc3339(text); }
};

// One settings-file case: its label, the file text and the Config that ReadConfig should return.
struct ConfigCase {
  std::string what;
  std::string file;
  Config want;
};

TEST_F(JournalTest, SettingsReadExactKeysLaterLinesAndTrimmedValues) {
  Config full;
  full.Origin = "https://q.example";
  full.RegistrationEpoch = 7;
  full.OwnerID = "o1";
  full.OrganizationID = "g1";
  Config no_epoch = full;
  no_epoch.RegistrationEpoch = 0;
  // Keys are matched exactly, so "origin" is not "Origin" and that case reads back empty; the
  // two-Origin case checks that the later line wins.
  const std::vector<ConfigCase> cases = {
      {"lower-case key", "origin: https://q.example\n", {}},
      {"two Origin lines", "Origin: https://a\nOrigin: https://q.example\n", {.Origin = "https://q.example"}},
      {"commented line", "# Origin: https://a\n  #Origin: https://b\n", {}},
      {"CRLF and blanks", "Origin:   https://q.example  \r\nRegistrationEpoch: 7\r\nOwnerId: o1\r\nOrganizationId: g1\r\n",
       full},
      {"epoch that is not a number",
       "Origin: https://q.example\nRegistrationEpoch: seven\nOwnerId: o1\nOrganizationId: g1\n", no_epoch},
      {"epoch past 64 bits",
       "Origin: https://q.example\nRegistrationEpoch: 99999999999999999999\nOwnerId: o1\nOrganizationId: g1\n",
       [&] {
         // The overflowing epoch clamps to the largest 64-bit value instead of 0, so this Config
         // stays registered.
         Config c = full;
         c.RegistrationEpoch = INT64_MAX;
         return c;
       }()},
      {"line without a key", ":x\nno colon\n", {}},
  };
  // Each case rewrites the same file, and Registered is checked too, so the not-a-number epoch
  // case shows that a bad epoch leaves the settings unregistered.
  for (const ConfigCase& c : cases) {
    Write("dev/.bench/development.md", c.file);
    EXPECT_EQ(ReadConfig(Path("dev")), c.want) << c.what;
    EXPECT_EQ(ReadConfig(Path("dev")).Registered(), c.want.Registered()) << c.what;
  }
  EXPECT_TRUE(full.Registered());
  EXPECT_FALSE(no_epoch.Registered());
  // A folder with no settings file reads as an all-default Config.
  EXPECT_EQ(ReadConfig(Path("nowhere")), Config{});
}

TEST_F(JournalTest, SettingsWrittenWholeWithoutEmptyLinesAndPrivately) {
  Config c;
  c.Origin = "https://q.example";
  c.OwnerID = "o1";
  c.MicrosoftTenant = "common";
  // The old file's extra line must vanish, because WriteConfig replaces the file whole.
  Write("dev/.bench/development.md", "Origin: https://old\nExtra: a person's line\n");
  ASSERT_TRUE(WriteConfig(Path("dev"), c).has_value());
  EXPECT_EQ(Read("dev/.bench/development.md"),
            "# Quenlo development v1 for this bench - trelvik development setup writes it.\n"
            "Origin: https://q.example\nOwnerId: o1\nMicrosoftTenant: common\n");
  EXPECT_EQ(trelvik::testing::ModeOf(Path("dev/.bench/development.md")), 0600);
  EXPECT_EQ(ReadConfig(Path("dev")), c);

  // An empty Config still writes the heading, and the .bench folder is created with mode 0700.
  ASSERT_TRUE(WriteConfig(Path("fresh"), Config{}).has_value());
  EXPECT_EQ(Read("fresh/.bench/development.md"),
            "# Quenlo development v1 for this bench - trelvik development setup writes it.\n");
  EXPECT_EQ(trelvik::testing::ModeOf(Path("fresh/.bench")), 0700);
}

TEST_F(JournalTest, JournalRoundTripsAndListsOldestFirst) {
  Journal a;
  a.ExecutionID = "ex-a";
  a.Work = testing::ValidWork();
  a.Phase = "running";
  a.Pending = EventRequest{"ex-a", 3, 4, "running", std::nullopt};
  a.evidence = Evidence{std::string(40, 'f'), 12, "passed", "docs/briefs/x.md", "none", "not_performed", "complete"};
  ASSERT_TRUE(a.Save(Path("dev"), At("2026-03-01T10:00:00.25Z")).has_value());
  Journal b;
  b.ExecutionID = "ex-b";
  b.Phase = "done";
  ASSERT_TRUE(b.Save(Path("dev"), At("2026-03-01T09:00:00Z")).has_value());
  // "{}" parses but has no execution id, and the broken file is not valid JSON, so neither appears
  // in Journals.
  Write("dev/.bench/development/executions/empty.json", "{}");
  Write("dev/.bench/development/executions/broken.json", "{\"execution_id\":");

  const std::string path = JournalPath(Path("dev"), "ex-a");
  // The file name is the first 32 hex digits of the id's hash plus ".json".
  EXPECT_EQ(core::Base(path), hexSHA256("ex-a").substr(0, 32) + ".json");
  EXPECT_EQ(trelvik::testing::ModeOf(path), 0600);
  EXPECT_NE(Read("dev/.bench/development/executions/" + core::Base(path)).find("\n  \"execution_id\": \"ex-a\""),
            std::string::npos);

  auto loaded = LoadJournal(Path("dev"), "ex-a");
  ASSERT_TRUE(loaded.has_value());
  // Comparing Text() checks that every field, including Pending, evidence and the fractional
  // Updated, survived the round trip.
  EXPECT_EQ(loaded->Text(), a.Text());
  EXPECT_EQ(Rfc3339(loaded->Updated), "2026-03-01T10:00:00.25Z");
  EXPECT_TRUE(loaded->Open());

  // b was saved with the earlier time, so it is listed first even though a was saved first.
  auto all = Journals(Path("dev"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ExecutionID, "ex-b");
  EXPECT_FALSE(all[0].Open());
  EXPECT_EQ(all[1].ExecutionID, "ex-a");
  EXPECT_FALSE(LoadJournal(Path("dev"), "never").has_value());
}

TEST_F(JournalTest, JournalNumbersOnlyAsWholeNumbers) {
  struct Case {
    std::string what;
    std::string fence;
    std::optional<std::int64_t> want;  // none: the journal does not read
  };
  // Null keeps the default 0; anything WholeOf refuses, including one past the largest 64-bit
  // value, makes the whole journal unreadable.
  const std::vector<Case> cases = {
      {"a whole number", "7", 7},
      {"the largest 64-bit number", "9223372036854775807", 9223372036854775807},
      {"null leaves it as it is", "null", 0},
      {"a fraction", "7.5", std::nullopt},
      {"an exponent", "7e0", std::nullopt},
      {"beyond 64 bits", "9223372036854775808", std::nullopt},
      {"a text", "\"7\"", std::nullopt},
  };
  for (const Case& c : cases) {
    Write("j.json", R"({"execution_id":"ex-1","fence":)" + c.fence + "}");
    const auto j = ReadJournal(Path("j.json"));
    ASSERT_EQ(j.has_value(), c.want.has_value()) << c.what;
    if (j) {
      EXPECT_EQ(j->Fence, *c.want) << c.what;
    }
  }
}

TEST_F(JournalTest, PresenceSequencePerEpochStoredBeforeUse) {
  auto [first, ok] = nextPresenceSequence(Path("dev"), 7);
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(Read("dev/.bench/development/presence.md"), "Epoch: 7\nSequence: 1\n");
  // Editing the file directly shows that the next number comes from the stored sequence, not from
  // a counter held in memory.
  Write("dev/.bench/development/presence.md", "Epoch: 7\nSequence: 41\n");
  EXPECT_EQ(nextPresenceSequence(Path("dev"), 7).first, 42);
  // A stored epoch other than the one requested restarts the count at 1.
  Write("dev/.bench/development/presence.md", "Epoch: 6\nSequence: 41\n");
  EXPECT_EQ(nextPresenceSequence(Path("dev"), 7).first, 1);

  // A development folder that cannot be made still gives the number, with
  // the failure.
  Write("blocked/.bench/development", "a file where the folder belongs");
  // A file sits where the development folder must go, so making the folder fails; the number is
  // still 1 and the status carries the error.
  auto [number, failed] = nextPresenceSequence(Path("blocked"), 7);
  EXPECT_EQ(number, 1);
  EXPECT_FALSE(failed.has_value());
}

TEST_F(JournalTest, LeaseDeadlineOnlyFromAPositiveWholeNumber) {
  // The last case shows that the key is matched with its case, so "deadline" is not found.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Execution: ex-1\nDeadline: 1900000000\n", 1900000000},
      {"Deadline: 0\n", std::nullopt},
      {"Deadline: -5\n", std::nullopt},
      {"Deadline: soon\n", std::nullopt},
      {"Execution: ex-1\n", std::nullopt},
      {"deadline: 1900000000\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Write("lease.md", text);
    auto got = ReadLeaseDeadline(Path("lease.md"));
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(*got, Time{std::chrono::seconds(*want)}) << text;
    }
  }
  // A missing lease file reads as none rather than failing.
  EXPECT_FALSE(ReadLeaseDeadline(Path("missing.md")).has_value());
  EXPECT_EQ(LeaseText("ex-1", 1900000000), "Execution: ex-1\nDeadline: 1900000000\n");
  // The lease sits inside the execution folder, which has the same hash name as the journal.
  EXPECT_EQ(LeasePath("/c", "ex-1"),
            "/c/.bench/development/executions/" + hexSHA256("ex-1").substr(0, 32) + "/lease.md");
}

}  // namespace
}  // namespace trelvik::devwork
