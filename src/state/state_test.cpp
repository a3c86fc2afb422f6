/*
 * Tests the state-record package: the lenient parser and its line splitter, the canonical 32-line
 * text, writes and reads in the fixture's temporary folder, folder scans, staleness against a test
 * clock, process liveness checked against this test process, and the Attempt and Reason helpers.
 * The cross-process tests fork children that write the same record while the parent reads it, or
 * that die partway through a write under a file-size limit or SIGKILL. They then check that each
 * read is one whole canonical record and that no temporary file is taken for a record. StateTest
 * adds the folder listing and child exit code these checks need.
 */
#include "state/state.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "testing/clock.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::state {
namespace {

using Fields = std::map<std::string, std::string>;

using trelvik::testing::At;

// Unqualified Write(name, text) and Read(name) in these tests are the fixture's raw file helpers;
// state::Write and state::Read are the functions under test.
class StateTest : public testing::TempDirTest {
 protected:
  // The fixture folder's names without "." and "..", sorted, so a test can assert that exactly the
  // record is left and no temporary lies beside it.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Blocks until the child ends; gives its exit code, or -1 when a signal ended it.
  static int WaitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// ---- Parsing ----------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  // nullopt means Parse must reject the text; otherwise the exact Fields map, which holds
  // canonical keys only.
  std::optional<Fields> want;
};

TEST(ParseTest, Table) {
  // Some cases follow from the scanners rather than from the grammar comment. A lone "\r" stays in
  // the value because Parse cuts lines only at "\n" and strips one trailing "\r". "see  note:
  // here" is cut because KeyAt checks only the shape of "note:", and then CanonicalKey rejects
  // "note", so that piece is dropped. The long key fails because KeyAt stops after 21 characters
  // and finds a key character there instead of a colon. "1State" fails IsLetter at its first byte.
  const ParseCase cases[] = {
      {"plain", "State: running\n", Fields{{"State", "running"}}},
      {"upper key, blank before colon", "STATE : running\n", Fields{{"State", "running"}}},
      {"no blank after colon", "State:running", Fields{{"State", "running"}}},
      {"underscore in key", "Runner_Pid: 12\n", Fields{{"RunnerPid", "12"}}},
      {"blank in key", "runner pid: 12\n", Fields{{"RunnerPid", "12"}}},
      {"hyphen in key", "effort-source: bench\n", Fields{{"EffortSource", "bench"}}},
      {"carriage returns", "State: running\r\nReason: x\r\n", Fields{{"State", "running"}, {"Reason", "x"}}},
      {"lone carriage return does not split", "State: a\rReason: b\n", Fields{{"State", "a\rReason: b"}}},
      {"two blanks cut before a key", "State: running  Reason: waiting",
       Fields{{"State", "running"}, {"Reason", "waiting"}}},
      {"tab and blank cut", "State: running \tReason: waiting", Fields{{"State", "running"}, {"Reason", "waiting"}}},
      {"two tabs cut", "State: a\t\tTool: codex", Fields{{"State", "a"}, {"Tool", "codex"}}},
      {"two blanks without a key after keep the value", "Reason: two  more\n", Fields{{"Reason", "two  more"}}},
      {"cut before an unknown key drops it", "Reason: see  note: here\n", Fields{{"Reason", "see"}}},
      {"one tab never cuts", "State: running\tReason: x", Fields{{"State", "running\tReason: x"}}},
      {"one blank never cuts", "State: running Reason: x", Fields{{"State", "running Reason: x"}}},
      {"leading blanks are no cut", "   State: running", Fields{{"State", "running"}}},
      {"first colon splits", "PR: https://example.com/pr/1", Fields{{"PR", "https://example.com/pr/1"}}},
      {"last occurrence wins", "State: queued\nState: running\n", Fields{{"State", "running"}}},
      {"empty value kept", "Reason: \nState: x", Fields{{"Reason", ""}, {"State", "x"}}},
      {"unknown keys dropped", "Colour: blue\nState: x\n", Fields{{"State", "x"}}},
      {"key too long for a key", "State: x\nAVeryLongKeyNameThatGoesOnForever: y\n", Fields{{"State", "x"}}},
      {"key starting with a digit", "1State: x\nTool: claude", Fields{{"Tool", "claude"}}},
      {"only unknown keys", "Colour: blue\nShape: round\n", std::nullopt},
      {"only comment lines", "# State record\n<!-- nothing -->\n", std::nullopt},
      {"only blanks", "   \n\t\n  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"non-UTF-8 value", "Reason: caf\xe9 \xff\n", Fields{{"Reason", "caf\xe9 \xff"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    // Checking presence first keeps a wrong rejection from dereferencing an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Fields(), *c.want);
      // Parse never sets Path; only Read and Add do.
      EXPECT_EQ(got->Path, "");
    }
  }
}

TEST(ParseTest, SplitLineCutsOnlyBeforeKeyLikeWords) {
  using V = std::vector<std::string_view>;
  // A run of three blanks is one cut, so the next piece starts right at "C".
  EXPECT_EQ(detail::splitLine("A: 1  B: 2   C:3"), (V{"A: 1", "B: 2", "C:3"}));
  // The first double blank is followed by "2", which KeyAt rejects because a key must start with a
  // letter, so no cut is made there.
  EXPECT_EQ(detail::splitLine("A: 1  2  B: 3"), (V{"A: 1  2", "B: 3"}));
  // runStart > begin fails for a run at position 0, so leading blanks stay in the first piece.
  EXPECT_EQ(detail::splitLine("  A: 1"), (V{"  A: 1"}));
  // A trailing run has no key after it, so it stays in the piece.
  EXPECT_EQ(detail::splitLine("A: 1  "), (V{"A: 1  "}));
  // ForEachPiece always calls f once at the end, so even an empty line gives one empty piece.
  EXPECT_EQ(detail::splitLine(""), (V{""}));
}

// ---- Canonical text ---------------------------------------------------------

TEST(TextTest, OnlySessionGivesThirtyTwoLines) {
  Record r = New();
  // With only Session set, Text still writes every canonical key, in kKeys order; an empty value
  // gives "Key: ", with the blank kept.
  r.Set("Session", "0101_ab_title");
  const std::string text = r.Text();
  const auto lines = core::Lines(text);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "Session: 0101_ab_title");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::string(kKeys[i]) + ": ");
  EXPECT_TRUE(text.ends_with("Limit: \n"));
}

