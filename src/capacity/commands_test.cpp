/*
 * Tests the command layer of the capacity commands. It checks how the heavy, wait and capacity
 * arguments are parsed, how command text is cut, and how notice lines are shaped, then runs the
 * three commands end to end on a bench in a temporary folder. The CommandsTest fixture writes a
 * BENCH.md naming a coding folder that allows one active session. Liveness is faked through a set
 * of pids, and a simulated clock's Sleep advances time and then runs an optional hook. Waits
 * therefore end at once, and a hook can free a holder at a chosen moment. Entries go through the
 * real writeEntry, so the tests read back the files the commands leave.
 */
#include "capacity/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "capacity/health.hpp"
#include "capacity/heavy.hpp"
#include "capacity/status.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "maintain/settings.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "testing/clock.hpp"

namespace trelvik::capacity {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

using trelvik::testing::At;

// Parsing stops at the first word that is not a known option, and a leading "--" is dropped.
// "--wait" takes the next word as minutes, and a later --wait or bench-file option overrides an
// earlier one. Unusable minutes such as "soon" or "-3" are consumed but leave the default. The
// case "+5" then "7" ends at 7 minutes. Other spellings ("--Wait", "--wait=5") and an option with
// no value start the command. With allow_wait false, "--wait" starts the command but --benchfile
// is still read.
TEST(CommandArgsTest, OptionsEndAtTheCommand) {
  struct Case {
    Words args;
    bool allow_wait;
    Words command;
    std::chrono::nanoseconds wait;
    std::string bench;
  };
  // The wait used whenever no usable --wait is given.
  const auto hour = std::chrono::nanoseconds(60min);
  const Case cases[] = {
      {{"make", "test"}, true, {"make", "test"}, hour, ""},
      {{"--", "--wait"}, true, {"--wait"}, hour, ""},
      {{"--wait", "soon", "--", "make"}, true, {"make"}, hour, ""},
      {{"--wait", "-3", "make"}, true, {"make"}, hour, ""},
      {{"--wait", "0", "make"}, true, {"make"}, 0ns, ""},
      {{"--wait", "+5", "--wait", "7", "make"}, true, {"make"}, 7min, ""},
      {{"--bench-file", "/a/BENCH.md", "--benchfile", "/b/BENCH.md", "make"}, true, {"make"}, hour,
       "/b/BENCH.md"},
      {{"make", "--wait", "5"}, true, {"make", "--wait", "5"}, hour, ""},
      {{"--wait"}, true, {"--wait"}, hour, ""},
      {{"--bench-file"}, true, {"--bench-file"}, hour, ""},
      {{"--Wait", "5", "make"}, true, {"--Wait", "5", "make"}, hour, ""},
      {{"--wait=5", "make"}, true, {"--wait=5", "make"}, hour, ""},
      {{"--wait", "5", "gh", "pr", "checks"}, false, {"--wait", "5", "gh", "pr", "checks"}, hour, ""},
      {{"--benchfile", "/b/BENCH.md", "--", "gh"}, false, {"gh"}, hour, "/b/BENCH.md"},
      {{}, true, {}, hour, ""},
      {{"--"}, true, {}, hour, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case is checked on all three results, so a case that parses the command right but keeps
    // a stale wait still fails.
    const detail::CommandArgs got = detail::parseCommandArgs(c.args, c.allow_wait);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.wait, c.wait);
    EXPECT_EQ(got.bench_file, c.bench);
  }
  // For capacity, unknown words like "-v" are skipped and the last bench option wins, while an
  // option left without its value yields an empty path.
  EXPECT_EQ(detail::parseCapacityArgs(Words{"--bench-file", "/a", "-v", "--benchfile", "/b"}), "/b");
  EXPECT_EQ(detail::parseCapacityArgs(Words{"x", "--bench-file"}), "");
}

// Words are joined by single spaces and cut at the byte limit, with the three-byte ellipsis added
// only when something was cut. The exact 160-byte case shows this.
TEST(CommandTextTest, CutsAtAByteCount) {
  const std::string long200(200, 'x');
  EXPECT_EQ(detail::commandText({long200}, 160), std::string(160, 'x') + "\u2026");
  EXPECT_EQ(detail::commandText({long200}, 120), std::string(120, 'x') + "\u2026");
  EXPECT_EQ(detail::commandText({std::string(160, 'x')}, 160), std::string(160, 'x'));
  EXPECT_EQ(detail::commandText({"gh", "pr", "checks", "12"}, 120), "gh pr checks 12");
  // A cut inside a character keeps the broken bytes; writers replace them.
  const std::string text = detail::commandText({std::string(159, 'x') + "\u00e9"}, 160);
  EXPECT_EQ(text.size(), 160u + 3u);
  EXPECT_FALSE(core::ValidUtf8(text));
}

// An empty list gives no lines, not even the heading. Twelve notices give the heading plus the
// first ten as listed, each indented two spaces.
TEST(NoticeLinesTest, HeadingAndTheTenNewest) {
  EXPECT_TRUE(detail::noticeLines({}).empty());
  Words twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("notice " + std::to_string(i));
  const Words lines = detail::noticeLines(twelve);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Notices:");
  EXPECT_EQ(lines[1], "  notice 0");
  EXPECT_EQ(lines[10], "  notice 9");
}

// A bench in the test's folder, named by --bench-file, whose entries are
// live when their pid is in live_, with a simulated clock, a machine sampler
// that measures nothing, and the commands' lines collected.
class CommandsTest : public trelvik::testing::TempDirTest {
 protected:
  // TZ is set to UTC so holder times print as "since 09:30". The lease variable is unset so heavy
  // does not think it already runs inside a held lease. The test's own pid starts live so entries
  // the commands write for this process count as alive.
  void SetUp() override {
    TempDirTest::SetUp();
    coding_ = Path("dev");
    bench_ = Write("BENCH.md", "# Bench\n\nName: test\nCoding folder: " + coding_ + "\n");
    env_.Set("TZ", "UTC").Set("TRELVIK_SESSION", "260420_ef_cli").Unset(std::string(kHeavyLeaseVar));
    live_ = {static_cast<int>(::getpid())};
    machine_.alive = [this](const Entry& e) { return live_.count(e.Pid) > 0; };
    machine_.ancestors = [] { return std::vector<int>{}; };
    machine_.sample = [](const std::string&) { return Sample{}; };
    maintain::Settings s;
    s.ActiveSessions = 1;
    ASSERT_TRUE(maintain::WriteSettings(coding_, s).has_value());
    io_.Err = [this](const std::string& line) { err_.push_back(line); };
    io_.Out = [this](const std::string& line) { out_.push_back(line); };
    io_.Now = [this] { return now_; };
    io_.Sleep = [this](std::chrono::nanoseconds d) {
      now_ += d;
      if (on_sleep_) on_sleep_();
    };
  }

