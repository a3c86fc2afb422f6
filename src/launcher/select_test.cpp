/*
 * Tests the row-selection and `go` replies end to end through detail::reply, with a recording
 * start step (fake_) in place of the real one, checking the screen lines, the Answer and the picks
 * and words handed to the start step. Each SelectTest case adds rows to the bench "studio", calls
 * Derive to build the board, then replies. Table tests cover numberList's range compression and
 * instead's hint for each state, and a last test builds the stopped banner from failed,
 * out-of-credits and runner-gone rows.
 */
#include "launcher/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/reply_testing.hpp"
#include "ui/color.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;
using testing::HasLine;

using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;

class SelectTest : public testing::ReplyTest {
 protected:
  // A failed run of this bench whose processes are gone.
  board::Session& AddFailed(const std::string& name) {
    // A failed row whose runner is gone counts as stopped before finishing, so naming it carries
    // it on.
    return Add(name, {{"State", "failed"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  }
  // A run of this bench whose runner still lives.
  board::Session& AddRunning(const std::string& name) {
    // The live runner keeps the derived state at running, which is not startable, so naming this
    // row is refused.
    return Add(name, {{"State", "running"}, {"Bench", "studio"}, {"Runner", "<live>"}, {"Updated", state::Stamp(context::SystemClock())}});
  }

  // Goes through the full reply dispatch, so "go" and row numbers are routed as a person's reply
  // would be.
  Answer Reply(const std::string& text) { return detail::reply(l_, text); }
};

TEST_F(SelectTest, EveryTargetMustResolveBeforeAnythingStarts) {
  Add(kAlpha);
  Add(kBeta);
  Derive();
  Screen screen;
  // Row 9 does not exist, so row 1 is not started either and the fake records no call.
  const Answer answer = Reply("1, 9");
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"There is no row 9.", "Nothing was started."}));
  EXPECT_EQ(answer.Status, 1);
  EXPECT_FALSE(answer.End);
  EXPECT_TRUE(fake_.Calls.empty());
}

