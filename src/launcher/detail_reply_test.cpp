#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "effects/test_stubs.hpp"
#include "launcher/replies.hpp"
#include "launcher/reply_testing.hpp"
#include "menu/finished.hpp"
#include "menu/legend.hpp"
#include "menu/screen_testing.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

class DetailReplyTest : public testing::ReplyTest {
 protected:
  size_t At(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

TEST_F(DetailReplyTest, WithoutAKeyboardPagesInRowOrderAndEndsWithTheLegend) {
  Add("0301_ab_a");
  Add("0302_ab_b");
  Add("0303_ab_c");
  Derive();
  std::string legend;
  {
    Screen screen;
    menu::Legend("standard", false);
    legend = screen.Text();
  }
  Screen screen;
  EXPECT_EQ(detail::detail(l_, N("0303_ab_c") + "," + N("0301_ab_a")), 0);
  const std::vector<std::string> lines = screen.Lines();
  const size_t first = At(lines, "   " + N("0301_ab_a") + "  0301_ab_a");
  const size_t second = At(lines, "   " + N("0303_ab_c") + "  0303_ab_c");
  ASSERT_LT(second, lines.size());
  EXPECT_LT(first, second);
  EXPECT_EQ(At(lines, "   " + N("0302_ab_b") + "  0302_ab_b"), lines.size());
  EXPECT_TRUE(screen.Text().ends_with(legend));
}

TEST_F(DetailReplyTest, WordsAndResolution) {
  Add("0301_ab_a");
  Derive();
  Screen screen;
  EXPECT_EQ(detail::detail(l_, ""), 1);
  EXPECT_EQ(detail::detail(l_, "no_such_row"), 1);
  const std::vector<std::string> lines = screen.Lines();
  EXPECT_EQ(lines.front(), "detail needs rows - detail 3, detail 2-4, 3?, or a session name. Nothing was started.");
  EXPECT_EQ(lines.back(), "Nothing was started.");
}

// The line a person pastes to reopen a stopped Codex conversation quotes
// what a shell would otherwise read as more than one word.
TEST_F(DetailReplyTest, ResumeCommandsAreSingleQuoted) {
  const std::string worktree = Path("dev/wt one $HOME");
  Add("0301_ab_a", {{"State", "failed"}, {"Tool", "codex"}, {"Attempt", "codex:0199-abc"}, {"Worktree", worktree}},
      "codex");
  Add("0302_ab_b", {{"State", "failed"}, {"Tool", "claude"}, {"Model", "opus[1m]"}});
  // A Codex row whose thread was never recorded: still Codex's command.
  Add("0303_ab_c", {{"State", "failed"}, {"Tool", "codex"}, {"Worktree", Path("dev/wt-c")}}, "codex");
  Derive();
  l_.Width = 1000;
  Screen screen;
  EXPECT_EQ(detail::detail(l_, "0301_ab_a,0302_ab_b,0303_ab_c"), 0);
  const std::string text = screen.Text();
  EXPECT_NE(text.find("its conversation reopens with codex resume --no-daemon"), std::string::npos) << text;
  EXPECT_NE(text.find(" -C '" + worktree + "' 0199-abc; reply retry"), std::string::npos) << text;
  EXPECT_NE(text.find("reopens with claude --resume 0302_ab_b --model 'opus[1m]'; reply retry"), std::string::npos)
      << text;
  EXPECT_NE(text.find("check_for_update_on_startup=false -C " + Path("dev/wt-c") + " '<session id>'; reply retry"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("claude --resume 0303_ab_c"), std::string::npos) << text;
}

TEST_F(DetailReplyTest, DropFromTheQuestionsGoesOnToTheNextPageThenTheMenu) {
  Add("0301_ab_a", {{"State", "failed"}, {"Bench", "studio"}});
  Add("0302_ab_b");
  Derive();
  board().Facts["widgets"].Readable = true;
  env_.Set("TRELVIK_TEST", "1")
      .Set("TRELVIK_TEST_CONSOLE", "200x120")
      .Set("TRELVIK_TEST_RECORD", Path("rec"))
      .Set("TRELVIK_TEST_REPLY", "drop\n\n");
  Screen screen;
  EXPECT_EQ(detail::detail(l_, "1,2"), 0);
  const std::vector<std::string> lines = screen.Lines();
  const size_t dropped = At(lines, "dropped 0301_ab_a");
  ASSERT_LT(dropped, lines.size()) << screen.Text();
  EXPECT_LT(dropped, At(lines, "   2  0302_ab_b"));
  EXPECT_FALSE(core::Exists(Path("plan/web/0301_ab_a.md")));
  // The menu follows the last page: the dropped row is gone from it.
  EXPECT_NE(screen.Text().find("0302_ab_b"), std::string::npos);
  EXPECT_TRUE(l_.Board->ByName.find("0301_ab_a") == l_.Board->ByName.end());
}

// "q" at the questions ends the walk: no further row page and no finished
// page follows, and the menu comes back.
TEST_F(DetailReplyTest, QuitAtTheQuestionsSkipsTheRemainingPages) {
  Add("0301_ab_a");
  Add("0302_ab_b");
  Add("0303_ab_c");
  Derive();
  board::Session& merged = *board().ByName.at("0303_ab_c");
  merged.State = "merged";
  merged.Number = 0;
  env_.Set("TRELVIK_TEST", "1")
      .Set("TRELVIK_TEST_CONSOLE", "200x120")
      .Set("TRELVIK_TEST_RECORD", Path("rec"))
      .Set("TRELVIK_TEST_REPLY", "q\n");
  Screen screen;
  EXPECT_EQ(detail::detail(l_, "1,2,0303_ab_c"), 0);
  const std::vector<std::string> lines = screen.Lines();
  ASSERT_LT(At(lines, "   1  0301_ab_a"), lines.size()) << screen.Text();
  EXPECT_EQ(At(lines, "   2  0302_ab_b"), lines.size()) << screen.Text();
  EXPECT_EQ(At(lines, "      0303_ab_c"), lines.size()) << screen.Text();
  // The menu follows at once, listing the row whose page was skipped.
  EXPECT_NE(screen.Text().find("0302_ab_b"), std::string::npos) << screen.Text();
}

// The page of a recently finished session that has no row number: what the
// board still knows of it, the merge, and the follow-up its Result names.
TEST_F(DetailReplyTest, FinishedPageWordForWord) {
  const std::string bin = Path("bin");
  ASSERT_TRUE(core::MakeDirs(bin).has_value());
  effects::stubs::MakeStub(bin, "gh",
                           "case \"$*\" in\n"
                           "  *briefs/0301_ab_a.md*) printf '# a\\n\\n## Result\\nDone.\\n\\nNext: reply 4 to start\\n"
                           "the follow-up.\\n'; exit 0;;\n"
                           "esac\nexit 1\n");
  env_.Set("PATH", bin + ":/usr/bin:/bin");
  board::Session& row = Add("0301_ab_a");
  row.Summary = "Adds the export button";
  // The page wraps the file's field at its width: named from the test's
  // folder, the file reads the same whatever the temporary folder.
  const trelvik::testing::ScopedCwd cwd(dir());
  row.Path = "plan/web/0301_ab_a.md";
  const core::Time when = *benchfile::ParseStamp("2026-03-14T09:30:00Z");
  const std::string at = benchfile::FormatWhen(when);
  struct Case {
    std::string name;
    menu::Finished entry;
    bool gh;
    std::vector<std::string> want;
  } cases[] = {
      {"merged, with its next step",
       {.Name = "0301_ab_a", .When = when, .Kind = "finished", .Slug = "o/widgets", .URL = "https://x.test/pull/7"},
       true,
       {"      0301_ab_a", "      repo       widgets", "      summary    Adds the export button",
        // The field folds the three blanks before the address into one.
        "      state      merged https://x.test/pull/7", "      when       " + at, "      file       " + row.Path,
        "      next       reply 4 to start the follow-up.", ""}},
      {"merged, gh not on the bench",
       {.Name = "0301_ab_a", .When = when, .Kind = "finished", .Slug = "o/widgets"},
       false,
       {"      0301_ab_a", "      repo       widgets", "      summary    Adds the export button",
        "      state      merged", "      when       " + at, "      file       " + row.Path, ""}},
      {"stopped, gone from the board",
       {.Name = "0399_zz_gone", .When = when, .Kind = "stopped", .Log = "/logs/0399_zz_gone-20260314-093000.log"},
       true,
       {"      0399_zz_gone", "      state      stopped - no result", "      when       " + at,
        "      transcript /logs/0399_zz_gone-20260314-093000.log", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board().GhAvailable = c.gh;
    Screen screen;
    detail::finishedDetail(l_, c.entry);
    EXPECT_EQ(screen.Lines(), c.want);
  }
}

}  // namespace
}  // namespace trelvik::launcher