  // The "--" keeps command words from being read as options. Options such as --wait go before it.
  int Heavy(Words command, Words options = {}) {
    Words args = {"--bench-file", bench_};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return detail::heavyCommand(args, io_);
  }
  int Wait(Words command) {
    Words args = {"--bench-file", bench_, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return detail::waitCommand(args, io_);
  }

  // The pid is marked live before the file is written, so the fake machine's alive check keeps the
  // entry through pruning.
  void Put(const std::string& folder, const std::string& key, const Entry& e) {
    live_.insert(e.Pid);
    ASSERT_TRUE(detail::writeEntry(detail::entryPath(folder, key), e).has_value());
  }
  // Another session's active heavy lease, stored under its pid as key. With the one-lease limit
  // seen below, it blocks every heavy run until its pid leaves live_.
  Entry HeavyHolder(int pid) {
    Entry e;
    e.Session = "260411_ab_api";
    e.Command = "go test ./...";
    e.Pid = pid;
    e.Start = "2025-04-11T08:00:00.0000000Z";
    e.Phase = "active";
    e.Since = "2025-04-11T09:30:00Z";
    Put(detail::heavyDir(coding_), std::to_string(pid), e);
    return e;
  }
  // An active slot entry stored under the session's safe name, which is the file wait flips to
  // idle and back.
  Entry SlotOf(const std::string& session, int pid) {
    Entry e;
    e.Session = session;
    e.Tool = "claude";
    e.Pid = pid;
    e.Start = "2025-04-11T08:00:00.0000000Z";
    e.Phase = "active";
    e.Since = "2025-04-11T09:00:00Z";
    e.Queued = "2025-04-11T09:00:00Z";
    Put(detail::slotsDir(coding_), detail::safeName(session), e);
    return e;
  }
  // The file path of a session's slot, used to read its phase before, during and after a wait.
  std::string SlotFile(const std::string& session) const {
    return detail::entryPath(detail::slotsDir(coding_), detail::safeName(session));
  }
  // Collects pids from the decoded heavy entries rather than file names. An entry that fails to
  // decode does not show up.
  std::set<std::string> HeavyFiles() const {
    std::set<std::string> names;
    for (const Entry& e : detail::readDir(detail::heavyDir(coding_))) names.insert(std::to_string(e.Pid));
    return names;
  }

  std::string coding_, bench_;
  trelvik::testing::ScopedEnv env_;
  std::set<int> live_;
  // The simulated clock starts at 10:00 UTC. Sleep moves it forward, so the waited durations in
  // the messages come from the clock, not from real time.
  Time now_ = At("2025-04-11T10:00:00Z");
  std::function<void()> on_sleep_;
  FakeMachine machine_;
  // io_ holds machine_, so machine_ must stay declared above it for the member to be built first.
  detail::CommandIO io_{.Machine = machine_};
  Words err_, out_;
};

// With no command words, even after valid options and "--", both commands print their usage and
// return 2 without running anything.
TEST_F(CommandsTest, UsageWithoutACommand) {
  EXPECT_EQ(detail::heavyCommand(Words{"--wait", "5", "--"}, io_), 2);
  EXPECT_EQ(detail::waitCommand(Words{}, io_), 2);
  EXPECT_EQ(err_, (Words{
                      "usage: trelvik heavy [--wait <minutes>] -- <command> [args]",
                      "usage: trelvik wait -- <command that only waits, such as gh pr checks 12 "
                      "--watch>",
                  }));
}

// A person who asks heavy or wait for help gets the usage line and
// nothing runs; the same word after "--" or after the command is the
// command's own.
TEST_F(CommandsTest, AskingForHelpRunsNothing) {
  // Each case runs a help switch in the option position. It must be rejected as unknown with exit
  // 2, print nothing to out, and leave no heavy entry behind.
  struct Case {
    const char* name;
    std::function<int()> run;
    Words err, out;
  };
  const Case cases[] = {
      {"heavy --help",
       [&] { return detail::heavyCommand(Words{"--bench-file", bench_, "--help"}, io_); },
       {"heavy does not know --help", "usage: trelvik heavy [--wait <minutes>] -- <command> [args]"},
       {}},
      {"heavy --wait 5 -h",
       [&] { return detail::heavyCommand(Words{"--wait", "5", "-h"}, io_); },
       {"heavy does not know -h", "usage: trelvik heavy [--wait <minutes>] -- <command> [args]"},
       {}},
      {"wait -h",
       [&] { return detail::waitCommand(Words{"-h"}, io_); },
       {"wait does not know -h",
        "usage: trelvik wait -- <command that only waits, such as gh pr checks 12 --watch>"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_.clear();
    out_.clear();
    EXPECT_EQ(c.run(), 2);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(out_, c.out);
    // No heavy file remains, so the help check happens before any lease is asked for.
    EXPECT_EQ(HeavyFiles(), std::set<std::string>{});
  }

  // After "--", or as a word of the command, the switch is the command's.
  const std::string seen = Path("seen");
  // After "--", "-h" reaches sh as $0 and is appended to the file.
  EXPECT_EQ(Heavy({"sh", "-c", "echo \"$0\" >> " + seen, "-h"}), 0);
  // Without "--", "sh" ends the options, so "--help" after it belongs to the command.
  EXPECT_EQ(detail::heavyCommand(Words{"--bench-file", bench_, "sh", "-c", "echo \"$0\" >> " + seen, "--help"}, io_),
            0);
  EXPECT_EQ(Read("seen"), "-h\n--help\n");
}

TEST_F(CommandsTest, HeavyRunsTheCommandUnderTheLease) {
  const std::string entry = detail::entryPath(detail::heavyDir(coding_), std::to_string(::getpid()));
  // The command waits until its pid is recorded, then keeps what it saw.
  const std::string script = "echo \"$TRELVIK_HEAVY_LEASE\" > " + Path("lease-seen") +
                             "; i=0; until grep -q child_start " + entry +
                             "; do i=$((i+1)); [ $i -gt 500 ] && break; sleep 0.01; done; cp " +
                             entry + " " + Path("entry-seen") + "; exit 3";
  EXPECT_EQ(Heavy({"sh", "-c", script}), 3);
  EXPECT_EQ(err_, Words{});

  auto seen = detail::decode(Read("entry-seen"));
  ASSERT_TRUE(seen.has_value()) << Read("entry-seen");
  EXPECT_EQ(seen->Phase, "active");
  EXPECT_EQ(seen->Session, "260420_ef_cli");
  EXPECT_EQ(seen->Command, detail::commandText({"sh", "-c", script}, 160));
  EXPECT_GT(seen->Child, 0);
  EXPECT_NE(seen->Child, ::getpid());
  // The lease variable is the holder pid and its start stamp joined by a colon, matching the
  // entry's Start.
  EXPECT_EQ(Read("lease-seen"), std::to_string(::getpid()) + ":" + seen->Start + "\n");
  // The heavy entry is removed once the command ends, even on a nonzero exit.
  EXPECT_TRUE(HeavyFiles().empty());  // given back
}

// The holder takes the one lease, so "--wait 1" ends after one simulated minute with exit 75 and
// the command never runs.
TEST_F(CommandsTest, HeavyRefusedRunsNothingAndRaisesANotice) {
  HeavyHolder(4242);
  std::vector<std::pair<std::string, Notice>> raised;
  io_.Notices.Raise = [&](const std::string& folder, Time now, const Notice& n) {
    EXPECT_EQ(now, now_);
    raised.emplace_back(folder, n);
  };
  EXPECT_EQ(Heavy({"touch", Path("ran")}, {"--wait", "1"}), 75);
  EXPECT_FALSE(core::Exists(Path("ran")));
  const std::string refusal =
      "not run - waited 1m0s for the heavy-check lease: 1 of 1 heavy checks in use "
      "(260411_ab_api running go test ./... since 09:30). Nothing was started; run the same "
      "command again to wait again, or see trelvik capacity";
  EXPECT_EQ(err_, (Words{
                      "heavy    : waiting for a heavy-check lease - 1 of 1 in use (260411_ab_api)",
                      "heavy    : " + refusal,
                  }));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].first, coding_);
  const Notice& n = raised[0].second;
  EXPECT_EQ(n.Session, "260420_ef_cli");
  EXPECT_EQ(n.Kind, "heavy-overdue");
  // The notice discriminator is the hour of now, so repeated refusals in the same hour share one
  // notice.
  EXPECT_EQ(n.Discriminator, "2025-04-11T10");
  EXPECT_EQ(n.Blocker, refusal);
  EXPECT_EQ(n.Action,
            "nothing ran - it runs when asked again once the lease is free; reply health to see "
            "what holds it");
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});