TEST_F(SelectTest, EachSessionIsTakenOnceWithTheModifiersOfItsFirstMention) {
  Add(kAlpha);
  Add(kBeta);
  Add(kGamma);
  Derive();
  struct Case {
    std::string reply;
    std::vector<std::string> names;
    std::vector<bool> anyway;
  } cases[] = {
      {"1, 1", {kAlpha}, {false}},
      {"1-2, 2", {kAlpha, kBeta}, {false, false}},
      {"3,1", {kGamma, kAlpha}, {false, false}},
      {"2 anyway, 2", {kBeta}, {true}},
      {"2, 2 anyway", {kBeta}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    fake_.Calls.clear();
    Screen screen;
    const Answer answer = Reply(c.reply);
    EXPECT_EQ(answer.Status, 0);
    EXPECT_TRUE(answer.End);  // what the start step answered
    ASSERT_EQ(fake_.Calls.size(), 1u);
    EXPECT_EQ(fake_.Names(), c.names);
    // Only the first call's picks are checked, since each case expects exactly one call.
    for (size_t i = 0; i < c.anyway.size(); ++i) EXPECT_EQ(fake_.Calls[0].Picks[i].Anyway, c.anyway[i]);
    EXPECT_EQ(fake_.Calls[0].AppendWords, "");
  }
}

TEST_F(SelectTest, ARunWhoseEveryNamedRowIsRefusedAnswers1) {
  AddRunning(kAlpha);
  Derive();
  const std::string n = N(kAlpha);
  for (bool oneShot : {false, true}) {
    SCOPED_TRACE(oneShot);
    // The same refusal text and status are expected with HasSelect set and unset.
    l_.Opt.HasSelect = oneShot;
    Screen screen;
    const Answer answer = Reply(n);
    EXPECT_EQ(screen.Lines(),
              (std::vector<std::string>{n + " (" + kAlpha + ") is running on studio. Reply status " + n +
                                            " to see what it is doing. Skipped.",
                                        "Nothing was started."}));
    EXPECT_EQ(answer.Status, 1);
    EXPECT_FALSE(answer.End);
  }
  EXPECT_TRUE(fake_.Calls.empty());
}

TEST_F(SelectTest, RefusalsOfSomeRowsLeaveTheOthers) {
  AddRunning(kAlpha);
  Add(kBeta);
  board::Session& gamma = Add(kGamma);
  gamma.Superseded = true;
  Derive();
  Screen screen;
  // Alpha is refused as running and gamma as superseded; beta still starts, and the status is the
  // start step's 0, not the refusals' 1.
  const Answer answer = Reply(N(kAlpha) + "," + N(kBeta) + "," + N(kGamma));
  // The superseded Label is followed by the instead() hint for a row without a replacement.
  EXPECT_TRUE(HasLine(screen.Lines(), N(kGamma) + " (" + kGamma + ") is superseded - no replacement named. It names "
                                          "no replacement; reply drop " + N(kGamma) + " to clear it. Skipped."));
  EXPECT_EQ(answer.Status, 0);
  ASSERT_EQ(fake_.Calls.size(), 1u);
  EXPECT_EQ(fake_.Names(), std::vector<std::string>{kBeta});
}

TEST_F(SelectTest, ARowWrittenForTheOtherToolNeedsAnywayOrWith) {
  Add(kAlpha, {}, "codex");
  board().Tool = "claude";
  l_.Opt.Tool = "claude";
  Derive();
  const std::string n = N(kAlpha);
  {
    Screen screen;
    // Without a modifier the foreign row is refused: status 1 and the "anyway" hint.
    EXPECT_EQ(Reply(n).Status, 1);
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{n + " (" + kAlpha + ") was written for codex. Reply " + n +
                                                            " anyway to run it with claude. Skipped.",
                                                        "Nothing was started."}));
  }
  {
    Screen screen;
    Reply(n + " anyway");
    // The tests below show "with Codex" is taken as the tool "codex" and sets Anyway, while "WITH
    // opus 5" is a model keeping both words, with no tool.
    Reply(n + " with Codex");
    Reply(n + " WITH opus 5");
  }
  ASSERT_EQ(fake_.Calls.size(), 3u);
  const Pick& anyway = fake_.Calls[0].Picks.at(0);
  EXPECT_TRUE(anyway.Anyway);
  EXPECT_EQ(anyway.RunTool, "");
  const Pick& codex = fake_.Calls[1].Picks.at(0);
  EXPECT_TRUE(codex.Anyway);
  EXPECT_EQ(codex.RunTool, "codex");
  EXPECT_EQ(codex.Model, "");
  const Pick& opus = fake_.Calls[2].Picks.at(0);
  EXPECT_EQ(opus.Model, "opus 5");
  EXPECT_EQ(opus.RunTool, "");
}

TEST_F(SelectTest, AStoppedRowIsCarriedOnAndItsLedgerSetAsideOnlyWhenItStarts) {
  struct Case {
    std::string what;
    bool dryRun;   // it only reports what it would do
    bool refuses;  // it refuses the row
    bool setAside;
  } cases[] = {
      {"dry run", true, false, false},
      {"refused by the start step", false, true, false},
      {"started", false, false, true},
  };
  AddFailed(kAlpha);
  Derive();
  const std::string n = N(kAlpha);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ledger is reset to "{}" each case, so a set-aside shows as the content no longer being
    // "{}".
    Write(Ledger(kAlpha), "{}");
    fake_ = {};
    fake_.DryRun = c.dryRun;
    if (c.refuses) fake_.Refuse = {kAlpha};
    // Installs the recording step as L::Start, so detail::start hands it the request and its
    // Starting callback.
    l_.Start = fake_.Step();

    Screen screen;
    Reply(n);
    const std::vector<std::string> lines = screen.Lines();
    ASSERT_FALSE(lines.empty());
    // The retry description comes first in every case, even a dry run or a refusal by the start
    // step.
    EXPECT_EQ(lines[0], "retry " + n + " " + kAlpha + ": branch new, worktree " + Path("dev/wt-") + kAlpha +
                            " will be made, conversation resumed (" + kAlpha + ")");
    // The ledger changes only in the started case, because the Starting callback runs only for a
    // run that begins.
    EXPECT_EQ(Read(Ledger(kAlpha)) == "{}", !c.setAside);
    ASSERT_EQ(fake_.Calls.size(), 1u);
    const Pick& pick = fake_.Calls[0].Picks.at(0);
    EXPECT_TRUE(pick.Anyway);
    ASSERT_TRUE(pick.Retry.has_value());
    EXPECT_EQ(pick.Retry->ResumeID, kAlpha);
    // The second line, about the kept ledger, appears only when the ledger was set aside.
    EXPECT_EQ(lines.size(), c.setAside ? 2u : 1u);
    if (c.setAside) {
      EXPECT_TRUE(lines[1].starts_with("    its earlier recovery ledger is kept as " + Path("dev/.bench/recovery") + "/" +
                                       kAlpha + "/retried-"));
    }
  }
}

