/*
 * Tests the portal link's loop, request parsing, claim file, quiet endings, health file, program
 * replacement check and Ensure, all against a fake portal. AgentTest opens a Loop on the enrolled
 * bench's dev/BENCH.md with the system clock and collects every line the loop prints into
 * printed_. The tests then check the fake portal's recorded requests, the health file
 * dev/.bench/portal.md and the claim file dev/.bench/portal/agent.md. Cycles are driven directly,
 * except for the Agent test, which runs the whole link on a TestClock whose sleep hook changes
 * files between cycles.
 */
#include "portal/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "core/files.hpp"
#include "portal/fake_portal.hpp"
#include "proc/proc.hpp"
#include "testing/env.hpp"
#include "testing/clock.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::FakePortal;
using testing::TestKey;

class AgentTest : public testing::EnrolledBenchTest {
 protected:
  // The base setup must run before StartStudio, and the sessions folder under the planning folder
  // must exist before any loop is built.
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartStudio();
    ASSERT_TRUE(core::MakeDirs(Path("plan/app/sessions")).has_value());
  }

  // The loop prints through the lambda, so each line lands in printed_ and tests compare the exact
  // text and order. EXPECT is used instead of ASSERT because ASSERT cannot appear in a function
  // that returns a value.
  detail::Loop NewLoop() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return detail::Loop(std::move(*link), context::SystemClock(), {},
                        [this](const std::string& line) { printed_.push_back(line); });
  }
  std::string Health() { return Read("dev/.bench/portal.md"); }
  // Drops one event file into the outbox under `id`. A cycle posts queued events before it asks
  // for requests, so a failing POST here keeps GET /bench/requests from being sent at all.
  void QueueEvent(const std::string& id) {
    Write("dev/.bench/portal/outbox/" + id + ".json",
          "{\"id\":\"" + id + "\",\"session\":\"0601_ab_x\",\"state\":\"running\",\"at\":\"2099-01-01T00:00:00Z\"}");
  }

  std::vector<std::string> printed_;
};

// A fresh loop sends five signed requests in a fixed order: projects, requests, capabilities,
// work, then messages. With no pollSeconds in the answer it sleeps 60 s and prints nothing.
TEST_F(AgentTest, TheFirstCycleSyncsProjectsAndAsksForRequests) {
  detail::Loop loop = NewLoop();
  const detail::Loop::Next next = loop.Cycle();
  EXPECT_FALSE(next.stop);
  EXPECT_EQ(next.sleep, 60s);
  const auto seen = portal_->Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "PUT /bench/projects");
  EXPECT_EQ(seen[0].body, R"({"selected":["app"],"projects":[{"id":"app","name":"App","direction":null,"staged":[]}]})");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /bench/requests");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "PUT /bench/capabilities");
  EXPECT_EQ(seen[3].method + " " + seen[3].target, "GET /bench/work");
  EXPECT_EQ(seen[4].method + " " + seen[4].target, "GET /bench/messages");
  for (const auto& s : seen) EXPECT_TRUE(s.signed_ok);
  const std::string health = Health();
  EXPECT_TRUE(health.starts_with("Checked: ")) << health;
  EXPECT_TRUE(health.ends_with("\nStatus: ok\nDetail: HTTP 200\n")) << health;
  EXPECT_TRUE(printed_.empty());
  // The next cycle within 600 s sends no projects.
  loop.Cycle();
  EXPECT_EQ(portal_->Requests("PUT /bench/projects").size(), 1u);
}

// Each row answers GET /bench/requests and checks the sleep. A missing or zero pollSeconds falls
// back to 60 s. A busy loop caps the sleep at 5 s, so 300 becomes 5 s while 3 stays 3 s.
TEST_F(AgentTest, TheSleepFollowsThePortal) {
  const struct {
    const char* name;
    std::string answer;
    bool busy;
    std::chrono::seconds sleep;
  } cases[] = {
      {"no pollSeconds", R"({"requests":[]})", false, 60s},
      {"pollSeconds 0", R"({"pollSeconds":0})", false, 60s},
      {"pollSeconds 3", R"({"pollSeconds":3})", true, 3s},
      {"pollSeconds 300", R"({"pollSeconds":300})", false, 300s},
      {"pollSeconds 300 while busy", R"({"pollSeconds":300})", true, 5s},
  };
  detail::Loop loop = NewLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_->Answer("GET /bench/requests", {200, c.answer});
    // A busyUntil 60 s ahead marks the loop busy; the default time value marks it idle.
    loop.busyUntil = c.busy ? context::SystemClock().Now() + 60s : core::Time{};
    EXPECT_EQ(loop.Cycle().sleep, c.sleep);
  }
}