  // Without the notices linked in, the refusal alone.
  io_.Notices = {};
  err_.clear();
  EXPECT_EQ(Heavy({"true"}, {"--wait", "1"}), 75);
  EXPECT_EQ(err_.size(), 2u);
}

TEST_F(CommandsTest, HeavySaysHowLongItWaited) {
  HeavyHolder(4242);
  // The hook frees the holder once the clock passes 10:01:05, so the reported wait is 1m5s.
  on_sleep_ = [&] {
    if (now_ >= At("2025-04-11T10:01:05Z")) live_.erase(4242);
  };
  EXPECT_EQ(Heavy({"true"}), 0);
  EXPECT_EQ(err_, (Words{
                      "heavy    : waiting for a heavy-check lease - 1 of 1 in use (260411_ab_api)",
                      "heavy    : the heavy-check lease is free after 1m5s - running true",
                  }));
}

TEST_F(CommandsTest, HeavyInsideAHeldLeaseIsSilent) {
  HeavyHolder(4242);
  // The lease variable names the live holder's pid and start, so heavy runs the command directly.
  // It writes no entry, prints nothing and passes exit 4 through.
  env_.Set(std::string(kHeavyLeaseVar), "4242:2025-04-11T08:00:00.0000000Z");
  EXPECT_EQ(Heavy({"sh", "-c", "exit 4"}), 4);
  EXPECT_EQ(err_, Words{});
  EXPECT_EQ(HeavyFiles(), std::set<std::string>{"4242"});
}

