// The runner's record writes, refusals, endings and signal guard.

#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <sstream>
#include <map>
#include <thread>

#include "benchfile/stamp.hpp"
#include "capacity/slots.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"
#include "runner/heartbeat.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/ending.hpp"
#include "testing/clock.hpp"
#include "testing/procs.hpp"
#include "testing/terminal.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

class RecordTest : public RunnerTest {
 protected:

  std::optional<state::Record> Stored(const R& r) const { return state::Read(r.A.StatePath); }

  // The lines of a test record kind ("toast", "awake"); none when missing.
  std::vector<std::string> Recorded(std::string_view kind) const {
    std::vector<std::string> lines;
    const std::string text = Read("rec/" + std::string(kind) + ".log");
    for (std::string_view line : core::Lines(text)) {
      if (line != "<missing>") lines.emplace_back(line);
    }
    return lines;
  }

  // The stopped.log lines, each split at its tabs.
  std::vector<std::vector<std::string>> StoppedLog() const {
    std::vector<std::vector<std::string>> out;
    auto text = core::ReadFile(Path("dev/.bench/stopped.log"));
    if (!text) return out;
    for (std::string_view line : core::Lines(*text)) {
      std::vector<std::string> fields;
      for (std::string_view f : core::Split(line, '\t')) fields.emplace_back(f);
      out.push_back(std::move(fields));
    }
    return out;
  }

  // For a forked child: the disk has room again by the ending's second try.
  static void RoomWhileTheEndingWaits(trelvik::testing::TestClock& clock) {
    clock.sleep = [&clock](std::chrono::nanoseconds d, std::stop_token) {
      clock.Set(clock.Now() + d);
      MakeRoom();
      return false;
    };
  }
  // Ends the run of a tool that exited with status 1, gh not answering.
  static void EndAfterStatus1(R& r) {
    nativecall::Result outcome;
    outcome.Code = 1;
    (void)r.ending(&outcome, Now(), false, nullptr);
  }
  static constexpr std::string_view kStatus1Reason =
      "no Result on main (gh could not be asked); tool exited with code 1";

  // Gives the clone a GitHub origin, so the ending asks gh about kelmora/app.
  void GitHubOrigin() { Git({"-C", clone_, "remote", "set-url", "origin", "https://github.com/kelmora/app.git"}); }

  // A fake gh for `session`: its pull request `pr` (none when empty),
  // whether its Result is on main, and whether the open pull request's
  // brief asks for an explicit review.
  void FakeGh(const std::string& session, const std::string& pr, bool on_main, bool review) {
    const std::string nodes =
        pr.empty() ? "[]" : R"([{"headRefName":")" + session + R"(","state":"OPEN","url":")" + pr + R"(","mergedAt":null}])";
    const std::string answer = R"({"data":{"r0":{"pullRequests":{"nodes":)" + nodes + "}}}}";
    const std::string view = R"({"state":"OPEN","url":")" + pr + R"(","headRefOid":"c0ffee"})";
    FakeTool("gh", "case \"$*\" in\n"
                   "  *graphql*) printf '%s' " + core::ShellQuote(answer) + " ;;\n"
                   "  *" + core::ShellQuote("briefs/" + session + ".md?ref=main") + "*) " +
                   (on_main ? "printf '## Result\\nDone.\\n'" : "echo 'gh: Not Found (HTTP 404)' >&2; exit 1") + " ;;\n"
                   "  *'pr view'*) " + (review ? "printf '%s' " + core::ShellQuote(view) : std::string("exit 1")) + " ;;\n"
                   "  *'ref=c0ffee'*) printf '## Result\\nCompletion: review\\nHold: design sign-off\\n' ;;\n"
                   "  *) exit 1 ;;\n"
                   "esac\n");
  }

};

// ---- write ----

