/*
 * Tests each fix step on its own, and fixFlow as a whole, against a temporary git fixture.
 * Environment variables steer home, PATH, the user PATH file and test-mode failures. CapturedOut
 * collects the printed lines, and Take drains them between checks. Each test checks the exact
 * announced and reported lines, the status close returns, and what is left on disk afterwards.
 */
#include "machine/fix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/files_detail.hpp"
#include "core/paths.hpp"
#include "effects/git_fixture.hpp"
#include "machine/wterminal.hpp"
#include "state/state.hpp"
#include "testing/captured_out.hpp"
#include "testing/procs.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

using trelvik::testing::kNoSuchPid;

// The record's RunnerPid is kNoSuchPid, so its runner counts as gone; a non-empty worktree ties
// that folder to the session.
std::string RecordText(const std::string& session, const std::string& st, const std::string& worktree) {
  return "Session: " + session + "\nState: " + st + "\nBench: studio\nRunnerPid: " + kNoSuchPid +
         "\nRunnerStart: 2026-01-01T00:00:00Z\nWorktree: " + worktree + "\n";
}

class FixTest : public effects::GitFixture {
 protected:
  // Records go under plan/P/Code-Sessions and worktrees under code/, which are the places
  // fixLeftovers scans here.
  void SetUp() override {
    GitFixture::SetUp();
    bench_.Name = "studio";
    bench_.PlanningFolder = Path("plan");
    code_ = Path("code");
  }
  std::string Take() { return out_.Take(); }

  // A machine with nothing to fix but session records and worktrees: no
  // tools, PATH complete, and a BENCH.md in the coding folder.
  void NothingToFixButRecordsAndWorktrees() {
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Set("TRELVIK_HOME", Path("home"));
    env_.Set("PATH", Path("bin")).Set("TRELVIK_USER_PATH_FILE", Path("user-path"));
    // The user PATH file already holds the coding folder and ~/.local/bin, so fixPath finds
    // nothing missing.
    Write("user-path", code_ + ":" + Path("home/.local/bin"));
    EXPECT_TRUE(core::MakeDirs(Path("bin")).has_value());
    // fixFlow takes the bench from this file when the Env names none.
    Write("code/BENCH.md", "# Bench\n\nName: studio\nPlanningFolder: " + Path("plan") + "\n");
  }

  // A detached worktree of `repo` at code/<name>.
  std::string Worktree(const std::string& repo, const std::string& name) {
    Git({"-C", repo, "worktree", "add", "--quiet", "--detach", Path("code/" + name)});
    return Path("code/" + name);
  }

  testing::CapturedOut out_;
  benchfile::Config bench_;
  std::string code_;
};

TEST_F(FixTest, GoneRecordsAreStoppedAndOnlyWorktreesWithoutWorkRemoved) {
  MakeOrigin();
  const std::string repo = Clone("code/repo");
  // This one is clean and detached, and it is the only git worktree expected to go.
  const std::string done = Worktree(repo, "wt-done");
  const std::string held = Worktree(repo, "wt-held");  // the gone session's: stopped still holds it
  const std::string edited = Worktree(repo, "wt-edited");
  // An uncommitted edit keeps this one.
  Write("code/wt-edited/first.txt", "changed\n");
  const std::string committed = Worktree(repo, "wt-committed");
  Write("code/wt-committed/new.txt", "x\n");
  Git({"-C", committed, "add", "new.txt"});
  // A commit on a detached HEAD is work too, so this one is kept although nothing is uncommitted.
  Git({"-C", committed, "commit", "--quiet", "-m", "on no branch"});
  // A plain empty folder git does not know; it is removed by rmdir.
  ASSERT_TRUE(core::MakeDirs(Path("code/wt-empty")).has_value());
  Write("plan/P/Code-Sessions/gone.state.md", RecordText("gone", "running", held));
  // A finished record is left alone; only the running one is reported.
  Write("plan/P/Code-Sessions/fine.state.md", RecordText("fine", "finished", ""));

  fixer f;
  // An empty benchPath with a bench config still finds the session records through the bench's
  // planning folder.
  fixLeftovers(f, "", &bench_, code_, context::Context{});
  EXPECT_EQ(Take(),
            "gone says running, but its runner and tool are gone\n"
            "  marked it stopped; reply retry to carry it on\n"
            "worktree left behind: " + done + " (detached, with nothing uncommitted)\n"
            "  removed it\n"
            "worktree left behind: " + Path("code/wt-empty") + " (empty, and not a worktree git knows)\n"
            "  removed it\n");
  // Faults were announced and all were repaired, so close returns 0 and prints no summary.
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(Take(), "");

  EXPECT_EQ(state::ReadFolder(Path("plan/P/Code-Sessions")).at("gone").State(), "stopped");
  EXPECT_FALSE(core::Exists(done));
  EXPECT_FALSE(core::Exists(Path("code/wt-empty")));
  EXPECT_EQ(Git({"-C", repo, "worktree", "list", "--porcelain"}).find(done), std::string::npos);
  // held, edited and committed each hold work and must survive.
  for (const std::string& kept : {held, edited, committed}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(core::Exists(kept + "/first.txt"));
  }
  EXPECT_EQ(Read("code/wt-edited/first.txt"), "changed\n");

  // A second pass finds nothing left.
  fixer again;
  // The record now says stopped and the removable worktrees are gone, so nothing is announced and
  // close prints the all-clear line.
  fixLeftovers(again, "", &bench_, code_, context::Context{});
  EXPECT_EQ(again.close(), 0);
  EXPECT_EQ(Take(), "Nothing to fix: tools, PATH, Terminal profile, sign-ins, records and worktrees are all in order.\n");
}

