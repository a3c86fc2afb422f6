/*
 * Checks the end-of-run code against fixed inputs: the Result heading test and the ending decision
 * as tables, then WriteEnding and WriteEndingPatiently against a temporary state file, then the
 * bench's small files (the stopped log, mirror files, instant files and key files). The EndingTest
 * fixture builds the record a run writes in SetUp. Each ownership case stores a variant of it,
 * keeps the file's bytes, and on a refusal compares the bytes to prove nothing was written. A
 * TestClock fixed at 10:30 makes Updated and Ended comparable to literals, and its Slept list
 * shows whether the patient write ever waited.
 */
#include "state/ending.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "testing/clock.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::state {
namespace {

using trelvik::testing::At;

// The heading must start a line with exactly "##", then whitespace, then "Result" in that case; a
// following colon is allowed, but "Results", "###" and "##Result" are not, and "## Result" later
// on another heading's line does not count.
TEST(ResultTextTest, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"# Brief\n\n## Result\nDone.\n", true},
      {"## Result", true},
      {"##   Result: merged\n", true},
      {"##\tResult\n", true},
      {"# Brief\n## Results\n", false},
      {"### Result\n", false},
      {"## Launcher\nsee ## Result\n", false},
      {"##Result\n", false},
      {"## result\n", false},
      {"", false},
  };
  // The streamed text names the failing case, since the table has no names.
  for (const auto& c : cases) EXPECT_EQ(ResultText(c.text), c.want) << c.text;
}

// Precedence shown by the table: a Result on main gives "finished" whatever else holds. A
// non-empty first hold gives "pr-open" only when onMain is false (not unknown), the exit code is 0
// or unknown, and the worktree is clean. Everything else is "failed", with the known parts joined
// by "; ".
TEST(SessionEndingTest, Table) {
  using H = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<bool> onMain;
    std::optional<int> exit;
    bool dirty;
    H holds;
    Ending want;
  };
  // Worked example, "all three parts": nullopt, 2 and dirty give "no Result on main (gh could not
  // be asked); tool exited with code 2; worktree left dirty". An empty first hold falls to
  // "failed" even when the second hold has text.
  const Case cases[] = {
      {"on main wins over everything", true, 3, true, H{"review"}, {"finished", ""}},
      {"held for review", false, 0, false, H{"PR #4 waits for review", "second"}, {"pr-open", "PR #4 waits for review"}},
      {"held, no exit code", false, std::nullopt, false, H{"PR #4"}, {"pr-open", "PR #4"}},
      {"empty first hold", false, 0, false, H{"", "second"}, {"failed", "no Result on main"}},
      {"held but tool failed", false, 1, false, H{"PR #4"}, {"failed", "no Result on main; tool exited with code 1"}},
      {"held but dirty", false, 0, true, H{"PR #4"}, {"failed", "no Result on main; worktree left dirty"}},
      {"gh not asked never gives pr-open", std::nullopt, 0, false, H{"PR #4"},
       {"failed", "no Result on main (gh could not be asked)"}},
      {"nothing known", false, std::nullopt, false, H{}, {"failed", "no Result on main"}},
      {"all three parts", std::nullopt, 2, true, H{},
       {"failed", "no Result on main (gh could not be asked); tool exited with code 2; worktree left dirty"}},
      {"negative exit code", false, -1, false, H{}, {"failed", "no Result on main; tool exited with code -1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionEnding(c.onMain, c.exit, c.dirty, c.holds), c.want);
  }
}

// Waiting and ToolPid are set on the base so the tests can see which base fields survive into the
// ending and which the ending clears.
class EndingTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("0101_ab_x.state.md");
    base_ = New();
    base_.Set("Session", "0101_ab_x");
    base_.Set("State", "running");
    base_.Set("Started", "2025-03-01T09:00:00Z");
    base_.Set("RunnerStart", "2025-03-01T09:00:00.0000000Z");
    base_.Set("Attempt", "conv-1");
    base_.Set("ToolPid", "4242");
    base_.Set("Waiting", "a slot");
  }

  std::string path_;
  Record base_;
  // 10:30 is later than every stamp the cases store, so it can only appear in Updated and Ended
  // when the ending itself wrote them.
  testing::TestClock clock_{At("2025-03-01T10:30:00Z")};
};

