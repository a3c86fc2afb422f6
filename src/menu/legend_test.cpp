/*
 * Checks the legend and help screens by capturing what they print in a testing::Screen. The plain
 * cases compare whole screens line by line. The painted cases use a screen that keeps colour and
 * compare lines against ui::Act and ui::Head, or strip the paint with ui::Visible and compare
 * against the same plain tables. kExpanded, kHelp and kHelpMore are spelled out here in full, so
 * any change to wording, padding or order fails a test.
 */
#include "menu/legend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu/screen_testing.hpp"
#include "ui/color.hpp"

namespace trelvik::menu {
namespace {

using Lines = std::vector<std::string>;

// The expanded table as printed: the 13 rows of kExpandedLegend and the empty line from the
// closing ui::Println(), 14 lines in all.
const Lines kExpanded = {
    "  go                      start every staged or attended row whose prerequisites are met",
    "  3   3,4   2-4   6, 9-11  start those rows; a name, or a unique part of one, works too",
    "  detail 3   3?           a row's brief, state, and whether it is still needed; starts nothing",
    "  3 anyway                run row 3 with this tool even though it was written for the other",
    "  3 with <model>          override the model for row 3 (3 with codex: run it in codex)",
    "  go, <words>             append <words> to every started session's prompt",
    "  retry 3                 carry on a row that stopped, on its branch, worktree and conversation",
    "  drop 3                  remove a brief nobody is working on, keeping its branch and worktree",
    "  tidy   cleanup          clear finished rows and the bench's finished leftovers, then show this again",
    "  status   watch          what each running session is doing, once or redrawn",
    "  setup   update   fix    set up this bench, update its tools, repair what is broken",
    "  health   settings       what maintenance did and kept; pause it or change how long things wait",
    "  q                       leave; every other reply that starts nothing asks again",
    "",
};

TEST(MenuLegend, PlainTexts) {
  struct Case {
    std::string mode;
    bool expanded;
    Lines want;
  };
  const Lines standard = {
      "go | 3 \u00B7 3,4 \u00B7 2-4 | detail 3 | retry 3 | drop 3 | paste | tidy | status | watch | help | q",
      "this bench: setup | update | cleanup | settings | health | check",
  };
  // Every mode other than exactly "terse" or "guided" falls to the two standard lines, including
  // an empty or upper-case mode. expanded gives the same table whatever the mode.
  const std::vector<Case> cases = {
      {"standard", false, standard},
      {"", false, standard},
      {"Terse", false, standard},  // ModeOf has lower-cased it already; no second folding here
      {"verbose", false, standard},
      {"terse", false, {"go | 3 | detail 3 | q"}},
      {"guided",
       false,
       {
           "go starts every staged row above whose prerequisites are met, each in its own tab and worktree; a "
           "number such as 3 or 3-5 starts just those.",
           "detail 3 shows what a row would do and whether it is still needed, and lets you ask Claude about it, "
           "starting nothing.",
           "retry 3 carries on a row that stopped; drop 3 removes a brief nobody is working on; tidy clears the "
           "finished ones.",
           "status and watch say what each running session is doing; help lists every reply; q leaves with "
           "nothing started.",
           "This bench: setup installs what your projects need, update updates it, cleanup clears finished "
           "leftovers now, settings pauses or tunes maintenance, health explains the line above.",
       }},
      {"standard", true, kExpanded},
      {"terse", true, kExpanded},
      {"guided", true, kExpanded},
  };
  for (const Case& c : cases) {
    // A fresh Screen for each case, so no case sees lines printed by an earlier one.
    testing::Screen screen;
    Legend(c.mode, c.expanded);
    EXPECT_EQ(screen.Lines(), c.want) << c.mode << " " << c.expanded;
  }
}

TEST(MenuLegend, PaintsReplyWords) {
  // Screen(true) keeps the paint, so these lines are compared with painted strings built by
  // ui::Act.
  testing::Screen screen(true);
  Legend("terse", false);
  Legend("standard", false);
  Legend("guided", false);
  Legend("guided", true);
  const Lines lines = screen.Lines();
  // The four calls print 1 terse line, 2 standard, 5 guided and 14 expanded lines, 22 in all. The
  // indices below follow that order: 0 is terse, 1-2 standard, 3-7 guided, and the expanded table
  // starts at 8.
  ASSERT_EQ(lines.size(), 1u + 2u + 5u + 14u);
  using ui::Act;
  EXPECT_EQ(lines[0], Act("go") + " | " + Act("3") + " | " + Act("detail 3") + " | " + Act("q"));
  EXPECT_EQ(lines[1], Act("go") + " | " + Act("3 \u00B7 3,4 \u00B7 2-4") + " | " + Act("detail 3") + " | " +
                          Act("retry 3") + " | " + Act("drop 3") + " | " + Act("paste") + " | " + Act("tidy") +
                          " | " + Act("status") + " | " + Act("watch") + " | " + Act("help") + " | " + Act("q"));
  EXPECT_EQ(lines[2], BenchLine());
  EXPECT_EQ(lines[2], "this bench: " + Act("setup") + " | " + Act("update") + " | " + Act("cleanup") + " | " +
                          Act("settings") + " | " + Act("health") + " | " + Act("check"));
  // lines[5] is the third guided sentence, in which three separate reply words are painted within
  // one line.
  EXPECT_EQ(lines[5], Act("retry 3") + " carries on a row that stopped; " + Act("drop 3") +
                          " removes a brief nobody is working on; " + Act("tidy") + " clears the finished ones.");
  // The expanded table is never painted.
  EXPECT_EQ(Lines(lines.begin() + 8, lines.end()), kExpanded);
}

// Help's output: heading, 14 rows, a blank line and the footer, 17 lines. The reply column is 20
// wide, so every meaning starts after 23 characters.
const Lines kHelp = {
    "Replies",
    "  go                   start every staged or attended row whose prerequisites are met",
    "  3, 3,4, 2-4, <name>  start those rows; 6, 9-11 mixes; a unique part of a name is enough",
    "  detail 3             a row's brief fields (or 3?), why it stopped, a finished row's Next line",
    "  retry 3              carry on a row that stopped, on its branch, worktree, pull request and conversation",
    "  paste                stage the brief on the clipboard, then show the menu with it",
    "  status, watch        what each running session is doing, once or redrawn every 30s",
    "  drop 3               remove a brief nobody is working on; its branch and worktree stay",
    "  tidy, cleanup        clear finished rows, then the bench's finished leftovers without waiting",
    "  setup                install and sign in what your selected projects need, skipping what is done",
    "  update               update the tools no session is using; check lists what update would do",
    "  fix                  repair what the banner says is broken",
    "  health               what maintenance removed, what waits and when, what it kept and why",
    "  settings             pause or resume maintenance, change how long things wait, keep a worktree",
    "  q                    leave without starting anything; every reply but q and a start asks again",
    "",
    "help more for the rest; docs for how it works.",
};

// HelpMore's output: heading, 12 rows, a blank line, the second heading and 8 switch rows, 23
// lines, with nothing after the last switch.
const Lines kHelpMore = {
    "More replies",
    "  3 anyway             run row 3 in this launch's tool although it was written for the other",
    "  3 with <model>       override the model for row 3",
    "  3 with codex         run row 3 in codex (or claude), on that tool's default model",
    "  go, <words>          append <words> to every started session's prompt",
    "  check                what this bench has, and what setup or update would change; changes nothing",
    "  mode <word>          guided, standard or terse - how much the bench explains",
    "  channel <word>       stable or beta - which trelvik releases this bench takes",
    "  bench this | <id>    choose your default bench for connector launches",
    "  rollback             go back to the trelvik this bench ran before the last update",
    "  report               file a problem with trelvik as a GitHub issue, with its log, secrets removed",
    "  restart              restart this Windows bench now, when a reboot is pending and nothing here is running",
    "  docs                 where the overview is; opens it when there is a desktop to open it on",
    "",
    "Switches, for scripts",
    "  --select             \"<reply>\" - answer the menu from the command line",
    "  --tool               claude | codex - that tool's rows first, and go starts only those",
    "  --visible            auto | tabs | background - where a started session runs",
    "  --all                every selected project, even inside one repo",
    "  --expanded           the detailed table instead of the compact menu",
    "  --dry-run            show what would start, and start nothing",
    "  --no-color           plain text",
    "  -Legacy              launch -Legacy runs the PowerShell launcher instead",
};

// Separate screens, so each comparison sees only one command's lines.
TEST(MenuHelp, PlainTexts) {
  {
    testing::Screen screen;
    Help();
    EXPECT_EQ(screen.Lines(), kHelp);
  }
  {
    testing::Screen screen;
    HelpMore();
    EXPECT_EQ(screen.Lines(), kHelpMore);
  }
}

TEST(MenuHelp, PaintsHeadingsAndTheReplyColumnOnly) {
  testing::Screen screen(true);
  Help();
  HelpMore();
  // Both commands print into one screen, so HelpMore's lines start at index 17, which is
  // kHelp.size().
  const Lines lines = screen.Lines();
  ASSERT_EQ(lines.size(), kHelp.size() + kHelpMore.size());
  using ui::Act;
  EXPECT_EQ(lines[0], ui::Head("Replies"));
  // "go" also occurs in the meaning ("ongoing" would too); only the reply
  // column is painted.
  EXPECT_EQ(lines[1], "  " + Act("go") + std::string(19, ' ') +
                          "start every staged or attended row whose prerequisites are met");
  // Index 16 is Help's footer, the last of its 17 lines; its two reply words are painted
  // separately within the sentence.
  EXPECT_EQ(lines[16], Act("help more") + " for the rest; " + Act("docs") + " for how it works.");
  EXPECT_EQ(lines[17], ui::Head("More replies"));
  // Index 25 is row 7 of More replies (heading at 17, rows from 18). The 17-character reply, bar
  // included, is painted as one span and followed by 3 padding blanks and the separator, 4 blanks
  // in all.
  EXPECT_EQ(lines[17 + 8], "  " + Act("bench this | <id>") + "    choose your default bench for connector launches");
  // Index 31: the 12 rows fill 18 to 29 and the blank line is 30, which puts the second heading
  // here.
  EXPECT_EQ(lines[17 + 14], ui::Head("Switches, for scripts"));
  // With the paint stripped by ui::Visible, every line matches the plain table at the same
  // position, so painting changes no visible character.
  for (size_t i = 0; i < lines.size(); ++i) {
    const Lines& plain = i < kHelp.size() ? kHelp : kHelpMore;
    EXPECT_EQ(ui::Visible(lines[i]), plain[i < kHelp.size() ? i : i - kHelp.size()]) << i;
  }
}

TEST(MenuTable, LongReplyPushesItsMeaning) {
  testing::Screen screen;
  // Three edge rows. A 22-character reply is not cut, and its meaning follows after one blank. An
  // empty meaning leaves no trailing blanks. "täble" is 5 characters but 6 bytes, so it gets 15
  // padding blanks plus the separator.
  const detail::ReplyRow rows[] = {{"a reply of twenty-two!", "meaning"}, {"x", ""}, {"täble", "by characters"}};
  detail::table(rows);
  EXPECT_EQ(screen.Lines(), (Lines{"  a reply of twenty-two! meaning", "  x", "  täble                by characters"}));
}

TEST(MenuStateLegend, Text) {
  // Pins the exact wording, order and middle-dot separators of the state words.
  EXPECT_EQ(StateLegend(),
            "states: staged \u00B7 queued \u00B7 running \u00B7 waiting \u00B7 stalled \u00B7 no heartbeat \u00B7 "
            "stopped \u00B7 failed \u00B7 finished \u00B7 attended \u00B7 PR open \u00B7 merged");
}

}  // namespace
}  // namespace trelvik::menu
