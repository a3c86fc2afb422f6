#include "portal/requests.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "portal/test_sessions.hpp"
#include "proc/proc.hpp"
#include "state/keys.hpp"
#include "testing/env.hpp"
#include "testing/key_block.hpp"
#include "testing/procs.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;
namespace key = state::key;

TEST(ReplyText, TheLastLinesPlainClippedAndRedacted) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  std::string last30;
  for (int i = 71; i <= 100; ++i) last30 += (i > 71 ? "\n" : "") + ("line " + std::to_string(i));
  const struct {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"the last 30 of 100 lines", hundred + "\n  \n", last30},
      {"a line of 500 characters is cut to 300", std::string(500, 'x'), std::string(300, 'x') + "…"},
      {"colours go", "\x1b[31mNothing was started.\x1b[0m\r\n", "Nothing was started."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::ReplyText(c.output), c.want);
  }
  // More than 4000 characters: the last 4000 after "…".
  std::string long_output;
  for (int i = 0; i < 30; ++i) long_output += std::string(200, static_cast<char>('a' + i % 26)) + "é\n";
  const std::string text = detail::ReplyText(long_output);
  EXPECT_TRUE(text.starts_with("…")) << text.substr(0, 20);
  EXPECT_EQ(core::RuneCount(text), 4001u);
  EXPECT_TRUE(text.ends_with(std::string(200, 'd') + "é"));
}

// The launcher child's output is redacted whole before it is cut to its last
// 30 lines and each line to 300 characters: a key whose begin marker lies
// above the last lines, the tail of a key printed after a whole one, or a
// token across a line's clip, does not pass.
TEST(ReplyText, TheWholeOutputIsRedactedBeforeItIsCut) {
  const std::string body = core::JoinWords(trelvik::testing::KeyBody(50), "\n") + "\n";
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string wide(280, 'x');
  const struct {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"a key above the last 30 lines", "starting\n" + begin + body + end + "Nothing was started.\n",
       "starting\n[redacted]\nNothing was started."},
      {"a key without its end marker", "starting\n" + begin + body, "starting\n[redacted]"},
      {"a whole key, then another's tail (cat a.pem; tail -n 4 b.pem)",
       "starting\n" +
           trelvik::testing::Joined(trelvik::testing::Lines(
               {trelvik::testing::WholeKey(60, 2), trelvik::testing::KeyTail(62, 3), {"Nothing was started."}})) +
           "\n",
       "starting\n[redacted]\nNothing was started."},
      {"a token across the clip of its line", wide + " ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8\n",
       wide + " [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::ReplyText(c.output), c.want);
  }
}

TEST(ReplyText, DurationsAndNames) {
  EXPECT_EQ(detail::Duration(180s), "3m0s");
  EXPECT_EQ(detail::Duration(60s), "1m0s");
  EXPECT_EQ(detail::Duration(45s), "45s");
  const struct {
    const char* name;
    bool ok;
  } names[] = {
      {"0601_ab_x", true},    {"060101_A.b-c", true}, {"123_ab", false},  {"1234567_ab", false},
      {"0601_-x", false},     {"0601_ab x", false},   {"../0601_ab", false}, {"0601_", false},
  };
  for (const auto& n : names) EXPECT_EQ(detail::ReplyNameOK(n.name), n.ok) << n.name;
}

using RequestsTest = testing::SessionsBenchTest;

