// The link process as the program runs it: `trelvik portal` against a fake
// portal on a loopback address.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/hash.hpp"
#include "portal/fake_portal.hpp"
#include "portal/outbox.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"
#include "testing/key_block.hpp"
#include "testing/paths.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::FakePortal;
using testing::TestKey;

class PortalBinaryTest : public trelvik::testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    env()["TRELVIK_KEY_DIR"] = Path("keys");
    env()["TRELVIK_LOG_DIR"] = Path("logs");
    Write("keys/bench.key", key_.File());
    Write("dev/.bench/enroll.md", "BenchId: " + key_.id + "\n");
    // Plain http to a loopback address: the program itself has no way to
    // trust a test certificate.
    portal_.emplace(Path("srv"), key_, false);
    portal_->Start();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: " + portal_->Url() + "\n");
  }
  void TearDown() override { portal_.reset(); }

  void Queue(int count) {
    for (int i = 1; i <= count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%019d-aaaaaa", i);
      Write("dev/.bench/portal/outbox/" + std::string(id) + ".json",
            "{\"id\":\"" + std::string(id) + "\",\"session\":\"0601_ab_s" + std::to_string(i) +
                "\",\"state\":\"running\",\"at\":\"2099-01-01T00:00:00Z\"}");
    }
  }

  // A running Codex session of bench "studio", and the portal's one message
  // for it, m-1.
  void CodexSessionWithAMessage() {
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                              "\n\n## Projects\n\n| Project | Folder |\n|---|---|\n| App | app/sessions |\n");
    Write("plan/app/sessions/0601_ab_cx.md", "# 0601_ab_cx\n\nRepo: app\n\n## Brief\n\nDo it.\n");
    ASSERT_TRUE(core::MakeDirs(Path("wt")).has_value());
    state::Record r = state::New();
    r.Set(state::key::kSession, "0601_ab_cx");
    r.Set(state::key::kState, "running");
    r.Set(state::key::kBench, "studio");
    r.Set(state::key::kTool, "codex");
    r.Set(state::key::kAttempt, "codex:0199aaaa-bbbb");
    r.Set(state::key::kWorktree, Path("wt"));
    ASSERT_TRUE(state::Write(Path("plan/app/sessions/0601_ab_cx.state.md"), r, {}));
    portal_->Answer("GET /bench/messages",
                    {200, R"({"messages":[{"id":"m-1","session":"0601_ab_cx","attempt":"codex:0199aaaa-bbbb",)"
                          R"j("mode":"now","text":"Stop after the tests (message m-1)","by":"ann"}]})j"});
  }

  TestKey key_ = TestKey::Make();
  std::optional<FakePortal> portal_;
};

TEST_F(PortalBinaryTest, OnceRunsOneCycle) {
  Queue(3);
  const auto got = Run({"portal", "--once", "--bench-file", Path("dev/BENCH.md")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "portal: " + portal_->Url() + " as bench " + key_.id.substr(0, 12) + " (studio)\n");
  ASSERT_EQ(portal_->Requests("POST /bench/events").size(), 1u);
  EXPECT_EQ(portal_->Requests("GET /bench/requests").size(), 1u);
  for (const auto& s : portal_->Requests()) EXPECT_TRUE(s.signed_ok) << s.target;
  EXPECT_TRUE(Pending(Path("dev")).empty());
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/agent.md")));  // --once claims nothing
}

TEST_F(PortalBinaryTest, ARefusedBenchEndsWithStatus1) {
  portal_->Answer("GET /bench/requests", {401, R"({"error":"bench_revoked","message":"Revoked."})"});
  const auto got = Run({"portal", "--once", "--bench-file", Path("dev/BENCH.md")});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.out.ends_with("portal: stopping - Revoked. (HTTP 401)\n")) << got.out;
}

TEST_F(PortalBinaryTest, WithoutALinkItSaysWhyAndEnds) {
  Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: http://portal.example\n");
  const auto got = Run({"portal", "--bench-file", Path("dev/BENCH.md")});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "portal: off - the portal address http://portal.example is not https; only https portals are linked\n");
  EXPECT_TRUE(portal_->Requests().empty());
}

