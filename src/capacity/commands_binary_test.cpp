// The heavy, wait and capacity subcommands run through the built trelvik in
// a sealed HOME, as a coding session runs them from its shell.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "capacity/entry.hpp"
#include "capacity/folder.hpp"
#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;

// Each test runs the built binary with HOME sealed to a temporary folder and the coding folder at
// home/dev. TZ=UTC makes the board print slot times as written, such as 09:30.
class CapacityBinaryTest : public trelvik::testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    coding_ = core::Join(home(), "dev");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    env()["TZ"] = "UTC";
  }

  // A BENCH.md that names the coding folder, found through TRELVIK_BENCH.
  void Bench() {
    // TRELVIK_BENCH is set to the written file's path, and its coding folder line points the
    // commands at coding_.
    env()["TRELVIK_BENCH"] = Write("home/BENCH.md", "# Bench\n\nName: test\nCoding folder: " + coding_ + "\n");
  }

  // A slot entry of this test process, which is alive throughout.
  std::string Slot(const std::string& session, const std::string& since = "2025-04-11T09:30:00Z",
                   const std::string& reason = "") {
    const proc::Identity me = proc::Self();
    Entry e;
    e.Session = session;
    e.Tool = "claude";
    e.Pid = me.pid;
    e.Start = me.start;
    // Written as active, so wait finds a slot at work to give back.
    e.Phase = "active";
    e.Since = since;
    e.Queued = since;
    e.Reason = reason;
    const std::string file = detail::entryPath(detail::slotsDir(coding_), session);
    EXPECT_TRUE(detail::writeEntry(file, e).has_value());
    return file;
  }

  bool HeavyFolderEmpty() const { return detail::readDir(detail::heavyDir(coding_)).empty(); }

  std::string coding_;
};

TEST_F(CapacityBinaryTest, HeavyRunsItsCommandUnderTheLease) {
  Bench();
  env()["TRELVIK_SESSION"] = "260411_ab_api";
  // The command prints the lease variable and the heavy entry while the lease is held, then exits
  // 3 to show that heavy passes its status on.
  const auto got = Run({"heavy", "--", "sh", "-c",
                        "echo \"$TRELVIK_HEAVY_LEASE\"; cat " + detail::heavyDir(coding_) +
                            "/*.json; exit 3"});
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.err, "");
  const auto lines = core::Lines(got.out);
  ASSERT_EQ(lines.size(), 2u) << got.out;
  auto entry = detail::decode(lines[1]);
  ASSERT_TRUE(entry.has_value()) << got.out;
  // The variable holds the holder's pid and start joined by a colon.
  EXPECT_EQ(lines[0], std::to_string(entry->Pid) + ":" + entry->Start);
  EXPECT_EQ(entry->Session, "260411_ab_api");
  EXPECT_EQ(entry->Phase, "active");
  EXPECT_TRUE(entry->Command.starts_with("sh -c echo")) << entry->Command;
  // Once heavy returns, the lease has been released and its entry removed.
  EXPECT_TRUE(HeavyFolderEmpty());
  EXPECT_TRUE(core::Exists(core::Join(Dir(coding_), "health.json")));  // the machine was sampled
}

TEST_F(CapacityBinaryTest, HeavyWithoutABenchRunsWithoutALease) {
  // No "--" is given: parsing stops at the first word it does not know, so the command starts at
  // sh.
  auto got = Run({"heavy", "sh", "-c", "exit 0"});
  EXPECT_EQ(got.err, "heavy    : no BENCH.md found, so no bench lease - running sh -c exit 0\n");
  EXPECT_EQ(got.status, 0);

  // TRELVIK_DEV_ROOT stands in for the bench; the session is named after the
  // working folder.
  env()["TRELVIK_DEV_ROOT"] = coding_;
  const std::string worktree = Path("home/wt/260499_zz_demo");
  ASSERT_TRUE(core::MakeDirs(worktree).has_value());
  trelvik::testing::BinaryRun run;
  run.args = {"heavy", "sh", "-c", "cat " + detail::heavyDir(coding_) + "/*.json"};
  run.env = env();
  // Run from the worktree so that, without TRELVIK_SESSION, the session takes the folder's name.
  run.dir = worktree;
  got = trelvik::testing::RunBinary(trelvik::testing::TrelvikBinary(), run);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  auto entry = detail::decode(got.out);
  ASSERT_TRUE(entry.has_value()) << got.out;
  EXPECT_EQ(entry->Session, "260499_zz_demo");
  EXPECT_TRUE(HeavyFolderEmpty());
}