// Three failing event posts each end the cycle with a 60 s sleep, although the portal asks for 10
// s. The second 500 repeats the first message, so it is not printed again. The 502 has a new
// message and is printed. The fourth post succeeds, which prints "answering again" and lets
// pollSeconds 10 take effect.
TEST_F(AgentTest, APortalThatFailsIsToldOnceAndTriedAgainAfterAMinute) {
  QueueEvent("1-a");
  portal_->Answer("GET /bench/requests", {200, R"({"pollSeconds":10})"});
  portal_->AnswerInTurn("POST /bench/events", {{500, R"({"message":"down"})"},
                                               {500, R"({"message":"down"})"},
                                               {502, R"({"message":"still down"})"},
                                               {200, "{}"}});
  detail::Loop loop = NewLoop();
  for (int i = 0; i < 3; ++i) {
    const auto next = loop.Cycle();
    EXPECT_FALSE(next.stop);
    EXPECT_EQ(next.sleep, 60s);
  }
  // Events failed: no requests were asked for, and the health file says so.
  EXPECT_TRUE(portal_->Requests("GET /bench/requests").empty());
  EXPECT_TRUE(Health().ends_with("\nStatus: unreachable\nDetail: still down (HTTP 502)\n")) << Health();
  EXPECT_EQ(loop.Cycle().sleep, 10s);
  EXPECT_EQ(printed_, (std::vector<std::string>{"portal: down (HTTP 500) - will try again",
                                                "portal: still down (HTTP 502) - will try again",
                                                "portal: answering again"}));
  // The successful post leaves nothing pending in the outbox.
  EXPECT_TRUE(Pending(Path("dev")).empty());
}

// A 401 answer to the requests poll ends the loop. Its message goes both to the printed line and
// to the health file's Detail line.
TEST_F(AgentTest, ARefusedBenchStops) {
  portal_->Answer("GET /bench/requests", {401, R"({"error":"bench_revoked","message":"This bench was revoked."})"});
  detail::Loop loop = NewLoop();
  EXPECT_TRUE(loop.Cycle().stop);
  EXPECT_EQ(printed_, std::vector<std::string>{"portal: stopping - This bench was revoked. (HTTP 401)"});
  EXPECT_TRUE(Health().ends_with("\nStatus: unreachable\nDetail: This bench was revoked. (HTTP 401)\n"));
}

// A 400 on the project data is printed and the cycle goes on to the requests poll. A 500 ends the
// cycle before that poll, and projectsDue stays set so the data is tried again on the next cycle.
TEST_F(AgentTest, RefusedProjectDataWaitsItsTurnOtherFailuresEndTheCycle) {
  portal_->AnswerInTurn("PUT /bench/projects", {{400, R"({"message":"bad"})"}, {500, "{}"}});
  detail::Loop loop = NewLoop();
  EXPECT_EQ(loop.Cycle().sleep, 60s);
  EXPECT_EQ(printed_, std::vector<std::string>{"portal: the project data was refused: bad (HTTP 400)"});
  EXPECT_EQ(portal_->Requests("GET /bench/requests").size(), 1u);
  loop.Cycle();  // within 600 s: not sent again
  EXPECT_EQ(portal_->Requests("PUT /bench/projects").size(), 1u);
  loop.projectsDue = true;  // as after a queue or drop request
  EXPECT_EQ(loop.Cycle().sleep, 60s);
  EXPECT_EQ(portal_->Requests("PUT /bench/projects").size(), 2u);
  EXPECT_EQ(portal_->Requests("GET /bench/requests").size(), 2u);  // the 500 ended that cycle
  EXPECT_TRUE(loop.projectsDue);
}

