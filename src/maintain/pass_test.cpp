// The leftover inventory, the maintenance pass and the removal journal,
// against real git worktrees of a local clone in the test's coding folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "effects/git_fixture.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"
#include "proc/proc.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::maintain {
namespace {

using namespace std::chrono_literals;

// Fixture that builds one bench per test: a clone of the fixture's origin at dev/app, an engaged
// but empty session-record map, a log folder and roomy settings. Its helpers add detached
// worktrees and session rows, run passes that capture their log lines, and run a removal in a
// child process that is cut off at a chosen step.
class PassTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    // The base fixture's setup comes first; MakeOrigin, Clone, Write and Path are its helpers, and
    // the steps below use them.
    GitFixture::SetUp();
    MakeOrigin();
    clone_ = Clone("dev/app");
    // The clone's info/exclude lies in the git folder its worktrees share, so node_modules written
    // inside a worktree never counts as untracked work. The judging tests rely on this when they
    // write node_modules files or links into a worktree.
    Write("dev/app/.git/info/exclude", "node_modules\n");
    bench_.DevRoot = Path("dev");
    bench_.Name = "Desk";
    bench_.Repos = {clone_};
    // An engaged map means the records were read and hold no sessions yet. JudgingWorktrees resets
    // it to show the separate case of records that could not be read.
    bench_.Records.emplace();
    bench_.LogDir = Path("logs");
    // The test machine's own free space must not decide what a pass does:
    // below the low-disk mark, leftovers would go without waiting.
    Settings roomy;
    // WriteSettings replaces the whole settings file, so any test that writes its own Settings
    // sets LowDiskGB to 0 again, as the keep-list cases do.
    roomy.LowDiskGB = 0;
    ASSERT_TRUE(WriteSettings(bench_.DevRoot, roomy).has_value());
  }
  // A worktree of the clone detached at origin/main.
  std::string Worktree(const std::string& name) {
    // The worktree lies directly under the coding folder, where the inventory looks for worktrees.
    // Detaching it at origin/main makes it clean, pushed and on main unless a test changes it.
    const std::string path = Path("dev/" + name);
    Git({"-C", clone_, "worktree", "add", "--quiet", "--detach", path, "origin/main"});
    return path;
  }
  // Writing a session again replaces its row, so a test can change a state after the inventory,
  // for example queue a session again, and show that the removal step judges afresh.
  void Record(const std::string& session, const std::string& state) {
    state::Record r;
    r.Set("Session", session);
    r.Set("State", state);
    r.Set("Bench", bench_.Name);
    (*bench_.Records)[session] = r;
  }
  // lstat does not follow a final link, so a link that points outside or at nothing still counts
  // as present.
  bool Has(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Items are keyed by the last path component, so two items with the same base name keep only the
  // later one.
  std::map<std::string, Item> ByName(const std::vector<Item>& items) {
    std::map<std::string, Item> by;
    for (const Item& item : items) by[core::Base(item.Path)] = item;
    return by;
  }
  // Now is left at its default here. Explicit selects a cleanup the person asked for rather than a
  // background pass, and every log line is kept in lines_ for the tests to assert on.
  Result<Report> Pass(bool explicit_pass, bool dry = false) {
    Options o;
    o.Bench = &bench_;
    o.Explicit = explicit_pass;
    o.DryRun = dry;
    o.Log = [this](const std::string& line) { lines_.push_back(line); };
    return maintain::Run(o);
  }
  // Runs the removal of `item` in a child process that ends at once at the
  // removal step `step`, or where `cut` says (a test seam of the walker).
  void Interrupted(const Item& item, const std::string& step, std::function<void()> arm = nullptr) {
    // The hooks are installed only in the child. After fork the parent's bench_ is a separate copy
    // and stays untouched. In the child, exit code 0 means the cut was reached and 3 means the
    // removal ran to its end.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit skips destructors and atexit handlers, so the child stops as abruptly as a crash
      // would, with no cleanup of its own to remove the journal.
      bench_.OnRemovalStep = [step](std::string_view at) {
        if (at == step) ::_exit(0);
      };
      // arm installs a different cut, such as a BeforeOpen hook. A case that uses one passes a
      // step name that never occurs, so OnRemovalStep never fires.
      if (arm) arm();
      (void)detail::remove(bench_, context::SystemClock().Now(), item, Settings{});
      ::_exit(3);  // the removal ran to its end: the cut was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the removal was not cut off at " << step;
    // The journal left behind is what the next acting pass recovers from.
    ASSERT_TRUE(core::Exists(detail::journalFile(bench_.DevRoot)));
  }

  std::string clone_;
  Bench bench_;
  std::vector<std::string> lines_;
};