TEST(TextTest, ValuesAreOneTrimmedLineAndUnknownKeysAreLeftOut) {
  Record r = New();
  // OneLine turns the run "\r\n\r\n" into one blank and the lone "\n" into another, then trims the
  // ends: "first second third".
  r.Set("Reason", "  first\r\n\r\nsecond\nthird  ");
  // Colour is not canonical; Set keeps it in others_, so Fields would show it, but Text writes
  // only kKeys.
  r.Set("Colour", "blue");
  r.Set("State", "running");
  const std::string text = r.Text();
  EXPECT_NE(text.find("\nReason: first second third\n"), std::string::npos);
  EXPECT_EQ(text.find("Colour"), std::string::npos);

  auto back = Parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Get("Reason"), "first second third");
  EXPECT_EQ(back->Get("State"), "running");
  // Canonical text lists every key, and Parse marks each one present even when its value is empty,
  // so all 32 count.
  EXPECT_EQ(back->Size(), 32u);
  // A second round gives the same bytes; the canonical text is a fixed point.
  EXPECT_EQ(back->Text(), text);
}

TEST(RecordTest, StateIsTrimmedAndLowerCased) {
  Record r = New();
  EXPECT_EQ(r.State(), "");
  r.Set("State", "  Running \t");
  EXPECT_EQ(r.State(), "running");
  // KeyIndex finds no exact "state" and others_ holds none, so the shared empty string comes back.
  EXPECT_EQ(r.Get("state"), "");  // Get takes exact keys
}

