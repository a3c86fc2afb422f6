/*
 * Tests for the portal outbox, run against a temporary bench in "dev" whose BENCH.md names a
 * portal and whose enrolment file carries a BenchId. Each test stores state records through
 * state::Write with Noted as the record observer, and then reads the outbox through the free
 * Pending (via Queued) or through an Outbox object. The checks look at event files, the
 * per-session last-moment files under "portal/last", and the journal. The journal-based tests also
 * cover readers that hold, die with, or append to a taken journal. Use is process-wide, so SetUp
 * points it at the test bench and TearDown clears it.
 */
#include "portal/outbox.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/fake_portal.hpp"
#include "state/keys.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

namespace key = state::key;

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Every entry starting with '.' is skipped, which drops "." and ".." along with any hidden
      // file; a folder that cannot be opened gives an empty list.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir order is unspecified, so sorting lets tests compare against fixed expected vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the same entries Names would list without building strings, for outboxes that hold
// thousands of files.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class OutboxTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Clearing both variables keeps the outcome from depending on the caller's environment.
    env_.Unset("TRELVIK_PORTAL").Unset("TRELVIK_BENCH");
    // A bench queues events only with a Portal line and an enrolment carrying a BenchId;
    // BenchesWithoutAPortalOrEnrolmentQueueNothing shows the cases that queue nothing.
    Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: https://portal.example\n");
    Write("dev/.bench/enroll.md", "BenchId: " + std::string(64, 'a') + "\n");
    // Records are written under plan/sessions, which must exist before state::Write.
    ASSERT_TRUE(core::MakeDirs(Path("plan/sessions")).has_value());
    Use(Path("dev/BENCH.md"));
  }
  void TearDown() override {
    // Clearing the target keeps the next test's writes from reaching this test's temporary bench.
    Use("");
  }
  // A baseline record; its Updated value becomes the event's At, and its Started, Bench, State and
  // Attempt feed the last-moment file.
  state::Record Running() const {
    state::Record r = state::New();
    r.Set(key::kSession, "0601_ab_one");
    r.Set(key::kRepo, "app");
    r.Set(key::kTool, "claude");
    r.Set(key::kState, "running");
    r.Set(key::kBench, "studio");
    r.Set(key::kStarted, "2026-06-01T10:00:00Z");
    r.Set(key::kUpdated, "2026-06-01T10:05:00Z");
    return r;
  }
  // The default session matches the record's Session, and the file name supplies the session when
  // the record has none.
  std::string RecordPath(const std::string& session = "0601_ab_one") const {
    return Path("plan/sessions/" + session + ".state.md");
  }
  // "dev", the folder holding BENCH.md, is the coding folder whose outbox is read.
  std::vector<Event> Queued() const { return Pending(Path("dev")); }
  std::string Outbox() const { return Path("dev/.bench/portal/outbox"); }

  trelvik::testing::ScopedEnv env_;
};

TEST_F(OutboxTest, AStoredMomentBecomesOneEventFile) {
  state::Record r = Running();
  r.Set(key::kPR, "https://github.com/o/app/pull/3");
  r.Set(key::kAttempt, "claude:abc");
  ASSERT_TRUE(state::Write(RecordPath(), r, Noted));
  const auto events = Queued();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.Session, "0601_ab_one");
  EXPECT_EQ(e.State, "running");
  EXPECT_EQ(e.At, "2026-06-01T10:05:00Z");
  EXPECT_EQ(e.Path, RecordPath());
  const std::string file = Read("dev/.bench/portal/outbox/" + e.ID + ".json");
  // Empty members such as ended, reason and model are absent, and statePath comes last because
  // outbox files are written with the path.
  EXPECT_EQ(file, "{\"id\":\"" + e.ID +
                      "\",\"session\":\"0601_ab_one\",\"repo\":\"app\",\"state\":\"running\","
                      "\"at\":\"2026-06-01T10:05:00Z\",\"started\":\"2026-06-01T10:00:00Z\","
                      "\"pr\":\"https://github.com/o/app/pull/3\",\"tool\":\"claude\",\"attempt\":\"claude:abc\","
                      "\"statePath\":\"" + RecordPath() + "\"}");
  // The last-moment file joins state, started, PR, bench and attempt with '|'; a later record
  // differing in any of these queues a new event.
  EXPECT_EQ(Read("dev/.bench/portal/last/0601_ab_one"),
            "running|2026-06-01T10:00:00Z|https://github.com/o/app/pull/3|studio|claude:abc");
}