// Each worktree below is built to hit exactly one reason, and the expected map pairs every folder
// name with the reason text the inventory must give it.
TEST_F(PassTest, JudgingWorktrees) {
  // The test process is certainly alive, so its own pid and start time make a runner that still
  // counts as running.
  const proc::Identity self = proc::Self();
  Worktree("wt-done");
  Record("done", "finished");
  const std::string branch = Worktree("wt-branch");
  // Switching to a new branch ends the detached state.
  Git({"-C", branch, "switch", "--quiet", "-c", "feature/login"});
  Worktree("wt-untracked");
  // notes.txt is not excluded, so it is untracked work and is named in the reason.
  Write("dev/wt-untracked/notes.txt", "");
  const std::string off = Worktree("wt-off-main");
  // An empty commit moves the worktree off main, and the local branch named side keeps that commit
  // reachable.
  Git({"-C", off, "commit", "--quiet", "--allow-empty", "-m", "side"});
  Git({"-C", off, "branch", "side"});
  Worktree("wt-failed");
  Record("failed", "failed");
  Worktree("wt-failed-done");
  Record("failed-done", "failed");
  // The failed row alone keeps wt-failed, but listing the session in Finished makes wt-failed-done
  // judged finished despite the same row.
  bench_.Finished.insert("failed-done");
  Worktree("wt-alive");
  Record("alive", "finished");
  (*bench_.Records)["alive"].Set("RunnerPid", std::to_string(self.pid));
  (*bench_.Records)["alive"].Set("RunnerStart", self.start);
  // The link's name is excluded from git, so only its pointing outside the worktree keeps the
  // worktree.
  const std::string linked = Worktree("wt-linked");
  ASSERT_EQ(::symlink(Path("outside").c_str(), (linked + "/node_modules").c_str()), 0);
  const std::string held = Worktree("wt-held");
  // The lock must stay held while the inventory runs, so its handle lives to the end of the test.
  auto lock = writerlock::Acquire(bench_.DevRoot, held, "runner");
  ASSERT_TRUE(lock.has_value());
  Worktree("wt-kept");
  Worktree("wt-recovering");
  Record("recovering", "finished");
  // A recovery ledger that reads running keeps the worktree even though the session's row reads
  // finished.
  Write("dev/.bench/recovery/recovering/active.json", R"({"State": "running"})");
  // An empty folder that git does not know is listed with the kind "folder" and is eligible, while
  // wt-stray holds a file and is kept.
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-empty")).has_value());
  Write("dev/wt-stray/file.txt", "x");
  // A plain file named like a worktree is not listed at all; the size check below proves this, and
  // proves the same for the clone at dev/app.
  Write("dev/wt-notes", "a plain file");
  Settings s;
  s.Keep = {"wt-kept"};

  const std::map<std::string, Item> got = ByName(detail::worktrees(bench_, "", s));
  const std::map<std::string, std::string> want = {
      {"wt-done", "finished with: detached, clean, pushed and on main"},
      {"wt-branch", "it is on branch feature/login, so a session may still be using it"},
      {"wt-untracked", "it has uncommitted or untracked work (notes.txt)"},
      {"wt-off-main", "its commit is pushed but not on main, and its session's Result is not on main"},
      {"wt-failed", "its row reads failed and its Result is not on main, so retry may still use it"},
      {"wt-failed-done", "finished with: detached, clean, pushed and on main"},
      {"wt-alive", "its session is still running: its runner (pid " + std::to_string(self.pid) + ")"},
      {"wt-linked", "a link inside points outside it (node_modules), so it is left for you"},
      {"wt-held", "a writer still holds it: runner (pid " + std::to_string(self.pid) +
                      ") (a finished tab still open keeps its worktree)"},
      {"wt-kept", "you asked to keep it (settings unkeep wt-kept releases it)"},
      {"wt-recovering", "its recovery record is still running"},
      {"wt-empty", "finished with: an empty worktree folder"},
      {"wt-stray", "git does not know it as a worktree and it holds files, so they may be someone's work"},
  };
  // Equal sizes mean nothing is listed beyond the expected names.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, why] : want) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got.at(name).Why, why) << name;
    // An item is eligible exactly when its reason starts with "finished with: ".
    EXPECT_EQ(got.at(name).Eligible, why.starts_with("finished with: ")) << name;
  }
  const Item& done = got.at("wt-done");
  EXPECT_EQ(done.Kind, "worktree");
  // Name is the session, taken from the folder name after "wt-", which is how wt-done matches the
  // record "done".
  EXPECT_EQ(done.Name, "done");
  EXPECT_EQ(done.repo, clone_);
  // A finished worktree falls due seven days after it was last used.
  EXPECT_EQ(done.DueAt, done.LastUsed + 24h * 7);
  EXPECT_EQ(got.at("wt-empty").Kind, "folder");

  // A worktree larger than its walk may read is kept, measured as far as the
  // walk went.
  for (int i = 0; i < 10; ++i) Write("dev/wt-done/node_modules/m" + std::to_string(i) + ".js", "1");
  // With a cap of 6 entries, the ten files under node_modules cannot all be read, so the item is
  // kept and its Bytes cover only what was read.
  bench_.WalkEntries = 6;
  const Item large = ByName(detail::worktrees(bench_, "", s)).at("wt-done");
  EXPECT_EQ(large.Why, "it is too large to check in one pass; it is checked again next time");
  EXPECT_FALSE(large.Eligible);
  EXPECT_TRUE(large.Partial);
  EXPECT_GT(large.Bytes, 0);
  // Setting the cap back to 0 restores the fixture's default for the check below.
  bench_.WalkEntries = 0;

  // Without session records nothing detached is judged finished.
  bench_.Records.reset();
  EXPECT_EQ(ByName(detail::worktrees(bench_, "", s)).at("wt-done").Why,
            "its session records could not be read, so whether a session still needs it is unknown");
}

// Each line of scratch.md reads path, a middle field and the session, joined by tabs. The file
// also holds a heading, a CRLF ending, a two-field line, a line with an empty path and a line for
// a folder that no longer exists.
TEST_F(PassTest, ScratchRecoveryAndTranscripts) {
  const std::string scratch = Path("dev/.bench/scratch");
  Write("dev/.bench/scratch/out/a.txt", "abc");
  Write("dev/.bench/scratch/queued/a.txt", "abc");
  Write("dev/.bench/scratch/deep/er/a.txt", "abc");
  Write("dev/.bench/scratch.md", "# heading\n" + scratch + "/out\tx\tdone\r\n" + scratch + "/queued\tx\tq\n" +
                                     scratch + "/deep/er\tx\tdone\n" + scratch + "/gone\tx\tdone\n" + "two\tfields\n" +
                                     "\tx\tempty\n");
  Record("q", "queued");
  Write("dev/.bench/recovery/done/log.txt", "l");
  Write("dev/.bench/recovery/live/active.json", R"({"state": "Running"})");
  Write("dev/.bench/recovery/torn/active.json", "not json");
  Write("dev/.bench/recovery/open/x", "x");
  bench_.Finished = {"done", "live", "torn"};

  // Only three items come out: out, queued and deep/er. The missing folder "gone" and the
  // malformed lines yield none.
  const std::vector<Item> items = detail::scratch(bench_, Settings{});
  ASSERT_EQ(items.size(), 3u);
  // out is eligible because its session "done" is in Finished.
  EXPECT_EQ(items[0].Why, "scratch output its session recorded");
  EXPECT_EQ(items[0].Bytes, 3);
  EXPECT_EQ(items[1].Why, "its session is still queued");
  // deep/er is not a direct child of the scratch folder, so it counts as recorded outside it.
  EXPECT_EQ(items[2].Why, "it is recorded outside " + scratch + ", so it is never removed");

  // A trailing slash still names the same place. The rewrite drops that line along with the
  // heading and the malformed lines, and keeps the line for the missing folder with a plain
  // newline ending.
  ASSERT_TRUE(detail::dropScratch(bench_.DevRoot, scratch + "/out/").has_value());
  EXPECT_EQ(Read("dev/.bench/scratch.md"),
            scratch + "/queued\tx\tq\n" + scratch + "/deep/er\tx\tdone\n" + scratch + "/gone\tx\tdone\n");

  const std::map<std::string, Item> rec = ByName(detail::recovery(bench_, Settings{}));
  // A recovery folder is eligible only when its session is finished and no ledger reads running.
  EXPECT_EQ(rec.at("done").Why, "a finished session's recovery record, kept as diagnostics");
  EXPECT_TRUE(rec.at("done").Eligible);
  // The key and value of live's ledger differ in letter case from those in JudgingWorktrees, and
  // they still read as running.
  EXPECT_EQ(rec.at("live").Why, "its ledger says running");
  // A ledger that is not JSON is also treated as running, so the record is kept.
  EXPECT_EQ(rec.at("torn").Why, "its ledger says running");
  // open has no ledger but its session is not in Finished.
  EXPECT_EQ(rec.at("open").Why, "its session's Result is not on main, so retry may need it");

  const core::Time now = context::SystemClock().Now();
  // Only files named with a stamp count. notes.log and the run- folder are ignored by the
  // transcript inventory.
  Write("logs/old-20260101-101010.log", "12345");
  Write("logs/live-20260101-101010.log", "123");
  Write("logs/new-20260301-101010.log", "1");
  Write("logs/notes.log", "ignored");
  ASSERT_TRUE(core::MakeDirs(Path("logs/run-20260101-101010")).has_value());
  for (const char* old : {"logs/old-20260101-101010.log", "logs/live-20260101-101010.log"}) {
    // This is forty days before now in whole seconds since the epoch, and it becomes both the
    // access and the modification time.
    const auto forty = std::chrono::duration_cast<std::chrono::seconds>((now - 24h * 40).time_since_epoch()).count();
    const timespec times[2] = {{forty, 0}, {forty, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(old).c_str(), times, 0), 0);
  }
  Record("live", "running");
  (*bench_.Records)["live"].Set("Transcript", Path("logs/LIVE-20260101-101010.log"));
  const std::vector<Item> logs = detail::transcripts(bench_, now, Settings{});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Kind, "transcripts");
  // Only the old file with no live session goes into the removal item; it holds 5 bytes.
  EXPECT_EQ(logs[0].files, (std::vector<std::string>{Path("logs/old-20260101-101010.log")}));
  EXPECT_EQ(logs[0].Bytes, 5);
  EXPECT_EQ(logs[0].Why, "older than 30 days");
  EXPECT_LE(logs[0].DueAt, now);
  EXPECT_EQ(logs[1].Kind, "diagnostics");
  // The live transcript's 3 bytes plus the new file's 1 byte give the diagnostics total of 4.
  EXPECT_EQ(logs[1].Bytes, 4);
  EXPECT_EQ(logs[1].Why, "diagnostics from the last 30 days");
}