TEST_F(CommandsTest, CommandsThatDoNotStartOrEndBySignal) {
  // 127 means the program could not start, and death by signal gives -1. Only the two start
  // failures print lines, and the lease is returned in all three cases.
  EXPECT_EQ(Heavy({"--wait"}), 127);
  EXPECT_EQ(Heavy({Path("BENCH.md")}), 127);  // not executable
  EXPECT_EQ(Heavy({"sh", "-c", "kill -TERM $$"}), -1);
  ASSERT_EQ(err_.size(), 2u);
  EXPECT_EQ(err_[0], "heavy    : could not run --wait: there is no program \"--wait\" on PATH");
  EXPECT_TRUE(err_[1].starts_with("heavy    : could not run " + Path("BENCH.md") + ": ")) << err_[1];
  EXPECT_TRUE(HeavyFiles().empty());  // given back each time
}

TEST_F(CommandsTest, HeavyRunsUncheckedWhenTheLeaseCannotBeRecorded) {
  // A file where the heavy folder should be makes the lease unreadable. Heavy warns once and still
  // runs the command, passing its exit status through.
  Write("dev/.bench/capacity/heavy", "");  // a file where the folder belongs
  EXPECT_EQ(Heavy({"sh", "-c", "exit 5"}), 5);
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_TRUE(err_[0].starts_with("heavy    : the heavy lease could not be read (")) << err_[0];
  EXPECT_TRUE(err_[0].ends_with(") - running without it")) << err_[0];
}