TEST_F(RecordTest, WriteSetsTheKeysOfEachState) {
  auto r = MakeRunner(ArgsFor("s1"));
  r->A.Headless = true;
  r->record.Set("Started", "2024-01-01T00:00:00Z");
  r->record.SetOutstanding({"s0", "s00"});
  Write("dev/.bench/mirror/app.md", "Commit: abc123\nPublished: 2024-02-01T00:00:00Z\n");

  struct Case {
    std::string state;
    std::map<std::string, std::string> extra;
    bool ended;
    std::string waiting, mirror, reason;
  };
  // One file across the cases: each write replaces the whole record, so a
  // key the previous write set and this one does not is gone.
  const Case cases[] = {
      {"running", {}, false, "", "", "r-running"},
      {"stalled", {}, true, "", "", "r-stalled"},
      {"running", {}, false, "", "", "r-running"},
      {"queued", {}, false, "s0, s00", "", "r-queued"},
      {"stopped", {}, true, "s0, s00", "", "r-stopped"},
      {"failed", {}, true, "", "abc123", "r-failed"},
      {"running", {{"Reason", "from the extra fields"}, {"Ended", "kept"}, {"ToolPid", "42"}}, true, "", "",
       "from the extra fields"},
      // Last: an attended record is the person's, and the run writes no more.
      {"attended", {}, true, "", "", "r-attended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string reason = c.extra.contains("Reason") ? "ignored" : c.reason;
    r->record.Write(c.state, reason, c.extra);
    auto stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Get("State"), c.state);
    EXPECT_EQ(stored->Get("Reason"), c.reason);
    EXPECT_FALSE(stored->Get("Updated").empty());
    if (c.extra.contains("Ended")) {
      EXPECT_EQ(stored->Get("Ended"), "kept");
    } else {
      EXPECT_EQ(!stored->Get("Ended").empty(), c.ended);
      if (c.ended) {
        EXPECT_EQ(stored->Get("Ended"), stored->Get("Updated"));
      }
    }
    EXPECT_EQ(stored->Get("Waiting"), c.waiting);
    EXPECT_EQ(stored->Get("Mirror"), c.mirror);
    EXPECT_EQ(stored->Get("ToolPid"), c.extra.contains("ToolPid") ? "42" : "");
    EXPECT_EQ(stored->Get("Started"), "2024-01-01T00:00:00Z");
  }
  // The writes never change the base record itself.
  EXPECT_FALSE(r->record.Has("State"));
  EXPECT_FALSE(r->record.Has("Reason"));

  // The awake hold follows the states: taken once for running, stalled,
  // running and queued in a row, given back by "stopped", taken again by
  // the last "running" and given back by "attended".
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(Recorded("awake"),
            (std::vector<std::string>{"s1\thold\t" + pid, "s1\trelease", "s1\thold\t" + pid, "s1\trelease"}));
}

// ---- notStarted ----

TEST_F(RecordTest, NotStartedRecordsPrintsNotifiesAndGivesBackTheSlot) {
  struct Case {
    std::string notify;
    bool notice;
  };
  OneSessionSlot();
  for (const Case& c : {Case{"toast", true}, Case{"none", false}, Case{"None", true}}) {
    SCOPED_TRACE(c.notify);
    ::unlink(Path("rec/toast.log").c_str());
    out_.Take();
    auto r = MakeRunner(ArgsFor("s1"));
    r->A.Notify = c.notify;
    auto held = capacity::TrySlot(r->machine, coding_, Now(), r->slot.Entry());
    ASSERT_TRUE(held && held->Granted);

    EXPECT_EQ(r->notStarted("claude not found on PATH"), 1);
    EXPECT_TRUE(r->waitDone);
    auto stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Get("State"), "failed");
    EXPECT_EQ(stored->Get("Reason"), "claude not found on PATH");
    EXPECT_EQ(out_.str(), "\nnot started  s1: claude not found on PATH\n");
    EXPECT_EQ(Recorded("toast"), c.notice ? std::vector<std::string>{"Bench studio\tnot started  s1: claude not found on PATH"}
                                          : std::vector<std::string>{});
    EXPECT_FALSE(capacity::PhaseOf(coding_, "s1").has_value());
  }
}

// ---- ending ----