// On a volume that counts letter case, "out" and "Out" are two scratch
// outputs: the removal of one re-judges that one, and rewriting the scratch
// file drops only its line.
TEST_F(PassTest, ScratchNamesDifferingInCaseAreTwoEntries) {
  const std::string scratch = Path("dev/.bench/scratch");
  Write("dev/.bench/scratch/Out/a.txt", "a");
  Write("dev/.bench/scratch/out/a.txt", "a");
  const std::string lines = scratch + "/Out\tx\tother\n" + scratch + "/out\tx\tmine\n";
  Write("dev/.bench/scratch.md", lines);
  Record("other", "finished");
  Record("mine", "finished");
  // The items come in file order, so items[1] is the lowercase "out" of session "mine".
  const std::vector<Item> items = detail::scratch(bench_, Settings{});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[1].Eligible);

  // Its session was queued again after the judging.
  Record("mine", "queued");
  // The removal reads the rows again and refuses, returning the new reason and leaving the files.
  const detail::Removal removal = detail::remove(bench_, context::SystemClock().Now(), items[1], Settings{});
  EXPECT_EQ(removal.reason, "its session is still queued");
  EXPECT_TRUE(Has(scratch + "/out/a.txt"));

  // The drop matches the exact spelling, so the "Out" line of the other session stays.
  ASSERT_TRUE(detail::dropScratch(bench_.DevRoot, scratch + "/out").has_value());
  EXPECT_EQ(Read("dev/.bench/scratch.md"), scratch + "/Out\tx\tother\n");
}

// A follow-up that reuses its predecessor's scratch folder records it again:
// the folder goes only when every line naming it may go, and otherwise it
// stays, with all its lines, listed once with the reason of the first line
// that keeps it.
TEST_F(PassTest, ScratchFolderSharedBySessionsGoesOnlyWhenEveryLineMay) {
  const std::string shared = Path("dev/.bench/scratch/shared");
  struct Case {
    // Each case's second line names the same folder, either identically or with a trailing slash,
    // for a session in the state given.
    std::string name, second, second_state;  // second: how the other line spells the place
    bool goes;
    std::string why;  // of the one kept item
  } cases[] = {
      {"the other session still queued", shared, "queued", false, "its session is still queued"},
      {"the other session running, another spelling", shared + "/", "running", false, "its session is still running"},
      {"both sessions finished", shared, "finished", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Write("dev/.bench/scratch/shared/out.txt", "abc");
    // The session "done" is finished in every case; only the state of "live" decides whether the
    // shared folder goes.
    const std::string lines = shared + "\tx\tdone\n" + c.second + "\tx\tlive\n";
    Write("dev/.bench/scratch.md", lines);
    Record("done", "finished");
    Record("live", c.second_state);

    auto report = Pass(true);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(Has(shared + "/out.txt"), !c.goes);
    std::vector<std::string> removed, kept;
    for (const Item& item : report->Removed) removed.push_back(item.Path);
    for (const Item& item : report->Kept) kept.push_back(item.Path);
    if (c.goes) {
      EXPECT_EQ(removed, std::vector<std::string>{shared});
      EXPECT_TRUE(kept.empty());
      // Once the folder is gone, both of its lines are dropped and the scratch file is left empty.
      EXPECT_EQ(Read("dev/.bench/scratch.md"), "");
      continue;
    }
    EXPECT_TRUE(removed.empty());
    // The single kept item carries the spelling and the session of the line that keeps it, not
    // those of the first line.
    ASSERT_EQ(kept, std::vector<std::string>{c.second});
    EXPECT_EQ(report->Kept[0].Name, "live");
    EXPECT_EQ(report->Kept[0].Why, c.why);
    EXPECT_EQ(Read("dev/.bench/scratch.md"), lines);
    // A pass that removes nothing writes no log lines.
    EXPECT_TRUE(lines_.empty()) << lines_.front();
  }
}

// The removal step judges the place again from every line naming it: a
// session that shares it and was queued again after the inventory keeps it.
TEST_F(PassTest, ScratchRemovalJudgesEveryLineNamingThePlaceAgain) {
  const std::string shared = Path("dev/.bench/scratch/shared");
  Write("dev/.bench/scratch/shared/out.txt", "abc");
  const std::string lines = shared + "\tx\tdone\n" + shared + "\tx\tnext\n";
  Write("dev/.bench/scratch.md", lines);
  Record("done", "finished");
  Record("next", "finished");
  const std::vector<Item> items = detail::scratch(bench_, Settings{});
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items[0].Eligible);

  Record("next", "queued");
  const detail::Removal removal = detail::remove(bench_, context::SystemClock().Now(), items[0], Settings{});
  EXPECT_EQ(removal.reason, "its session is still queued");
  EXPECT_TRUE(Has(shared + "/out.txt"));
  EXPECT_EQ(Read("dev/.bench/scratch.md"), lines);
}