TEST(RecordTest, PathFor) {
  EXPECT_EQ(PathFor("/p/sessions", "0101_ab_x"), "/p/sessions/0101_ab_x.state.md");
  // Both forms of the folder give the same path, so a trailing slash adds no extra separator.
  EXPECT_EQ(PathFor("/p/sessions/", "0101_ab_x"), "/p/sessions/0101_ab_x.state.md");
  EXPECT_EQ(PathFor("", "0101_ab_x"), "");
  EXPECT_EQ(PathFor("/p", ""), "");
}

// ---- Reading and writing ----------------------------------------------------

TEST_F(StateTest, WriteThenReadGivesTheValuesBack) {
  Record r = New();
  r.Set("Session", "0101_ab_x");
  r.Set("State", "running");
  r.Set("Reason", "waiting\nfor a slot");
  const std::string p = Path("0101_ab_x.state.md");
  // The empty {} observer is skipped by Write.
  ASSERT_TRUE(state::Write(p, r, {}));

  auto back = state::Read(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Path, p);
  EXPECT_EQ(back->Get("Session"), "0101_ab_x");
  // The stored "\n" became one blank on the way to disk.
  EXPECT_EQ(back->Get("Reason"), "waiting for a slot");
  // Only the record remains; its temporary was renamed over it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"0101_ab_x.state.md"});

  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mode is the 0644 that Write passes to ReplaceFile.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StateTest, ReadOfEmptyMissingOrKeylessFileGivesNone) {
  EXPECT_FALSE(state::Read(Write("empty.state.md", "")).has_value());
  EXPECT_FALSE(state::Read(Write("keyless.state.md", "hello\nworld\n")).has_value());
  EXPECT_FALSE(state::Read(Path("missing.state.md")).has_value());
  // The path is a folder, so reading it fails and Read gives nullopt.
  EXPECT_FALSE(state::Read(dir()).has_value());
}

TEST_F(StateTest, WriteIntoMissingFolderFailsWithoutObserver) {
  int calls = 0;
  const Observer observer = [&](const std::string&, const Record&) { ++calls; };
  Record r = New();
  r.Set("Session", "x");
  // write() checks that the parent folder exists before anything else, so no file or folder is
  // made and the observer is never reached.
  EXPECT_FALSE(state::Write(Path("nowhere/x.state.md"), r, observer));
  // An empty path is rejected by the same first check.
  EXPECT_FALSE(state::Write("", r, observer));
  EXPECT_FALSE(core::Exists(Path("nowhere")));
  EXPECT_EQ(calls, 0);
}

TEST_F(StateTest, WriteOverAFolderFailsAndLeavesNoTemporary) {
  // A folder stands at the record's path, so the final replace cannot succeed.
  ASSERT_TRUE(core::MakeDirs(Path("x.state.md")).has_value());
  Record r = New();
  r.Set("Session", "x");
  EXPECT_FALSE(state::Write(Path("x.state.md"), r, {}));
  EXPECT_TRUE(core::IsDir(Path("x.state.md")));
  // The listing shows only that folder: the failed write left no temporary beside it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"x.state.md"});
}

// A failed temporary write must leave the stored record as it was: nothing
// is ever written to the record's path directly.
TEST_F(StateTest, FailedTemporaryWriteLeavesRecordUntouched) {
  const std::string p = Path("x.state.md");
  Record old = New();
  old.Set("Session", "x");
  old.Set("State", "running");
  ASSERT_TRUE(state::Write(p, old, {}));
  const std::string before = Read("x.state.md");

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Any write past 64 bytes now fails, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 64, .rlim_max = 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Record next = New();
    next.Set("Session", "x");
    next.Set("State", "failed");
    ::_exit(state::Write(p, next, {}) ? 1 : 0);
  }
  EXPECT_EQ(WaitExit(pid), 0) << "the write should report failure";
  // The bytes on disk equal those read before the child ran.
  EXPECT_EQ(Read("x.state.md"), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x.state.md"});
}

