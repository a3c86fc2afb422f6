/*
 * Tests for the launcher's drop reply, each building a board through the ReplyTest fixture and
 * running detail::drop with a Screen capturing its printed lines. They check that every refusal
 * leaves both the session file and the state record in plan/web, that a dropped row names the
 * branch and worktree it kept, and that a dry run only lists. They also check that files outside
 * the planning folder or files that cannot be removed turn a row into a refusal, even when GitHub
 * reports its Result on main.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "effects/test_stubs.hpp"
#include "launcher/replies.hpp"
#include "launcher/reply_testing.hpp"
#include "menu/screen_testing.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

class DropTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // A readable "widgets" entry lets dropRefusal pass its GitHub check, and its slug is what drop
    // sends to GitHub for rows that look finished.
    board().Facts["widgets"].Readable = true;
    board().Facts["widgets"].Slug = "kelmora/widgets";
  }

  // gh answers every brief read with a Result heading.
  void GhSaysFinished() {
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
    // The stub gh on PATH prints a brief with a "## Result" heading, so every row drop asks about
    // comes back as finished on main.
    effects::stubs::MakeStub(Path("bin"), "gh", effects::stubs::Say("# x\n\n## Result\n\nDone.\n"));
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  }

  // The reply's lines and status.
  std::pair<std::vector<std::string>, int> Drop(const std::string& words) {
    // The Screen must exist before drop runs so that it captures every line drop prints.
    Screen screen;
    const int status = detail::drop(l_, words);
    return {screen.Lines(), status};
  }

  // Only the session file is checked; tests that care about the state record check it on their
  // own.
  bool Gone(const std::string& name) { return !core::Exists(Path("plan/web/" + name + ".md")); }
};

TEST_F(DropTest, RefusalsLeaveEveryFile) {
  struct Case {
    std::string name;
    std::string state;
    std::string label;
    bool readable = true;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OpenPullRequest", "pr-open", "pr open", true,
       "0301_ab_x has an open pull request — decide it on GitHub; nothing was dropped"},
      {"Merged", "merged", "merged", true, "0301_ab_x has merged — reply tidy to clear it"},
      {"Finished", "finished", "finished", true, "0301_ab_x has finished — reply tidy to clear it"},
      {"Running", "running", "running 4 min", true,
       "0301_ab_x is running 4 min — a row with a live heartbeat is not dropped"},
      {"Stalled", "stalled", "stalled 2h", true, "0301_ab_x is stalled 2h — close its tab first, then drop it"},
      {"GitHubUnreadable", "staged", "staged", false,
       "0301_ab_x: GitHub could not confirm it has no pull request in widgets — nothing was dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBoard();
    board().Facts["widgets"].Readable = c.readable;
    // State and Label are overwritten after Derive so that the derived values do not replace the
    // state each case tests.
    board::Session& row = Add("0301_ab_x", {{"State", "running"}});
    Derive();
    // "staged" gets past every earlier check, so in the GitHubUnreadable case only Readable=false
    // produces the refusal.
    row.State = c.state;
    row.Label = c.label;
    const auto [lines, status] = Drop("1");
    // Each refusal prints exactly one line and removes nothing.
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(Gone("0301_ab_x"));
    EXPECT_TRUE(core::Exists(Path("plan/web/0301_ab_x.state.md")));
  }
}

TEST_F(DropTest, DropsAStagedRowAndSaysWhatItKept) {
  Add("0301_ab_x", {{"State", "failed"}, {"Bench", "studio"}});
  // Both later rows list 0301_ab_x in After; only 0302_ab_y, which stays, is warned about, because
  // a row dropped in the same reply is skipped.
  Add("0302_ab_y").AfterNames = {"0301_ab_x"};
  Add("0303_ab_z").AfterNames = {"0301_ab_x"};
  Derive();
  // dev/wt-<name> is the folder dropKept falls back to when the record names no existing worktree.
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-0301_ab_x")).has_value());
  // A branch listed for the repo on origin is enough for the "branch kept" line.
  board().Branches["widgets"] = {"0301_ab_x"};
  const auto [lines, status] = Drop(N("0301_ab_x") + "," + N("0303_ab_z"));
  EXPECT_EQ(status, 0);
  // The After warning prints only after every row has been handled.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "dropped 0301_ab_x",
                "    branch 0301_ab_x kept",
                "    worktree " + Path("dev/wt-0301_ab_x") + " kept",
                "dropped 0303_ab_z",
                N("0302_ab_y") + " 0302_ab_y lists 0301_ab_x in After: — edit that header, or drop it too (drop " +
                    N("0302_ab_y") + ")",
            }));
  EXPECT_TRUE(Gone("0301_ab_x"));
  EXPECT_FALSE(core::Exists(Path("plan/web/0301_ab_x.state.md")));
  EXPECT_TRUE(Gone("0303_ab_z"));
  EXPECT_FALSE(Gone("0302_ab_y"));
  EXPECT_TRUE(core::IsDir(Path("dev/wt-0301_ab_x")));
}

TEST_F(DropTest, DryRunListsWithoutRemoving) {
  Add("0301_ab_x", {{"State", "failed"}, {"Bench", "studio"}});
  Derive();
  l_.Opt.DryRun = true;
  // A session name works as well as a row number.
  const auto [lines, status] = Drop("0301_ab_x");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"would remove " + Path("plan/web/0301_ab_x.md"),
                                      "would remove " + Path("plan/web/0301_ab_x.state.md"), "would drop 0301_ab_x"}));
  EXPECT_FALSE(Gone("0301_ab_x"));
}

TEST_F(DropTest, RecordLinkedOutsideThePlanningFolderKeepsBothFiles) {
  board::Session& row = Add("0301_ab_x");
  Derive();
  const std::string away = Write("elsewhere/record.md", "State: failed\n");
  // The link itself sits in plan/web, yet the expected line names it as not under plan, and the
  // session file beside it stays too.
  ASSERT_EQ(::symlink(away.c_str(), row.StatePath.c_str()), 0);
  const auto [lines, status] = Drop("1");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"0301_ab_x: " + row.StatePath + " is not under " + Path("plan") +
                                            " - nothing was dropped"});
  EXPECT_FALSE(Gone("0301_ab_x"));
  EXPECT_TRUE(core::Exists(away));
}

// A row whose Result is on main is dropped without questions, but only its
// files inside the planning folder are removed, and a row whose files stay
// is reported as refused, never as dropped.
TEST_F(DropTest, ResultOnMainStillKeepsToThePlanningFolder) {
  GhSaysFinished();
  board::Session& done = Add("0301_ab_x");
  board::Session& away = Add("0302_ab_y");
  Derive();
  // Both rows are set to merged after Derive, so drop treats them as finished and asks GitHub
  // about them.
  done.State = away.State = "merged";
  const std::string outside = Write("elsewhere/0302_ab_y.md", "# 0302_ab_y\n");
  ASSERT_EQ(::unlink(away.Path.c_str()), 0);
  away.Path = outside;
  const auto [lines, status] = Drop("1,2");
  // One refused row makes the whole reply return 1, even though the other row was dropped.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dropped 0301_ab_x - it had finished: its Result is on main",
                       "0302_ab_y: " + outside + " is not under " + Path("plan") + " - nothing was dropped",
                   }));
  EXPECT_TRUE(Gone("0301_ab_x"));
  EXPECT_TRUE(core::Exists(outside));
}

// A state record that cannot be removed (here a folder in its place, which
// no unlink removes, not even root's) after the session file went.
TEST_F(DropTest, FailedRemovalIsRefusedNotDropped) {
  GhSaysFinished();
  Add("0301_ab_x");
  Add("0302_ab_y");
  Derive();
  // Only 0301_ab_x is merged and so takes the on-main path; 0302_ab_y goes through dropRefusal and
  // the ordinary drop.
  board().ByName.at("0301_ab_x")->State = "merged";
  for (const char* name : {"0301_ab_x", "0302_ab_y"})
    ASSERT_TRUE(core::MakeDirs(Path(std::string("plan/web/") + name + ".state.md")).has_value());
  const auto [lines, status] = Drop("1,2");
  EXPECT_EQ(status, 1);
  // Exactly two lines means that neither row prints a "dropped" line once its removal failed.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The session file is removed before the state record, so it is already gone; the text after " -
  // " comes from strerror, so only the prefix is compared.
  EXPECT_TRUE(lines[0].starts_with("0301_ab_x: could not remove " + Path("plan/web/0301_ab_x.state.md") + " - "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("0302_ab_y: could not remove " + Path("plan/web/0302_ab_y.state.md") + " - "))
      << lines[1];
  EXPECT_TRUE(Gone("0301_ab_x"));
  EXPECT_TRUE(Gone("0302_ab_y"));
}

TEST_F(DropTest, WordsAndResolution) {
  Add("0301_ab_x");
  Derive();
  auto [lines, status] = Drop("");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "drop needs rows - drop 3, drop 3,4 or drop 2-5, or a session name. Nothing was dropped."});
  EXPECT_EQ(status, 1);
  std::tie(lines, status) = Drop("no_such_row");
  EXPECT_EQ(status, 1);
  // Only the last line is pinned, because the lines printed for the resolution error come before
  // it.
  EXPECT_EQ(lines.back(), "Nothing was dropped.");
  EXPECT_FALSE(Gone("0301_ab_x"));
}

}  // namespace
}  // namespace trelvik::launcher