TEST_F(OutboxTest, OnlyANewMomentQueuesAnEvent) {
  const struct {
    const char* name;
    const char* key;
    const char* value;
    bool queues;
  } cases[] = {
      {"the same record again", key::kSession, "0601_ab_one", false},
      {"a new Updated", key::kUpdated, "2026-06-01T11:00:00Z", false},
      {"a new Reason", key::kReason, "why", false},
      {"a new Ended", key::kEnded, "2026-06-01T11:00:00Z", false},
      {"a new Model", key::kModel, "opus", false},
      {"a new Attempt", key::kAttempt, "claude:x", true},
      {"a new PR", key::kPR, "https://github.com/o/app/pull/4", true},
      {"a new state", key::kState, "stalled", true},
      {"a state in capitals is the same state", key::kState, " STALLED ", false},
      {"a shorter Attempt", key::kAttempt, "c", true},
      {"pr-open makes no event", key::kState, "pr-open", false},
  };
  // Each case changes the record left by the previous one, so "a shorter Attempt" cuts "claude:x"
  // to "c", and " STALLED " is compared with the stored "stalled".
  state::Record r = Running();
  ASSERT_TRUE(state::Write(RecordPath(), r, Noted));
  size_t queued = Queued().size();
  ASSERT_EQ(queued, 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Read("dev/.bench/portal/last/0601_ab_one");
    r.Set(c.key, c.value);
    ASSERT_TRUE(state::Write(RecordPath(), r, Noted));
    const size_t now = Queued().size();
    // Queued removes nothing, so the count only grows, by one for each case that queues.
    EXPECT_EQ(now, queued + (c.queues ? 1 : 0));
    queued = now;
    // An unchanged last file shows that the hook skipped the moment, not that an event was queued
    // and later dropped.
    if (!c.queues) {
      EXPECT_EQ(Read("dev/.bench/portal/last/0601_ab_one"), before);
    } else {
      // The key written over a longer one leaves nothing of the old behind.
      EXPECT_EQ(Read("dev/.bench/portal/last/0601_ab_one"),
                core::AsciiLower(core::TrimSpace(r.Get(key::kState))) + "|" + r.Get(key::kStarted) + "|" +
                    r.Get(key::kPR) + "|" + r.Get(key::kBench) + "|" + r.Get(key::kAttempt));
    }
  }
}

TEST_F(OutboxTest, SessionNamesFromTheFileAndLastFileNames) {
  state::Record r = Running();
  // With an empty Session the name comes from the record's file name, and an Updated that is not a
  // time still yields an At that ParseStamp accepts.
  r.Set(key::kSession, "");
  r.Set(key::kUpdated, "not a time");
  ASSERT_TRUE(state::Write(RecordPath("0602_cd_two"), r, Noted));
  r.Set(key::kSession, "team/0603 x");
  ASSERT_TRUE(state::Write(RecordPath("other"), r, Noted));
  const auto events = Queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Session, "0602_cd_two");
  EXPECT_TRUE(benchfile::ParseStamp(events[0].At).has_value()) << events[0].At;
  EXPECT_EQ(events[1].Session, "team/0603 x");
  // '/' and ' ' in the session become '_' in the last file's name: "team/0603 x" gives
  // "team_0603_x".
  EXPECT_TRUE(core::Exists(Path("dev/.bench/portal/last/team_0603_x")));
}