TEST_F(RequestsTest, EachKindIsCarriedOutOrRefusedWithItsReason) {
  Session("0601_ab_run", "running");
  Session("0601_ab_done", "finished");
  Session("0601_ab_far", "running");
  {
    auto r = state::Read(RecordPath("0601_ab_far"));
    r->Set(key::kBench, "other");
    ASSERT_TRUE(state::Write(RecordPath("0601_ab_far"), *r, {}));
  }
  Session("0601_ab_desk", "", "Attended: yes\n");
  Session("0601_ab_new", "");
  const struct {
    const char* name;
    Request request;
    bool ok;
    std::string message;
  } cases[] = {
      {"drop runs the launcher", Asked("drop", "0601_ab_new"), true,
       "launcher launch --bench-file " + Path("dev/BENCH.md") + " --select drop 0601_ab_new --no-color --no-pull"},
      {"retry runs the launcher", Asked("retry", "0601_ab_done"), true,
       "launcher launch --bench-file " + Path("dev/BENCH.md") + " --select retry 0601_ab_done --no-color --no-pull"},
      {"queue replies the name alone", Asked("queue", "0601_ab_new"), true,
       "launcher launch --bench-file " + Path("dev/BENCH.md") + " --select 0601_ab_new --no-color --no-pull"},
      {"drop of an attended session runs", Asked("drop", "0601_ab_desk"), true,
       "launcher launch --bench-file " + Path("dev/BENCH.md") + " --select drop 0601_ab_desk --no-color --no-pull"},
      {"queue of an attended session", Asked("queue", "0601_ab_desk"), false,
       "0601_ab_desk is attended: it is started at the bench, with you there"},
      {"not a session name", Asked("queue", "../BENCH"), false, "not a session name: ../BENCH"},
      {"no such session", Asked("retry", "0601_ab_gone"), false,
       "0601_ab_gone is not in a sessions folder studio reads"},
      {"stop of a finished session", Asked("stop", "0601_ab_done"), false, "0601_ab_done is finished, not running"},
      {"status of a session without a record", Asked("status", "0601_ab_new"), false,
       "0601_ab_new has no state record on studio"},
      {"status of another bench's session", Asked("status", "0601_ab_far"), false,
       "0601_ab_far is on other, not on studio"},
      {"a kind in capitals is unknown", Asked("Stop", "0601_ab_run"), false,
       "this trelvik does not know the request Stop; reply update on the bench"},
  };
  detail::Loop loop = NewLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = loop.CarryOut(c.request);
    EXPECT_EQ(a.OK, c.ok);
    EXPECT_EQ(a.Message, c.message);
    EXPECT_FALSE(a.Report.has_value());
  }
  const Answer status = loop.CarryOut(Asked("status", "0601_ab_run"));
  EXPECT_TRUE(status.OK);
  ASSERT_TRUE(status.Report.has_value());
  EXPECT_EQ(status.Report->State, "running");
  EXPECT_TRUE(status.JSON().starts_with(R"({"ok":true,"status":{)")) << status.JSON();
  EXPECT_EQ(printed_.front(), "portal: drop 0601_ab_new, asked by ann");
  // The stopped session's record was left as it was.
  EXPECT_EQ(state::Read(RecordPath("0601_ab_done"))->State(), "finished");
}

TEST_F(RequestsTest, ALauncherThatRefusesOrHangsIsNotCarriedOut) {
  Session("0601_ab_new", "");
  detail::Loop loop = NewLoop();
  Launcher("for i in $(seq 1 40); do echo \"row $i\"; done\necho 'Nothing was started.' >&2\nexit 1\n");
  const Answer refused = loop.CarryOut(Asked("queue", "0601_ab_new"));
  EXPECT_FALSE(refused.OK);
  EXPECT_TRUE(refused.Message.starts_with("row 12\n")) << refused.Message;
  EXPECT_TRUE(refused.Message.ends_with("row 40\nNothing was started.")) << refused.Message;
}

