// The Codex session-log watch: finding the rollout file, reading what Codex
// appends, and what the turns, limits and refreshes do to the record.

#include "runner/codex_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"
#include "runner/limitwatch.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time{std::chrono::seconds(1797177600)};  // 2026-12-13T16:00:00Z

std::string Meta(const std::string& id, const std::string& cwd, const std::string& more = R"("source":"cli")") {
  return R"({"timestamp":"x","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
         R"(","originator":"codex_cli_rs",)" + more + "}}\n";
}
std::string Event(const std::string& type, const std::string& more = "") {
  return R"({"timestamp":"x","type":"event_msg","payload":{"type":")" + type + "\"" + more + "}}\n";
}

// Sets a file's modification time.
void Touch(const std::string& path, Time when) {
  const auto ns = when.time_since_epoch().count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CodexLogTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    wt_ = Path("dev/wt-s1");
    ASSERT_TRUE(core::MakeDirs(wt_).has_value());
  }

  // A rollout file in the day folder of `day` (local time), written at `when`.
  std::string LogFile(Time day, const std::string& name, const std::string& text, Time when) {
    const std::string path = Write("home/.codex/sessions/" + core::Format(day, "2006/01/02", core::Zone::Local()) +
                                       "/" + name,
                                   text);
    Touch(path, when);
    return path;
  }

  void Append(const std::string& path, const std::string& text) {
    ASSERT_TRUE(core::AppendFile(path, text).has_value());
  }

  std::string wt_;
};

TEST_F(CodexLogTest, TheSearchTakesTheFirstInteractiveSessionOfTheWorktree) {
  const Time since = kNow - 10min;
  struct Case {
    const char* name;
    std::string file, text;
    Time day, written;
    bool taken;
  } cases[] = {
      {"a headless run in the same worktree", "rollout-a-exec.jsonl",
       Meta("exec-id", wt_, R"("source":"exec")"), kNow, kNow, false},
      {"an originator that says exec", "rollout-a-origin.jsonl",
       R"({"type":"session_meta","payload":{"id":"o","cwd":")" + wt_ + R"(","originator":"codex_exec","source":"cli"}})" "\n",
       kNow, kNow, false},
      {"another worktree", "rollout-a-other.jsonl", Meta("other", Path("dev/wt-s2")), kNow, kNow, false},
      {"written long before the start", "rollout-a-old.jsonl", Meta("old", wt_), kNow, since - 6s, false},
      {"a header that is no session", "rollout-a-event.jsonl", Event("task_started"), kNow, kNow, false},
      {"a folder three days back", "rollout-a-early.jsonl", Meta("early", wt_), kNow - 72h, kNow, false},
      {"the worktree, a slash at its end", "rollout-b-mine.jsonl", Meta("mine", wt_ + "/"), kNow, since - 4s, true},
      {"a later name of the same worktree", "rollout-c-later.jsonl", Meta("later", wt_), kNow, kNow, false},
  };
  for (const auto& c : cases) LogFile(c.day, c.file, c.text, c.written);
  const Rollout found = findRollout(wt_, since, "", kNow);
  EXPECT_EQ(core::Base(found.Path), "rollout-b-mine.jsonl");
  EXPECT_EQ(found.ID, "mine");

  // A known conversation is found by its id anywhere in the tree.
  const std::string deep = LogFile(kNow - 400h, "rollout-2026-x-0199-thread.jsonl", "{}\n", kNow - 400h);
  EXPECT_EQ(findRollout(wt_, since, "0199-thread", kNow), (runner::Rollout{deep, "0199-thread"}));
  EXPECT_EQ(findRollout(wt_, since, "no-such-thread", kNow), runner::Rollout{});
}

// The day folders searched leave none out, even where summer time made a
// day 23 hours long.
TEST_F(CodexLogTest, TheSearchReadsTheDayThatSummerTimeShortened) {
  env_.Set("TZ", "Europe/Berlin");
  // 2026-03-28 23:30 local, the evening before the clocks go forward.
  const Time since = Time{std::chrono::seconds(1774737000)};
  const Time now = since + 12h;  // 2026-03-29 12:30 local
  LogFile(now, "rollout-a-mine.jsonl", Meta("mine", wt_), now);
  ASSERT_TRUE(core::IsDir(Path("home/.codex/sessions/2026/03/29")));
  EXPECT_EQ(findRollout(wt_, since, "", now).ID, "mine");
}