TEST_F(RecordTest, EndingsRecordPrintLogNotifyAndExit) {
  GitHubOrigin();
  const std::string pr = "https://github.com/kelmora/app/pull/7";
  struct Case {
    std::string name;
    std::function<void(R&)> arrange;  // gh, worktree and run details
    std::optional<int> code;          // the tool's exit status; none: no outcome
    bool conversation;
    std::optional<Override> override;
    std::string state, reason, line;  // the record and the console's last line
    std::optional<std::string> stopped;  // stopped.log's third field; none: no line
    int status;
  };
  const std::string wt = core::Join(coding_, "wt-s1");
  const std::string transcript = Path("logs/s1-20250101-120000.log");
  const Case cases[] = {
      {"finished with its pull request",
       [&](R&) { FakeGh("s1", pr, true, false); }, 0, false, std::nullopt, "finished", "",
       "finished  s1  (<1 min)   " + pr, std::nullopt, 0},
      {"pull request awaiting review",
       [&](R&) { FakeGh("s1", pr, false, true); }, 0, false, std::nullopt, "pr-open",
       "awaiting explicit review: design sign-off — " + pr,
       "pr-open    s1  (<1 min)   awaiting explicit review: design sign-off — " + pr + "; transcript: " + transcript,
       std::nullopt, 1},
      {"failed tool in a dirty worktree",
       [&](R&) {
         FakeGh("s1", "", false, false);
         Git({"-C", clone_, "worktree", "add", "--quiet", "-b", "s1", wt});
         Write("dev/wt-s1/left.txt", "work\n");
       },
       3, false, std::nullopt, "failed", "no Result on main; tool exited with code 3; worktree left dirty",
       "failed    s1  (<1 min)   no Result on main; tool exited with code 3; worktree left dirty; transcript: " +
           transcript,
       transcript, 3},
      {"conversation in a tab, gh missing, empty worktree removed",
       [&](R&) { ASSERT_TRUE(core::MakeDirs(wt).has_value()); }, std::nullopt, true, std::nullopt, "failed",
       "no Result on main (gh could not be asked)",
       "failed    s1  (<1 min)   no Result on main (gh could not be asked); its conversation: reply retry s1 in "
       "the launcher to carry it on",
       "", 1},
      {"stopped by its caller, Codex resume named",
       [&](R& r) { r.codexResume = "codex resume 'th 1'"; }, -1, false,
       Override{"stopped", "the remote work lease lapsed; its tool was stopped"}, "stopped",
       "the remote work lease lapsed; its tool was stopped",
       "stopped    s1  (<1 min)   the remote work lease lapsed; its tool was stopped; resume: codex resume 'th 1' (or "
       "reply retry s1 in the launcher)",
       "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("bin/gh").c_str());
    ::unlink(Path("rec/toast.log").c_str());
    ::unlink(Path("dev/.bench/stopped.log").c_str());
    Write("dev/.bench/mirror/app.md", "Commit: abc123\nPublished: 2200-01-01T00:00:00Z\n");
    out_.Take();
    auto r = MakeRunner(ArgsFor("s1"));
    r->A.Worktree = wt;
    r->transcript = transcript;
    r->record.Set("Started", "2025-01-01T12:00:00Z");
    c.arrange(*r);
    nativecall::Result outcome;
    if (c.code) outcome.Code = *c.code;

    const int status = r->ending(c.code ? &outcome : nullptr, Now(), c.conversation, c.override ? &*c.override : nullptr);
    EXPECT_EQ(status, c.status);

    auto stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Get("State"), c.state);
    EXPECT_EQ(stored->Get("Reason"), c.reason);
    EXPECT_EQ(stored->Get("Mirror"), "abc123");
    EXPECT_FALSE(stored->Get("Ended").empty());
    EXPECT_EQ(stored->Get("PR"), c.name == "finished with its pull request" || c.state == "pr-open" ? pr : "");

    const std::string printed = out_.str();
    const std::vector<std::string_view> lines = core::Lines(printed);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(lines[lines.size() - 2], "");
    if (c.name.find("empty worktree removed") != std::string::npos) {
      EXPECT_EQ(lines.front(), "removed the empty worktree " + wt);
      EXPECT_FALSE(core::Exists(wt));
    }

    const auto stopped = StoppedLog();
    if (c.stopped) {
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0], (std::vector<std::string>{stopped[0][0], "s1", *c.stopped}));
    } else {
      EXPECT_TRUE(stopped.empty());
    }

    const std::string notice = c.state == "finished"
                                   ? "finished  s1  (<1 min)"
                                   : c.state + "    s1  (<1 min)  " + c.reason;
    EXPECT_EQ(Recorded("toast"), std::vector<std::string>{"Bench studio\t" + notice});
    if (c.name.find("dirty") != std::string::npos) Git({"-C", clone_, "worktree", "remove", "--force", wt});
  }
}