TEST_F(CapacityBinaryTest, HeavyInterruptedGivesTheLeaseBack) {
  Bench();
  core::SpawnOptions spawn;
  spawn.program = trelvik::testing::TrelvikBinary();
  spawn.args = {"heavy", "--", "sleep", "30"};
  spawn.env.emplace();
  for (const auto& [name, value] : env()) spawn.env->push_back(name + "=" + value);
  spawn.dir = home();
  spawn.group = core::ProcessGroup::kNew;  // a terminal's foreground group
  auto child = core::Child::Spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().message;

  // Once the command runs (its pid is recorded), ^C goes to the whole group.
  const std::string file = detail::entryPath(detail::heavyDir(coding_), std::to_string(child->pid()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool running = false;
  // The entry gains its child key only once the command's pid is set, so the signal is not sent
  // before the command runs.
  while (!running && std::chrono::steady_clock::now() < deadline) {
    auto text = core::ReadFile(file);
    running = text && text->find("\"child\"") != std::string::npos;
    if (!running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(running);
  // A negative pid sends SIGINT to the whole new group. sleep ends on it, while trelvik catches
  // and absorbs it and goes on to release the lease.
  ASSERT_EQ(::kill(-child->pid(), SIGINT), 0);
  auto ended = child->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->signaled);
  // runCommand reports a signal-ended command as -1, which heavy returns and which becomes exit
  // code 255. trelvik itself was not ended by the signal.
  EXPECT_EQ(ended->code, 255);
  EXPECT_TRUE(HeavyFolderEmpty());
}

TEST_F(CapacityBinaryTest, WaitGivesTheSlotBackWhileItsCommandRuns) {
  Bench();
  env()["TRELVIK_SESSION"] = "260411_ab_api";
  const std::string slot = Slot("260411_ab_api");
  // Named from the run's folder, HOME: the command's text is then the same
  // whatever the temporary folder, and too short to be cut.
  const std::string named = "dev/.bench/capacity/slots/260411_ab_api.json";
  ASSERT_EQ(core::Join(home(), named), slot);
  // cat reads the slot file while the command runs, so its output shows the entry as it was during
  // the wait.
  const auto got = Run({"wait", "--", "cat", named});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "wait     : this session's slot is free while it waits on cat " + named + "\n");
  auto during = detail::decode(got.out);
  ASSERT_TRUE(during.has_value()) << got.out;
  EXPECT_EQ(during->Phase, "idle");
  EXPECT_EQ(during->Reason, "waiting on cat " + named);
  auto after = detail::decode(*core::ReadFile(slot));
  ASSERT_TRUE(after.has_value());
  // After wait returns, the slot is taken again by the same holder, this test process.
  EXPECT_EQ(after->Phase, "active");
  EXPECT_EQ(after->Pid, ::getpid());
}

TEST_F(CapacityBinaryTest, CapacityPrintsTheBoard) {
  // Without BENCH.md, capacity prints to standard output, not standard error, and exits 1.
  auto got = Run({"capacity"});
  EXPECT_EQ(got.out, "No BENCH.md found; this bench has not been set up.\n");
  EXPECT_EQ(got.status, 1);

  Bench();
  // The board reports this as 16 GB of memory and shows 2 as the auto session count.
  env()["TRELVIK_TEST_MEM_GB"] = "16";
  Slot("260411_ab_api", "2025-04-11T09:30:00Z", "a turn started");
  // --verbose is not an option capacity reads: only --bench-file or --benchfile is picked out, and
  // other words are ignored.
  got = Run({"capacity", "--verbose"});
  EXPECT_EQ(got.out,
            "Sessions: 1 of 2 at work (auto, 16 GB memory; settings sessions <n>|auto changes it)\n"
            "  at work  260411_ab_api since 09:30 - a turn started\n"
            "Heavy checks: 0 of 1 (trelvik heavy -- <command>, or pwsh bench/heavy.ps1 <command>)\n"
            "Machine: not sampled yet\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

}  // namespace
}  // namespace trelvik::capacity