TEST_F(FixTest, AFailedRemovalIsCountedAndNamed) {
  // TRELVIK_TEST_FAIL=worktree-remove makes the git removal fail with a test message, which
  // exercises the failure path.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FAIL", "worktree-remove");
  MakeOrigin();
  const std::string repo = Clone("code/repo");
  const std::string done = Worktree(repo, "wt-done");

  fixer f;
  fixLeftovers(f, "", &bench_, code_, context::Context{});
  // A single failed repair gives status 1, with the one-line summary after the fault.
  EXPECT_EQ(f.close(), 1);
  EXPECT_EQ(Take(), "worktree left behind: " + done +
                        " (detached, with nothing uncommitted)\n"
                        "  could not remove it: worktree remove failed (test)\n"
                        "1 problem could not be repaired - see above.\n");
  EXPECT_TRUE(core::Exists(done));
}

TEST_F(FixTest, WithoutABenchInTheEnvironmentFixReadsTheCodingFoldersBenchFile) {
  NothingToFixButRecordsAndWorktrees();
  ASSERT_TRUE(core::MakeDirs(Path("code/wt-empty")).has_value());
  Write("plan/P/Code-Sessions/gone.state.md", RecordText("gone", "running", ""));

  Env e;
  e.DevRoot = code_;
  // CheckInputOf receives only the coding folder, so the records can be found only through
  // code/BENCH.md. With no tools on PATH, the tool and sign-in steps have nothing to report.
  EXPECT_EQ(fixFlow(CheckInputOf(e), false, context::Context{}, Os::Linux), 0);
  EXPECT_EQ(Take(),
            "gone says running, but its runner and tool are gone\n"
            "  marked it stopped; reply retry to carry it on\n"
            "worktree left behind: " + Path("code/wt-empty") + " (empty, and not a worktree git knows)\n"
            "  removed it\n");
  EXPECT_FALSE(core::Exists(Path("code/wt-empty")));
}

// The record whose rewrite is to fail; its replacement's temporary file is
// taken away just before it would take the record's place.
std::string& recordToRefuse() {
  // Kept in a function-local static so the hook can read it; an empty path makes the hook do
  // nothing.
  static std::string path;
  return path;
}

void dropTheRecordsReplacement(const std::string& temp) {
  const std::string& record = recordToRefuse();
  // The match is by prefix because the temporary file's name starts with the record's path;
  // unlinking it makes the replace fail.
  if (!record.empty() && temp.starts_with(record)) ::unlink(temp.c_str());
}

TEST_F(FixTest, ARecordThatCannotBeRewrittenIsNamedCountedAndFailsTheFix) {
  NothingToFixButRecordsAndWorktrees();
  const std::string record = Write("plan/P/Code-Sessions/gone.state.md", RecordText("gone", "running", ""));
  const std::string before = Read("plan/P/Code-Sessions/gone.state.md");

  recordToRefuse() = record;
  // The hook is installed only around the fixFlow call and reset straight after, so later tests
  // keep the normal replace.
  core::detail::SetBeforeReplace(&dropTheRecordsReplacement);
  Env e;
  e.DevRoot = code_;
  const int status = fixFlow(CheckInputOf(e), false, context::Context{}, Os::Linux);
  core::detail::SetBeforeReplace(nullptr);
  recordToRefuse().clear();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(Take(),
            "gone says running, but its runner and tool are gone\n"
            "  could not rewrite " + record + "\n"
            "1 problem could not be repaired - see above.\n");
  // The failed rewrite left the record's text unchanged.
  EXPECT_EQ(Read("plan/P/Code-Sessions/gone.state.md"), before);
}

TEST_F(FixTest, PathIsAddedAndTheNextStepNamed) {
  const std::string file = Path("user-path");
  env_.Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_USER_PATH_FILE", file);
  // Worked example: the file starts as /usr/bin and both missing entries are appended in order,
  // giving /usr/bin:<code>:<home>/.local/bin.
  Write("user-path", "/usr/bin\n");
  fixer f;
  fixPath(f, code_, Os::Darwin);
  const std::string out = Take();
  // The home folder's .local/bin is shown shortened to ~/.local/bin in the announcement.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "not on PATH: " + code_ + ", ~/.local/bin\n");
  EXPECT_TRUE(out.ends_with("\n  Terminals opened from now on see the new PATH; one already open keeps its old one.\n"))
      << out;
  EXPECT_EQ(Read("user-path"), "/usr/bin:" + code_ + ":" + Path("home/.local/bin"));

  // A second pass finds both entries present, so nothing is announced and close returns 0.
  fixer again;
  fixPath(again, code_, Os::Darwin);
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(again.close(), 0);
}