TEST_F(SelectTest, AStoppedRowNamedWithAModelStartsAfresh) {
  AddFailed(kAlpha);
  Derive();
  Screen screen;
  Reply(N(kAlpha) + " with opus");
  ASSERT_EQ(fake_.Calls.size(), 1u);
  const Pick& pick = fake_.Calls[0].Picks.at(0);
  // Naming a model makes a fresh start: no Retry, yet Anyway is set, and no retry description is
  // printed.
  EXPECT_FALSE(pick.Retry.has_value());
  EXPECT_EQ(pick.Model, "opus");
  EXPECT_TRUE(pick.Anyway);
  EXPECT_EQ(screen.Text(), "");
}

TEST_F(SelectTest, AWaiterThatStoppedIsStartedAfreshByNumberAndByGo) {
  // A queued row whose runner is gone derives to "stopped"; its record says queued, so it is not
  // carried on.
  Add(kAlpha, {{"State", "queued"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  Derive();
  ASSERT_EQ(board().ByName.at(kAlpha)->State, "stopped");
  Screen screen;
  Reply(N(kAlpha));
  Reply("go");
  ASSERT_EQ(fake_.Calls.size(), 2u);
  for (const testing::StartCall& call : fake_.Calls) {
    ASSERT_EQ(call.Picks.size(), 1u);
    EXPECT_FALSE(call.Picks[0].Retry.has_value());
  }
}

TEST_F(SelectTest, FreshRowsComeBeforeCarriedOnRows) {
  AddFailed(kAlpha);
  Add(kBeta);
  Derive();
  Screen screen;
  // Alpha is named first but, being carried on, is handed on after beta.
  Reply(N(kAlpha) + ", " + N(kBeta));
  ASSERT_EQ(fake_.Calls.size(), 1u);
  EXPECT_EQ(fake_.Names(), (std::vector<std::string>{kBeta, kAlpha}));
}

TEST_F(SelectTest, AStaleNumberInAOneShotRedrawsAndThenResolvesAgainstTheNewMenu) {
  Add(kAlpha);
  Derive();
  l_.Opt.HasSelect = true;
  // The prior menu says row 1 was another session, so the reply "1" is stale against the current
  // board.
  l_.prior = pick::Menu{{1, "0309_zz_other"}};
  {
    Screen screen;
    const Answer answer = Reply("1");
    const std::vector<std::string> lines = screen.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("The menu has changed since you saw it (1 was 0309_zz_other and is now ") + kAlpha +
                            "), so nothing was done. Here it is again.");
    EXPECT_TRUE(HasLine(lines, "Bench studio - all tools - 1 session(s) in 1 project(s)"));
    EXPECT_FALSE(HasLine(lines, "Nothing was started."));
    EXPECT_EQ(answer.Status, 1);
    // The redraw clears the prior menu, so the next "1" resolves against the menu just shown and
    // starts alpha.
    EXPECT_FALSE(l_.prior.has_value());
  }
  EXPECT_TRUE(fake_.Calls.empty());
  Screen screen;
  Reply("1");
  ASSERT_EQ(fake_.Calls.size(), 1u);
  EXPECT_EQ(fake_.Names(), std::vector<std::string>{kAlpha});
}

TEST_F(SelectTest, GoTakesTheStagedRowsWhosePrerequisitesAreMet) {
  Add(kAlpha);
  // Beta waits on alpha, which has not finished, so `go` leaves it out; gamma is attended and is
  // taken.
  Add(kBeta).AfterNames = {kAlpha};
  Add(kGamma, {{"State", "attended"}, {"Bench", "studio"}, {"Updated", state::Stamp(context::SystemClock())}});
  // A failed row is not a `go` candidate, so delta is not started even though it could be retried.
  AddFailed("0304_ab_delta");
  Derive();
  Screen screen;
  // "Go" in any case; the words after the comma become AppendWords for every started row.
  const Answer answer = Reply("Go, use the staging database");
  EXPECT_EQ(answer.Status, 0);
  EXPECT_TRUE(answer.End);
  ASSERT_EQ(fake_.Calls.size(), 1u);
  std::vector<std::string> names = fake_.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kAlpha, kGamma}));
  EXPECT_EQ(fake_.Calls[0].AppendWords, "use the staging database");
  for (const Pick& pick : fake_.Calls[0].Picks) {
    // Rows taken by `go` never carry Anyway or a Retry.
    EXPECT_FALSE(pick.Anyway);
    EXPECT_FALSE(pick.Retry.has_value());
  }
}