TEST_F(PortalBinaryTest, PauseAndUnpauseSetAndClearTheMarker) {
  const std::string marker = Path("dev/.bench/portal/paused");
  const std::string paused =
      "portal: remote work paused on this bench; queued work waits and says so. trelvik portal --unpause resumes it.\n";
  const std::string resumed = "portal: remote work resumed on this bench.\n";
  const struct {
    const char* name;
    std::vector<std::string> switches;
    std::string out;
    bool marked;
  } steps[] = {
      {"pause", {"--pause"}, paused, true},
      {"pause again", {"--pause"}, paused, true},
      {"resume", {"--unpause"}, resumed, false},
      {"resume without a marker", {"--unpause"}, resumed, false},
      {"both switches pause", {"--unpause", "--pause"}, paused, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = {"portal", "--bench-file", Path("dev/BENCH.md")};
    args.insert(args.end(), step.switches.begin(), step.switches.end());
    const auto got = Run(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, step.out);
    EXPECT_EQ(core::Exists(marker), step.marked);
    if (step.marked) {
      EXPECT_TRUE(Read("dev/.bench/portal/paused").starts_with("Paused: 20")) << Read("dev/.bench/portal/paused");
    }
  }
  EXPECT_TRUE(portal_->Requests().empty());
  const auto lost = Run({"portal", "--pause", "--bench-file", Path("nowhere/BENCH.md")});
  EXPECT_EQ(lost.status, 1);
  EXPECT_TRUE(lost.out.starts_with("portal: no BENCH.md found - ")) << lost.out;
}

// Events queued as files, or as moments in the journal that record writes
// append to.
class KilledMidFlushTest : public PortalBinaryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledMidFlushTest, NoEventIsLostWhenTheLinkIsKilledMidFlush) {
  if (GetParam()) {
    Write("dev/.bench/portal/outbox/journal", testing::JournalOf(1, 120));
  } else {
    Queue(120);
  }
  // Killed while its first batch waits for the answer: the portal kills the
  // link when the batch has come, before it answers, however long the link
  // took to start and send it.
  std::atomic<pid_t> link{0};
  portal_->Respond("POST /bench/events", [&link](const testing::Seen&) {
    while (link.load() == 0) std::this_thread::sleep_for(1ms);  // the pid is noted just after the start
    ::kill(-link.load(), SIGKILL);
    return Canned{};
  });
  trelvik::testing::BinaryRun run;
  run.args = {"portal", "--once", "--bench-file", Path("dev/BENCH.md")};
  run.env = env();
  run.on_start = [&link](pid_t pid) { link = pid; };
  const auto killed = trelvik::testing::RunBinary(trelvik::testing::TrelvikBinary(), run);
  portal_->Respond("POST /bench/events", {});
  EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
  EXPECT_FALSE(killed.timed_out) << "the link never sent its first batch";
  ASSERT_EQ(portal_->Requests("POST /bench/events").size(), 1u);
  if (GetParam()) {
    // The journal it took stays whole for the next reading, which sends it.
    const auto left = core::Folder::Open(Path("dev/.bench/portal/outbox"))->Entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].name.starts_with("journal.draining-")) << left[0].name;
  } else {
    EXPECT_EQ(Pending(Path("dev")).size(), 120u);
  }

  portal_->Answer("POST /bench/events", {200, "{}"});
  const auto again = Run({"portal", "--once", "--bench-file", Path("dev/BENCH.md")});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(Pending(Path("dev")).empty());
  size_t sent = 0;
  for (const auto& s : portal_->Requests("POST /bench/events")) {
    sent += static_cast<size_t>(std::count(s.body.begin(), s.body.end(), '{')) - 1;
  }
  EXPECT_GE(sent, 120u);
}
INSTANTIATE_TEST_SUITE_P(Queued, KilledMidFlushTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InTheJournal" : "AsFiles"; });

TEST_F(PortalBinaryTest, AStartCutOffByAKilledLinkIsReconciled) {
  Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                            "\n\n## Projects\n\n| Project | Folder |\n|---|---|\n| App | app/sessions |\n");
  const std::string brief = "# 0601_ab_x\n\nRepo: app\n\n## Brief\n\nDo it.\n";
  Write("plan/app/sessions/0601_ab_x.md", brief);
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = core::Sha256Hex(brief)}});
  // The launcher it starts kills the link process that waits for it.
  const std::string launcher = Write("bin/trelvik", "#!/bin/sh\nkill -9 $PPID\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  env()["TRELVIK_SELF"] = launcher;
  const std::vector<std::string> once = {"portal", "--once", "--bench-file", Path("dev/BENCH.md")};
  trelvik::testing::BinaryRun run;
  run.args = once;
  run.env = env();
  run.timeout = 40s;
  const auto killed = trelvik::testing::RunBinary(trelvik::testing::TrelvikBinary(), run);
  ASSERT_FALSE(killed.timed_out);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  const std::string journal = "dev/.bench/portal/work/w-1.md";
  EXPECT_NE(Read(journal).find("\nStep: intent\n"), std::string::npos) << Read(journal);
  EXPECT_EQ(portal_->Steps("w-1").size(), 2u);  // received, claimed

  // Back at once: nothing runs for it, but the start may still be coming.
  EXPECT_EQ(Run(once).status, 0);
  EXPECT_EQ(portal_->Steps("w-1").size(), 2u);
  EXPECT_NE(Read(journal).find("\nStep: intent\n"), std::string::npos) << Read(journal);

  // Two minutes after the intent it counts as not started.
  std::string text = Read(journal);
  const size_t at = text.find("Intent: ") + 8;
  text.replace(at, 20, "2020-01-01T00:00:00Z");
  Write(journal, text);
  EXPECT_EQ(Run(once).status, 0);
  const auto steps = portal_->Steps("w-1");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[2].starts_with("completed|it did not start: studio restarted before the session began, and "
                                   "nothing is running for it|stopped|"))
      << steps[2];
  EXPECT_FALSE(core::Exists(Path(journal)));
}