// The request with ids "r-1_A" and "r2" is kept. The path-like id, the slashed id, the empty id
// and the 129-character id are dropped without failing the parse.
TEST(Requests, IdsThatCannotGoIntoAnAddressAreLeftOut) {
  auto list = detail::ParseRequests(
      R"({"pollSeconds":7,"requests":[{"id":"r-1_A","kind":"stop","session":"s","by":"me"},)"
      R"({"id":"../../x","kind":"stop"},{"id":"a/b"},{"id":""},{"id":")" + std::string(129, 'a') + R"("},)"
      R"({"id":"r2","kind":"status"}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(list->PollSeconds, 7);
  ASSERT_EQ(list->Requests.size(), 2u);
  EXPECT_EQ(list->Requests[0].ID, "r-1_A");
  EXPECT_EQ(list->Requests[0].Kind, "stop");
  EXPECT_EQ(list->Requests[0].By, "me");
  EXPECT_EQ(list->Requests[1].ID, "r2");
  // Each of these fails the parse: unreadable JSON, a "requests" that is not an array, a text
  // pollSeconds, a numeric id, and a top-level array.
  for (const char* bad : {"[", R"({"requests":{}})", R"({"pollSeconds":"5"})", R"({"requests":[{"id":5}]})", "[]"}) {
    EXPECT_FALSE(detail::ParseRequests(bad).has_value()) << bad;
  }
  // An empty body is not an error; it reads as an empty list.
  EXPECT_TRUE(detail::ParseRequests("").has_value());
}

// Running reports the claim's pid only while a process with that pid and that start time lives.
// Claim succeeds when nothing holds the claim or this process holds it.
TEST_F(AgentTest, TheClaimHoldsOnlyWhileItsProcessLives) {
  const std::string coding = Path("dev");
  EXPECT_EQ(Running(coding), 0);
  // A claim naming a process that ended holds nothing.
  const int dead = trelvik::testing::DeadPid();
  // A claim naming a pid that has ended counts as no claim, so Running gives 0 and Claim takes it
  // over.
  Write("dev/.bench/portal/agent.md", "Pid: " + std::to_string(dead) + "\nStart: 2020-01-01T00:00:00.0000000Z\n");
  EXPECT_EQ(Running(coding), 0);
  EXPECT_TRUE(detail::Claim(coding));
  EXPECT_EQ(Running(coding), ::getpid());
  EXPECT_TRUE(detail::StillMine(coding));
  const std::string claim = Read("dev/.bench/portal/agent.md");
  EXPECT_TRUE(claim.starts_with("Pid: " + std::to_string(::getpid()) + "\nStart: " + proc::Self().start +
                                "\nStarted: "))
      << claim;
  EXPECT_TRUE(detail::Claim(coding));  // already ours: written again

  // Another live process's claim: not taken, not released.
  trelvik::testing::Child other;
  // The child's real start stamp makes this claim match a live process.
  const std::string start = proc::FormatStamp(proc::StartTime(other.pid()).value_or(proc::Time{}));
  Write("dev/.bench/portal/agent.md", "Pid: " + std::to_string(other.pid()) + "\nStart: " + start + "\n");
  EXPECT_EQ(Running(coding), other.pid());
  EXPECT_FALSE(detail::Claim(coding));
  EXPECT_FALSE(detail::StillMine(coding));
  // Release leaves a claim alone when another process holds it.
  detail::Release(coding);
  EXPECT_TRUE(core::Exists(Path("dev/.bench/portal/agent.md")));
  // A pid now used by another process (start more than 2 s apart).
  Write("dev/.bench/portal/agent.md", "Pid: " + std::to_string(other.pid()) + "\nStart: 2020-01-01T00:00:00.0000000Z\n");
  // The live pid with a stamp far from its real start time counts as a reused pid, so the claim is
  // free again.
  EXPECT_EQ(Running(coding), 0);
  EXPECT_TRUE(detail::Claim(coding));
  detail::Release(coding);
  // Release removes the claim once it is this process's own.
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/agent.md")));
}

// The quiet endings of the link process: each prints why, ends with status
// 0 and leaves the claim file as it is.
TEST_F(AgentTest, TheLinkEndsWithStatus0WhenAnotherRunsOrTookOverOrThePortalWent) {
  const std::string claim = Path("dev/.bench/portal/agent.md");
  const std::string bench = Read("dev/BENCH.md");
  trelvik::testing::Child other;
  const std::string other_claim = "Pid: " + std::to_string(other.pid()) +
                                  "\nStart: " + proc::FormatStamp(*proc::StartTime(other.pid())) + "\n";
  const std::string mine = "Pid: " + std::to_string(::getpid()) + "\n";
  // `sleeps` is the number of sleeps the link should reach before it ends. A case that ends before
  // its first cycle sleeps 0 times and asks the portal nothing.
  const struct {
    const char* name;
    std::function<void()> before;  // before the link starts
    std::function<void()> asleep;  // while it sleeps after its first cycle
    std::string last;              // its last line
    size_t sleeps;
    std::string claim_starts;  // how the claim file begins afterwards
  } cases[] = {
      {"another link runs", [&] { Write("dev/.bench/portal/agent.md", other_claim); }, [] {},
       "portal: this bench's link is already running", 0, other_claim},
      {"another link took over", [] {}, [&] { Write("dev/.bench/portal/agent.md", other_claim); },
       "portal: another link took over", 1, other_claim},
      {"BENCH.md lost its portal", [] {},
       [&] { Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\n"); },
       "portal: stopping - BENCH.md has no Portal: line", 1, mine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(claim.c_str());
    Write("dev/BENCH.md", bench);
    c.before();
    const size_t asked = portal_->Requests().size();
    trelvik::testing::TestClock clock;
    // Runs the case's change while the link sleeps, so the change is seen at the link's next
    // check.
    clock.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
      c.asleep();
      // A link that did not end when it should have is ended here, so that
      // the test fails instead of waiting for ever.
      if (clock.Slept().size() > c.sleeps) Write("dev/BENCH.md", "# Bench\nName: studio\n");
      return false;
    };
    std::ostringstream out;
    const context::Context ctx{.clock = clock, .out = out};
    // Each ending in the table is quiet, so Agent returns 0.
    EXPECT_EQ(Agent(ctx, Path("dev/BENCH.md"), false), 0);
    const std::string printed = out.str();
    EXPECT_TRUE(printed.ends_with(c.last + "\n")) << printed;
    EXPECT_EQ(clock.Slept().size(), c.sleeps);
    // The portal was asked something exactly when the link got through at least one cycle.
    EXPECT_EQ(portal_->Requests().size() > asked, c.sleeps > 0);
    EXPECT_TRUE(Read("dev/.bench/portal/agent.md").starts_with(c.claim_starts));
  }
}

// WriteHealth turns every run of spaces, tabs and newlines into one space and trims both ends, so
// Detail stays on a single line.
TEST_F(AgentTest, HealthDetailIsOneLine) {
  WriteHealth(Path("dev"), false, "  no\n answer\t\there  ");
  EXPECT_TRUE(Health().ends_with("\nStatus: unreachable\nDetail: no answer here\n")) << Health();
}

// Replaced is true after the file's modification time changes or after a new file is written in
// its place. A file that is gone does not count as replaced.
TEST_F(AgentTest, ProgramFileReplacement) {
  const std::string exe = Write("bin/trelvik", "one");
  auto noted = detail::ExeID::Of(exe);
  ASSERT_TRUE(noted.has_value());
  EXPECT_FALSE(noted->Replaced());
  // UTIME_OMIT keeps the access time, while the modification time is set to 1000 s.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_TRUE(noted->Replaced());
  noted = detail::ExeID::Of(exe);
  Write("bin/trelvik", "other");  // a new file in its place
  EXPECT_TRUE(noted->Replaced());
  noted = detail::ExeID::Of(exe);
  ::unlink(exe.c_str());
  EXPECT_FALSE(noted->Replaced());
}

TEST_F(AgentTest, EnsureStartsTheLinkOnlyWhenNoneRuns) {
  trelvik::testing::ScopedEnv env;
  // With these settings, a detached start is written to record/detached.log instead of launching a
  // process, which lets the test see whether Ensure started the link.
  env.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Set("TRELVIK_LOG_DIR", Path("logs"));
  env.Set("TRELVIK_SELF", "/opt/trelvik");
  Ensure(Path("dev/BENCH.md"));
  const std::string record = Read("record/detached.log");
  EXPECT_NE(record.find("/opt/trelvik portal --bench-file " + Path("dev/BENCH.md")), std::string::npos) << record;
  // Once a live claim is held, Ensure starts nothing.
  ASSERT_TRUE(detail::Claim(Path("dev")));
  ::unlink(Path("record/detached.log").c_str());
  Ensure(Path("dev/BENCH.md"));
  EXPECT_FALSE(core::Exists(Path("record/detached.log")));
  detail::Release(Path("dev"));
  Write("dev/BENCH.md", "# Bench\nName: studio\n");  // no portal: nothing to start
  Ensure(Path("dev/BENCH.md"));
  EXPECT_FALSE(core::Exists(Path("record/detached.log")));
}

}  // namespace
}  // namespace trelvik::portal