TEST_F(OutboxTest, TheOutboxKeepsTheNewest2000) {
  ASSERT_TRUE(core::MakeDirs(Outbox()).has_value());
  for (int i = 0; i < 2000; ++i) {
    char id[64];
    // i is padded to 18 digits after a leading '1', so i=0 gives "1000000000000000000-000000";
    // names therefore sort by i, oldest first.
    std::snprintf(id, sizeof id, "1%018d-000000", i);
    Write("dev/.bench/portal/outbox/" + std::string(id) + ".json", "{\"id\":\"" + std::string(id) + "\"}");
  }
  // Queuing adds the event without listing the outbox; reading it trims.
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  // The hook only adds a file, so the outbox briefly holds 2001.
  EXPECT_EQ(CountFiles(Outbox()), 2001u);
  const auto events = Queued();
  // Reading trims to kOutboxLimit by removing the oldest one, i=0, while the new event sorts last.
  EXPECT_EQ(CountFiles(Outbox()), 2000u);
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.back().Session, "0601_ab_one");
  EXPECT_FALSE(core::Exists(Outbox() + "/1000000000000000000-000000.json"));
  EXPECT_TRUE(core::Exists(Outbox() + "/1000000000000000001-000000.json"));
}

TEST_F(OutboxTest, AnEventThatDoesNotNameItsOwnFileIsDroppedAndNothingElseIsTouched) {
  ASSERT_TRUE(core::MakeDirs(Outbox()).has_value());
  // The id "../keep" does not name this file, so Pending removes the file and must not touch
  // portal/keep.json.
  Write("dev/.bench/portal/outbox/1000000000000000001-000000.json", "{\"id\":\"../keep\"}");
  Write("dev/.bench/portal/keep.json", "kept");
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(CountFiles(Outbox()), 0u);
  EXPECT_EQ(Read("dev/.bench/portal/keep.json"), "kept");
}

TEST(EventID, NumbersStrictlyIncreaseWithinAProcess) {
  std::string last = detail::NewEventID();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = detail::NewEventID();
    ASSERT_EQ(id.size(), last.size());
    ASSERT_GT(id, last);
    // The id ends in '-' and 6 hex digits, so the dash is the seventh character from the end.
    ASSERT_EQ(id[id.size() - 7], '-');
    last = id;
  }
}