// On a full disk the ending is tried again until there is room; where there
// never is, the run's line in the stopped log stands for it, so the run reads
// as ended, not cut off. A child process whose file-size limit lies between a
// stopped-log line and the record stands for the full disk.
TEST_F(RecordTest, EndingWaitsForRoomElseTheStoppedLogHoldsIt) {
  struct Case {
    std::string name;
    int full_tries;  // writes that fail before there is room again; -1: never room
    std::optional<Override> override;
    bool stored;
  };
  const Override finished{"finished", ""};
  const Case cases[] = {
      {"room after two tries", 2, std::nullopt, true},
      {"never room, a failed run", -1, std::nullopt, false},
      {"never room, a finished run", -1, finished, false},
  };
  const std::string transcript = Path("logs/s1-20250101-120000.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("dev/.bench/stopped.log").c_str());
    ::unlink(Path("printed.txt").c_str());
    trelvik::testing::TestClock clock(Now());
    context::Context ctx{.clock = clock};
    auto r = MakeRunner(ArgsFor("s1"), ctx);
    r->A.Notify = "none";
    r->transcript = transcript;
    for (const auto& [key, value] : std::map<std::string, std::string>{{"Started", state::Stamp(clock)},
                                                                       {"Bench", "studio"},
                                                                       {"Tool", "claude"},
                                                                       {"Repo", "app"},
                                                                       {"Worktree", r->A.Worktree},
                                                                       {"Transcript", transcript}})
      r->record.Set(key, value);
    r->record.Write("running", "");
    const std::string running = Read("plan/app/Code-Sessions/s1.state.md");
    constexpr rlim_t kRoom = 250;
    ASSERT_GT(running.size(), kRoom);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FillTheDisk(kRoom);
      int tries = 0;
      clock.sleep = [&](std::chrono::nanoseconds d, std::stop_token) {
        clock.Set(clock.Now() + d);
        if (++tries == c.full_tries) MakeRoom();
        return false;
      };
      (void)r->ending(nullptr, Now(), false, c.override ? &*c.override : nullptr);
      MakeRoom();
      (void)core::ReplaceFile(Path("printed.txt"), out_.str());
      ::_exit(0);
    }
    ASSERT_EQ(trelvik::testing::Reap(child, 60s), 0);

    const std::optional<state::Record> stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    const auto stopped = StoppedLog();
    const std::string printed_text = Read("printed.txt");
    const std::vector<std::string_view> printed = core::Lines(printed_text);
    if (c.stored) {
      EXPECT_EQ(stored->Get("State"), "failed");
      EXPECT_FALSE(stored->Get("Ended").empty());
    } else {
      EXPECT_EQ(Read("plan/app/Code-Sessions/s1.state.md"), running);
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0], (std::vector<std::string>{stopped[0][0], "s1", transcript}));
      EXPECT_TRUE(state::EndedByStoppedLog(*stored, "s1", state::StoppedMoments(coding_)));
      const std::string warning = "could not store the ending in " + r->A.StatePath + "; the stopped log holds it";
      EXPECT_NE(std::find(printed.begin(), printed.end(), warning), printed.end()) << printed_text;
    }
  }
}