// A session in a coding folder reached through a link records its scratch
// output by the link's spelling. Lines naming one place by any spelling,
// links included, are one item: the place stays while any line keeps it,
// and a line recorded outside the scratch folder keeps the place it names
// even after every session is finished, whichever line comes first.
TEST_F(PassTest, ScratchFolderNamedThroughALinkIsOnePlace) {
  const std::string scratch = Path("dev/.bench/scratch");
  const std::string shared = scratch + "/shared";
  // alias points at the scratch folder itself and devlink at the coding folder, so both give a
  // second spelling of the shared place.
  ASSERT_EQ(::symlink(scratch.c_str(), Path("alias").c_str()), 0);
  ASSERT_EQ(::symlink(Path("dev").c_str(), Path("devlink").c_str()), 0);
  const std::string via_scratch = Path("alias/shared");
  const std::string via_dev = Path("devlink/.bench/scratch/shared");
  const std::string outside = "it is recorded outside " + scratch + ", so it is never removed";
  struct Case {
    std::string name, first, second;  // the lines' sessions: done, then live
    std::string live_state;
    std::string kept;  // the path the kept item names
  } cases[] = {
      {"the finished session's line first", shared + "\tx\tdone\n", via_scratch + "\tx\tlive\n", "running",
       via_scratch},
      {"the linked line first", via_scratch + "\tx\tlive\n", shared + "\tx\tdone\n", "running", via_scratch},
      {"a link to the coding folder", shared + "\tx\tdone\n", via_dev + "\tx\tlive\n", "running", via_dev},
      {"both sessions finished", via_scratch + "\tx\tlive\n", shared + "\tx\tdone\n", "finished", via_scratch},
  };
  // The session "done" stays finished in every case, while "live" is written again in each.
  Record("done", "finished");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Write("dev/.bench/scratch/shared/out.txt", "abc");
    const std::string lines = c.first + c.second;
    Write("dev/.bench/scratch.md", lines);
    Record("live", c.live_state);

    // Both spellings resolve to one place, so the inventory lists a single item.
    EXPECT_EQ(detail::scratch(bench_, Settings{}).size(), 1u);

    auto report = Pass(true);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_TRUE(Has(shared + "/out.txt"));
    EXPECT_TRUE(report->Removed.empty());
    std::vector<std::string> kept;
    for (const Item& item : report->Kept) kept.push_back(item.Path + " (" + item.Name + "): " + item.Why);
    // In every case, including the one where both sessions are finished, the line spelled through
    // a link is recorded outside the scratch folder and keeps the place.
    EXPECT_EQ(kept, std::vector<std::string>{c.kept + " (live): " + outside});
    EXPECT_EQ(Read("dev/.bench/scratch.md"), lines);
    EXPECT_TRUE(lines_.empty()) << lines_.front();
  }
}

// The removal step judges the place again from every line naming it by any
// spelling: a line recorded through a link after the inventory keeps it.
TEST_F(PassTest, ScratchRemovalJudgesALineRecordedThroughALinkSinceTheInventory) {
  const std::string scratch = Path("dev/.bench/scratch");
  const std::string shared = scratch + "/shared";
  ASSERT_EQ(::symlink(scratch.c_str(), Path("alias").c_str()), 0);
  Write("dev/.bench/scratch/shared/out.txt", "abc");
  Write("dev/.bench/scratch.md", shared + "\tx\tdone\n");
  Record("done", "finished");
  Record("live", "running");
  const std::vector<Item> items = detail::scratch(bench_, Settings{});
  ASSERT_EQ(items.size(), 1u);
  // At inventory time only the direct line exists, so the item is eligible.
  ASSERT_TRUE(items[0].Eligible);

  // A second line spelled through the link is added after the judging, before the removal runs.
  const std::string lines = shared + "\tx\tdone\n" + Path("alias/shared") + "\tx\tlive\n";
  Write("dev/.bench/scratch.md", lines);
  const detail::Removal removal = detail::remove(bench_, context::SystemClock().Now(), items[0], Settings{});
  EXPECT_EQ(removal.reason, "it is recorded outside " + scratch + ", so it is never removed");
  EXPECT_TRUE(Has(shared + "/out.txt"));
  EXPECT_EQ(Read("dev/.bench/scratch.md"), lines);
}

// Scratch output the person asked to keep stays through an explicit pass,
// which removes every other finished leftover at once, whether the keep list
// names its session, its folder or its path.
TEST_F(PassTest, ScratchThePersonAskedToKeepIsNeverRemoved) {
  const std::string out = Path("dev/.bench/scratch/out");
  struct Case {
    std::string name, keep, lines;
    bool kept;
  } cases[] = {
      {"its session", "DONE", out + "\tx\tdone\n", true},
      {"its folder", "out", out + "\tx\tdone\n", true},
      {"its path", out + "/", out + "\tx\tdone\n", true},
      {"one of the sessions sharing it", "next", out + "\tx\tdone\n" + out + "\tx\tnext\n", true},
      {"something else", "other", out + "\tx\tdone\n", false},
  };
  Record("done", "finished");
  Record("next", "finished");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("dev/.bench/scratch/out/a.txt", "abc");
    Write("dev/.bench/scratch.md", c.lines);
    Settings s;
    // WriteSettings replaces the fixture's settings, so the roomy low-disk mark is written again
    // with each keep list.
    s.LowDiskGB = 0;
    s.Keep = {c.keep};
    ASSERT_TRUE(WriteSettings(bench_.DevRoot, s).has_value());

    auto report = Pass(true);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(Has(out + "/a.txt"), c.kept);
    if (!c.kept) {
      EXPECT_EQ(report->Removed.size(), 1u);
      continue;
    }
    EXPECT_TRUE(report->Removed.empty());
    // Even when two lines name the folder, it is kept as one item.
    EXPECT_EQ(report->Kept.size(), 1u);
    for (const Item& item : report->Kept) EXPECT_EQ(item.Why, "you asked to keep it");
    EXPECT_EQ(Read("dev/.bench/scratch.md"), c.lines);
  }
}