TEST_F(CodexLogTest, EventsAreReadOnceEachAndOnlyWhenTheirLineIsComplete) {
  const std::string log = LogFile(kNow, "rollout-t.jsonl", Meta("t", wt_), kNow);
  CodexTrack track;
  track.path = log;
  EXPECT_TRUE(track.update().empty());
  EXPECT_EQ(track.turn, "");

  // A line cut in the middle by a tick counts on the tick that completes it.
  const std::string started = Event("task_started");
  Append(log, started.substr(0, 40));
  EXPECT_TRUE(track.update().empty());
  Append(log, started.substr(40));
  EXPECT_EQ(track.update(), std::vector<std::string>{"started"});
  EXPECT_EQ(track.turn, "active");
  EXPECT_TRUE(track.update().empty());

  // Several events in one tick, in file order; lines of other kinds, keys
  // in another order and broken lines are passed over.
  Append(log, Event("agent_message", R"(,"message":"task_complete")") +
                  R"({"payload":{"type":"task_complete"},"type":"event_msg"})" "\n" +
                  R"({"type":"event_msg","payload":{"type":"task_complete")" "\n" +
                  Event("error", R"(,"message":"  stream closed\nretrying")") + Event("turn_aborted") +
                  Event("task_started") + Event("task_complete"));
  EXPECT_EQ(track.update(), (std::vector<std::string>{"aborted", "started", "complete"}));
  EXPECT_EQ(track.turn, "ended");
  EXPECT_EQ(track.err, "  stream closed\nretrying");
  EXPECT_EQ(firstLineText(track.err), "stream closed");
  EXPECT_EQ(track.offset(), static_cast<std::int64_t>(core::ReadFile(log)->size()));

  // A file that became shorter is read again from its start.
  ASSERT_TRUE(core::ReplaceFile(log, Event("task_started")).has_value());
  EXPECT_EQ(track.update(), std::vector<std::string>{"started"});
}

TEST_F(CodexLogTest, AnOverlongLineIsSkippedWithoutBeingKeptWhole) {
  const std::string log = LogFile(kNow, "rollout-big.jsonl", "", kNow);
  CodexTrack track;
  track.path = log;
  // An event line longer than any line the watch reads, written over two
  // ticks; the line after it is still read.
  const std::string padding(kMaxLogLine, 'x');
  Append(log, R"({"type":"event_msg","payload":{"type":"task_started","pad":")" + padding);
  EXPECT_TRUE(track.update().empty());
  Append(log, padding + "\"}}\n" + Event("task_complete"));
  EXPECT_EQ(track.update(), std::vector<std::string>{"complete"});
  // The first line of such a file is no header either.
  EXPECT_EQ(firstLineOf(log), "");
  const std::string small = LogFile(kNow, "rollout-small.jsonl", Meta("s", wt_) + Event("task_started"), kNow);
  EXPECT_EQ(firstLineOf(small), Meta("s", wt_));
}

// ---- The watch ----------------------------------------------------------

constexpr std::string_view kEnded =
    "turn ended without a Result on main; Codex is waiting at its prompt - type in its tab to carry on";
constexpr std::string_view kInterrupted =
    "turn interrupted without a Result on main; Codex is waiting at its prompt - type in its tab to carry on";

class CodexWatchTest : public CodexLogTest {
 protected:
  void SetUp() override {
    CodexLogTest::SetUp();
    ASSERT_EQ(::rmdir(wt_.c_str()), 0);
    Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "s1", wt_});
    GitHubResultWhileOnMain();
    r_ = CodexRunner();
    r_->record.Set("RunnerPid", "4242");
    r_->record.Set("Tool", "codex");
    r_->record.Write("running", "");
    log_ = LogFile(kNow, "rollout-2026-12-13T16-00-00-0199-thread.jsonl", Meta("0199-thread", wt_), kNow);
  }

  // The runner of a Codex run of "s1" in a tab, in the worktree.
  std::unique_ptr<R> CodexRunner() {
    Args a = ArgsFor("s1");
    a.Tool = "codex";
    a.Headless = false;
    a.Worktree = wt_;
    a.Notify = "toast";
    return MakeRunner(std::move(a));
  }

  std::unique_ptr<CodexWatch> Watch(LimitWatch* limits = nullptr) {
    return std::make_unique<CodexWatch>(*r_, kNow - 2s, "", limits);
  }

  state::Record Stored() {
    auto record = state::Read(r_->A.StatePath);
    EXPECT_TRUE(record.has_value());
    return record ? *record : state::New();
  }

  std::vector<std::string> Toasts() {
    std::vector<std::string> lines;
    const std::string text = core::ReadFile(Path("rec/toast.log")).value_or("");
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }

  std::unique_ptr<R> r_;
  std::string log_;
};