TEST_F(EndingTest, WritesTheBaseWithTheEnding) {
  // The stored record carries something the base does not: the ending is
  // built from the base, so it is gone afterwards.
  Record stored = base_.Clone();
  stored.Set("Model", "from-elsewhere");
  ASSERT_TRUE(state::Write(path_, stored, {}));

  // The ending is built from base_, not from the stored record, so the stored-only Model field is
  // dropped.
  ASSERT_TRUE(WriteEnding(path_, base_, "failed", "no Result on main", clock_, {}));
  auto got = state::Read(path_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Get("State"), "failed");
  EXPECT_EQ(got->Get("Reason"), "no Result on main");
  EXPECT_EQ(got->Get("Updated"), "2025-03-01T10:30:00Z");
  // Updated and Ended both come from the same clock reading.
  EXPECT_EQ(got->Get("Ended"), got->Get("Updated"));
  // The base had Waiting "a slot"; an ending clears it.
  EXPECT_EQ(got->Get("Waiting"), "");
  EXPECT_EQ(got->Get("RunnerStart"), "2025-03-01T09:00:00.0000000Z");
  EXPECT_EQ(got->Get("ToolPid"), "4242");
  EXPECT_EQ(got->Get("Model"), "");
}

// With no file at the path there is no stored record to own, so the write goes ahead.
TEST_F(EndingTest, WritesWhenNoRecordExistsYet) {
  ASSERT_TRUE(WriteEnding(path_, base_, "finished", "", clock_, {}));
  auto got = state::Read(path_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Get("State"), "finished");
  EXPECT_EQ(got->Get("Session"), "0101_ab_x");
}

// Each case changes one field of the stored copy. Attempt, Started or RunnerStart set on both
// sides and different refuse the ending, but an empty stored Attempt does not. State is matched
// without regard to case or surrounding spaces, so " Queued " and "ATTENDED" refuse, while
// "stalled" does not.
TEST_F(EndingTest, RefusesARecordAnotherRunOwnsOrThatWaits) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"another attempt", "Attempt", "conv-2", false},
      {"another start", "Started", "2025-03-01T10:00:00Z", false},
      {"another runner", "RunnerStart", "2025-03-01T10:00:00.0000000Z", false},
      {"stored attempt empty", "Attempt", "", true},
      {"queued", "State", " Queued ", false},
      {"attended", "State", "ATTENDED", false},
      {"stalled", "State", "stalled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record stored = base_.Clone();
    stored.Set(c.key, c.value);
    ASSERT_TRUE(state::Write(path_, stored, {}));
    // The bytes are snapshotted so a refusal can be shown to leave the file untouched, not merely
    // to return false.
    const std::string before = *core::ReadFile(path_);
    EXPECT_EQ(WriteEnding(path_, base_, "stopped", "stopped on request", clock_, {}), c.written);
    if (!c.written) {
      EXPECT_EQ(*core::ReadFile(path_), before);
    }
  }
  // An empty path is refused as false rather than written anywhere.
  EXPECT_FALSE(WriteEnding("", base_, "failed", "x", clock_, {}));
}

