/*
 * Exercises the writer lock and the file mutex end to end: lock file naming, refusal of a second
 * opening in one process, the JSON record and its tool fields, release and scoped drop, probe
 * outcomes, and exclusion between processes. Tests use the fixture's temporary folder as the
 * coding folder. Overwrite rewrites the lock file in place, so a held lock survives while tests
 * feed it arbitrary records. Cross-process cases rely on the system dropping a flock when its
 * holder dies, so SIGKILL frees the lock without any release code running.
 */
#include "writerlock/writerlock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "proc/proc.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::writerlock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process that takes a lock and keeps it until it is ended.
using HoldingProcess = testing::Child;

// The pid of a process that has ended and been reaped.
int DeadPid() {
  // The child exits at once and the parent reaps it, so the returned pid names no living process
  // unless the system hands it out again; tests record it as a tool pid that should count as dead.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class WriterLockTest : public testing::TempDirTest {
 protected:
  std::string bench() const { return dir(); }
  // This Path is the fixture's one-argument helper for a path inside the temporary folder; it
  // hides writerlock::Path inside the class, which is why lock_file qualifies the namespace.
  std::string worktree() const { return Path("worktrees/feature-x"); }
  std::string lock_file() const { return writerlock::Path(bench(), worktree()); }

  // Replaces the lock file's content in place (the same file, so a lock
  // held on it stays held).
  void Overwrite(std::string_view content) const {
    ASSERT_TRUE(core::MakeDirs(core::Dir(lock_file())).has_value());
    // O_TRUNC without unlinking keeps the same file, so a flock held through an open Lock still
    // covers it after the content changes.
    auto fd = core::Open(lock_file(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(core::WriteAll(fd->get(), content).has_value());
  }
};

// Builds the message ErrHeld gives for a holder with this owner and pid, in Holder::Describe's
// "<owner> (pid <pid>)" form.
std::string HeldText(const std::string& owner, int pid) {
  return "another writer holds the worktree: " + owner + " (pid " + std::to_string(pid) + ")";
}

// ---- Paths ------------------------------------------------------------------

TEST_F(WriterLockTest, LockFileIsNamedAfterTheComparablePath) {
  // The expected name is written out literally, so any change to the hashing or to its truncation
  // to 32 hex digits breaks this check; the next two show a trailing slash is dropped before
  // hashing while letter case is kept.
  EXPECT_EQ(writerlock::Path("/bench", "/w/tree"), "/bench/.bench/locks/3b1988bbcbf54796e40310b0ebdb12c2.lock");
  EXPECT_EQ(writerlock::Path("/bench", "/w/tree/"), writerlock::Path("/bench", "/w/tree"));
  EXPECT_NE(writerlock::Path("/bench", "/w/Tree"), writerlock::Path("/bench", "/w/tree"));
}

// ---- Acquire, Release, Read ---------------------------------------------------

TEST_F(WriterLockTest, SecondOpeningInTheSameProcessIsRefusedNamingTheHolder) {
  // Both openings are in this one process; they still conflict because each acquisition opens the
  // file anew and flocks on separate open files exclude each other.
  auto first = Acquire(bench(), worktree(), "runner");
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::optional<Holder> held_by;
  auto second = Acquire(bench(), worktree(), "maintenance", &held_by);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsHeld(second.error()));
  EXPECT_FALSE(IsBusy(second.error()));
  EXPECT_EQ(second.error().message, HeldText("runner", ::getpid()));
  ASSERT_TRUE(held_by.has_value());
  // The refused caller receives the exact record the first lock wrote, compared field by field
  // through the defaulted operator==.
  EXPECT_EQ(*held_by, first->holder());
}

TEST_F(WriterLockTest, RecordIsOneJsonLineWithTheToolOnlyOnceSet) {
  // The worktree is given with a trailing slash: the lock file still matches lock_file() because
  // naming uses the comparable path, while the record keeps the string exactly as passed.
  auto lock = Acquire(bench(), worktree() + "/", "runner");
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  const proc::Identity self = proc::Self();
  const std::string head = "{\"pid\":" + std::to_string(self.pid) + ",\"start\":\"" + self.start +
                           "\",\"owner\":\"runner\",\"worktree\":\"" + worktree() + "/\"";
  // Without a tool the record stops after "worktree", leaves both tool keys out, and ends with a
  // newline.
  EXPECT_EQ(core::ReadFile(lock_file()).value_or(""), head + "}\n");

  // SetTool rewrites the whole record, appending tool_pid and tool_start after the first four
  // keys, and updates the in-memory holder too.
  ASSERT_TRUE(lock->SetTool(4321, "2024-03-04T05:06:07.0000000Z").has_value());
  EXPECT_EQ(core::ReadFile(lock_file()).value_or(""),
            head + ",\"tool_pid\":4321,\"tool_start\":\"2024-03-04T05:06:07.0000000Z\"}\n");
  EXPECT_EQ(lock->holder().ToolPid, 4321);
}

TEST_F(WriterLockTest, ReleaseFreesTheLockAndKeepsTheLastRecord) {
  {
    auto lock = Acquire(bench(), worktree(), "first");
    ASSERT_TRUE(lock.has_value());
    lock->Release();
    lock->Release();  // a second release does nothing
    // After release the lock file is closed, so SetTool has nothing to write into and fails.
    EXPECT_FALSE(lock->SetTool(1, "x").has_value());
  }
  // Release only unlocks and closes; the file and its last record stay for Read.
  ASSERT_TRUE(core::Exists(lock_file()));
  const auto last = writerlock::Read(bench(), worktree());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Owner, "first");

  auto again = Acquire(bench(), worktree(), "second");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(writerlock::Read(bench(), worktree())->Owner, "second");
}