TEST_F(CodexWatchTest, ATurnEndWithoutTheResultIsToldOnceAndJudgedAgainAtTheRefresh) {
  auto watch = Watch();
  EXPECT_FALSE(watch->tick(kNow, {}));
  EXPECT_EQ(watch->track.path, log_);
  EXPECT_EQ(r_->record.Get("Attempt"), "codex:0199-thread");
  EXPECT_EQ(Stored().Get("Attempt"), "codex:0199-thread");

  // An interrupted turn with an error of several lines.
  Append(log_, Event("task_started") + Event("error", R"(,"message":" stream closed\nretrying ")") +
                   Event("turn_aborted"));
  watch->tick(kNow + 3s, {});
  const std::string interrupted = std::string(kInterrupted) + " (last error: stream closed)";
  EXPECT_EQ(Stored().State(), "stalled");
  EXPECT_EQ(Stored().Get("Reason"), interrupted);
  EXPECT_EQ(Stored().Get("Ended"), "");
  EXPECT_EQ(Toasts(), std::vector<std::string>{"Bench studio\twaiting   s1 - " + interrupted});

  // Codex still waits at the refresh: the turn is judged as ended now.
  watch->tick(kNow + 303s, {});
  const std::string ended = std::string(kEnded) + " (last error: stream closed)";
  EXPECT_EQ(Stored().Get("Reason"), ended);
  ASSERT_EQ(Toasts().size(), 2u);
  EXPECT_EQ(Toasts()[1], "Bench studio\twaiting   s1 - " + ended);

  // The same hint at the next refresh: nothing written, nothing shown.
  const std::string updated = Stored().Get("Updated");
  const std::string before = core::ReadFile(r_->A.StatePath).value_or("");
  watch->tick(kNow + 606s, {});
  EXPECT_EQ(core::ReadFile(r_->A.StatePath).value_or(""), before);
  EXPECT_EQ(Toasts().size(), 2u);

  // The Result lands on main while Codex waits: the next refresh finishes
  // the session, once.
  Write("on-main", "");
  watch->tick(kNow + 909s, {});
  EXPECT_EQ(Stored().State(), "finished");
  EXPECT_NE(Stored().Get("Ended"), "");
  ASSERT_EQ(Toasts().size(), 3u);
  EXPECT_EQ(Toasts()[2],
            "Bench studio\tfinished  s1 - its Result is on main; Codex stays open in its tab for a follow-up");
  watch->tick(kNow + 1212s, {});
  EXPECT_EQ(Toasts().size(), 3u);
  EXPECT_EQ(Stored().State(), "finished");
  (void)updated;
}

TEST_F(CodexWatchTest, ANewTurnMakesTheSessionRunningAgain) {
  auto watch = Watch();
  Append(log_, Event("task_started") + Event("task_complete"));
  watch->tick(kNow, {});
  EXPECT_EQ(Stored().State(), "stalled");
  EXPECT_EQ(Stored().Get("Reason"), kEnded);
  Append(log_, Event("task_started"));
  watch->tick(kNow + 3s, {});
  EXPECT_EQ(Stored().State(), "running");
  EXPECT_EQ(Stored().Get("Reason"), "");
  EXPECT_EQ(Toasts().size(), 1u);
}

TEST_F(CodexWatchTest, WithNoticesOffTheRecordStillFollows) {
  r_->A.Notify = "none";
  auto watch = Watch();
  Append(log_, Event("task_started") + Event("task_complete"));
  watch->tick(kNow, {});
  EXPECT_EQ(Stored().Get("Reason"), kEnded);
  Write("on-main", "");
  watch->tick(kNow + 300s, {});
  EXPECT_EQ(Stored().State(), "finished");
  EXPECT_TRUE(Toasts().empty());
}

