// Whose record a run writes: every writer of a run (the Claude Code hook,
// the Codex watch, the runner's ending, the heartbeat, the tool's pid and
// the runner's own stores) asks one test, so each takes the same records
// and leaves the same ones alone.

#include "runner/record_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "limits/limits.hpp"
#include "nativecall/nativecall.hpp"
#include "proc/proc.hpp"
#include "runner/codex_watch.hpp"
#include "runner/heartbeat.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

// The conversation of the Codex writer's run.
constexpr std::string_view kCodexAttempt = "codex:0199-thread";

class RecordOwnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    GitHubResultWhileOnMain();
    Write("on-main", "");
  }
};

// A tab run whose "running" write fails on a full disk after it left the
// queue leaves the record from before it: the launcher's record of its
// start, or the run's own "queued" record, which a wait for its
// prerequisites leaves with an older Started than the run's. That record
// is the run's to every writer: a store that keeps the session open makes
// it "running" (or "queued", for the waiter's own store), an ending ends
// it, and from then on it is the run's own record. A record the launcher, a
// person or another bench wrote after the run started is left as it is by
// every writer, and a writer in the runner's process then ends the run's
// writing for good.
TEST_F(RecordOwnerTest, EveryWriterOfARunTakesTheRunsRecordAndNoOther) {
  // The record stored when the writer comes.
  enum class Stored {
    kLaunchersRunning,  // the launcher's record of this start, as the run found it
    kOwnQueuedSlot,     // the run's own "queued" record, after a wait for a session slot
    kOwnQueuedAfter,    // the run's own "queued" record, after a wait for its prerequisites
    kLaunchersQueued,   // the launcher's "queued" record of this start, as the run found it
  };
  struct Row {
    const char* name;
    Stored stored;
    std::string since;  // what was written after the run started (WriteSinceTheRunStarted)
    bool runs;          // the record is the run's
    // The record written since carries the run's own conversation, so only
    // its State, Started or runner tells it apart.
    bool own_attempt = false;
  };
  const Row rows[] = {
      {"the launcher's record found unchanged", Stored::kLaunchersRunning, "", true},
      {"the run's own queued record after a slot wait", Stored::kOwnQueuedSlot, "", true},
      {"the run's own queued record after a wait for its prerequisites", Stored::kOwnQueuedAfter, "", true},
      {"the launcher's queued record found unchanged", Stored::kLaunchersQueued, "", true},
      {"re-queued by the launcher after the run started", Stored::kLaunchersRunning, "queued", false},
      {"taken over by a person after the run started", Stored::kLaunchersRunning, "attended", false},
      {"started again after the run started", Stored::kLaunchersRunning, "started", false},
      {"re-queued with the run's conversation", Stored::kLaunchersQueued, "queued", false, true},
      {"started again resuming the run's conversation", Stored::kLaunchersRunning, "started", false, true},
      {"carried on at another bench", Stored::kLaunchersRunning, "laptop", false, true},
      {"carried on at another bench over the run's own queued record", Stored::kOwnQueuedSlot, "laptop", false},
      {"carried on at another bench after a wait for its prerequisites", Stored::kOwnQueuedAfter, "laptop", false},
  };

  // What a writer does for the run `r` at its clock's time; `context` is
  // the run's hook context file. Each gives the State it stores over the
  // run's record, and whether that names what the run waits for. A writer
  // in the runner's process (`in_run`) knows afterwards whether the record
  // was another's.
  struct Writer {
    const char* name;
    const char* tool;
    std::function<void(R&, trelvik::testing::TestClock&, const std::string&)> act;
    const char* state;
    bool in_run = true;
    bool waits = false;
  };
  const proc::Identity self = proc::Self();
  const Writer writers[] = {
      {"the hook at a prompt", "claude",
       [this](R&, trelvik::testing::TestClock&, const std::string& context) { RunHook(context, "prompt", ""); },
       "running", false},
      {"the hook at a stop with the Result on main", "claude",
       [this](R&, trelvik::testing::TestClock&, const std::string& context) { RunHook(context, "stop", ""); },
       "finished", false},
      {"the Codex watch at a turn's end with the Result on main", "codex",
       [this](R& r, trelvik::testing::TestClock& clock, const std::string&) {
         CodexWatch watch(r, clock.Now() - 2s, "", nullptr);
         watch.track.path = Write("rollout.jsonl", "");
         r.record.Set("Attempt", std::string(kCodexAttempt));
         ASSERT_TRUE(core::AppendFile(watch.track.path, R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                                                        "\n")
                         .has_value());
         (void)watch.tick(clock.Now(), {});
       },
       "finished"},
      {"the runner's ending with the Result on main", "claude",
       [](R& r, trelvik::testing::TestClock& clock, const std::string&) {
         nativecall::Result outcome;
         outcome.Code = 0;
         const bool runs = r.record.StillTheRuns();
         EXPECT_EQ(r.ending(&outcome, clock.Now(), false, nullptr), runs ? 0 : 1);
       },
       "finished"},
      {"the heartbeat", "claude",
       [](R& r, trelvik::testing::TestClock& clock, const std::string&) {
         clock.Set(clock.Now() + kHeartbeatPeriod);
         Heartbeat(r.record, r.A.Worktree, {}, clock).Tick(clock.Now());
       },
       "running"},
      {"the tool's pid", "claude",
       [&self](R& r, trelvik::testing::TestClock&, const std::string&) {
         r.record.Set("ToolPid", std::to_string(self.pid));
         r.record.CopyToRunning({"ToolPid", "ToolStart", "Attempt"});
       },
       "running"},
      {"the runner's own store as an attempt starts", "claude",
       [](R& r, trelvik::testing::TestClock&, const std::string&) { (void)r.record.Write("running", ""); }, "running"},
      {"the runner's usage-limit wait, at its start and after a step", "claude",
       [](R& r, trelvik::testing::TestClock& clock, const std::string&) {
         (void)r.waitLimit(clock.Now() + 7min, limits::kUsage);
       },
       "running", true, true},
      {"the queued waiter's keep-alive", "claude",
       [](R& r, trelvik::testing::TestClock&, const std::string&) { (void)r.record.Write("queued", ""); }, "queued"},
      {"the slot wait's report", "claude",
       [](R& r, trelvik::testing::TestClock&, const std::string&) {
         (void)r.record.Write("queued", "waiting for a session slot - 1 of 1 in use");
       },
       "queued"},
  };

  for (const Row& row : rows) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(row.name) + ", " + writer.name);
      trelvik::testing::TestClock clock(Now());
      Args a = ArgsFor("s1");
      a.Tool = writer.tool;
      a.Headless = false;
      a.Notify = "none";
      auto r = MakeRunner(std::move(a), {.clock = clock});

      // The run begins over the launcher's record; a run that waits stores
      // its own "queued" record, and after a wait for its prerequisites
      // stamps its start anew.
      const bool waits = row.stored == Stored::kLaunchersQueued || row.stored == Stored::kOwnQueuedSlot ||
                         row.stored == Stored::kOwnQueuedAfter;
      const state::Record launcher = BeginOverTheLaunchersRecord(*r, clock.Now(), waits);
      if (row.stored == Stored::kOwnQueuedSlot) r->record.Write("queued", "waiting for a session slot");
      if (row.stored == Stored::kOwnQueuedAfter) {
        r->record.SetOutstanding({"A"});
        r->record.Write("queued", "");
        clock.Set(clock.Now() + 10min);
        r->record.SetOutstanding({});
        r->record.Set("Started", state::Stamp(clock));
      }

      // The tool starts as its mode starts it: the hook's context, then the
      // "running" write, which the full disk refuses.
      if (std::string_view(writer.tool) == "claude") {
        r->record.Set("Attempt", "claude:s1");
        r->record.Set("Transcript", "");
      } else {
        r->record.Set("Attempt", std::string(kCodexAttempt));
      }
      const std::string context = core::Join(logs_, "s1.hook.json");
      ASSERT_TRUE(r->writeHookContext(context).has_value());
      ASSERT_TRUE(RunningWriteFailsOnAFullDisk(*r));
      if (!row.since.empty()) {
        ASSERT_TRUE(WriteSinceTheRunStarted(*r, launcher, row.since, clock.Now() + 2s,
                                            row.own_attempt ? r->record.Get("Attempt") : ""));
      }
      const std::string before = core::ReadFile(r->A.StatePath).value_or("");

      writer.act(*r, clock, context);

      if (writer.in_run) {
        EXPECT_EQ(r->record.Elsewhere().has_value(), !row.runs);
      }
      if (!row.runs) {
        EXPECT_EQ(core::ReadFile(r->A.StatePath).value_or(""), before);
        continue;
      }
      const std::optional<state::Record> stored = state::Read(r->A.StatePath);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->State(), writer.state);
      // The run's own record from now on, with the start the run stamped.
      EXPECT_EQ(stored->Get("RunnerPid"), std::to_string(self.pid));
      EXPECT_EQ(stored->Get("RunnerStart"), self.start);
      EXPECT_EQ(stored->Get("Started"), r->record.Get("Started"));
      EXPECT_EQ(stored->Get("Attempt"), r->record.Get("Attempt"));
      EXPECT_EQ(stored->Get("Waiting").starts_with("usage limit until "), writer.waits);
      if (!writer.waits) {
        EXPECT_EQ(stored->Get("Waiting"), "");
      }
      const std::string_view state = writer.state;
      EXPECT_EQ(stored->Get("Ended").empty(), state == "running" || state == "queued");
    }
  }
}

}  // namespace
}  // namespace trelvik::runner