TEST_F(CommandsTest, WaitGivesTheSlotBackWhileTheCommandRuns) {
  SlotOf("260420_ef_cli", 100);
  // The command copies the slot file while it runs, capturing the idle phase and reason that wait
  // writes before starting it.
  const Words command = {"sh", "-c", "cp " + SlotFile("260420_ef_cli") + " " + Path("during")};
  EXPECT_EQ(Wait(command), 0);
  // Wait cuts the command text at 120 bytes, while heavy cuts it at 160.
  const std::string text = detail::commandText(command, 120);
  EXPECT_EQ(err_, Words{"wait     : this session's slot is free while it waits on " + text});
  auto during = detail::decode(Read("during"));
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->Phase, "idle");
  EXPECT_EQ(during->Reason, "waiting on " + text);
  auto after = detail::decode(*core::ReadFile(SlotFile("260420_ef_cli")));
  EXPECT_EQ(after->Phase, "active");
  // Afterwards the slot is active again and still carries the original pid.
  EXPECT_EQ(after->Pid, 100);
}

TEST_F(CommandsTest, WaitQueuesForASlotWhenItsWasTaken) {
  SlotOf("260420_ef_cli", 100);
  // While the command runs, another session takes the free slot for 30 s.
  Entry other;
  other.Session = "260412_cd_ui";
  other.Pid = 200;
  other.Start = "2025-04-11T08:00:00.0000000Z";
  other.Phase = "active";
  other.Since = "2025-04-11T10:00:00Z";
  Write("other.json", detail::encode(other));
  live_.insert(200);
  on_sleep_ = [&] {
    if (now_ >= At("2025-04-11T10:00:30Z")) live_.erase(200);
  };
  // The command writes another session's active entry into the slots folder, so taking the slot
  // back finds 1 of 1 in use. The hook then frees that holder after 30 simulated seconds.
  const Words command = {"cp", Path("other.json"), SlotFile("260412_cd_ui")};
  EXPECT_EQ(Wait(command), 0);
  EXPECT_EQ(err_, (Words{
                      "wait     : this session's slot is free while it waits on " +
                          detail::commandText(command, 120),
                      "wait     : waiting for a session slot - 1 of 1 in use (260412_cd_ui)",
                      "wait     : a session slot is free again - carrying on",
                  }));
}