TEST_F(OutboxTest, PendingDropsWhatDoesNotDecodeAndKeepsWhatItCannotRead) {
  // A folder named like an event file stays, and so does a .txt file; "{}" has no id and
  // "{\"id\":" is cut short, so both are removed.
  ASSERT_TRUE(core::MakeDirs(Outbox() + "/9-folder.json").has_value());
  Write("dev/.bench/portal/outbox/1-a.json", "{}");
  Write("dev/.bench/portal/outbox/2-b.json", "{\"id\":");
  Write("dev/.bench/portal/outbox/3-c.txt", "{\"id\":\"3\"}");
  Write("dev/.bench/portal/outbox/4-d.json", "{\"id\":\"4-d\",\"session\":\"s\",\"statePath\":\"/p\"}");
  Write("dev/.bench/portal/outbox/5-e.json", "{\"id\":\"5-e\"}");
  // Mode 0 makes 5-e unreadable, so it is kept and not returned; root reads it anyway, so it then
  // counts as a second event.
  ASSERT_EQ(::chmod(Path("dev/.bench/portal/outbox/5-e.json").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  const auto events = Queued();
  ASSERT_EQ(events.size(), root ? 2u : 1u);
  EXPECT_EQ(events[0].ID, "4-d");
  EXPECT_EQ(events[0].Path, "/p");
  EXPECT_FALSE(core::Exists(Outbox() + "/1-a.json"));
  EXPECT_FALSE(core::Exists(Outbox() + "/2-b.json"));
  EXPECT_TRUE(core::Exists(Outbox() + "/3-c.txt"));
  EXPECT_TRUE(core::IsDir(Outbox() + "/9-folder.json"));
  if (!root) {
    EXPECT_TRUE(core::Exists(Outbox() + "/5-e.json"));
  }
}

TEST_F(OutboxTest, AnOpenOutboxRemovesByIdWhatItRead) {
  auto queue = [&](const std::string& id) {
    Write("dev/.bench/portal/outbox/" + id + ".json", "{\"id\":\"" + id + "\",\"session\":\"s\"}");
  };
  queue("1-a");
  queue("2-b");
  {
    portal::Outbox box(Path("dev"));
    // The outbox has not been read yet, so this removal goes through the file's path.
    box.Remove("1-a");  // before the outbox was read: by its path
    const auto events = box.Pending();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ID, "2-b");
    // A file added while the box is held is not returned by this reading, but is still there for
    // the next one.
    queue("3-c");  // queued while the sender holds the outbox
    box.Remove("2-b");
    box.Remove("9-z");  // gone already: nothing happens
  }
  EXPECT_FALSE(core::Exists(Outbox() + "/1-a.json"));
  EXPECT_FALSE(core::Exists(Outbox() + "/2-b.json"));
  const auto left = Queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "3-c");

  // A coding folder with no outbox gives no events.
  portal::Outbox none(Path("elsewhere"));
  EXPECT_TRUE(none.Pending().empty());
}

TEST_F(OutboxTest, BenchesWithoutAPortalOrEnrolmentQueueNothing) {
  const struct {
    const char* name;
    std::string bench;
    std::string enroll;
  } cases[] = {
      {"no portal", "# Bench\nName: studio\n", "BenchId: " + std::string(64, 'a') + "\n"},
      {"portal UNKNOWN", "# Bench\nPortal: UNKNOWN\n", "BenchId: " + std::string(64, 'a') + "\n"},
      {"not enrolled", "# Bench\nPortal: p.example\n", "nothing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("other/BENCH.md", c.bench);
    Write("other/.bench/enroll.md", c.enroll);
    Use(Path("other/BENCH.md"));
    ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
    // The portal folder is not even created when the bench has no usable portal or enrolment.
    EXPECT_FALSE(core::Exists(Path("other/.bench/portal")));
  }
  // Naming the first bench again switches the outbox back.
  Use(Path("dev/BENCH.md"));
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  // The earlier writes went to the other benches, so dev has no last-moment file yet and this
  // write queues.
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(OutboxTest, AnUnwritableOutboxQueuesTheMomentOnALaterWrite) {
  // Root ignores the 0555 mode, so the failure this test needs cannot happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ASSERT_TRUE(core::MakeDirs(Outbox()).has_value());
  ASSERT_EQ(::chmod(Outbox().c_str(), 0555), 0);
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  // A failed queue writes no last-moment file, so the identical record written later still counts
  // as a new moment.
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/last/0601_ab_one")));
  ASSERT_EQ(::chmod(Outbox().c_str(), 0755), 0);
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  EXPECT_EQ(Queued().size(), 1u);
}


TEST_F(OutboxTest, NoMomentIsLostWhileTheOutboxIsReadAtTheSameTime) {
  // Writers in several threads each store new moments of their own
  // session while the outbox is read and emptied over and over.
  constexpr int kWriters = 4, kMoments = 150;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      state::Record r = Running();
      r.Set(key::kSession, "0601_ab_w" + std::to_string(w));
      for (int i = 0; i < kMoments; ++i) {
        // Each write changes Attempt, so every one of the 150 writes per session is a new moment.
        r.Set(key::kAttempt, "claude:" + std::to_string(i));
        EXPECT_TRUE(state::Write(RecordPath("0601_ab_w" + std::to_string(w)), r, Noted));
      }
      ++done;
    });
  }
  std::set<std::string> seen;
  auto take = [&] {
    for (const Event& e : Queued()) {
      // Session plus attempt tells the 600 moments apart, so a lost or duplicated event changes
      // the set's size.
      seen.insert(e.Session + " " + e.Attempt);
      RemoveEvent(Path("dev"), e.ID);
    }
  };
  while (done.load() < kWriters) take();
  for (auto& t : writers) t.join();
  take();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kMoments));
  EXPECT_EQ(CountFiles(Outbox()), 0u) << "every journal taken was read and removed";
}