TEST_F(PassTest, ExplicitPassRemovesWhatIsFinishedAndWritesTheHealthFile) {
  const std::string done = Worktree("wt-done");
  Write("dev/wt-done/node_modules/x.js", "1234");
  Record("done", "finished");
  const std::string failed = Worktree("wt-failed");
  Record("failed", "failed");
  // The empty folder is the second eligible leftover, beside wt-done.
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-empty")).has_value());

  // A background pass leaves fresh leftovers waiting for their days.
  auto quiet = Pass(false);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  // The two waiting items are wt-done and wt-empty. wt-failed is kept for its own reason rather
  // than waiting.
  EXPECT_EQ(quiet->Waiting.size(), 2u);
  EXPECT_TRUE(quiet->Removed.empty());
  EXPECT_TRUE(Has(done));

  auto report = Pass(true);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // An explicit pass removes both finished leftovers at once, ignoring their due days.
  ASSERT_EQ(report->Removed.size(), 2u);
  EXPECT_FALSE(Has(done));
  EXPECT_FALSE(Has(Path("dev/wt-empty")));
  EXPECT_TRUE(Has(failed));
  EXPECT_EQ(report->Kept.size(), 1u);
  // The worktree is also gone from git's own list, not only from the disk.
  EXPECT_EQ(Git({"-C", clone_, "worktree", "list", "--porcelain"}).find("wt-done"), std::string::npos);
  // A journal exists only while a removal is under way, so none remains after a pass that
  // completes.
  EXPECT_FALSE(core::Exists(detail::journalFile(bench_.DevRoot)));
  // The order of Removed is not fixed, so the worktree item is found by its kind.
  const Item& gone = report->Removed[0].Kind == "worktree" ? report->Removed[0] : report->Removed[1];
  EXPECT_GE(gone.Bytes, 8);  // first.txt and node_modules/x.js, besides git's own file
  // Each removal logs the path with its size formatted by Size.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "maintenance: removed " + done + " (" + Size(gone.Bytes) + ")"),
            lines_.end());
  const auto health = ReadHealth(bench_.DevRoot);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Removed, 2);
  EXPECT_EQ(health->Kept, 1);
}

TEST_F(PassTest, SecondPassIsBusy) {
  // Holding the maintenance lock on the coding folder's parent stands in for another pass already
  // running.
  auto lock = writerlock::Acquire(bench_.DevRoot, Dir(bench_.DevRoot), "maintenance");
  ASSERT_TRUE(lock.has_value());
  auto report = Pass(true);
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(IsBusy(report.error()));
  EXPECT_EQ(report.error().message, "maintenance is already running on this bench");
  // A busy pass writes no health file.
  EXPECT_FALSE(core::Exists(HealthFile(bench_.DevRoot)));
  // Options with no Bench fails at once with its own message.
  EXPECT_EQ(maintain::Run(Options{}).error().message, "no coding folder");
}

TEST_F(PassTest, PausedDryRunAndLimit) {
  // Three empty folders are eligible as leftovers but wait for their due days.
  for (const char* name : {"wt-a", "wt-b", "wt-c"}) ASSERT_TRUE(core::MakeDirs(Path(std::string("dev/") + name)).has_value());
  Settings paused;
  paused.Paused = true;
  paused.LowDiskGB = 0;
  ASSERT_TRUE(WriteSettings(bench_.DevRoot, paused).has_value());
  // The journal names a worktree path that does not exist, as if a removal had finished its
  // deletion and was then cut off.
  ASSERT_TRUE(detail::writeJournal(bench_.DevRoot, "worktree", Path("dev/wt-gone"), clone_, context::SystemClock().Now()).has_value());

  // Paused, in the background: nothing goes, the journal waits.
  Options o{.Bench = &bench_, .Now = context::SystemClock().Now() + 24h * 30};
  auto report = maintain::Run(o);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Waiting.size(), 3u);
  // A paused background pass leaves the journal in place and says it will be finished on resuming.
  EXPECT_EQ(report->Recovered,
            (std::vector<std::string>{"an interrupted cleanup of " + Path("dev/wt-gone") +
                                      " finishes when maintenance resumes"}));
  EXPECT_TRUE(core::Exists(detail::journalFile(bench_.DevRoot)));
  // The paused pass still writes the health file.
  EXPECT_TRUE(core::Exists(HealthFile(bench_.DevRoot)));

  // A dry run lists what is due and touches nothing.
  ASSERT_TRUE(::unlink(HealthFile(bench_.DevRoot).c_str()) == 0);
  auto dry = Pass(true, true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(dry->Due.size(), 3u);
  EXPECT_TRUE(dry->Removed.empty());
  // A dry run logs nothing, writes no health file and leaves the journal.
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(core::Exists(HealthFile(bench_.DevRoot)));
  EXPECT_TRUE(core::Exists(detail::journalFile(bench_.DevRoot)));

  // An explicit pass cleans a paused bench, at most `Limit` removals.
  Options limited{.Bench = &bench_, .Explicit = true, .Limit = 2};
  auto cut = maintain::Run(limited);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->Removed.size(), 2u);
  EXPECT_EQ(cut->Waiting.size(), 1u);
  EXPECT_TRUE(cut->Stopped);
  // The journal's path is already gone, so recovery only records that the earlier removal had
  // finished.
  EXPECT_EQ(cut->Recovered,
            (std::vector<std::string>{"an interrupted cleanup had finished removing " + Path("dev/wt-gone")}));
  EXPECT_FALSE(core::Exists(detail::journalFile(bench_.DevRoot)));
}

// A removal cut off at each of its steps leaves its journal; the next
// acting pass finishes it, and nothing else is lost.
TEST_F(PassTest, InterruptedRemovalsAreFinishedByTheNextPass) {
  const std::string scratch = Path("dev/.bench/scratch");
  struct Case {
    std::string name;
    std::function<Item()> make;
    std::string step;
    std::function<void()> arm;  // cuts the removal inside the tree instead
    std::string recovered;      // the start of the Recovered text
  };
  // The counter is raised only in the forked child, so the parent's copy stays 0.
  int cut_opens = 0;
  const std::vector<Case> cases = {
      {"worktree, journal written",
       [&] {
         Worktree("wt-one");
         Record("one", "finished");
         // Earlier cases have already removed their worktrees, so front() is the worktree this
         // case just made.
         return detail::worktrees(bench_, "", Settings{}).front();
       },
       "journal", nullptr, "finished removing "},
      {"worktree, git done",
       [&] {
         Worktree("wt-two");
         Record("two", "finished");
         return detail::worktrees(bench_, "", Settings{}).front();
       },
       "git", nullptr, "an interrupted cleanup had finished removing "},
      {"scratch, half deleted",
       [&] {
         Write("dev/.bench/scratch/out/a/1.txt", "1");
         Write("dev/.bench/scratch/out/b/2.txt", "2");
         Write("dev/.bench/scratch.md", scratch + "/out\tx\tdone\n");
         return detail::scratch(bench_, Settings{}).front();
       },
       "never",
       [&] {
         // The removal's fresh inventory and its walk open a and b; the
         // deletion's second open ends it, with a gone and b left.
         bench_.BeforeOpen = [&cut_opens](const std::string&) {
           if (++cut_opens == 6) ::_exit(0);
         };
       },
       "finished removing "},
      {"recovery record, journal written",
       [&] {
         Write("dev/.bench/recovery/done/log.txt", "l");
         // Listing "done" in Finished makes its recovery record eligible.
         bench_.Finished.insert("done");
         return detail::recovery(bench_, Settings{}).front();
       },
       "journal", nullptr, "finished removing "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = c.make();
    ASSERT_TRUE(item.Eligible) << item.Why;
    Interrupted(item, c.step, c.arm);
    auto report = Pass(true);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->Recovered.size(), 1u);
    // Each recovery text starts with the case's expected words followed by the item's path.
    EXPECT_TRUE(report->Recovered[0].starts_with(c.recovered + item.Path)) << report->Recovered[0];
    EXPECT_FALSE(Has(item.Path));
    EXPECT_FALSE(core::Exists(detail::journalFile(bench_.DevRoot)));
    // Recovery of a worktree journal also clears git's own record, so no wt- entry remains in
    // git's list.
    EXPECT_EQ(Git({"-C", clone_, "worktree", "list", "--porcelain"}).find("wt-"), std::string::npos);
  }
}