TEST_F(CommandsTest, WaitStaysSilentWithoutASlotToGiveBack) {
  // No session name.
  env_.Unset("TRELVIK_SESSION");
  SlotOf("", 100);
  EXPECT_EQ(Wait({"sh", "-c", "exit 6"}), 6);
  // Inside a heavy check.
  env_.Set("TRELVIK_SESSION", "260420_ef_cli");
  SlotOf("260420_ef_cli", 101);
  HeavyHolder(4242);
  // Inside a held heavy lease, wait leaves the slot active and prints nothing.
  env_.Set(std::string(kHeavyLeaseVar), "4242:2025-04-11T08:00:00.0000000Z");
  EXPECT_EQ(Wait({"true"}), 0);
  EXPECT_EQ(err_, Words{});
  EXPECT_EQ(detail::decode(*core::ReadFile(SlotFile("260420_ef_cli")))->Phase, "active");
}

TEST_F(CommandsTest, WaitThatCannotRunTakesItsSlotFirst) {
  SlotOf("260420_ef_cli", 100);
  // A program that cannot start returns 127, and the slot is still active afterwards.
  EXPECT_EQ(Wait({"no-such-program-here"}), 127);
  EXPECT_EQ(err_.back(),
            "wait     : could not run no-such-program-here: there is no program \"no-such-program-here\" on "
            "PATH");
  EXPECT_EQ(detail::decode(*core::ReadFile(SlotFile("260420_ef_cli")))->Phase, "active");
}

TEST_F(CommandsTest, WaitCarriesOnWhenTheSlotCannotBeTakenBack) {
  SlotOf("260420_ef_cli", 100);
  // The command leaves a folder where the capacity lock file belongs.
  const std::string lock = detail::lockPath(coding_);
  // The command replaces the lock file with a folder, so the slot cannot be taken back. Wait warns
  // and still returns the command's exit 9.
  EXPECT_EQ(Wait({"sh", "-c", "rm -f " + lock + " && mkdir " + lock + " && exit 9"}), 9);
  ASSERT_EQ(err_.size(), 2u);
  EXPECT_TRUE(err_[1].starts_with("wait     : ")) << err_[1];
  EXPECT_TRUE(err_[1].ends_with(" - carrying on without a slot")) << err_[1];
}

TEST_F(CommandsTest, CapacityPrintsTheBoardAndTheNewestNotices) {
  Words notices;
  for (int i = 0; i < 12; ++i) notices.push_back("notice " + std::to_string(i));
  io_.Notices.Lines = [&](const std::string& folder) {
    EXPECT_EQ(folder, coding_);
    return notices;
  };
  EXPECT_EQ(detail::capacityCommand(Words{"--bench-file", bench_}, io_), 0);
  // The board comes from Explain on the same machine and folder, followed by the heading and the
  // first ten notices.
  Words want = Explain(machine_, coding_);
  want.push_back("Notices:");
  for (int i = 0; i < 10; ++i) want.push_back("  notice " + std::to_string(i));
  EXPECT_EQ(out_, want);

  out_.clear();
  notices.clear();
  EXPECT_EQ(detail::capacityCommand(Words{"--benchfile", bench_}, io_), 0);
  EXPECT_EQ(out_, Explain(machine_, coding_));

  out_.clear();
  // A missing BENCH.md returns 1 and writes its message to out, not to err.
  EXPECT_EQ(detail::capacityCommand(Words{"--bench-file", Path("nowhere/BENCH.md")}, io_), 1);
  EXPECT_EQ(out_, Words{"No BENCH.md found; this bench has not been set up."});
  EXPECT_EQ(err_, Words{});
}

}  // namespace
}  // namespace trelvik::capacity
