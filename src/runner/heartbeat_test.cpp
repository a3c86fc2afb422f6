/*
 * Checks the stall detector against tables of samples, the activity mark against a real clone, a
 * transcript and a fake conversation folder, and the heartbeat's ticks against the stored record
 * and the keep-awake log. Each heartbeat test stores a record with an old fixed `Updated` stamp,
 * ticks at chosen times, and reads the record back. The time only moves when a test moves it. The
 * one exception is the loop test, where a test clock's `now` steps 300 s per call and its sleep
 * lasts a few real milliseconds.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"

namespace trelvik::runner {
namespace {

using std::chrono::seconds;

// A fixed base time: every sample time below is an offset in seconds from it.
const Time kT0 = Time{} + std::chrono::hours(24 * 365 * 55);

// Fractional seconds are cast to nanoseconds, truncating, so At(5400) is kT0 plus exactly 5400 s.
Time At(double secs) {
  return kT0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

// ---- the stall detector

struct Sample {
  const char* mark;
  // -1 stands for an unknown CPU sample, since Update only compares two samples that are both
  // non-negative.
  double cpu;
  double at;  // seconds after kT0
  bool stalled;
};

struct StallCase {
  const char* name;
  std::vector<Sample> samples;
};

TEST(StallWatchTest, CountsActivityAndStallsAfterNinetyMinutes) {
  // Traced: with a changed mark at 3000, the stall comes at 3000+5400=8400, so 8399 is still
  // false. In the CPU case, 105.5-102.5=3.0 meets the threshold at 600, so the stall comes at
  // 6000. A first sample at -1 leaves cpu_ unknown, so the jump to 50 counts for nothing.
  const StallCase cases[] = {
      {"the first sample is activity, however late",
       {{"m", -1, 100000, false}, {"m", -1, 105399, false}, {"m", -1, 105400, true}}},
      {"a changed mark is activity",
       {{"a", -1, 0, false}, {"b", -1, 3000, false}, {"b", -1, 5400, false}, {"b", -1, 8399, false},
        {"b", -1, 8400, true}}},
      {"CPU +2.5 is none, then +3.0 is activity",
       {{"m", 100.0, 0, false}, {"m", 102.5, 300, false}, {"m", 105.5, 600, false},
        {"m", 105.5, 5999, false}, {"m", 105.5, 6000, true}}},
      {"CPU below the threshold never counts",
       {{"m", 100.0, 0, false}, {"m", 102.5, 3000, false}, {"m", 102.5, 5400, true}}},
      {"an unknown earlier CPU sample leaves only the mark",
       {{"m", -1, 0, false}, {"m", 50, 3000, false}, {"m", 50, 5400, true}}},
      {"an unknown CPU sample now leaves only the mark",
       {{"m", 10, 0, false}, {"m", -1, 3000, false}, {"m", 50, 5400, true}}},
      {"a falling CPU sum is no activity",
       {{"m", 50, 0, false}, {"m", 10, 3000, false}, {"m", 10, 5400, true}}},
      {"a stalled session moves again",
       {{"a", -1, 0, false}, {"a", -1, 5400, true}, {"a", -1, 6000, true}, {"c", -1, 6300, false}}},
  };
  for (const auto& c : cases) {
    // A fresh detector per case, so no case inherits the last activity time of another.
    StallWatch watch;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      EXPECT_EQ(watch.Update(s.mark, s.cpu, At(s.at)), s.stalled) << c.name << ", sample " << i;
    }
  }
}

// ---- the activity mark and the heartbeat

class HeartbeatTest : public RunnerTest {
 protected:
  // Sets a file's modification time to `secs` after 1970, to the second.
  static void Touch(const std::string& path, time_t secs) {
    // Access and modification times are both set to whole seconds with zero nanoseconds, so the
    // mark shows the seconds followed by nine zeros.
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Claude Code's conversation folder for `worktree` under the test HOME,
  // relative to the test folder.
  static std::string ConversationFolder(const std::string& worktree) {
    // Mirrors the folder naming the heartbeat relies on: each byte outside A-Z, a-z and 0-9
    // becomes '-', so "/tmp/a.b" becomes "-tmp-a-b".
    std::string name = worktree;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return "home/.claude/projects/" + name;
  }

  static std::string FileText(const std::string& path) {
    auto text = core::ReadFile(path);
    // An unreadable file reads as "<missing>", so before-and-after checks stay plain string
    // comparisons.
    return text ? *text : "<missing>";
  }

  // A runner whose worktree is missing: its ticks sample only the
  // transcript, which is quicker than asking git twice a tick.
  std::unique_ptr<R> Runner() {
    // The worktree path names nothing, so ActivityMark skips both the git element and the
    // conversation element.
    Args a = ArgsFor("s1");
    a.Worktree = Path("dev/wt-gone");
    return MakeRunner(std::move(a));
  }

  void StoreRecord(const R& r, const std::string& state, const std::string& reason = "") {
    state::Record rec = state::New();
    rec.Set("Session", "s1");
    rec.Set("State", state);
    rec.Set("Reason", reason);
    // An old stamp, so any refresh by a tick shows as a changed `Updated`.
    rec.Set("Updated", "2020-01-01T00:00:00Z");
    ASSERT_TRUE(state::Write(r.A.StatePath, rec, {}));
  }

  state::Record Stored(const R& r) {
    auto rec = state::Read(r.A.StatePath);
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : state::New();
  }

  std::string AwakeLog() { return Read("rec/awake.log"); }
};

TEST_F(HeartbeatTest, MarkFollowsTheWorktreeAndStaysPutWithoutChange) {
  const std::string first = ActivityMark(clone_, {});
  // A clean clone's porcelain status has no lines, leaving the commit hash as the whole mark.
  EXPECT_EQ(first, Rev(clone_, "HEAD")) << "a clean clone shows its commit alone";
  EXPECT_EQ(ActivityMark(clone_, {}), first) << "nothing moved, so the mark must not either";

  Write("dev/app/notes.txt", "new\n");
  const std::string untracked = ActivityMark(clone_, {});
  EXPECT_EQ(untracked, Rev(clone_, "HEAD") + "\n?? notes.txt");

  Git({"-C", clone_, "add", "notes.txt"});
  Git({"-C", clone_, "commit", "--quiet", "-m", "notes"});
  EXPECT_EQ(ActivityMark(clone_, {}), Rev(clone_, "HEAD")) << "a commit changes the mark";
}

TEST_F(HeartbeatTest, MarkAddsExtraFilesThatExist) {
  const std::string transcript = Write("logs/s1.transcript", "one\n");
  Touch(transcript, 1700000000);
  const std::string missing = Path("logs/none.transcript");

  // The missing path is skipped. "one\n" is 4 bytes with mtime 1700000000 s, which gives "4
  // 1700000000000000000".
  EXPECT_EQ(ActivityMark(Path("no-such-worktree"), {missing, transcript}), "4 1700000000000000000");
  EXPECT_EQ(ActivityMark(clone_, {transcript}), Rev(clone_, "HEAD") + "\n4 1700000000000000000");

  // The size grows to 8 while the mtime is reset to the same second, so only the size in the
  // element records the new output.
  ASSERT_TRUE(core::AppendFile(transcript, "two\n").has_value());
  Touch(transcript, 1700000000);
  EXPECT_EQ(ActivityMark(Path("no-such-worktree"), {transcript}), "8 1700000000000000000")
      << "more output at the same second still shows";
}

TEST_F(HeartbeatTest, MarkShowsTheNewestConversationFirstNameOnATie) {
  const std::string folder = ConversationFolder(clone_);
  const std::string b = Write(folder + "/b.jsonl", "bb");
  const std::string a = Write(folder + "/a.jsonl", "a");
  const std::string old = Write(folder + "/0.jsonl", "old");
  ASSERT_TRUE(core::MakeDirs(Path(folder + "/sub")).has_value());
  // b and a tie. The entries are sorted by name, so a is seen first, and b is then skipped because
  // its time is not strictly newer. The older 0.jsonl loses, and the directory sub is skipped
  // despite being newest.
  Touch(b, 1700000100);
  Touch(a, 1700000100);
  Touch(old, 1600000000);
  Touch(Path(folder + "/sub"), 1800000000);

  const std::string head = Rev(clone_, "HEAD");
  EXPECT_EQ(ActivityMark(clone_, {}), head + "\na.jsonl 1 1700000100000000000");

  // One second newer, b wins and shows its 2 bytes.
  Touch(b, 1700000101);
  EXPECT_EQ(ActivityMark(clone_, {}), head + "\nb.jsonl 2 1700000101000000000");
}

TEST_F(HeartbeatTest, TurnsStalledAtTheTickNinetyMinutesAfterTheLastChangeAndBack) {
  auto r = Runner();
  StoreRecord(*r, "running");
  const std::string transcript = Write("logs/s1.transcript", "one\n");
  Heartbeat beat(r->record, r->A.Worktree, {transcript}, r->ctx.clock);

  int stalled_at = 0;
  // The first tick at 300 counts as activity and nothing changes afterwards, so the stall is due
  // at 300+5400=5700. Every running tick before that rewrites `Updated`.
  for (int t = 300; t <= 6000 && stalled_at == 0; t += 300) {
    beat.Tick(At(t));
    const state::Record rec = Stored(*r);
    if (rec.State() == "stalled") stalled_at = t;
    else
      EXPECT_NE(rec.Get("Updated"), "2020-01-01T00:00:00Z") << "a running record is refreshed";
  }
  EXPECT_EQ(stalled_at, 5700);
  EXPECT_EQ(Stored(*r).Get("Reason"), "no output, worktree change or CPU for 90 min");

  // Still no change: the stalled record is left alone, Updated included.
  StoreRecord(*r, "stalled", "no output, worktree change or CPU for 90 min");
  const std::string before = FileText(r->A.StatePath);
  // Still no activity, so the stalled record needs no change: Amend reports none and the file
  // stays byte for byte.
  beat.Tick(At(6000));
  EXPECT_EQ(FileText(r->A.StatePath), before);

  // The appended line changes the transcript's size, so the mark moves and the record returns to
  // running with its reason cleared.
  ASSERT_TRUE(core::AppendFile(transcript, "two\n").has_value());
  beat.Tick(At(6300));
  const state::Record back = Stored(*r);
  EXPECT_EQ(back.State(), "running");
  EXPECT_EQ(back.Get("Reason"), "");
  EXPECT_NE(back.Get("Updated"), "2020-01-01T00:00:00Z");
}

// A run waiting out a usage limit does nothing until the reset, however
// long that is: each tick keeps its record fresh, so it never reads as
// stalled, nor, a quarter of an hour after that, as gone to another bench.
TEST_F(HeartbeatTest, ALimitWaitIsKeptFreshAndNeverStalled) {
  struct Case {
    const char* name;
    std::string waiting;
    bool stalls;
  };
  const Case cases[] = {
      {"a run at work", "", true},
      {"a run waiting out a usage limit", "usage limit until 2030-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Runner();
    StoreRecord(*r, "running", c.waiting);
    state::Record waiting = Stored(*r);
    // The `Waiting` field carries a limit time. With it set, the test expects the record to stay
    // running past 5700, where the plain run stalls.
    waiting.Set("Waiting", c.waiting);
    ASSERT_TRUE(state::Write(r->A.StatePath, waiting, {}));
    Heartbeat beat(r->record, r->A.Worktree, {}, r->ctx.clock);
    for (int t = 300; t <= 7200; t += 300) {
      // Each tick starts from the old `Updated`, so every refresh is visible on its own.
      ASSERT_TRUE(state::Write(r->A.StatePath, waiting, {}));  // Updated as it was
      beat.Tick(At(t));
      const state::Record rec = Stored(*r);
      if (t < 5700) {
        EXPECT_EQ(rec.State(), "running") << t;
      } else {
        EXPECT_EQ(rec.State(), c.stalls ? "stalled" : "running") << t;
      }
      if (rec.State() == "running") {
        EXPECT_NE(rec.Get("Updated"), "2020-01-01T00:00:00Z") << t;
        EXPECT_EQ(rec.Get("Waiting"), c.waiting) << t;
      }
    }
  }
}

TEST_F(HeartbeatTest, LeavesEveryOtherStateAsWritten) {
  for (const char* state : {"finished", "failed", "pr-open", "waiting", "stopped", "queued"}) {
    auto r = Runner();
    StoreRecord(*r, state, "as the ending wrote it");
    const std::string before = FileText(r->A.StatePath);
    Heartbeat beat(r->record, r->A.Worktree, {}, r->ctx.clock);
    beat.Tick(At(0));
    // The second tick would find a stall, yet no state other than running or stalled may be
    // rewritten.
    beat.Tick(At(6000));  // stalled by now
    EXPECT_EQ(FileText(r->A.StatePath), before) << state;
  }
}

TEST_F(HeartbeatTest, HoldsTheMachineAwakeOnlyWhileRunningOrStalled) {
  auto r = Runner();
  Heartbeat beat(r->record, r->A.Worktree, {}, r->ctx.clock);
  StoreRecord(*r, "running");
  beat.Tick(At(300));
  StoreRecord(*r, "waiting", "needs a person");
  beat.Tick(At(600));
  // The log expects one hold, with this process's pid, while running, and a release once the
  // record reads waiting.
  EXPECT_EQ(AwakeLog(), "s1\thold\t" + std::to_string(::getpid()) + "\ns1\trelease\n");
}

TEST_F(HeartbeatTest, UnreadableRecordChangesNothing) {
  auto r = Runner();
  Heartbeat beat(r->record, r->A.Worktree, {}, r->ctx.clock);
  // No record was ever stored: the tick writes none and touches no keep-awake hold.
  beat.Tick(At(300));
  EXPECT_FALSE(core::Exists(r->A.StatePath));
  EXPECT_EQ(AwakeLog(), "<missing>");
}

// The heartbeat's own loop: ticks on its period, reads its clock, and ends
// as soon as the run is over.
TEST_F(HeartbeatTest, LoopTicksOnItsPeriodAndStopsAtOnce) {
  auto r = Runner();
  StoreRecord(*r, "running");

  // Each period passes in 2 ms of real time.
  std::atomic<int> ticks{0};
  testing::TestClock clock;
  // The counter advances with every call to now, so reaching 5700 s takes at least 19 calls, which
  // is why the check below is a lower bound.
  clock.now = [&ticks] { return At(300.0 * ++ticks); };
  clock.sleep = [](std::chrono::nanoseconds, std::stop_token done) {
    return context::SystemClock().Sleep(std::chrono::milliseconds(2), done);
  };

  {
    Heartbeat heartbeat(r->record, r->A.Worktree, {}, clock);
    // Leaving the block destroys the jthread, which requests stop and joins, ending Run.
    std::jthread beat([&heartbeat](std::stop_token done) { heartbeat.Run(done); });
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (Stored(*r).State() != "stalled" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Stored(*r).State(), "stalled");
  EXPECT_GE(ticks.load(), 19);
  // Whatever the fake sleep really waited, each requested wait must be exactly one heartbeat
  // period.
  for (const std::chrono::nanoseconds waited : clock.Slept()) EXPECT_EQ(waited, kHeartbeatPeriod);

  // A whole period really waited: the stop request ends the wait at once,
  // with no tick.
  ticks = 0;
  testing::TestClock real;
  real.now = [&ticks] { return At(300.0 * ++ticks); };
  // This clock really sleeps the full 300 s unless stopped.
  real.sleep = [](std::chrono::nanoseconds d, std::stop_token done) { return context::SystemClock().Sleep(d, done); };
  const auto start = std::chrono::steady_clock::now();
  {
    Heartbeat heartbeat(r->record, r->A.Worktree, {}, real);
    std::jthread beat([&heartbeat](std::stop_token done) { heartbeat.Run(done); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The stop request cut the 300 s sleep short within milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));  // not a period of 300 s
  // Run ticks only after a full sleep, so with the first sleep interrupted now was never called.
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace trelvik::runner