// A queued run whose "running" write the full disk refused still reads
// "queued" in its own record; its ending, once there is room, replaces it.
// Both queued waits leave such a record: the slot wait's, and the wait for
// prerequisites, after which the run stamps its start anew.
TEST_F(RecordTest, AQueuedRunWhoseRunningWriteFailedStillGetsItsEnding) {
  struct Case {
    std::string name;
    std::string queued_reason;
    bool restamped;  // the start stamped again after the queued record
  };
  const Case cases[] = {
      {"waited for a session slot", "waiting for a session slot", false},
      {"waited for its prerequisites", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("dev/.bench/stopped.log").c_str());
    trelvik::testing::TestClock clock(Now());
    context::Context ctx{.clock = clock};
    auto r = MakeRunner(ArgsFor("s1"), ctx);
    r->A.Notify = "none";
    const proc::Identity self = proc::Self();
    r->record.Set("RunnerPid", std::to_string(self.pid));
    r->record.Set("RunnerStart", self.start);
    r->record.Set("Started", "2025-01-01T12:00:00Z");
    r->record.Write("queued", c.queued_reason);
    if (c.restamped) r->record.Set("Started", "2025-01-01T12:30:00Z");
    ASSERT_TRUE(RunningWriteFailsOnAFullDisk(*r));

    // The disk is still full at the ending's first try.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FillTheDisk(64);
      RoomWhileTheEndingWaits(clock);
      EndAfterStatus1(*r);
      ::_exit(0);
    }
    ASSERT_EQ(trelvik::testing::Reap(child, 60s), 0);

    const std::optional<state::Record> stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Get("State"), "failed");
    EXPECT_EQ(stored->Get("Reason"), kStatus1Reason);
    EXPECT_EQ(stored->Get("Waiting"), "");
    EXPECT_FALSE(stored->Get("Ended").empty());
    EXPECT_EQ(stored->Get("Started"), c.restamped ? "2025-01-01T12:30:00Z" : "2025-01-01T12:00:00Z");
  }
}

// A retried row that gets its slot at once finds the launcher's "running"
// record of its start, stamped a second before the run stamps its own. When
// the run's own "running" write fails on a full disk, that record stands;
// once there is room the ending replaces it, also after the run's heartbeat
// and the tool's pid were stored into it meanwhile (the first of those
// stores makes it the run's own). A record written after
// the run started (the launcher's re-queue, a person's take-over, a new
// start of the row) refuses the ending, and a new start's record takes
// neither the run's heartbeat nor its tool's pid.
TEST_F(RecordTest, TheLaunchersRecordOfThisStartTakesTheEndingWhenTheRunsOwnWriteFailed) {
  // When there is room again: for the tool's pid (and the heartbeat after
  // it), only for the heartbeat, or only while the ending waits.
  enum class Room { kForTheTool, kForTheHeartbeat, kWhileTheEndingWaits };
  struct Case {
    std::string name;
    Room room;
    bool restarted;     // the launcher starts the row again before the tool's pid and the heartbeat
    std::string after;  // the State a launcher writes after them; "" for none
    std::string want;   // the stored State in the end
  };
  const Case cases[] = {
      {"room again while the ending waits", Room::kWhileTheEndingWaits, false, "", "failed"},
      {"room again before the ending, the record kept fresh", Room::kForTheTool, false, "", "failed"},
      {"room again only for the heartbeat", Room::kForTheHeartbeat, false, "", "failed"},
      {"re-queued by the launcher after the run started", Room::kForTheTool, false, "queued", "queued"},
      {"taken over by a person after the run started", Room::kForTheTool, false, "attended", "attended"},
      {"started again by the launcher, the new start's record left as it is by the run", Room::kForTheTool, true, "",
       "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("dev/.bench/stopped.log").c_str());
    trelvik::testing::TestClock clock(Now());
    context::Context ctx{.clock = clock};
    auto r = MakeRunner(ArgsFor("s1"), ctx);
    r->A.Notify = "none";

    const state::Record launcher = BeginOverTheLaunchersRecord(*r, clock.Now());
    const proc::Identity self = proc::Self();
    ASSERT_EQ(r->record.Get("Attempt"), "conv-1");
    ASSERT_TRUE(RunningWriteFailsOnAFullDisk(*r));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The disk stays full until the room the case gives.
      if (c.room != Room::kForTheTool) FillTheDisk(64);
      if (c.room == Room::kWhileTheEndingWaits) {
        RoomWhileTheEndingWaits(clock);
      } else {
        if (c.restarted && !WriteSinceTheRunStarted(*r, launcher, "started", clock.Now() + 1s)) ::_exit(4);
        const std::string restart = core::ReadFile(r->A.StatePath).value_or("");
        r->record.Set("ToolPid", std::to_string(self.pid));
        r->record.CopyToRunning({"ToolPid"});
        MakeRoom();
        clock.Set(clock.Now() + kHeartbeatPeriod);
        Heartbeat(r->record, r->A.Worktree, {}, clock).Tick(clock.Now());
        // The first of them that is stored makes the record the run found
        // its own; the new start's record is not the run's to amend.
        const std::optional<state::Record> fresh = Stored(*r);
        if (c.restarted) {
          if (core::ReadFile(r->A.StatePath).value_or("") != restart) ::_exit(3);
        } else if (!fresh || fresh->Get("RunnerPid") != std::to_string(self.pid) ||
                   fresh->Get("ToolPid") != std::to_string(self.pid) || fresh->Get("Updated") != state::Stamp(clock)) {
          ::_exit(3);
        }
      }
      if (!c.after.empty() && !WriteSinceTheRunStarted(*r, launcher, c.after, clock.Now())) ::_exit(4);
      EndAfterStatus1(*r);
      ::_exit(0);
    }
    ASSERT_EQ(trelvik::testing::Reap(child, 60s), 0) << "3: not amended; 4: not written since the run started";

    const std::optional<state::Record> stored = Stored(*r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Get("State"), c.want);
    if (c.restarted) {
      EXPECT_EQ(stored->Get("Started"), benchfile::Stamp(clock.Now() + 1s));
    }
    if (c.want != "failed") continue;
    EXPECT_EQ(stored->Get("Reason"), kStatus1Reason);
    EXPECT_EQ(stored->Get("Started"), r->record.Get("Started"));
    EXPECT_EQ(stored->Get("RunnerPid"), std::to_string(proc::Self().pid));
    EXPECT_EQ(stored->Get("Attempt"), "conv-1");
    EXPECT_FALSE(stored->Get("Ended").empty());
  }
}