// A record that this very run wrote is its own, whatever state a failed
// write left it in: a "queued" record whose "running" successor a full disk
// refused, stamped before the run re-stamped its start after waiting. The
// refusal stays for records that other runs or waiters wrote, and for an
// attended record, which is a person's.
TEST_F(EndingTest, TheRunsOwnStaleRecordTakesItsEndingAnotherWaitersDoesNot) {
  // With RunnerPid and RunnerStart both set on the base, a stored record carrying the same pair
  // counts as this run's own, even when queued or holding an older attempt.
  base_.Set("RunnerPid", "5150");
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;  // over the base record
    bool written;
  };
  // Tracing the refusals: clearing the pair means the launcher queued the record again, and a
  // matching pid with another RunnerStart means the pid was reused. A matching RunnerStart with
  // another pid is another waiter that started in the same whole second. The attended case keeps
  // the pair and is still refused.
  const Case cases[] = {
      {"its own queued record", {{"State", "queued"}, {"Waiting", "a session slot"}}, true},
      {"its own queued record from before its prerequisites finished",
       {{"State", "Queued"}, {"Started", "2025-03-01T08:00:00Z"}, {"Attempt", ""}}, true},
      {"its own attended record: a person's all the same", {{"State", "attended"}}, false},
      {"its own running record with an older attempt", {{"State", "running"}, {"Attempt", "conv-0"}}, true},
      {"queued again by the launcher", {{"State", "queued"}, {"RunnerPid", ""}, {"RunnerStart", ""}}, false},
      {"another waiter", {{"State", "queued"}, {"RunnerPid", "6160"}, {"RunnerStart", "2025-03-01T10:00:00.0000000Z"}},
       false},
      {"a reused pid", {{"State", "queued"}, {"RunnerStart", "2025-03-01T10:00:00.0000000Z"}}, false},
      // Starts have whole-second resolution: another waiter may have started
      // in the same second as this run.
      {"another waiter started in the run's second", {{"State", "queued"}, {"RunnerPid", "6160"}}, false},
      {"taken over by a person", {{"State", "attended"}, {"RunnerPid", ""}, {"RunnerStart", ""}}, false},
      {"a newer run", {{"State", "running"}, {"RunnerPid", "6160"}, {"RunnerStart", "2025-03-01T10:00:00.0000000Z"},
                       {"Started", "2025-03-01T10:00:00Z"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record stored = base_.Clone();
    for (const auto& [key, value] : c.stored) stored.Set(key, value);
    ASSERT_TRUE(state::Write(path_, stored, {}));
    const std::string before = *core::ReadFile(path_);
    // Both outcomes are expected at once; no case makes the write itself fail.
    EXPECT_EQ(WriteEndingPatiently(path_, base_, "failed", "no Result on main; tool exited with code 1", clock_, {}),
              c.written ? EndingWrite::kStored : EndingWrite::kRefused);
    const auto got = state::Read(path_);
    ASSERT_TRUE(got.has_value());
    if (c.written) {
      EXPECT_EQ(got->Get("State"), "failed");
      EXPECT_EQ(got->Get("Reason"), "no Result on main; tool exited with code 1");
      // Started comes from the base: in the second case the stored 08:00 stamp is replaced by the
      // run's 09:00.
      EXPECT_EQ(got->Get("Started"), base_.Get("Started"));
      EXPECT_EQ(got->Get("Waiting"), "");
    } else {
      EXPECT_EQ(*core::ReadFile(path_), before);
    }
  }
  // Neither a store nor a refusal waited on the clock; only a failing write retries.
  EXPECT_TRUE(clock_.Slept().empty());

  // A base without a runner start names no run of its own.
  base_.Set("RunnerStart", "");
  Record queued = base_.Clone();
  queued.Set("State", "queued");
  ASSERT_TRUE(state::Write(path_, queued, {}));
  // With RunnerStart empty the queued record cannot be the run's own, so it is refused.
  EXPECT_FALSE(WriteEnding(path_, base_, "failed", "x", clock_, {}));
}

// A run whose own first write failed (a full disk) leaves the record it
// found when it started: the launcher's record of this very start, written
// in an earlier second and without the run's RunnerPid. That record, as the
// run knows it, takes the ending; a record anyone wrote after the run
// started does not, nor does the launcher's record when the run knows none.
TEST_F(EndingTest, TheRecordTheRunKnowsTakesItsEndingWhileNobodyElseWroteIt) {
  base_.Set("RunnerPid", "5150");
  // The launcher's record of a start it made a second before the run's own.
  Record launcher = New();
  for (const auto& [key, value] : std::map<std::string, std::string>{{"Session", "0101_ab_x"},
                                                                     {"State", "running"},
                                                                     {"Started", "2025-03-01T08:59:59Z"},
                                                                     {"Updated", "2025-03-01T08:59:59Z"},
                                                                     {"Attempt", "conv-1"}})
    launcher.Set(key, value);
  // The queued form of the launcher's record has no Started, matching a start not yet stamped.
  Record queued = launcher.Clone();
  queued.Set("State", "queued");
  queued.Set("Started", "");
  queued.Set("Waiting", "a, b");
  // This differs from queued only in Updated, so it no longer equals the known record.
  Record requeued = queued.Clone();
  requeued.Set("Updated", "2025-03-01T09:10:00Z");
  Record taken = launcher.Clone();
  taken.Set("State", "attended");
  taken.Set("Started", "2025-03-01T09:10:00Z");
  taken.Set("Updated", "2025-03-01T09:10:00Z");
  Record beaten = launcher.Clone();  // written again since the run started
  beaten.Set("Updated", "2025-03-01T09:05:00Z");

  struct Case {
    const char* name;
    Record stored;
    std::optional<Record> known;
    bool written;
  };
  // A stored record equal to the known one takes the ending even though its Started (08:59:59)
  // differs from the run's (09:00:00). Without a known record, that same differing Started marks
  // the launcher's record as another run's, so it is refused.
  const Case cases[] = {
      {"the launcher's running record of this start", launcher, launcher, true},
      {"the launcher's queued record of this start", queued, queued, true},
      {"whatever record the run knows, as it is stored", beaten, beaten, true},
      {"re-queued by the launcher after the run started", requeued, queued, false},
      {"taken over by a person after the run started", taken, launcher, false},
      {"written again since the run started", beaten, launcher, false},
      {"no record known to the run", launcher, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state::Write(path_, c.stored, {}));
    const std::string before = *core::ReadFile(path_);
    // c.known is passed as the record the run found when it started.
    EXPECT_EQ(WriteEndingPatiently(path_, base_, "failed", "no Result on main", clock_, {}, c.known),
              c.written ? EndingWrite::kStored : EndingWrite::kRefused);
    const auto got = state::Read(path_);
    ASSERT_TRUE(got.has_value());
    if (c.written) {
      EXPECT_EQ(got->Get("State"), "failed");
      // Started and RunnerPid come from the base and Ended from the clock, whichever record was
      // stored before.
      EXPECT_EQ(got->Get("Started"), "2025-03-01T09:00:00Z");
      EXPECT_EQ(got->Get("RunnerPid"), "5150");
      EXPECT_EQ(got->Get("Ended"), "2025-03-01T10:30:00Z");
    } else {
      EXPECT_EQ(*core::ReadFile(path_), before);
    }
  }
}

// Only a failed write is tried again: a record that is another run's, or
// waits, refuses the ending at once.
TEST_F(EndingTest, PatientWriteRefusesAtOnce) {
  Record stored = base_.Clone();
  // A differing Attempt makes the stored record another run's.
  stored.Set("Attempt", "conv-2");
  ASSERT_TRUE(state::Write(path_, stored, {}));
  EXPECT_EQ(WriteEndingPatiently(path_, base_, "failed", "x", clock_, {}), EndingWrite::kRefused);
  EXPECT_EQ(WriteEndingPatiently("", base_, "failed", "x", clock_, {}), EndingWrite::kRefused);
  EXPECT_TRUE(clock_.Slept().empty());
  // Storing the base itself gives a record the write may replace, so it succeeds on the first try
  // with no wait.
  ASSERT_TRUE(state::Write(path_, base_, {}));
  EXPECT_EQ(WriteEndingPatiently(path_, base_, "failed", "x", clock_, {}), EndingWrite::kStored);
  EXPECT_TRUE(clock_.Slept().empty());
}

class BenchFilesTest : public testing::TempDirTest {};

TEST_F(BenchFilesTest, AnOpenRunEndsAtItsLineInTheStoppedLog) {
  // The lines test several things at once: session "a" appears twice, a moment that cannot be
  // read, a half-second fraction for "c", a line with no session, and a CRLF ending.
  Write(".bench/stopped.log",
        "2025-03-01T10:00:00.0000000Z\ta\t/logs/a.log\r\n"
        "2025-03-01T09:00:00.0000000Z\ta\t\n"
        "not a moment\tb\t\n"
        "2025-03-01T10:00:00.5000000Z\tc\t\n"
        "2025-03-01T10:00:00.0000000Z\n");
  const std::map<std::string, core::Time> stopped = StoppedMoments(dir());
  // "a" keeps the later of its two moments, 10:00 rather than 09:00. The unreadable line and the
  // line without a session are dropped.
  EXPECT_EQ(stopped, (std::map<std::string, core::Time>{{"a", At("2025-03-01T10:00:00Z")},
                                                        {"c", At("2025-03-01T10:00:00Z") + std::chrono::milliseconds(500)}}));
  // A folder without a log gives an empty map, not an error.
  EXPECT_TRUE(StoppedMoments(Path("nowhere")).empty());

  struct Case {
    std::string name, session, state, updated, ended;
    bool ended_there;
  };
  // Traced cases: the line for "c" at 10:00:00.5 falls after an Updated of 10:00:00, so the run
  // ended there. An Updated of 10:00:01 is after a's line and belongs to a later run. A record
  // with Ended set, a "failed" state or no Updated is never ended by the log.
  const Case cases[] = {
      {"running, written before the line", "a", "running", "2025-03-01T09:59:59Z", "", true},
      {"written in the line's second", "c", "running", "2025-03-01T10:00:00Z", "", true},
      {"queued", "a", "queued", "2025-03-01T09:59:59Z", "", true},
      {"written after the line: a later run", "a", "running", "2025-03-01T10:00:01Z", "", false},
      {"no line", "b", "running", "2025-03-01T09:00:00Z", "", false},
      {"ended already", "a", "running", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z", false},
      {"failed", "a", "failed", "2025-03-01T09:00:00Z", "", false},
      {"no Updated", "a", "running", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = New();
    r.Set("State", c.state);
    r.Set("Updated", c.updated);
    r.Set("Ended", c.ended);
    EXPECT_EQ(EndedByStoppedLog(r, c.session, stopped), c.ended_there);
  }
}

TEST_F(BenchFilesTest, AppendStoppedWritesOneLinePerEntry) {
  // The moment is written in UTC with seven fraction digits, cut off rather than rounded:
  // 10:30:00.123456789+01:00 becomes 09:30:00.1234567Z.
  const testing::TestClock clock(At("2025-03-01T10:30:00.123456789+01:00"));
  AppendStopped(dir(), "0101_ab_x", "/tmp/t.jsonl", clock);
  // An empty transcript still leaves its trailing tab, keeping three fields per line.
  AppendStopped(dir(), "0101_ab_y", "", clock);
  EXPECT_EQ(Read(".bench/stopped.log"),
            "2025-03-01T09:30:00.1234567Z\t0101_ab_x\t/tmp/t.jsonl\n"
            "2025-03-01T09:30:00.1234567Z\t0101_ab_y\t\n");
  // With no folder there is nothing to write, and nothing is reported or thrown.
  AppendStopped("", "0101_ab_z", "", clock);  // nothing to do, nothing to report
}

// Six forked processes each append 100 lines with a 300-character transcript. The parent then
// checks for exactly 600 lines, each with three fields and its own child's transcript, which shows
// that no two appends interleaved.
TEST_F(BenchFilesTest, AppendStoppedFromManyProcessesKeepsLinesWhole) {
  constexpr int kProcs = 6;
  constexpr int kLines = 100;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string transcript = "/t/" + std::string(300, static_cast<char>('a' + p));
      for (int i = 0; i < kLines; ++i)
        AppendStopped(dir(), "0101_ab_" + std::to_string(p), transcript, context::SystemClock());
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);

  const std::string log = Read(".bench/stopped.log");
  const auto lines = core::Lines(log);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
  for (std::string_view line : lines) {
    const auto fields = core::Split(line, '\t');
    ASSERT_EQ(fields.size(), 3u) << line;
    // The child's number is the last digit of its session name, which holds only while there are
    // fewer than ten processes.
    const int p = fields[1].back() - '0';
    EXPECT_EQ(fields[2], "/t/" + std::string(300, static_cast<char>('a' + p)));
  }
}

// The table shows the rules: the "Commit" key is case-sensitive, the last one wins and its value
// is trimmed. When since is given, Published must parse and be at or after it, and an unreadable
// since yields "". Without since, Published is ignored.
TEST_F(BenchFilesTest, MirroredCommit) {
  struct Case {
    const char* name;
    std::string file;  // empty: no mirror file
    std::string since;
    std::string want;
  };
  const Case cases[] = {
      {"commit without since", "Commit: abc123\r\nPublished: 2025-03-01T10:00:00Z\r\n", "", "abc123"},
      {"published after since", "Commit: abc123\nPublished: 2025-03-01T10:00:00Z\n", "2025-03-01T09:59:59Z",
       "abc123"},
      {"published at since", "Commit: abc123\nPublished: 2025-03-01T10:00:00Z\n", "2025-03-01T10:00:00Z",
       "abc123"},
      {"published one second before since", "Commit: abc123\nPublished: 2025-03-01T09:59:59Z\n",
       "2025-03-01T10:00:00Z", ""},
      {"since given, no Published", "Commit: abc123\n", "2025-03-01T10:00:00Z", ""},
      {"since unreadable", "Commit: abc123\nPublished: 2025-03-01T10:00:00Z\n", "soon", ""},
      {"without since Published does not matter", "Commit: abc123\nPublished: garbage\n", "", "abc123"},
      {"key in small letters is another key", "commit: abc123\n", "", ""},
      {"later line wins", "Commit: one\nCommit:   two  \n", "", "two"},
      {"empty commit", "Commit:\n", "", ""},
      {"no mirror file", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path(".bench/mirror/0101_ab_x.md");
    ::unlink(p.c_str());
    if (!c.file.empty()) Write(".bench/mirror/0101_ab_x.md", c.file);
    EXPECT_EQ(MirroredCommit(dir(), "0101_ab_x", c.since), c.want);
  }
  // An empty folder or an empty session name gives "" rather than looking up a file.
  EXPECT_EQ(MirroredCommit("", "0101_ab_x", ""), "");
  EXPECT_EQ(MirroredCommit(dir(), "", ""), "");
}

TEST_F(BenchFilesTest, InstantFilesRoundTrip) {
  EXPECT_FALSE(ReadInstantFile(dir(), "last-launch").has_value());

  // .98765432 keeps seven digits, .9876543, and the file ends with a newline.
  const testing::TestClock clock(At("2025-03-01T10:30:00.98765432Z"));
  WriteInstantFile(dir(), "last-launch", clock);
  EXPECT_EQ(Read(".bench/last-launch"), "2025-03-01T10:30:00.9876543Z\n");
  auto got = ReadInstantFile(dir(), "last-launch");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, At("2025-03-01T10:30:00.9876543Z"));

  // Leading spaces and a CRLF ending around the stamp are tolerated.
  Write(".bench/last-looked", "  2025-03-01T10:00:00Z\r\n");
  EXPECT_EQ(ReadInstantFile(dir(), "last-looked"), At("2025-03-01T10:00:00Z"));
  Write(".bench/broken", "yesterday\n");
  EXPECT_FALSE(ReadInstantFile(dir(), "broken").has_value());
}

TEST_F(BenchFilesTest, ReadKeyFile) {
  using M = std::map<std::string, std::string>;
  // Traced: the heading line and the keys with a space ("spaced key", "Blank ") are dropped. The
  // value splits at the first colon and is trimmed, the later bench-id 43 wins, and an empty value
  // is kept.
  const std::string p = Write("keys.md",
                              "# Bench key\r\n"
                              "bench-id: 42  \r\n"
                              "Key_Name:   value with: colon \r\n"
                              "spaced key: dropped\n"
                              "Blank : dropped\n"
                              "bench-id: 43\n"
                              "Empty:\n");
  EXPECT_EQ(ReadKeyFile(p), (M{{"bench-id", "43"}, {"Key_Name", "value with: colon"}, {"Empty", ""}}));
  // A readable file with no key lines gives an empty map, not nullopt.
  EXPECT_EQ(ReadKeyFile(Write("none.md", "nothing to see\n")), M{});
  EXPECT_FALSE(ReadKeyFile(Path("missing.md")).has_value());
}

}  // namespace
}  // namespace trelvik::state