TEST_F(FixTest, ADeadToolLinkIsRemovedAndTheToolInstalledOnlyWhenNoCopyIsLeft) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Set("TRELVIK_HOME", Path("home"));
  // TRELVIK_TEST_FAIL=install makes gh's install fail, so its dead link is removed yet the fault
  // stays unrepaired.
  env_.Set("TRELVIK_TEST_FAIL", "install").Set("TRELVIK_LOG_DIR", Path("log"));
  env_.Set("PATH", Path("bin") + ":" + Path("later"));
  ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
  Write("later/git", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(Path("later/git").c_str(), 0755), 0);
  // git's dead link in bin is shadowed by the working copy in later, so LocateAll reports a path
  // and git is skipped with its link kept.
  ASSERT_EQ(::symlink(Path("gone/git").c_str(), Path("bin/git").c_str()), 0);  // a working copy comes later
  ASSERT_EQ(::symlink(Path("gone/gh").c_str(), Path("bin/gh").c_str()), 0);

  fixer f;
  fixToolLinks(f, false, Os::Linux);
  const std::string out = Take();
  EXPECT_TRUE(out.starts_with("gh: " + Path("bin/gh") + " points at a missing file\n  removed the dead link " +
                              Path("bin/gh") + "\n"))
      << out;
  EXPECT_NE(out.find("gh was not installed"), std::string::npos) << out;
  EXPECT_EQ(out.find("git"), std::string::npos) << out;
  EXPECT_FALSE(core::IsSymlink(Path("bin/gh")));
  EXPECT_TRUE(core::IsSymlink(Path("bin/git")));
  // The install failure was counted by failedQuietly; Install printed the warning itself.
  EXPECT_EQ(f.close(), 1);
  EXPECT_EQ(Take(), "1 problem could not be repaired - see above.\n");
}

TEST_F(FixTest, SignInsAreOfferedOnlyToSomeoneAtTheTerminal) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Set("TRELVIK_HOME", Path("home"));
  env_.Set("PATH", Path("bin")).Set("TRELVIK_TEST_PKG", Path("pkg.txt")).Unset("GH_TOKEN").Unset("GITHUB_TOKEN");
  env_.Set("ANTHROPIC_API_KEY", "sk-test").Unset("GH_CONFIG_DIR");
  // The package script makes gh auth status report no signed-in host, so gh is the tool reported.
  Write("pkg.txt", "gh auth status =1> You are not logged into any GitHub hosts.\n");
  for (const char* tool : {"bin/gh", "bin/claude", "bin/git"}) {
    Write(tool, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(Path(tool).c_str(), 0755), 0);
  }
  Env e;
  fixer away;
  // With no one to ask, the fault is announced with the hint but not counted, so close returns 0.
  fixSignIns(away, e, code_, false, Os::Linux);
  EXPECT_EQ(Take(), "gh is not signed in\n  sign-in needs you at a terminal: reply fix there\n");
  EXPECT_EQ(away.close(), 0);
  Take();

  // The reply s skips the sign-in, and fixSignIns counts that as a failure.
  e.Read = [](std::string_view) { return std::optional<std::string>("s"); };
  fixer skipped;
  fixSignIns(skipped, e, code_, true, Os::Linux);
  const std::string out = Take();
  EXPECT_TRUE(out.starts_with("gh is not signed in\n")) << out;
  EXPECT_TRUE(out.ends_with("  skipped\n")) << out;
  EXPECT_EQ(skipped.close(), 1);
  // The skip leaves no record/signin.log behind.
  EXPECT_FALSE(core::Exists(Path("record/signin.log")));
}

TEST_F(FixTest, OnWindowsAMissingFragmentIsWrittenAndAnUnloadedOneExplained) {
  env_.Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "/opt/trelvik").Set("TRELVIK_WT", "/wt.exe");
  Write("home/AppData/Local/Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json", "{}");
  fixer elsewhere;
  // Only os differs between the two calls; on Linux the step returns before looking at anything.
  fixWindowsTerminal(elsewhere, code_, Os::Linux);
  EXPECT_EQ(Take(), "");

  fixer f;
  fixWindowsTerminal(f, code_, Os::Windows);
  const std::string out = Take();
  EXPECT_TRUE(out.starts_with("the Perchwick Windows Terminal profile is missing\n  ")) << out;
  EXPECT_TRUE(out.ends_with("Windows Terminal has not loaded the Perchwick profile yet\n"
                            "  Close every Windows Terminal window - Terminal reads its profiles only when it starts - "
                            "then open it again.\n"
                            "  The Perchwick entry in the Start menu works meanwhile.\n"))
      << out;
  // After the write the fragment reads as present, yet the profile is still reported as not
  // loaded.
  EXPECT_EQ(fragmentState(code_, Os::Windows), "present");
  // Advice alone is no failure.
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(Take(), "");
}

}  // namespace
}  // namespace trelvik::machine