// An ending the record refuses (a newer run holds it, or the run keeps no
// record) is not a lost ending: nothing is said about storing it, and a
// finished run leaves no stopped line that would read the newer run as ended.
// A run whose record a newer run holds says it was carried on elsewhere.
TEST_F(RecordTest, AnEndingTheRecordRefusesIsNotReportedLost) {
  GitHubOrigin();
  const std::string pr = "https://github.com/kelmora/app/pull/7";
  for (const bool newer : {true, false}) {
    SCOPED_TRACE(newer ? "a newer run holds the record" : "no record path");
    ::unlink(Path("dev/.bench/stopped.log").c_str());
    FakeGh("s1", pr, true, false);
    out_.Take();
    auto r = MakeRunner(ArgsFor("s1"));
    r->A.Notify = "none";
    r->record.Set("Started", "2025-01-01T12:00:00Z");
    std::string before;
    if (newer) {
      r->record.Write("queued", "", {{"Started", "2025-01-01T13:00:00Z"}, {"RunnerPid", "4242"}});
      before = Read("plan/app/Code-Sessions/s1.state.md");
    } else {
      r->A.StatePath.clear();
    }

    EXPECT_EQ(r->ending(nullptr, Now(), false, nullptr), newer ? 1 : 0);
    if (newer) {
      EXPECT_EQ(Read("plan/app/Code-Sessions/s1.state.md"), before);
      EXPECT_NE(out_.str().find("\ncarried on elsewhere  s1: its record was taken over; this run stops here and "
                                "writes nothing more\n"),
                std::string::npos)
          << out_.str();
    }
    EXPECT_TRUE(StoppedLog().empty());
    EXPECT_EQ(out_.str().find("could not store the ending"), std::string::npos) << out_.str();
  }
}

TEST_F(RecordTest, NotifyNoneKeepsTheEndingQuiet) {
  auto r = MakeRunner(ArgsFor("s1"));
  r->A.Notify = "none";
  EXPECT_EQ(r->ending(nullptr, Now(), false, nullptr), 1);
  EXPECT_EQ(Stored(*r)->Get("State"), "failed");
  EXPECT_TRUE(Recorded("toast").empty());
}