TEST_F(SelectTest, GoWithNothingToStartSaysWhatWaits) {
  AddRunning("0300_ab_base");
  Add(kAlpha).AfterNames = {"0300_ab_base"};
  Add(kBeta).AfterNames = {"0300_ab_base"};
  AddFailed(kGamma);
  Add("0304_ab_delta", {}, "codex").AfterNames = {"0300_ab_base"};  // foreign: not listed
  board().Tool = "claude";
  l_.Opt.Tool = "claude";
  Derive();
  // The expected lines keep ui::Act's highlighting, unlike the other screens here.
  Screen screen(true);
  const Answer answer = Reply("go");
  // Nothing to start still answers status 0 and does not end the launcher.
  EXPECT_EQ(answer.Status, 0);
  EXPECT_FALSE(answer.End);
  EXPECT_TRUE(fake_.Calls.empty());
  std::vector<int> waiting = {Num(kAlpha), Num(kBeta)};
  std::sort(waiting.begin(), waiting.end());
  const std::string list = std::to_string(waiting[0]) + "," + std::to_string(waiting[1]);
  const std::vector<std::string> expected = {
      ui::Act("Nothing to start: no staged row for claude has its prerequisites met."),
      "2 row(s) wait on a prerequisite. Reply " + ui::Act(list) + " to queue them behind it:",
      "    " + N(kAlpha) + "  " + kAlpha,
      "    " + N(kBeta) + "  " + kBeta,
      "1 row(s) stopped before finishing; reply " + ui::Act("retry " + N(kGamma)) + " to carry them on.",
  };
  std::vector<std::string> lines = screen.Lines();
  // The waiting rows are listed in menu order.
  if (Num(kBeta) < Num(kAlpha)) std::swap(lines[2], lines[3]);
  EXPECT_EQ(lines, expected);
}

TEST_F(SelectTest, GoReportsRowsLeftForAnotherBenchLast) {
  Add(kAlpha).Fit.Blocked = "it needs windows";
  Add(kBeta);
  Derive();
  const std::string held = N(kAlpha) + " (" + kAlpha + ") was left for another bench: it needs windows.";
  // The fake answers status 0 and end, and prints nothing itself, so only the held line shows.
  fake_.Reply = {0, true};
  Screen screen;
  EXPECT_EQ(Reply("go").Status, 0);
  EXPECT_EQ(screen.Lines(), std::vector<std::string>{held});
  EXPECT_EQ(fake_.Names(), std::vector<std::string>{kBeta});
}