TEST_F(OutboxTest, AnAppendCutShortCostsNoLaterMoment) {
  // The journal ends mid-line with no newline; the next append starts on a fresh line, so only the
  // cut fragment is lost.
  Write("dev/.bench/portal/outbox/journal", "\n\"running|x\"\t{\"id\":\"1-aaa");
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  const auto events = Queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Session, "0601_ab_one");
}

TEST_F(OutboxTest, ALargeJournalIsReadByTheWriterItself) {
  // No link process reads the outbox: past 1 MiB the hook turns the
  // journal into event files itself.
  std::string journal;
  // The long path makes each line about 4 KB, so the loop stops at roughly 256 lines, just past 1
  // MiB.
  const std::string long_path = "/p/" + std::string(4000, 'x');
  size_t lines = 0;
  for (; journal.size() <= (1u << 20); ++lines) {
    char id[32];
    std::snprintf(id, sizeof id, "1%018zu-000000", lines);
    journal += "\n\"running|" + std::to_string(lines) + "\"\t{\"id\":\"" + id + "\",\"session\":\"s" +
               std::to_string(lines) + "\",\"state\":\"running\",\"at\":\"2026-06-01T10:05:00Z\",\"statePath\":\"" +
               long_path + "\"}\n";
  }
  Write("dev/.bench/portal/outbox/journal", journal);
  ASSERT_TRUE(state::Write(RecordPath(), Running(), Noted));
  EXPECT_FALSE(core::Exists(Outbox() + "/journal"));
  // Every journalled moment plus the new one becomes an event file, and the journal itself is
  // gone.
  EXPECT_EQ(CountFiles(Outbox()), lines + 1);
  EXPECT_TRUE(core::Exists(Path("dev/.bench/portal/last/0601_ab_one")));
}

TEST_F(OutboxTest, JournalLinesNamingNoEventFileAreDropped) {
  // The first line's id escapes the outbox and the second's key is not quoted, so only the third
  // line is taken.
  Write("dev/.bench/portal/outbox/journal",
        "\n\"k\"\t{\"id\":\"../../escape\",\"session\":\"s\"}\n"
        "\nnot a key\t{\"id\":\"1-aaaaaa\",\"session\":\"t\"}\n"
        "\n\"k\"\t{\"id\":\"2-bbbbbb\",\"session\":\"u\"}\n");
  const auto events = Queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "2-bbbbbb");
  EXPECT_FALSE(core::Exists(Path("dev/.bench/escape.json")));
}