// A journal is trusted only where its path has the shape of what
// maintenance removes; a torn or stale one naming anything else is left.
TEST_F(PassTest, JournalNamingAnythingElseIsLeftAlone) {
  Write("dev/.bench/scratch/a/b/out.txt", "o");
  Write("dev/.bench/recovery/r/x.txt", "x");
  // The worktree's name has the shape the inventory accepts, so only the path written in each
  // journal decides whether recovery acts.
  const std::string wt = Worktree("wt-0312_ab_fix");
  struct Case {
    std::string name, kind, path, reason;
  } cases[] = {
      {"the coding folder", "worktree", Path("dev"), "it is not where maintenance keeps a worktree, so it is left for you"},
      {"a clone", "worktree", clone_, "it is not where maintenance keeps a worktree, so it is left for you"},
      {"a worktree's subfolder", "worktree", wt + "/sub", "it is not where maintenance keeps a worktree, so it is left for you"},
      {"nested scratch", "scratch", Path("dev/.bench/scratch/a/b"),
       "it is not where maintenance keeps a scratch, so it is left for you"},
      {"the recovery folder", "recovery", Path("dev/.bench/recovery"),
       "it is not where maintenance keeps a recovery, so it is left for you"},
      {"a worktree as scratch", "scratch", wt, "it is not where maintenance keeps a scratch, so it is left for you"},
      {"an unknown kind", "folder", wt, "maintenance does not remove a folder, so it is left for you"},
  };
  // A file in the worktree's subfolder must survive the case that names that subfolder.
  Write("dev/wt-0312_ab_fix/sub/keep.txt", "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // Each case journals a path that exists but is not shaped like what its kind removes.
    ASSERT_TRUE(detail::writeJournal(bench_.DevRoot, c.kind, c.path, "", context::SystemClock().Now()).has_value());
    Report report;
    detail::recoverJournal(bench_, report, [&](const std::string& l) { lines_.push_back(l); });
    EXPECT_EQ(report.Recovered, (std::vector<std::string>{"an interrupted cleanup left " + c.path + "; " + c.reason}));
    EXPECT_EQ(lines_, (std::vector<std::string>{"interrupted cleanup left " + c.path + ": " + c.reason}));
    EXPECT_TRUE(Has(c.path));
    // A refused journal is still deleted; the path it named is left for the person.
    EXPECT_FALSE(core::Exists(detail::journalFile(bench_.DevRoot)));
  }
  EXPECT_TRUE(Has(Path("dev/.bench/scratch/a/b/out.txt")));
  EXPECT_TRUE(Has(wt + "/sub/keep.txt"));

  // A shaped path that changed since the journal was written, or one whose
  // journal has no start time, is left for the person too.
  ASSERT_TRUE(detail::writeJournal(bench_.DevRoot, "worktree", wt, clone_, context::SystemClock().Now() - 2min).has_value());
  Report changed;
  detail::recoverJournal(bench_, changed, [](const std::string&) {});
  EXPECT_EQ(changed.Recovered,
            (std::vector<std::string>{"an interrupted cleanup left " + wt +
                                      "; something changed in it since, so it is left for you"}));
  // A journal written by hand with no start time is handled like a changed one.
  Write("dev/.bench/maintenance/journal.md", "Kind: worktree\nPath: " + wt + "\n");
  Report unstamped;
  detail::recoverJournal(bench_, unstamped, [](const std::string&) {});
  EXPECT_EQ(unstamped.Recovered, changed.Recovered);
  EXPECT_TRUE(Has(wt));

  // A journal without a path is none at all and stays.
  Write("dev/.bench/maintenance/journal.md", "Kind: worktree\npath: " + wt + "\n");
  Report none;
  detail::recoverJournal(bench_, none, [](const std::string&) {});
  EXPECT_TRUE(none.Recovered.empty());
  EXPECT_TRUE(core::Exists(detail::journalFile(bench_.DevRoot)));
}

TEST_F(PassTest, WorktreeHeldByARunnerIsNotRemovedAndItsJournalRecoveryWaits) {
  const std::string wt = Worktree("wt-busy");
  Record("busy", "finished");
  // The worktree is judged before the lock is taken, so it is eligible at inventory time.
  const Item item = detail::worktrees(bench_, "", Settings{}).front();
  ASSERT_TRUE(item.Eligible) << item.Why;
  // Taking the writer lock after the inventory tests that the removal step checks for a writer
  // again.
  auto lock = writerlock::Acquire(bench_.DevRoot, wt, "runner");
  ASSERT_TRUE(lock.has_value());
  const detail::Removal refused = detail::remove(bench_, context::SystemClock().Now(), item, Settings{});
  EXPECT_TRUE(refused.reason.starts_with("a writer started in it: ")) << refused.reason;
  EXPECT_TRUE(Has(wt));

  // A journal naming the held worktree is left for the pass to recover.
  ASSERT_TRUE(detail::writeJournal(bench_.DevRoot, "worktree", wt, clone_, context::SystemClock().Now()).has_value());
  auto report = Pass(true);
  ASSERT_TRUE(report.has_value());
  // Recovery does not remove a path a writer holds; it reports this and logs it with the
  // "maintenance: " prefix.
  EXPECT_EQ(report->Recovered,
            (std::vector<std::string>{"an interrupted cleanup left " + wt + "; a writer holds it now, so it is left"}));
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "maintenance: interrupted cleanup left " + wt + ": a writer holds it now, so it is left"),
            lines_.end());
  EXPECT_TRUE(Has(wt));
}