TEST_F(CodexWatchTest, ARecordAnotherRunnerTookIsLeftAlone) {
  for (const auto& [key, value] : {std::pair{"RunnerPid", "9999"}, std::pair{"State", "attended"}}) {
    SCOPED_TRACE(key);
    state::Record other = Stored();
    other.Set("RunnerPid", "4242");
    other.Set("State", "running");
    other.Set(key, value);
    ASSERT_TRUE(state::Write(r_->A.StatePath, other, {}));
    const std::string before = *core::ReadFile(r_->A.StatePath);
    auto watch = Watch();
    Append(log_, Event("task_started") + Event("task_complete"));
    watch->tick(kNow, {});
    Write("on-main", "");
    watch->tick(kNow + 300s, {});
    (void)::unlink(Path("on-main").c_str());
    EXPECT_EQ(*core::ReadFile(r_->A.StatePath), before);
  }
  EXPECT_TRUE(Toasts().empty());
}

// A Codex run in a tab that begins over the launcher's record of its start
// (a retry) and whose own "running" write fails on a full disk leaves that
// record standing, a second older than the run and naming no runner. The
// watch takes it for the run's while nobody else has written it: the ending
// of a turn that finds the Result on main is stored, and the record is the
// run's own from then on. A record the launcher or a person wrote after the
// run started is left alone.
TEST_F(CodexWatchTest, TheRecordTheRunFoundIsTheRunsWhileNobodyElseWroteIt) {
  struct Case {
    std::string name;
    bool resumed;       // the rollout is known before the first look, so no store comes before the ending
    std::string after;  // written after the run started: "queued", "attended", "started" again; "" none
    bool ends;          // the ending is stored
  };
  const Case cases[] = {
      {"a new conversation's turn", false, "", true},
      {"a resumed conversation's turn", true, "", true},
      {"re-queued after the run started", false, "queued", false},
      {"taken over after the run started", false, "attended", false},
      {"started again after the run started", true, "started", false},
  };
  Write("on-main", "");
  const proc::Identity self = proc::Self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(Path("rec/toast.log").c_str());
    ASSERT_TRUE(core::ReplaceFile(log_, Meta("0199-thread", wt_)).has_value());
    r_ = CodexRunner();
    const state::Record launcher = BeginOverTheLaunchersRecord(*r_, kNow);
    ASSERT_TRUE(RunningWriteFailsOnAFullDisk(*r_));
    if (!c.after.empty()) {
      ASSERT_TRUE(WriteSinceTheRunStarted(*r_, launcher, c.after, kNow + 2s));
    }
    const std::string before = *core::ReadFile(r_->A.StatePath);

    auto watch = Watch();
    if (c.resumed) {
      ASSERT_TRUE(watch->track.followFromEnd(log_));
      r_->record.Set("Attempt", "codex:0199-thread");
      Append(log_, Event("task_complete"));
    } else {
      Append(log_, Event("task_started") + Event("task_complete"));
    }
    watch->tick(kNow, {});

    if (!c.ends) {
      EXPECT_EQ(*core::ReadFile(r_->A.StatePath), before);
      EXPECT_TRUE(Toasts().empty());
      continue;
    }
    const state::Record stored = Stored();
    EXPECT_EQ(stored.State(), "finished");
    EXPECT_EQ(stored.Get("RunnerPid"), std::to_string(self.pid));
    EXPECT_EQ(stored.Get("Started"), benchfile::Stamp(kNow));
    EXPECT_EQ(stored.Get("Attempt"), "codex:0199-thread");
    EXPECT_EQ(Toasts(), std::vector<std::string>{"Bench studio\tfinished  s1 - its Result is on main; Codex stays "
                                                 "open in its tab for a follow-up"});
  }
}

TEST_F(CodexWatchTest, ALogNeverFoundIsNotedOnceAndOneFoundLaterIsFollowed) {
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  auto watch = Watch();
  watch->tick(kNow, {});
  watch->tick(kNow + 100s, {});
  EXPECT_EQ(watch->unknown(), "");
  watch->tick(kNow + 118s, {});
  const std::string note = "its Codex session record was not found under " + Path("home/.codex/sessions") +
                           "; watching activity instead";
  EXPECT_EQ(watch->unknown(), note);

  log_ = LogFile(kNow, "rollout-late-0200.jsonl", Meta("0200", wt_) + Event("task_started") + Event("task_complete"),
                 kNow);
  watch->tick(kNow + 121s, {});
  EXPECT_EQ(watch->track.path, log_);
  EXPECT_EQ(Stored().Get("Reason"), kEnded);
  EXPECT_EQ(Stored().Get("Attempt"), "codex:0200");
  EXPECT_EQ(watch->unknown(), note);
}