TEST_F(PortalBinaryTest, AReplacedProgramHandsOverToItsSuccessor) {
  const std::string program = Path("bin/trelvik");
  ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
  ASSERT_EQ(std::system((std::string("cp ") + trelvik::testing::TrelvikBinary() + " " + program).c_str()), 0);
  portal_->Answer("GET /bench/requests", {200, R"({"pollSeconds":1})"});
  std::atomic<bool> done{false};
  std::thread touch([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && portal_->Requests("GET /bench/requests").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ::utimensat(AT_FDCWD, program.c_str(), times, 0);
  });
  trelvik::testing::BinaryRun run;
  run.args = {"portal", "--bench-file", Path("dev/BENCH.md")};
  run.env = env();
  run.timeout = 30s;
  const auto got = trelvik::testing::RunBinary(program, run);
  done = true;
  touch.join();
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.ends_with("portal: trelvik at " + program +
                                " was replaced; starting the new one's link and stopping this one\n"))
      << got.out;
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/agent.md")));
  // The successor is started from the same path (recorded in test-fixture mode).
  const std::string detached = Read("home/test-record/detached.log");
  EXPECT_NE(detached.find(program + " portal --bench-file " + Path("dev/BENCH.md")), std::string::npos) << detached;
}


TEST_F(PortalBinaryTest, TwoLinkProcessesHandedOneMessageSendItOnce) {
  CodexSessionWithAMessage();
  env()["PATH"] = std::string(trelvik::testing::SourceDir()) + "/testdata/fake-tools:" + env()["PATH"];
  env()["FAKE_TOOL_LOG"] = Path("tools.log");
  env()["FAKE_TOOL_SLEEP"] = "1";  // both are past their listing while the first sends
  const std::vector<std::string> once = {"portal", "--once", "--bench-file", Path("dev/BENCH.md")};
  trelvik::testing::BinaryOutcome got[2];
  std::thread second([&] { got[1] = Run(once); });
  got[0] = Run(once);
  second.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.out.find("portal: instruction m-1 for 0601_ab_cx, from ann\n"), std::string::npos) << g.out;
  }
  const std::string log = Read("tools.log");
  size_t queued = 0;
  for (size_t at = log.find("arg: queue\n"); at != std::string::npos; at = log.find("arg: queue\n", at + 1)) ++queued;
  EXPECT_EQ(queued, 1u) << log;
  EXPECT_NE(log.find("arg: --thread\narg: 0199aaaa-bbbb\narg: --message\narg: Stop after the tests (message m-1)\n"),
            std::string::npos)
      << log;
  std::vector<std::string> bodies;
  for (const auto& s : portal_->Requests("POST /bench/messages/m-1")) bodies.push_back(s.body);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies,
            (std::vector<std::string>{
                R"({"state":"failed","adapter":"codex-queue","detail":"this bench already tried it once and will not send it twice"})",
                R"({"state":"pending","adapter":"codex-queue","detail":"queued on the session's Codex thread; it reads it at its next turn"})"}));
  // The journal the settling of the queued message reads is still there.
  EXPECT_TRUE(core::Exists(Path("dev/.bench/portal/messages/m-1.md")));
}

// Whether this Codex can queue is probed once per link process, so each case
// is a run of its own: a Codex without `queue` sends nothing, and a queue
// that fails answers with the first line the command printed.
TEST_F(PortalBinaryTest, ACodexThatCannotQueueSendsNothingAndAFailedQueueSaysWhy) {
  CodexSessionWithAMessage();
  env()["PATH"] = Path("codex-bin") + ":" + env()["PATH"];
  const struct {
    const char* name;
    std::string codex;  // the stand-in's script
    std::string outcome;
  } cases[] = {
      {"a Codex without queue",
       "[ \"$1\" = queue ] && { echo \"error: unrecognized subcommand 'queue'\" >&2; exit 2; }\nexit 0\n",
       R"({"state":"unavailable","detail":"this Codex session has no thread this bench can queue on (or this Codex has no `queue`); nothing was sent"})"},
      {"a queue that fails",
       "[ \"$2\" = --help ] && { echo 'Usage: codex queue --thread <ID> --message <TEXT>'; exit 0; }\n"
       "echo >&2; echo 'error: thread 0199aaaa-bbbb is not running' >&2; echo 'see codex queue --help' >&2; exit 1\n",
       R"({"state":"failed","adapter":"codex-queue","detail":"codex queue failed: error: thread 0199aaaa-bbbb is not running"})"},
      // Redacted before its first line is clipped to 300 characters: clipped
      // first, 15 characters of the token would be left, too few to be known.
      {"a queue that fails with a token across the clip",
       "[ \"$2\" = --help ] && { echo 'Usage: codex queue --thread <ID> --message <TEXT>'; exit 0; }\n"
       "echo '" +
           trelvik::testing::TokenAcross(300) + "' >&2; exit 1\n",
       R"({"state":"failed","adapter":"codex-queue","detail":"codex queue failed: )" +
           trelvik::testing::TokenAcrossRedacted(300) + R"("})"},
      // Redacted whole before its first line is taken: taken first, the line
      // would be a body line of the key, whose end marker lies below it.
      {"a queue that fails printing the tail of a key first",
       "[ \"$2\" = --help ] && { echo 'Usage: codex queue --thread <ID> --message <TEXT>'; exit 0; }\n"
       "printf '%s\\n' '" +
           trelvik::testing::Joined(trelvik::testing::KeyTail(0, 3), "' '") +
           "' 'error: thread 0199aaaa-bbbb is not running' >&2; exit 1\n",
       R"({"state":"failed","adapter":"codex-queue","detail":"codex queue failed: [redacted]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string codex = Write("codex-bin/codex", "#!/bin/sh\n" + c.codex);
    ASSERT_EQ(::chmod(codex.c_str(), 0755), 0);
    const auto got = Run({"portal", "--once", "--bench-file", Path("dev/BENCH.md")});
    EXPECT_EQ(got.status, 0) << got.err;
    const auto posted = portal_->Requests("POST /bench/messages/m-1");
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().body, c.outcome);
    // Nothing was sent, or the portal took the final outcome: no journal.
    EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/messages/m-1.md")));
  }
}

}  // namespace
}  // namespace trelvik::portal