// Waits until `pid`, a child of this process, ended; whether SIGTERM ended it.
bool EndedByTerm(int pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RequestsTest, StopEndsTheRecordedProcessesAndKeepsWhatTheRunnerStoredSince) {
  Session("0601_ab_run", "running");
  trelvik::testing::Child tool, runner;
  ASSERT_TRUE(tool.ok() && runner.ok());
  auto r = state::Read(RecordPath("0601_ab_run"));
  r->Set(key::kToolPid, std::to_string(tool.pid()));
  r->Set(key::kToolStart, proc::FormatStamp(proc::StartTime(tool.pid()).value_or(proc::Time{})));
  // A runner recorded without its start is never signalled: its pid alone
  // could belong to any process by now.
  r->Set(key::kRunnerPid, std::to_string(runner.pid()));
  ASSERT_TRUE(state::Write(RecordPath("0601_ab_run"), *r, {}));

  detail::Loop loop = NewLoop();
  ASSERT_NE(loop.view(), nullptr);
  // The runner stores more after the cycle read the sessions.
  r->Set(key::kPR, "https://github.com/o/app/pull/9");
  ASSERT_TRUE(state::Write(RecordPath("0601_ab_run"), *r, {}));

  const Answer a = loop.CarryOut(Asked("stop", "0601_ab_run", ""));
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Message, "stopped 0601_ab_run: ended its tool (pid " + std::to_string(tool.pid()) +
                           "); reply retry 0601_ab_run to carry it on");
  EXPECT_TRUE(EndedByTerm(tool.pid()));
  EXPECT_EQ(::kill(runner.pid(), 0), 0);
  const auto stored = state::Read(RecordPath("0601_ab_run"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->State(), "stopped");
  EXPECT_EQ(stored->Get(key::kReason), "stopped from the portal by the portal");
  EXPECT_EQ(stored->Get(key::kPR), "https://github.com/o/app/pull/9");
  EXPECT_EQ(stored->Get(key::kUpdated), stored->Get(key::kEnded));
  const std::string stopped_log = Read("dev/.bench/stopped.log");
  EXPECT_NE(stopped_log.find("\t0601_ab_run\t/logs/0601_ab_run.log\n"), std::string::npos) << stopped_log;

  // Once both are gone the stop still records the session.
  Session("0601_ab_two", "stalled");
  loop.forget();
  const Answer gone = loop.CarryOut(Asked("stop", "0601_ab_two"));
  EXPECT_TRUE(gone.OK) << gone.Message;
  EXPECT_EQ(gone.Message, "stopped 0601_ab_two: its processes were already gone; reply retry 0601_ab_two to carry it on");
}

// A session retried after the cycle read the sessions: the stop goes by
// the record as it is now, not as the view saw it.
TEST_F(RequestsTest, StopJudgesTheRecordAsItIsNow) {
  Session("0601_ab_again", "finished");
  detail::Loop loop = NewLoop();
  ASSERT_NE(loop.view(), nullptr);
  trelvik::testing::Child tool;
  ASSERT_TRUE(tool.ok());
  auto r = state::Read(RecordPath("0601_ab_again"));
  r->Set(key::kState, "running");
  r->Set(key::kToolPid, std::to_string(tool.pid()));
  r->Set(key::kToolStart, proc::FormatStamp(proc::StartTime(tool.pid()).value_or(proc::Time{})));
  ASSERT_TRUE(state::Write(RecordPath("0601_ab_again"), *r, {}));

  const Answer a = loop.CarryOut(Asked("stop", "0601_ab_again"));
  EXPECT_TRUE(a.OK) << a.Message;
  EXPECT_TRUE(EndedByTerm(tool.pid()));
  EXPECT_EQ(state::Read(RecordPath("0601_ab_again"))->State(), "stopped");
}

TEST_F(RequestsTest, TheCycleAnswersEachRequestAndStaysBusy) {
  Session("0601_ab_new", "");
  portal_->Answer("GET /bench/requests",
                  {200, R"({"pollSeconds":60,"requests":[{"id":"q-1","kind":"queue","session":"0601_ab_new","by":"ann"},)"
                        R"({"id":"s-2","kind":"status","session":"0601_ab_new"}]})"});
  portal_->Answer("POST /bench/requests/s-2", {500, "{}"});
  detail::Loop loop = NewLoop();
  const auto next = loop.Cycle();
  EXPECT_EQ(next.sleep, 5s);
  EXPECT_TRUE(loop.projectsDue);
  const auto q = portal_->Requests("POST /bench/requests/q-1");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].signed_ok);
  EXPECT_EQ(q[0].body, R"({"ok":true,"message":"launcher launch --bench-file )" + Path("dev/BENCH.md") +
                           R"( --select 0601_ab_new --no-color --no-pull"})");
  EXPECT_EQ(printed_.back(), "portal: the answer to s-2 was not taken: HTTP 500");
}

}  // namespace
}  // namespace trelvik::portal