// The token count of a spent five-hour window that reset `ago` before kNow.
std::string SpentWindow(std::chrono::seconds ago) {
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>((kNow - ago).time_since_epoch()).count();
  return Event("token_count", R"(,"info":null,"rate_limits":{"primary":{"used_percent":100,"resets_at":)" +
                                  std::to_string(reset) + "}}");
}

// A stand-in for Codex: a process the reopen may end.
pid_t Sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(CodexWatchTest, AUsageLimitIsWaitedOutAndEndsCodexForTheReopen) {
  const pid_t codex = Sleeper();
  ASSERT_GT(codex, 0);
  LimitWatch limits;
  auto watch = Watch(&limits);
  watch->setTool(codex, proc::StartTime(codex));

  // The reset is 10 minutes ahead (the window lifts a minute after it).
  Append(log_, Event("task_started") + Event("error", R"(,"message":"You've hit your usage limit.")") +
                   SpentWindow(-9min) + Event("task_complete"));
  watch->tick(kNow, {});
  const std::string until = "usage limit until 2026-12-13T16:10:00Z";
  EXPECT_EQ(Stored().State(), "running");
  EXPECT_EQ(Stored().Get("Reason"), until);
  EXPECT_EQ(Stored().Get("Waiting"), until);
  EXPECT_NE(out_.str().find("codex: waiting until "), std::string::npos) << out_.str();
  EXPECT_FALSE(limits.takeReopen().Reopen);

  EXPECT_FALSE(watch->tick(kNow + 9min, {}));
  EXPECT_TRUE(watch->tick(kNow + 10min, {}));
  EXPECT_NE(out_.str().find("limit reset - reopening the conversation to carry on"), std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(codex, &status, 0), codex);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const LimitWatch::Reopen reopen = limits.takeReopen();
  EXPECT_TRUE(reopen.Reopen);
  EXPECT_EQ(reopen.Model, "");
  EXPECT_EQ(limits.reopens(), 1);
}

TEST_F(CodexWatchTest, ANewTurnCancelsTheWaitingReopen) {
  const pid_t codex = Sleeper();
  ASSERT_GT(codex, 0);
  LimitWatch limits;
  auto watch = Watch(&limits);
  watch->setTool(codex, proc::StartTime(codex));
  Append(log_, Event("task_started") + Event("error", R"(,"message":"limit")") + SpentWindow(-9min) +
                   Event("task_complete"));
  watch->tick(kNow, {});
  EXPECT_EQ(Stored().Get("Waiting"), "usage limit until 2026-12-13T16:10:00Z");
  // The person typed into the tab before the reset.
  Append(log_, Event("task_started"));
  watch->tick(kNow + 1min, {});
  EXPECT_EQ(Stored().State(), "running");
  EXPECT_EQ(Stored().Get("Waiting"), "");
  EXPECT_FALSE(watch->tick(kNow + 11min, {}));
  EXPECT_FALSE(limits.takeReopen().Reopen);
  EXPECT_EQ(out_.str().find("limit reset"), std::string::npos);
  EXPECT_TRUE(proc::Same(codex, *proc::StartTime(codex)));  // still running
  ::kill(codex, SIGKILL);
  ::waitpid(codex, nullptr, 0);
}

// A pid taken by another process since the tool started is never ended.
TEST_F(CodexWatchTest, AReopenNeverSignalsAPidThatChangedHands) {
  LimitWatch limits;
  auto watch = Watch(&limits);
  // Our own pid, recorded with a start a minute earlier than its real one.
  watch->setTool(::getpid(), *proc::StartTime(::getpid()) - 60s);
  Append(log_, Event("task_started") + Event("error", R"(,"message":"limit")") + SpentWindow(5min) +
                   Event("task_complete"));
  EXPECT_TRUE(watch->tick(kNow, {}));  // due at once: reset already passed
  EXPECT_TRUE(limits.takeReopen().Reopen);
}

}  // namespace
}  // namespace trelvik::runner