TEST_F(PassTest, InformationalEntries) {
  // With GOMODCACHE unset, the module cache is looked for under the first GOPATH entry.
  env_.Set("npm_config_cache", Path("npm")).Set("GOCACHE", "/opt/gocache").Unset("GOMODCACHE").Set("GOPATH", "/opt/a:/opt/b");
  const std::vector<Item> caches = detail::cacheDirs();
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_EQ(caches[0].Path, Path("npm"));
  EXPECT_EQ(caches[1].Path, "/opt/gocache");
  // Only the first entry of the colon-separated GOPATH list is used.
  EXPECT_EQ(caches[2].Path, "/opt/a/pkg/mod");
  EXPECT_EQ(caches[2].Why, "Go's module cache, shared by every Go repo; kept so builds need no download");

  Write("dev/notes/a.txt", "abc");
  Write("dev/notes.txt", "");
  ASSERT_TRUE(core::MakeDirs(Path("dev/.venv")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-x")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("dev/trel-vik")).has_value());
  const std::vector<Item> strangers = detail::strangers(bench_);
  // Only dev/notes counts as a stranger. Plain files, dot folders, wt- folders, the trel-vik
  // folder and the listed clone are all left out.
  ASSERT_EQ(strangers.size(), 1u);
  EXPECT_EQ(strangers[0].Path, Path("dev/notes"));
  EXPECT_EQ(strangers[0].Why, "not a repo BENCH.md lists, nor Trelvik's; left alone");

  Write("npm/cache.bin", "12345");
  const std::vector<Item> measured = detail::measureInfo({caches[0], caches[1], strangers[0]});
  // The gocache path does not exist, so measuring drops it and keeps the two that do.
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_EQ(measured[0].Bytes, 5);
  EXPECT_EQ(measured[1].Bytes, 3);

  // The kept program copy handed in is listed and never removed.
  bench_.Info = {Item{.Kind = "runtime", .Path = Path("old-trelvik"), .Why = "the previous trelvik"}};
  auto report = Pass(true);
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->Info.empty());
  EXPECT_EQ(report->Info.back().Kind, "runtime");
}

// A scratch output or recovery record that its walk could not read whole
// (too many entries, or a link leading out) is kept; one read whole goes.
TEST_F(PassTest, LeftoversNotCheckedCompletelyAreKept) {
  const std::string scratch = Path("dev/.bench/scratch");
  for (const char* folder : {"dev/.bench/scratch/big", "dev/.bench/recovery/big"})
    for (int i = 0; i < 10; ++i) Write(std::string(folder) + "/f" + std::to_string(i), "1");
  Write("dev/.bench/scratch/small/f", "1");
  Write("dev/.bench/recovery/small/f", "1");
  Write("outside/secret.txt", "s");
  for (const char* link : {"dev/.bench/scratch/linked/out", "dev/.bench/recovery/linked/out"}) {
    Write(std::string(link) + "-file", "1");
    // The link is named out; the regular file beside it is named out-file.
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path(link).c_str()), 0);
  }
  Write("dev/.bench/scratch.md",
        scratch + "/big\tx\tdone\n" + scratch + "/linked\tx\tdone\n" + scratch + "/small\tx\tdone\n");
  // Finished makes every one of these sessions finished, so only how each walk went decides the
  // outcome.
  bench_.Finished = {"big", "linked", "small"};
  bench_.WalkEntries = 5;

  std::map<std::string, Item> got;
  for (const Item& item : detail::scratch(bench_, Settings{})) got["scratch " + core::Base(item.Path)] = item;
  for (const Item& item : detail::recovery(bench_, Settings{})) got["recovery " + core::Base(item.Path)] = item;
  const std::map<std::string, std::string> want = {
      {"scratch big", "it could not be checked completely"},
      {"scratch linked", "it could not be checked completely"},
      {"scratch small", "scratch output its session recorded"},
      {"recovery big", "it could not be checked completely"},
      {"recovery linked", "it could not be checked completely"},
      {"recovery small", "a finished session's recovery record, kept as diagnostics"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, why] : want) {
    EXPECT_EQ(got.at(name).Why, why) << name;
    EXPECT_EQ(got.at(name).Eligible, !why.starts_with("it could not")) << name;
  }
  // The capped walks are marked Partial. The linked ones are kept for following a link out, and
  // that case asserts no Partial flag.
  EXPECT_TRUE(got.at("scratch big").Partial);
  EXPECT_TRUE(got.at("recovery big").Partial);
}

// Below the low-disk mark a background pass removes finished worktrees,
// empty worktree folders and scratch output before their days are up, as an
// explicit cleanup does; recovery records and old transcripts always wait
// for their own due time.
TEST_F(PassTest, LowDiskMakesLeftoversDueButRecoveryRecordsWait) {
  const auto free = detail::freeBytes(bench_.DevRoot);
  // The pass below sets the mark at 10,000 GB, so it can only be tested on a disk with less free
  // space than that.
  if (!free || *free >= int64_t{10000} << 30) GTEST_SKIP() << "this disk has 10,000 GB free or its space is unknown";
  const std::string done = Worktree("wt-done");
  Record("done", "finished");
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-empty")).has_value());
  Write("dev/.bench/scratch/out/a.txt", "abc");
  Write("dev/.bench/scratch.md", Path("dev/.bench/scratch/out") + "\tx\tdone\n");
  Write("dev/.bench/recovery/done/log.txt", "l");
  bench_.Finished = {"done"};

  // With room on the disk everything waits for its days.
  auto roomy = Pass(false);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_FALSE(roomy->LowDisk);
  EXPECT_TRUE(roomy->Removed.empty());
  // The four waiting items are the worktree, the empty folder, the scratch output and the recovery
  // record.
  EXPECT_EQ(roomy->Waiting.size(), 4u);

  Settings low;
  // A mark above the disk's free space makes the background pass treat the disk as low.
  low.LowDiskGB = 10000;
  ASSERT_TRUE(WriteSettings(bench_.DevRoot, low).has_value());
  auto report = Pass(false);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->LowDisk);
  std::vector<std::string> removed;
  for (const Item& item : report->Removed) removed.push_back(item.Kind);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"folder", "scratch", "worktree"}));
  EXPECT_FALSE(Has(done));
  ASSERT_EQ(report->Waiting.size(), 1u);
  // Only the recovery record waits; low disk does not hurry it.
  EXPECT_EQ(report->Waiting[0].Kind, "recovery");

  // An explicit cleanup does not hurry a recovery record either.
  auto asked = Pass(true);
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->Removed.empty());
  ASSERT_EQ(asked->Waiting.size(), 1u);
  EXPECT_EQ(asked->Waiting[0].Kind, "recovery");
  EXPECT_TRUE(Has(Path("dev/.bench/recovery/done")));
  // isLeftover is false for these kinds, which is why neither low disk nor an explicit cleanup
  // hurries them.
  for (const char* kind : {"recovery", "transcripts", "diagnostics"}) EXPECT_FALSE(detail::isLeftover(kind)) << kind;
}