TEST_F(StateTest, ObserverSeesEachStoredRecordAndItsFailureIsSwallowed) {
  std::vector<std::pair<std::string, std::string>> seen;
  const Observer observer = [&](const std::string& path, const Record& r) {
    seen.emplace_back(path, r.Get("State"));
    // The throw must stop inside Write: Write still returns true.
    throw std::runtime_error("portal queue broke");
  };
  Record r = New();
  r.Set("State", "queued");
  const std::string p = Path("x.state.md");
  EXPECT_TRUE(state::Write(p, r, observer));
  ASSERT_EQ(seen.size(), 1u);
  // The observer gets the path it was given and the record as stored.
  EXPECT_EQ(seen[0], std::make_pair(p, std::string("queued")));
}

TEST_F(StateTest, ReadFolderTakesRecordFilesInNameOrder) {
  // a and b share Session "same". Names are read in sorted order, so b is read last and
  // insert_or_assign keeps its record.
  Write("b.state.md", "Session: same\nState: second\n");
  Write("a.state.md", "Session: same\nState: first\n");
  // Without a Session value, Add names the record by its file name minus ".state.md".
  Write("0101_ab_c.state.md", "State: running\n");
  // The rest are skipped: notes.md and the temporary lack the ".state.md" ending, junk.state.md
  // holds no key so Parse gives nullopt and Add drops it, and folder.state.md is a folder.
  Write("notes.md", "Session: notes\n");
  Write("junk.state.md", "nothing here\n");
  Write("d.state.md.tmp-trelvik.Ab12Cd", "Session: temp\n");
  ASSERT_TRUE(core::MakeDirs(Path("folder.state.md")).has_value());

  const auto records = ReadFolder(dir());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("same").Get("State"), "second");
  EXPECT_EQ(records.at("same").Path, Path("b.state.md"));
  EXPECT_EQ(records.at("0101_ab_c").Path, Path("0101_ab_c.state.md"));

  // An unlistable folder gives an empty map rather than an error.
  EXPECT_TRUE(ReadFolder(Path("missing")).empty());
}

TEST(AddTest, IgnoresAbsentRecordsAndNamesByFileWithoutSession) {
  std::map<std::string, Record> records;
  Add(records, "/s/a.state.md", std::nullopt);
  EXPECT_TRUE(records.empty());
  // Parse("State: running") has no Session, so the record is named "0101_ab_x" from the path.
  Add(records, "/s/0101_ab_x.state.md", Parse("State: running"));
  ASSERT_EQ(records.count("0101_ab_x"), 1u);
  EXPECT_EQ(records.at("0101_ab_x").Path, "/s/0101_ab_x.state.md");
}

// ---- Between processes ------------------------------------------------------

// The record a writer stores on one pass: a value large enough that a torn
// or mixed write would show, in a letter that names the writer.
Record PassRecord(int writer, int pass, size_t size = 6000) {
  Record r = New();
  r.Set("Session", "0101_ab_race");
  r.Set("State", "running");
  // Writer 2, pass 7, size 3 gives "writer 2 pass 7 ccc"; the default 6000 letters make a torn or
  // mixed file easy to spot.
  r.Set("Reason", "writer " + std::to_string(writer) + " pass " + std::to_string(pass) + " " +
                      std::string(size, static_cast<char>('a' + writer)));
  return r;
}

// Whether `content` is one whole record as some writer stored it.
::testing::AssertionResult WholeRecord(const std::string& content) {
  if (content.empty()) return ::testing::AssertionFailure() << "empty record";
  auto r = Parse(content);
  if (!r) return ::testing::AssertionFailure() << "unparsable record";
  // The content must equal its own canonical text, so a truncated or merged file fails here even
  // when it parses.
  if (r->Text() != content) return ::testing::AssertionFailure() << "not a canonical record";
  // Only the test's first record lacks a Session; every PassRecord sets one.
  if (r->Get("Session").empty()) return ::testing::AssertionSuccess();  // the first record
  const std::string reason = r->Get("Reason");
  int writer = -1, pass = -1;
  if (std::sscanf(reason.c_str(), "writer %d pass %d", &writer, &pass) != 2 || writer < 0)
    return ::testing::AssertionFailure() << "bad reason";
  // The letter count is everything after the last blank: in "writer 2 pass 7 ccc" rfind gives 15,
  // so 19 - 15 - 1 = 3.
  const size_t size = reason.size() - reason.rfind(' ') - 1;
  // Rebuilding the expected Reason from writer, pass and size catches a value that mixes two
  // writers' letters or lengths.
  if (reason != PassRecord(writer, pass, size).Get("Reason")) return ::testing::AssertionFailure() << "mixed record";
  return ::testing::AssertionSuccess();
}