TEST_F(WriterLockTest, DroppingTheLockReleasesIt) {
  { ASSERT_TRUE(Acquire(bench(), worktree(), "scoped").has_value()); }
  EXPECT_TRUE(Acquire(bench(), worktree(), "next").has_value());
}

TEST_F(WriterLockTest, FolderAndFileAreCreatedWithTheirModes) {
  ASSERT_TRUE(Acquire(bench(), worktree(), "runner").has_value());
  // The umask can only be read by setting it, so it is set to 0 and put back at once; the file
  // mode is then compared with 0644 filtered by that mask.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct stat st;
  ASSERT_EQ(::stat(lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask);
  ASSERT_EQ(::stat(core::Dir(lock_file()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(WriterLockTest, ReadOfAMissingFileIsAbsent) { EXPECT_FALSE(writerlock::Read(bench(), worktree()).has_value()); }

TEST_F(WriterLockTest, UnreadableRecordsAreAnAbsentHolder) {
  auto lock = Acquire(bench(), worktree(), "runner");
  ASSERT_TRUE(lock.has_value());
  // Each entry fails to parse as a holder: empty or blank text, non-JSON, a string pid, an array,
  // bytes after the object, and a tool_pid larger than any int.
  for (const std::string_view garbage : {"", "  \n", "not json", "{\"pid\":\"12\"}", "[1,2]", "{\"pid\":1}x",
                                         "{\"pid\":1,\"tool_pid\":18446744073709551615}"}) {
    Overwrite(garbage);
    EXPECT_FALSE(writerlock::Read(bench(), worktree()).has_value()) << garbage;
    // held_by starts filled, so the check below proves Acquire reset it to nullopt rather than
    // leaving it as it was.
    std::optional<Holder> held_by = Holder{};
    auto busy = Acquire(bench(), worktree(), "other", &held_by);
    ASSERT_FALSE(busy.has_value());
    // `lock` still holds the flock, so Acquire is refused; with no readable record the description
    // falls back to "another writer".
    EXPECT_EQ(busy.error().message, "another writer holds the worktree: another writer") << garbage;
    EXPECT_FALSE(held_by.has_value());
  }
}

TEST_F(WriterLockTest, PreviousToolStillRunningKeepsTheWorktreeBusy) {
  // This process's own pid and start stamp give a tool that is surely alive. Only a record whose
  // tool pid and start both match a living process blocks Acquire; the same pid with another start
  // counts as reused, and a reaped pid or no tool blocks nothing.
  const proc::Identity self = proc::Self();
  const std::string dead = std::to_string(DeadPid());
  const struct {
    const char* name;
    std::string record;
    bool refused;
  } cases[] = {
      {"live tool with its start",
       R"({"pid":1,"start":"x","owner":"old","worktree":"w","tool_pid":)" + std::to_string(self.pid) +
           R"(,"tool_start":")" + self.start + "\"}\n",
       true},
      {"live pid, other start (reused)",
       R"({"pid":1,"start":"x","owner":"old","worktree":"w","tool_pid":)" + std::to_string(self.pid) +
           R"(,"tool_start":"2001-01-01T00:00:00Z"})",
       false},
      {"dead tool", R"({"pid":1,"start":"x","owner":"old","worktree":"w","tool_pid":)" + dead + "}", false},
      {"no tool", R"({"pid":1,"start":"x","owner":"old","worktree":"w"})", false},
  };
  for (const auto& c : cases) {
    Overwrite(c.record);
    std::optional<Holder> held_by;
    auto lock = Acquire(bench(), worktree(), "runner", &held_by);
    // An accepted lock lives only until the end of its iteration, so the next case overwrites the
    // file of a free lock.
    ASSERT_EQ(!lock.has_value(), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(lock.error().message, HeldText("old", 1)) << c.name;
      ASSERT_TRUE(held_by.has_value());
      EXPECT_EQ(held_by->ToolPid, self.pid);
      // Refusing left the lock free and the old record in place.
      EXPECT_EQ(writerlock::Read(bench(), worktree())->Owner, "old");
      EXPECT_TRUE(Probe(bench(), worktree() + "-other").free);
    }
  }
}

// ---- Probe --------------------------------------------------------------------

TEST_F(WriterLockTest, ProbeOfAFreeWorktreeLeavesItFree) {
  // Probe takes and releases the lock as owner "probe", so on a free worktree the returned holder
  // is this process's own record.
  const ProbeResult probe = Probe(bench(), worktree());
  EXPECT_TRUE(probe.free);
  ASSERT_TRUE(probe.holder.has_value());
  EXPECT_EQ(probe.holder->Owner, "probe");
  EXPECT_EQ(probe.holder->Pid, ::getpid());
  // Acquire succeeding afterwards shows the probe let the lock go.
  EXPECT_TRUE(Acquire(bench(), worktree(), "runner").has_value());
}

TEST_F(WriterLockTest, ProbeOfAHeldWorktreeNamesTheHolder) {
  auto lock = Acquire(bench(), worktree(), "runner");
  ASSERT_TRUE(lock.has_value());
  const ProbeResult probe = Probe(bench(), worktree());
  EXPECT_FALSE(probe.free);
  ASSERT_TRUE(probe.holder.has_value());
  EXPECT_EQ(probe.holder->Owner, "runner");
}

TEST_F(WriterLockTest, ProbeThatCannotOpenTheFileIsNotFreeAndNamesNobody) {
  // The coding folder given to Probe is a regular file, so the locks folder cannot be made under
  // it.
  Write("blocked", "a file where the .bench folder should be");
  const ProbeResult probe = Probe(Path("blocked"), worktree());
  EXPECT_FALSE(probe.free);
  EXPECT_FALSE(probe.holder.has_value());
  auto lock = Acquire(Path("blocked"), worktree(), "runner");
  ASSERT_FALSE(lock.has_value());
  // That failure is returned as it is, not turned into ErrHeld.
  EXPECT_FALSE(IsHeld(lock.error()));
}

// ---- Between processes -----------------------------------------------------------

TEST_F(WriterLockTest, AnotherProcessHoldsTheLockUntilItIsKilled) {
  HoldingProcess holder([&] { return Acquire(bench(), worktree(), "runner"); });
  ASSERT_TRUE(holder.ok());

  std::optional<Holder> held_by;
  auto refused = Acquire(bench(), worktree(), "maintenance", &held_by);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, HeldText("runner", holder.pid()));
  ASSERT_TRUE(held_by.has_value());
  // The record's pid and start identify the child as a living process.
  EXPECT_TRUE(proc::Alive(std::to_string(held_by->Pid), held_by->Start).alive);
  EXPECT_FALSE(Probe(bench(), worktree()).free);

  const int holder_pid = holder.pid();
  // SIGKILL leaves the child no chance to release; the Acquire that follows succeeding shows the
  // flock went away with the process.
  holder.End(SIGKILL);
  auto taken = Acquire(bench(), worktree(), "maintenance");
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  // The new holder is this process, not the killed child.
  EXPECT_NE(taken->holder().Pid, holder_pid);
}

TEST_F(WriterLockTest, AToolLeftRunningByAKilledRunnerKeepsTheWorktreeBusy) {
  const proc::Identity self = proc::Self();  // stands in for the coding tool
  HoldingProcess runner([&]() -> Result<Lock> {
    Lock lock = TRY(Acquire(bench(), worktree(), "runner"));
    // The runner records this test process as its tool before handing the lock back.
    if (!lock.SetTool(self.pid, self.start)) return Fail("SetTool");
    return lock;
  });
  ASSERT_TRUE(runner.ok());
  const int runner_pid = runner.pid();
  // Killing the runner drops the flock, yet the record still names a live tool, so Acquire refuses
  // and names the dead runner from that record.
  runner.End(SIGKILL);

  auto refused = Acquire(bench(), worktree(), "maintenance");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, HeldText("runner", runner_pid));
}

// ---- File mutex -----------------------------------------------------------------

TEST_F(WriterLockTest, MutexExcludesASecondOpeningInTheSameProcess) {
  const std::string path = Path("locks/capacity.lock");
  // With a wait of 0ms Mutex makes one attempt only.
  auto first = Mutex(path, 0ms);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  // A wait of 0 is a single try, which core::FileLock::AcquireFor's tests
  // hold to.
  auto second = Mutex(path, 0ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsBusy(second.error()));
  EXPECT_FALSE(IsHeld(second.error()));
  EXPECT_EQ(second.error().message, "the bench lock stayed busy");

  (*first)();
  (*first)();  // a second unlock does nothing
  EXPECT_TRUE(Mutex(path, 0ms).has_value());
}

TEST_F(WriterLockTest, MutexWaitsUntilItsDeadline) {
  const std::string path = Path("capacity.lock");
  HoldingProcess holder([&] { return Mutex(path, 0ms); });
  ASSERT_TRUE(holder.ok());

  const auto before = Clock::now();
  // The child holds the mutex, so this call retries every 25 ms and returns ErrBusy once 200 ms
  // have passed; the lower bound shows it did not quit early.
  auto busy = Mutex(path, 200ms);
  const auto took = Clock::now() - before;
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(IsBusy(busy.error()));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s) << "it gives up at its deadline, however busy the machine";
}

TEST_F(WriterLockTest, MutexIsTakenOnceTheHolderEnds) {
  const std::string path = Path("tray.lock");
  HoldingProcess holder([&] { return Mutex(path, 0ms); });
  ASSERT_TRUE(holder.ok());
  EXPECT_FALSE(Mutex(path, 0ms).has_value());

  // Ends the holder in a while; a waiting Mutex then gets the lock.
  const int pid = holder.pid();
  // A second child kills the holder after 100 ms; the 2000 ms wait leaves ample room for the 25 ms
  // retries to catch the release.
  const pid_t killer = ::fork();
  if (killer == 0) {
    ::usleep(100'000);
    ::kill(pid, SIGKILL);
    ::_exit(0);
  }
  auto taken = Mutex(path, 2000ms);
  EXPECT_TRUE(taken.has_value());
  ::waitpid(killer, nullptr, 0);
}

TEST_F(WriterLockTest, MutexReportsAPathThatCannotBeOpened) {
  Write("plain", "x");
  // "plain" is a regular file, so the folder plain/sub cannot be created; that error is returned
  // rather than ErrBusy.
  auto failed = Mutex(Path("plain/sub/lock"), 0ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(IsBusy(failed.error()));
}

TEST(Describe, OwnerAndPidOrAnotherWriter) {
  Holder h;
  h.Owner = "maintenance";
  h.Pid = 77;
  EXPECT_EQ(h.Describe(), "maintenance (pid 77)");
  EXPECT_EQ(Describe(h), "maintenance (pid 77)");
  EXPECT_EQ(Describe(std::nullopt), "another writer");
  EXPECT_EQ(ErrHeld(h).message, "another writer holds the worktree: maintenance (pid 77)");
  EXPECT_TRUE(IsHeld(ErrHeld(std::nullopt)));
  // IsHeld does not go by the message alone: an Error built directly with the same wording is not
  // recognised, so only errors made by ErrHeld count.
  EXPECT_FALSE(IsHeld(Error("another writer holds the worktree: x")));
}

}  // namespace
}  // namespace trelvik::writerlock