// Transcripts past the diagnostics window go; a file written again since the
// inventory, and a link, stay.
TEST_F(PassTest, OldTranscriptsAreRemoved) {
  const core::Time now = context::SystemClock().Now();
  // This is forty days before now in seconds since the epoch, used as both timestamps.
  const auto forty = std::chrono::duration_cast<std::chrono::seconds>((now - 24h * 40).time_since_epoch()).count();
  auto age = [&](const std::string& rel) {
    const timespec times[2] = {{forty, 0}, {forty, 0}};
    // AT_SYMLINK_NOFOLLOW ages a link itself rather than its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  Write("logs/a-20260101-101010.log", "12345");
  Write("logs/b-20260101-101010.log", "123");
  Write("logs/new-20260101-101010.log", "1");
  age("logs/a-20260101-101010.log");
  age("logs/b-20260101-101010.log");

  auto report = Pass(false);
  ASSERT_TRUE(report.has_value());
  // The two aged files are removed as one transcripts item, named by the log folder.
  ASSERT_EQ(report->Removed.size(), 1u);
  EXPECT_EQ(report->Removed[0].Kind, "transcripts");
  // 5 + 3 bytes come from the two aged files.
  EXPECT_EQ(report->Removed[0].Bytes, 8);
  EXPECT_EQ(report->Removed[0].Why, "2 transcript files older than the diagnostics window");
  EXPECT_EQ(lines_, (std::vector<std::string>{"maintenance: removed " + Path("logs") + " (8 B)"}));
  EXPECT_FALSE(Has(Path("logs/a-20260101-101010.log")));
  EXPECT_FALSE(Has(Path("logs/b-20260101-101010.log")));
  EXPECT_TRUE(Has(Path("logs/new-20260101-101010.log")));

  Write("logs/c-20260101-101010.log", "1234");
  Write("logs/d-20260101-101010.log", "12");
  age("logs/c-20260101-101010.log");
  age("logs/d-20260101-101010.log");
  // The inventory sees both aged files before the changes below are made.
  Item item = detail::transcripts(bench_, now, Settings{}).front();
  ASSERT_EQ(item.files.size(), 2u);
  // Writing d again gives it a fresh modification time, so the removal step finds it is no longer
  // old.
  Write("logs/d-20260101-101010.log", "written again");
  ASSERT_EQ(::symlink(Path("logs/new-20260101-101010.log").c_str(), Path("logs/e-20260101-101010.log").c_str()), 0);
  age("logs/e-20260101-101010.log");
  // The link is added to the item by hand; the removal still leaves it, and leaves the file it
  // points to.
  item.files.push_back(Path("logs/e-20260101-101010.log"));
  const detail::Removal removal = detail::remove(bench_, now, item, Settings{});
  EXPECT_EQ(removal.reason, "");
  // Only c's 4 bytes are counted, and Why is rebuilt for the single file actually removed.
  EXPECT_EQ(removal.item.Bytes, 4);
  EXPECT_EQ(removal.item.Why, "1 transcript file older than the diagnostics window");
  EXPECT_FALSE(Has(Path("logs/c-20260101-101010.log")));
  EXPECT_TRUE(Has(Path("logs/d-20260101-101010.log")));
  EXPECT_TRUE(Has(Path("logs/e-20260101-101010.log")));
  EXPECT_TRUE(Has(Path("logs/new-20260101-101010.log")));
}

// A pass not asked to measure again carries the previous health file's
// measured entries forward with their time; asked, it measures anew.
TEST_F(PassTest, MeasuredEntriesAreCarriedForwardUntilMeasuredAgain) {
  env_.Set("npm_config_cache", Path("npm")).Set("GOCACHE", Path("gocache")).Set("GOMODCACHE", Path("gomod"));
  // Passing the time through the stamp format gives it the precision a health file keeps, so the
  // equality checks below can hold.
  const core::Time earlier = benchfile::ParseStamp(benchfile::Stamp(context::SystemClock().Now() - 1h)).value();
  Report previous;
  previous.Checked = earlier;
  previous.InfoChecked = earlier;
  previous.Info = {
      Item{.Kind = "cache", .Path = Path("gone-cache"), .Bytes = 123, .Why = "npm's package cache"},
      Item{.Kind = "diagnostics", .Path = Path("logs"), .Bytes = 7, .Why = "old diagnostics"},
      Item{.Kind = "runtime", .Path = Path("old-trelvik"), .Bytes = 9, .Why = "the previous trelvik"},
  };
  // The previous health file holds a cache, a diagnostics and a runtime entry.
  detail::writeHealth(bench_.DevRoot, previous, std::nullopt);

  Options o{.Bench = &bench_};
  auto carried = maintain::Run(o);
  ASSERT_TRUE(carried.has_value());
  // Only the cache entry is carried forward; the diagnostics and runtime entries are not.
  ASSERT_EQ(carried->Info.size(), 1u);
  EXPECT_EQ(carried->Info[0].Path, Path("gone-cache"));
  EXPECT_EQ(carried->Info[0].Bytes, 123);
  // The carried entries keep the time they were measured, and the health file written keeps that
  // time too.
  EXPECT_EQ(carried->InfoChecked, earlier);
  EXPECT_EQ(ReadHealth(bench_.DevRoot)->InfoChecked, earlier);

  o.Info = true;
  auto measured = maintain::Run(o);
  ASSERT_TRUE(measured.has_value());
  // The cache variables now point at folders that do not exist.
  EXPECT_TRUE(measured->Info.empty());  // the cache folder is gone, and nothing else is there to measure
  EXPECT_EQ(measured->InfoChecked, measured->Checked);
}

// No removal starts once the pass's time budget has run out: the rest waits
// and the report says the pass stopped.
TEST_F(PassTest, TimeBudgetStopsTheRemovals) {
  const std::string scratch = Path("dev/.bench/scratch");
  Write("dev/.bench/scratch/a/f", "1");
  Write("dev/.bench/scratch/b/f", "2");
  Write("dev/.bench/scratch.md", scratch + "/a\tx\tdone\n" + scratch + "/b\tx\tdone\n");
  // Every removal step sleeps longer than the whole budget. The first removal, started in time,
  // runs to its end and the second never starts.
  bench_.OnRemovalStep = [](std::string_view) { std::this_thread::sleep_for(2100ms); };
  Options o{.Bench = &bench_, .Explicit = true, .Budget = 2s};
  auto report = maintain::Run(o);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Removed.size(), 1u);
  ASSERT_EQ(report->Waiting.size(), 1u);
  EXPECT_TRUE(report->Stopped);
  // Stopped is saved in the health file as well as returned in the report.
  EXPECT_TRUE(ReadHealth(bench_.DevRoot)->Stopped);
}

}  // namespace
}  // namespace trelvik::maintain