// A reader holds the journal's moments in memory; when it goes, those it
// did not remove become event files, their sessions' last moments are
// written, and the journal is gone.
TEST_F(OutboxTest, AReaderFilesOnlyTheJournalledMomentsItDidNotRemove) {
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(1, 3));
  {
    portal::Outbox box(Path("dev"));
    const auto ids = box.Waiting(true);
    ASSERT_EQ(ids, (std::vector<std::string>{testing::EventID(1), testing::EventID(2), testing::EventID(3)}));
    for (const std::string& id : ids) {
      const auto e = box.Read(id);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->ID, id);
    }
    box.Remove(ids[0]);
    const auto held = Names(Outbox());
    // While held, the journal is renamed to "journal.draining-…" and none of its moments has an
    // event file yet.
    ASSERT_EQ(held.size(), 1u) << "the journal, taken, and no event file";
    EXPECT_TRUE(held[0].starts_with("journal.draining-")) << held[0];
    // A second reader asked not to wait gets nothing while this one holds the outbox.
    EXPECT_TRUE(portal::Outbox(Path("dev")).Waiting(false).empty()) << "one reader at a time";
    EXPECT_TRUE(Queued().empty()) << "Pending does not wait for the reader";
  }
  // On destruction, moments 2 and 3 are filed; moment 1 was removed and is not.
  EXPECT_EQ(Names(Outbox()), (std::vector<std::string>{testing::EventID(2) + ".json", testing::EventID(3) + ".json"}));
  EXPECT_EQ(Read("dev/.bench/portal/outbox/" + testing::EventID(3) + ".json"), testing::EventJSON(3));
  EXPECT_EQ(Read("dev/.bench/portal/last/0601_ab_s3"), "running|3");
}

TEST_F(OutboxTest, AReaderThatDiesLosesNoJournalledMoment) {
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(1, 3));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    portal::Outbox box(Path("dev"));
    for (const std::string& id : box.Waiting(true)) {
      (void)box.Read(id);
      box.Remove(id);
    }
    ::_exit(0);  // as if killed: the reader never finishes
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const auto events = Queued();
  // All three moments are still queued, because the child's journal was never filed or removed.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ID, testing::EventID(1));
  EXPECT_EQ(events[2].ID, testing::EventID(3));
}

TEST_F(OutboxTest, AMomentAppendedToATakenJournalIsNotLost) {
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(1, 1));
  {
    portal::Outbox box(Path("dev"));
    ASSERT_EQ(box.Waiting(true).size(), 1u);
    // A writer that opened the journal before it was taken appends now.
    const auto names = Names(Outbox());
    ASSERT_EQ(names.size(), 1u);
    // Appending to the renamed journal stands in for a writer that opened it before it was taken.
    std::ofstream(Outbox() + "/" + names[0], std::ios::app) << testing::JournalOf(2, 1);
  }
  // The appended moment is filed beside the one the reader saw, and the journal is gone.
  EXPECT_EQ(Names(Outbox()), (std::vector<std::string>{testing::EventID(1) + ".json", testing::EventID(2) + ".json"}));
}

TEST_F(OutboxTest, ATemporaryFileADeadReaderLeftIsWrittenOver) {
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(1, 2));
  // A cut-short .tmp left for moment 1 must not block filing it; the file gets the full event.
  Write("dev/.bench/portal/outbox/" + testing::EventID(1) + ".json.tmp", "{\"id\":");
  EXPECT_EQ(Queued().size(), 2u);
  EXPECT_EQ(Names(Outbox()), (std::vector<std::string>{testing::EventID(1) + ".json", testing::EventID(2) + ".json"}))
      << "both filed, and the journal gone";
  EXPECT_EQ(Read("dev/.bench/portal/outbox/" + testing::EventID(1) + ".json"), testing::EventJSON(1));
}

TEST_F(OutboxTest, FilesAndJournalledMomentsComeByIdEachOnce) {
  // The journal left by a reading that died after filing moment 2.
  Write("dev/.bench/portal/outbox/journal.draining-1", testing::JournalOf(1, 3));
  Write("dev/.bench/portal/outbox/" + testing::EventID(2) + ".json", testing::EventJSON(2));
  Write("dev/.bench/portal/outbox/" + testing::EventID(5) + ".json", testing::EventJSON(5));
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(4, 1));
  std::vector<std::string> ids;
  for (const Event& e : Queued()) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{testing::EventID(1), testing::EventID(2), testing::EventID(3),
                                           testing::EventID(4), testing::EventID(5)}));
  // Five ids from a draining journal, two files and the journal, each filed exactly once.
  EXPECT_EQ(CountFiles(Outbox()), 5u);
}

}  // namespace
}  // namespace trelvik::portal