TEST_F(StateTest, ConcurrentWritersNeverTearTheRecordForAReader) {
  const std::string p = Path("0101_ab_race.state.md");
  Record first = New();
  // This record has only State, so WholeRecord accepts it through its no-Session branch.
  first.Set("State", "queued");
  ASSERT_TRUE(state::Write(p, first, {}));

  constexpr int kWriters = 4;
  constexpr int kPasses = 150;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kPasses; ++i)
        if (!state::Write(p, PassRecord(w, i), {})) ::_exit(1);
      ::_exit(0);
    }
    writers.push_back(pid);
  }

  // Read until every writer is done, checking each read.
  int reads = 0;
  int running = kWriters;
  std::vector<bool> done(kWriters, false);
  while (running > 0) {
    auto content = core::ReadFile(p);
    // The file must exist on every read: each replace swaps it in one step, never leaving the path
    // empty.
    ASSERT_TRUE(content.has_value()) << content.error().message;
    ASSERT_TRUE(WholeRecord(*content)) << "after " << reads << " reads";
    ++reads;
    for (int w = 0; w < kWriters; ++w) {
      int status = 0;
      // WNOHANG lets the parent keep reading while any writer still runs.
      if (!done[w] && ::waitpid(writers[w], &status, WNOHANG) == writers[w]) {
        done[w] = true;
        --running;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
      }
    }
  }
  // More than one read shows the checks overlapped the writers at least once.
  EXPECT_GT(reads, 1);
  EXPECT_TRUE(WholeRecord(Read("0101_ab_race.state.md")));
  EXPECT_EQ(Entries(), std::vector<std::string>{"0101_ab_race.state.md"});
}