TEST_F(RecordTest, EndingIsNotOverwrittenByAHeartbeatThatReadTheRecordFirst) {
  auto r = MakeRunner(ArgsFor("s1"));
  r->record.Set("Started", state::Stamp(context::SystemClock()));
  r->record.Write("running", "");
  const Override stop{"stopped", "the remote work lease lapsed; its tool was stopped"};

  // A heartbeat-style writer: under the record lock it reads the stored
  // record, does its work and writes it back while it is still running.
  std::atomic<bool> endingDone{false};
  std::thread ending;
  r->record.Amend([&](state::Record& stored) {
    EXPECT_EQ(stored.State(), "running");
    ending = std::thread([&] {
      (void)r->ending(nullptr, Now(), false, &stop);
      endingDone = true;
    });
    // Long enough for an ending that ignores the lock to have stored itself.
    for (int i = 0; i < 100 && !endingDone; ++i) std::this_thread::sleep_for(2ms);
    stored.Set("LastActivity", state::Stamp(context::SystemClock()));
    return true;
  });
  ASSERT_TRUE(ending.joinable());
  ending.join();
  EXPECT_EQ(Stored(*r)->Get("State"), "stopped");
  EXPECT_EQ(Stored(*r)->Get("Reason"), stop.Reason);
}

// The slot is given back before the finished tab waits for the person: a
// real runner-like child whose standard input is a terminal holds a slot,
// ends, and is seen waiting for Enter without its slot entry.
TEST_F(RecordTest, SlotIsGivenBackBeforeTheTabWaitsForEnter) {
  OneSessionSlot();
  trelvik::testing::Terminal tab([&] {
    ui::SetOut(out_.Before());
    ::unsetenv("TRELVIK_TEST");  // the tab hold stays away in test-fixture mode
    auto r = MakeRunner(ArgsFor("s1"));
    r->A.Headless = false;
    r->A.Notify = "none";
    auto held = capacity::TrySlot(r->machine, coding_, Now(), r->slot.Entry());
    if (!held || !held->Granted) return 91;
    return r->ending(nullptr, Now(), false, nullptr);
  });
  ASSERT_TRUE(tab.ReadUntilShown("Press Enter to close this tab.", 1, 10s));
  EXPECT_FALSE(capacity::PhaseOf(coding_, "s1").has_value());
  tab.Type("\n");
  EXPECT_EQ(tab.Wait(5s), 1) << tab.ScreenTail();
}

// ---- interrupt ----

// A forked child that arms the guard (or arms and disarms it) with a
// thread already running, reports readiness, and waits to be signalled.
TEST_F(RecordTest, InterruptRunsTheActionAndExits130OnlyWhileArmed) {
  struct Case {
    int sig;
    bool disarm;
  };
  for (const Case& c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(::strsignal(c.sig) + std::string(c.disarm ? " disarmed" : " armed"));
    const std::string marker = Path("action-ran");
    ::unlink(marker.c_str());
    auto ready = core::Pipe();
    ASSERT_TRUE(ready.has_value());
    const pid_t child = ::fork();
    if (child == 0) {
      // A task started before the guard, with the signals not blocked.
      std::thread other([] { std::this_thread::sleep_for(10s); });
      other.detach();
      auto r = MakeRunner(ArgsFor("s1"));
      auto stop = interrupt([&] { (void)core::ReplaceFile(marker, "ran\n"); });
      if (c.disarm) stop();
      (void)::write(ready->second.get(), "1", 1);
      for (;;) ::pause();
    }
    ready->second.Reset();
    char byte;
    ASSERT_EQ(::read(ready->first.get(), &byte, 1), 1);
    ASSERT_EQ(::kill(child, c.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.disarm) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig);
      EXPECT_FALSE(core::Exists(marker));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
      EXPECT_EQ(Read("action-ran"), "ran\n");
    }
  }
}

}  // namespace
}  // namespace trelvik::runner