TEST_F(SelectTest, GoWithOnlyHeldRows) {
  Add(kAlpha).Fit.Blocked = "it needs windows";
  Derive();
  Screen screen;
  EXPECT_EQ(Reply("go").Status, 0);
  // With no tool set the first line names none, and the held row is reported after it.
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{
                                "Nothing to start: no staged row has its prerequisites met.",
                                "1 (" + std::string(kAlpha) + ") was left for another bench: it needs windows."}));
}

TEST(NumberListTest, CompressesRunsOfThreeOrMore) {
  struct Case {
    std::vector<int> numbers;
    std::string list;
  } cases[] = {
      {{9, 1, 2, 3, 5, 6}, "1-3,5,6,9"},
      {{4, 4}, "4,4"},
      {{}, ""},
      {{7}, "7"},
      {{1, 2, 3, 3, 4, 5}, "1-3,3-5"},
      {{10, 12, 11, 13, 20}, "10-13,20"},
  };
  for (const Case& c : cases) {
    std::vector<board::SessionPtr> rows;
    for (int n : c.numbers) {
      rows.push_back(std::make_shared<board::Session>());
      rows.back()->Number = n;
    }
    EXPECT_EQ(detail::numberList(rows), c.list);
  }
}

TEST(InsteadTest, HintByState) {
  struct Case {
    std::string state;
    bool prNoResult;
    std::string replacement;
    std::string hint;
  } cases[] = {
      {"running", false, "", " Reply status 4 to see what it is doing."},
      {"waiting", false, "", " Reply status 4 to see what it is doing."},
      {"queued", false, "", " It starts by itself when its prerequisite finishes."},
      {"pr-open", true, "", " Reply retry 4 to carry on its pull request."},
      {"pr-open", false, "", " The work is written; decide its pull request on GitHub."},
      {"stalled", false, "", " Answer it in its tab, or close that tab and reply retry 4."},
      {"unreadable", false, "", " Add a ## Brief heading to it, or reply drop 4."},
      {"superseded", false, "0310_ab_next", " Start 0310_ab_next instead, or reply drop 4."},
      {"superseded", false, "", " It names no replacement; reply drop 4 to clear it."},
      {"merged", false, "", ""},
      {"idle", false, "", ""},
  };
  for (const Case& c : cases) {
    board::Session row;
    row.Number = 4;
    row.State = c.state;
    row.PRNoResult = c.prNoResult;
    row.Replacement = c.replacement;
    EXPECT_EQ(detail::instead(row), c.hint) << c.state;
  }
}

TEST_F(SelectTest, StoppedBannerLines) {
  AddFailed("0301_ab_a");
  AddFailed("0302_ab_b");
  AddFailed("0303_ab_c");
  AddFailed("0304_ab_d");
  // A failure whose Reason is out of credits counts as interrupted; the four plain failures above
  // do not.
  Add("0305_ab_e", {{"State", "failed"}, {"Bench", "studio"}, {"Reason", "out of credits (monthly)"}});
  // A running row whose runner is gone counts as interrupted too, but not as out of credits.
  Add("0306_ab_f", {{"State", "running"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  Derive();
  // Plain failures are not interrupted rows; out of credits and a runner
  // that went away are.
  EXPECT_EQ(detail::stoppedBanner(l_),
            (std::vector<std::string>{"out of credits — add credits, then reply retry " + N("0305_ab_e"),
                                      "1 session stopped before finishing — reply retry " + N("0306_ab_f")}));

  Add("0307_ab_g", {{"State", "running"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  Derive();
  const std::vector<board::SessionPtr> stopped = {board().ByName.at("0306_ab_f"), board().ByName.at("0307_ab_g")};
  EXPECT_EQ(detail::stoppedBanner(l_).at(1),
            "2 sessions stopped before finishing — reply retry " + detail::numberList(stopped));
  // Without a board the banner has no lines.
  l_.Board.reset();
  EXPECT_TRUE(detail::stoppedBanner(l_).empty());
}

}  // namespace
}  // namespace trelvik::launcher