TEST_F(StateTest, WriterKilledMidWriteLeavesOldOrNewRecord) {
  const std::string p = Path("0101_ab_race.state.md");
  Record first = New();
  first.Set("State", "queued");
  ASSERT_TRUE(state::Write(p, first, {}));
  const std::string old = Read("0101_ab_race.state.md");

  // A writer that dies inside its write: past the file-size limit the
  // kernel ends it with SIGXFSZ partway through the data.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Core dumps are turned off, so the SIGXFSZ death below writes no core file into the folder.
    rlimit noCore{.rlim_cur = 0, .rlim_max = 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    rlimit lim{.rlim_cur = 4096, .rlim_max = 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The record is 64 KiB against a 4096-byte limit, and SIGXFSZ is left at its default, so the
    // kernel ends the child inside this call.
    state::Write(p, PassRecord(1, 1, 1 << 16), {});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
  // The old record is untouched; only the temporary was cut short.
  EXPECT_EQ(Read("0101_ab_race.state.md"), old);

  // Writers killed at moments nobody chose.
  for (int delayMs : {1, 4, 9, 16}) {
    pid = ::fork();
    if (pid == 0) {
      // The child writes 256 KiB records endlessly until SIGKILL ends it, at a point in its write
      // that nobody chose.
      for (int i = 0;; ++i) state::Write(p, PassRecord(i % 4, i, 1 << 18), {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Whatever the moment, the file holds the first record or one complete pass.
    EXPECT_TRUE(WholeRecord(Read("0101_ab_race.state.md"))) << "killed after " << delayMs << " ms";
  }
  // The temporary files the killed writers left are never taken for records.
  EXPECT_EQ(ReadFolder(dir()).size(), 1u);
}

// ---- Staleness and liveness -------------------------------------------------

TEST(StaleTest, Table) {
  const core::Time updated = At("2025-03-01T10:00:00Z");
  struct Case {
    const char* name;
    std::string updatedValue;
    std::chrono::seconds later;
    bool stale;
  };
  // The stale check is strictly greater than 900 s, so exactly 900 s is fresh and 901 s is stale.
  // A stamp an hour ahead gives a negative age, which is never stale. The offset form names the
  // same instant as 10:00Z, so 901 s later it is stale, like the plain case.
  const Case cases[] = {
      {"just written", "2025-03-01T10:00:00Z", std::chrono::seconds(0), false},
      {"exactly 900 s", "2025-03-01T10:00:00Z", std::chrono::seconds(900), false},
      {"901 s", "2025-03-01T10:00:00Z", std::chrono::seconds(901), true},
      {"in the future", "2025-03-01T10:00:00Z", std::chrono::seconds(-3600), false},
      {"another accepted form", "2025-03-01 10:00:00", std::chrono::seconds(600), false},
      {"offset form", "2025-03-01T12:00:00+02:00", std::chrono::seconds(901), true},
      {"unreadable", "soon", std::chrono::seconds(0), true},
      {"empty", "", std::chrono::seconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestClock clock(updated + c.later);
    Record r = New();
    r.Set("Updated", c.updatedValue);
    EXPECT_EQ(Stale(&r, clock), c.stale);
  }
  EXPECT_TRUE(Stale(nullptr, context::SystemClock()));
  // An absent record, as a null pointer or an empty optional, always counts as stale.
  EXPECT_TRUE(Stale(std::optional<Record>(), context::SystemClock()));
}

TEST(StampTest, IsTheClockInWholeSeconds) {
  const testing::TestClock clock(At("2025-03-01T10:00:00.75+01:00"));
  // 10:00:00.75+01:00 is 09:00:00.75 UTC; the fraction is dropped, giving 09:00:00Z.
  EXPECT_EQ(Stamp(clock), "2025-03-01T09:00:00Z");
}

// A record naming this test process, alive, and a dead one: a recorded start
// before the machine booted can belong to no live process.
Record Processes(std::string bench, bool runnerAlive, std::string toolPid, bool toolAlive) {
  const proc::Identity self = proc::Self();
  const std::string dead = "2001-01-01T00:00:00.0000000Z";
  Record r = New();
  r.Set("Bench", std::move(bench));
  // Both pids name this test process; only the recorded start decides whether it reads as alive or
  // dead.
  r.Set("RunnerPid", std::to_string(self.pid));
  r.Set("RunnerStart", runnerAlive ? self.start : dead);
  r.Set("ToolPid", std::move(toolPid));
  r.Set("ToolStart", toolAlive ? self.start : dead);
  return r;
}

TEST(LivenessTest, AskedOnlyForTheSameBench) {
  const Record r = Processes("Studio", true, "", false);
  // Bench "Studio" matches "STUDIO" through the case-folding comparison in AliveOf.
  const auto same = RunnerAlive(&r, "STUDIO");
  EXPECT_TRUE(same.alive);
  EXPECT_TRUE(same.known);
  const auto other = RunnerAlive(&r, "Garage");
  EXPECT_FALSE(other.alive);
  // For another bench AliveOf returns a default Liveness without asking, so known is false.
  EXPECT_FALSE(other.known);
  EXPECT_FALSE(RunnerAlive(&r, "").known);
  EXPECT_FALSE(RunnerAlive(nullptr, "Studio").known);
  EXPECT_FALSE(ToolAlive(&r, "Studio").known);  // no ToolPid
}

TEST(LivenessTest, ProcessesGoneAndAnyProcessAlive) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    Record record;
    bool gone;
    std::optional<std::string> any;
  };
  Record noRunner = Processes("Studio", false, "", false);
  // With RunnerPid emptied, the runner is not known, and ProcessesGone needs a runner known to be
  // dead.
  noRunner.Set("RunnerPid", "");
  // Traced through ProcessesGone, a known-dead runner is gone unless the tool is known alive.
  // AnyProcessAlive reports the runner first, then the tool. Another bench makes both unknown, so
  // the record is neither gone nor alive.
  const Case cases[] = {
      {"runner alive", Processes("Studio", true, "", false), false, "its runner (pid " + self + ")"},
      {"runner dead, no tool", Processes("Studio", false, "", false), true, std::nullopt},
      {"runner dead, tool dead", Processes("Studio", false, self, false), true, std::nullopt},
      {"runner dead, tool alive", Processes("Studio", false, self, true), false, "its tool (pid " + self + ")"},
      {"no runner pid", noRunner, false, std::nullopt},
      {"another bench", Processes("Garage", false, "", false), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessesGone(&c.record, "studio"), c.gone);
    EXPECT_EQ(AnyProcessAlive(&c.record, "studio"), c.any);
  }
  // A null record is not gone, because its runner is not known; Stale treats null the other way
  // round.
  EXPECT_FALSE(ProcessesGone(nullptr, "studio"));
}

TEST(AwakeStateTest, Table) {
  EXPECT_TRUE(AwakeState("queued"));
  // Blanks around and letter case are ignored before the comparison.
  EXPECT_TRUE(AwakeState("  Running \n"));
  EXPECT_TRUE(AwakeState("STALLED"));
  EXPECT_FALSE(AwakeState("attended"));
  EXPECT_FALSE(AwakeState("finished"));
  EXPECT_FALSE(AwakeState(""));
}

TEST(AttemptTest, ValuesNameTheToolAndItsConversation) {
  EXPECT_EQ(AttemptOf(tool::Tool::kClaude, "s1"), "claude:s1");
  EXPECT_EQ(AttemptOf(tool::Tool::kCodex, "th-9"), "codex:th-9");

  struct Case {
    const char* what;
    std::string attempt;
    std::optional<tool::Tool> tool;
    std::string codexID;  // AttemptID(attempt, kCodex)
  };
  const std::vector<Case> cases = {
      {"codex", "codex:th-9", tool::Tool::kCodex, "th-9"},
      {"claude", "claude:s1", tool::Tool::kClaude, "claude:s1"},
      {"id with a colon", "codex:a:b", tool::Tool::kCodex, "a:b"},
      {"bare id", "th-9", std::nullopt, "th-9"},
      {"other word", "gpt:x", std::nullopt, "gpt:x"},
      {"word without colon", "codexth", std::nullopt, "codexth"},
      {"empty id", "codex:", tool::Tool::kCodex, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttemptTool(c.attempt), c.tool) << c.what;
    EXPECT_EQ(AttemptID(c.attempt, tool::Tool::kCodex), c.codexID) << c.what;
  }
  EXPECT_EQ(AttemptID("claude:s1", tool::Tool::kClaude), "s1");
}

TEST(ReasonKindTest, Table) {
  struct Case {
    const char* what;
    std::string reason;
    Reason want;
  };
  // ReasonKind matches only leading, case-sensitive words: a later "out of credits", capitals,
  // "waiting:" or "waiting for" without "a " all give kOther.
  const std::vector<Case> cases = {
      {"this runner's credits reason", std::string(kOutOfCreditsReason), Reason::kOutOfCredits},
      {"an older credits reason", "out of credits", Reason::kOutOfCredits},
      {"credits named later", "failed: out of credits", Reason::kOther},
      {"credits in capitals", "Out of credits", Reason::kOther},
      {"queued for a slot", "waiting for a session slot - 2 of 2 in use (a, b)", Reason::kWaitingForTurn},
      {"queued under pressure", "waiting for a session slot - the bench is under memory pressure",
       Reason::kWaitingForTurn},
      {"waiting on a limit", "waiting: usage limit until 14:00", Reason::kOther},
      {"waiting without an article", "waiting for prerequisites", Reason::kOther},
      {"empty", "", Reason::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonKind(c.reason), c.want) << c.what;
}

}  // namespace
}  // namespace trelvik::state
