#include "launcher/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "launcher/reply_testing.hpp"
#include "nativecall/nativecall.hpp"
#include "testing/clock.hpp"
#include "ui/color.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;
using testing::HasLine;

using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;

std::string minutesAgo(int minutes) { return benchfile::Stamp(context::SystemClock().Now() - std::chrono::minutes(minutes)); }

class RetryTest : public testing::ReplyTest {
 protected:
  board::Session& AddFailed(const std::string& name) {
    return Add(name, {{"State", "failed"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  }
  Answer Reply(const std::string& text) { return detail::reply(l_, text); }
};

TEST_F(RetryTest, RetryAloneWithNothingToCarryOn) {
  Add(kAlpha);
  Derive();
  Screen screen;
  const Answer answer = Reply("retry");
  EXPECT_EQ(screen.Lines(),
            std::vector<std::string>{"retry: no row has stopped before finishing. Nothing was started."});
  EXPECT_EQ(answer.Status, 1);
  EXPECT_FALSE(answer.End);
}

TEST_F(RetryTest, RetryAloneCarriesOnTheOnlyStoppedRowWithoutAsking) {
  Add(kAlpha);
  AddFailed(kBeta);
  Derive();
  Screen screen;
  const Answer answer = Reply("retry");
  EXPECT_TRUE(answer.End);
  ASSERT_EQ(fake_.Calls.size(), 1u);
  EXPECT_EQ(fake_.Names(), std::vector<std::string>{kBeta});
  EXPECT_TRUE(screen.Lines().at(0).starts_with("retry " + N(kBeta) + " " + kBeta + ": branch new"));
}

TEST_F(RetryTest, SeveralStoppedRowsInAOneShotGetAHint) {
  AddFailed(kAlpha);
  AddFailed(kBeta);
  AddFailed(kGamma);
  Derive();
  l_.Opt.HasSelect = true;
  Screen screen(true);
  const Answer answer = Reply("retry");
  EXPECT_EQ(answer.Status, 1);
  EXPECT_TRUE(fake_.Calls.empty());
  std::vector<std::string> expected = {"3 rows stopped before finishing:"};
  for (const board::SessionPtr& row : board().RetryableRows())
    expected.push_back("    " + std::to_string(row->Number) + "  " + row->Name + "  [failed on studio]");
  expected.push_back("Reply " + ui::Act("retry 1-3") + " for all of them, or name the ones you want. Nothing was started.");
  EXPECT_EQ(screen.Lines(), expected);
}

TEST_F(RetryTest, SeveralStoppedRowsAtAConsoleAsk) {
  AddFailed(kAlpha);
  AddFailed(kBeta);
  Add(kGamma);
  Derive();
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_CONSOLE", "60x120").Set("TRELVIK_TEST_RECORD", Path("record"));
  const std::string list = N(kAlpha) + "," + N(kBeta);
  struct Case {
    std::string answer;  // "<none>": no reply scripted, and no keyboard to give one
    std::vector<std::string> started;
    int status;
  } cases[] = {
      {"\n", {kAlpha, kBeta}, 0},
      {N(kBeta) + "\n", {kBeta}, 0},
      {"<none>", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    if (c.answer == "<none>") {
      env_.Unset("TRELVIK_TEST_REPLY");
    } else {
      env_.Set("TRELVIK_TEST_REPLY", c.answer);
    }
    l_.testQueue = false;
    l_.replies.clear();
    fake_.Calls.clear();
    Screen screen;
    const Answer answer = Reply("retry");
    EXPECT_EQ(answer.Status, c.status);
    if (c.started.empty()) {
      EXPECT_TRUE(fake_.Calls.empty());
    } else {
      ASSERT_EQ(fake_.Calls.size(), 1u);
      EXPECT_EQ(fake_.Names(), c.started);
    }
    if (c.answer != "<none>") {
      EXPECT_TRUE(HasLine(screen.Lines(), "Which? Enter for all (" + list + "), or numbers: " +
                                              std::string(core::TrimSpace(c.answer))));
    }
  }
}

TEST_F(RetryTest, NamedRowsThatCannotBeResolvedStartNothing) {
  AddFailed(kAlpha);
  Derive();
  Screen screen;
  const Answer answer = Reply("retry 7");
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"There is no row 7.", "Nothing was started."}));
  EXPECT_EQ(answer.Status, 1);
  EXPECT_TRUE(fake_.Calls.empty());
}

TEST_F(RetryTest, AStagedRowIsSimplyStarted) {
  Add(kAlpha);
  Derive();
  {
    Screen screen;
    Reply("retry " + N(kAlpha));
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{"retry " + N(kAlpha) + ": " + kAlpha +
                                                       " has not run yet - starting it."});
    ASSERT_EQ(fake_.Calls.size(), 1u);
    const Pick& pick = fake_.Calls[0].Picks.at(0);
    EXPECT_FALSE(pick.Anyway);
    EXPECT_FALSE(pick.Retry.has_value());
  }
  // With the owner's instruction there is no conversation to carry it to.
  l_.Opt.Instruction = "use the new API";
  Screen screen;
  const Answer answer = Reply("retry " + N(kAlpha));
  EXPECT_EQ(screen.Lines(), std::vector<std::string>{"retry " + N(kAlpha) + ": " + kAlpha +
                                                     " has not run yet: there is no conversation to carry the "
                                                     "instruction to. Nothing was started for it."});
  EXPECT_EQ(answer.Status, 1);
  EXPECT_EQ(fake_.Calls.size(), 1u);
}

TEST_F(RetryTest, Refusals) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> record;  // none when empty
    std::function<void(board::Session&)> adjust;
    std::string refusal;  // with %n for the row number
  };
  const std::vector<Case> cases = {
      {"finished on main", {{"State", "failed"}, {"Bench", "studio"}},
       [&](board::Session&) { board().Finished.insert("0301_ab_alpha"); },
       "is already finished - its Result is on main. Reply tidy to clear it."},
      {"finished record", {{"State", "finished"}, {"Bench", "studio"}}, nullptr,
       "is already finished - its Result is on main. Reply tidy to clear it."},
      {"unreadable", {}, [](board::Session& row) { row.Unreadable = "no ## Brief heading"; },
       "cannot run: its file has no ## Brief heading. Fix the file, or reply drop %n."},
      {"superseded", {}, [](board::Session& row) { row.Superseded = true, row.Replacement = "0310_ab_next"; },
       "is superseded by 0310_ab_next, so it is not run again. Start 0310_ab_next instead, or reply drop %n."},
      {"held for review", {{"State", "pr-open"}, {"Bench", "studio"}, {"Reason", "needs a person"}, {"PR", "https://gh/pr/4"}},
       nullptr, "awaits explicit review: needs a person — https://gh/pr/4"},
      {"runner alive here", {{"State", "running"}, {"Bench", "Studio"}, {"Runner", "<live>"}, {"Updated", minutesAgo(30)}},
       nullptr, "is running on this bench (its runner (pid " + std::to_string(::getpid()) +
                    ")). Reply status %n to see what it is doing."},
      {"only the tool alive", {{"State", "stalled"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Tool", "<live>"},
                               {"Updated", state::Stamp(context::SystemClock())}},
       nullptr, "is stalled, but its tool (pid " + std::to_string(::getpid()) +
                    ") is still open on this bench - answer it in its tab, or close that tab and reply retry %n."},
      {"live on another bench", {{"State", "running"}, {"Bench", "laptop"}, {"Updated", minutesAgo(5)}}, nullptr,
       "is running on laptop, which beat 5 min ago - it is live there. Reply status %n to see it."},
      {"open pull request, no record", {},
       [&](board::Session& row) {
         ghfacts::Facts facts;
         facts.Repo = "widgets";
         facts.Open[row.Name] = "https://gh/pr/9";
         board().Facts["widgets"] = facts;
       },
       "has an open pull request and no record of a run here - decide the pull request on GitHub."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetBoard();
    board::Session& row = Add(kAlpha);
    if (!c.record.empty()) {
      state::Record record = state::New();
      for (const auto& [key, value] : c.record) {
        if (value == "<live>" || value == "<gone>") {
          const auto [pid, start] = value == "<live>" ? board::testing::LiveProcess() : board::testing::GoneProcess();
          record.Set(key + "Pid", pid);
          record.Set(key + "Start", start);
        } else {
          record.Set(key, value);
        }
      }
      ASSERT_TRUE(state::Write(row.StatePath, record, {}));
      row.Record = state::Read(row.StatePath);
    }
    if (c.adjust) c.adjust(row);
    Derive();
    std::string refusal = c.refusal;
    if (const size_t at = refusal.find("%n"); at != std::string::npos) refusal.replace(at, 2, N(kAlpha));
    EXPECT_EQ(detail::retryRefusal(l_, row), refusal);

    Screen screen;
    const Answer answer = Reply("retry " + N(kAlpha));
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{"retry " + N(kAlpha) + ": " + kAlpha + " " + refusal +
                                                       " Nothing was started for it."});
    EXPECT_EQ(answer.Status, 1);
    EXPECT_TRUE(fake_.Calls.empty());
  }
}

TEST_F(RetryTest, AnotherBenchsQuietRecordIsCarriedOnHere) {
  AddFailed(kBeta);
  Add(kAlpha, {{"State", "running"}, {"Bench", "laptop"}, {"Updated", minutesAgo(20)}, {"Attempt", "claude:abc"}});
  Derive();
  EXPECT_EQ(detail::retryRefusal(l_, *board().ByName.at(kAlpha)), "");
  Screen screen(true);
  Reply("retry " + N(kAlpha) + "," + N(kBeta));
  const std::vector<std::string> lines = screen.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "retry " + N(kAlpha) + " " + kAlpha + ": branch new, worktree " + Path("dev/wt-") + kAlpha +
                          " will be made, conversation a fresh conversation, told where the last run stopped");
  EXPECT_EQ(lines[1], ui::Act("    it last ran on laptop; carrying on here from its pushed branch - anything "
                              "uncommitted on laptop stays there"));
  ASSERT_EQ(fake_.Calls.size(), 1u);
  EXPECT_EQ(fake_.Names(), (std::vector<std::string>{kAlpha, kBeta}));
  const Retry& plan = *fake_.Calls[0].Picks[0].Retry;
  EXPECT_EQ(plan.FromBench, "laptop");
  EXPECT_EQ(plan.ResumeID, "");
}

TEST_F(RetryTest, CarryOnPlans) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> record;  // none when empty
    std::string rowTool;
    Retry plan;  // Note is checked separately
  };
  const std::vector<Case> cases = {
      {"codex thread", {{"State", "failed"}, {"Bench", "studio"}, {"Tool", "codex"}, {"Attempt", "codex:th-42"},
                        {"Model", "gpt-5"}, {"Effort", "high"}, {"EffortSource", "header"}},
       "either", {"th-42", "", "", "codex", "gpt-5", "high"}},
      {"claude conversation named after the session", {{"State", "failed"}, {"Bench", "studio"}, {"Tool", "claude"},
                                                       {"Effort", "high"}, {"EffortSource", "catalogue"}},
       "either", {kAlpha, "", "", "claude", "", ""}},
      {"codex without a thread", {{"State", "failed"}, {"Bench", "studio"}, {"Tool", "codex"}, {"Attempt", "7"}},
       "either", {"", "", "", "codex", "", ""}},
      {"no tool recorded, brief for codex", {{"State", "failed"}, {"Bench", "studio"}, {"Tool", "gemini"}}, "codex",
       {"", "", "", "", "", ""}},
      {"no tool recorded, brief for either", {{"State", "failed"}, {"Bench", "studio"}}, "either",
       {kAlpha, "", "", "", "", ""}},
      {"record of no bench", {{"State", "failed"}}, "either", {"", "", "", "", "", ""}},
      {"no record", {}, "either", {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::Session row;
    row.Name = kAlpha;
    row.Tool = c.rowTool;
    if (!c.record.empty()) {
      state::Record record = state::New();
      for (const auto& [key, value] : c.record) record.Set(key, value);
      row.Record = record;
    }
    row.State = "failed";
    row.Number = 2;
    Screen screen;
    Retry plan = detail::retryOf(l_, row);
    plan.Note.clear();
    EXPECT_EQ(plan, c.plan);
  }
}

TEST_F(RetryTest, TheContinuationNoteSaysWhyAndWhen) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> record;
    std::string state;
    std::string why;
    std::string when;
    std::string pr;
  };
  const std::vector<Case> cases = {
      {"reason recorded", {{"Bench", "studio"}, {"Reason", "tool exited 1"}, {"Ended", "2026-03-10T09:15:00Z"},
                           {"Updated", "2026-03-10T10:00:00Z"}, {"PR", "https://gh/pr/5"}},
       "failed", "tool exited 1", "03-10 09:15 UTC", "https://gh/pr/5"},
      {"no heartbeat", {{"Bench", "studio"}, {"Ended", "later"}, {"Updated", "2026-03-10T10:00:00Z"}}, "no-heartbeat",
       "its record stopped beating", "03-10 10:00 UTC", ""},
      {"attended", {{"Bench", "studio"}, {"Ended", "soon"}}, "attended", "it was handed to a person and not finished",
       "", ""},
      {"any other state", {{"Bench", "studio"}}, "stopped", "its runner and tool are gone", "", ""},
      {"no record", {}, "failed", "its runner and tool are gone", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::Session row;
    row.Name = kAlpha;
    if (!c.record.empty()) {
      state::Record record = state::New();
      for (const auto& [key, value] : c.record) record.Set(key, value);
      row.Record = record;
    }
    row.State = c.state;
    Screen screen;
    const Retry plan = detail::retryOf(l_, row);
    EXPECT_EQ(plan.Note, ContinuationNote(kAlpha, c.why, c.when, Path("dev/wt-") + kAlpha, c.pr));
  }
}

TEST(ContinuationNoteTest, WordForWord) {
  EXPECT_EQ(ContinuationNote("0301_ab_x", "its runner and tool are gone", "03-10 09:15 UTC", "/dev/wt-0301_ab_x",
                             "https://gh/pr/3"),
            "Bench retry: this session stopped before finishing - its runner and tool are gone at 03-10 09:15 UTC. "
            "The branch 0301_ab_x, the worktree /dev/wt-0301_ab_x, its uncommitted changes, "
            ".bench-checkpoint-0301_ab_x.md and the open pull request https://gh/pr/3 are this session's own work in "
            "progress. Read `git status`, `git log` and the checkpoint, keep that work and continue to the brief's end "
            "state. Before repeating any push, merge, tag, deploy or issue close, read back what already exists or is "
            "live and skip what is done.");
  EXPECT_EQ(ContinuationNote("n", "why", "", "/w", ""),
            "Bench retry: this session stopped before finishing - why. The branch n, the worktree /w, its uncommitted "
            "changes, .bench-checkpoint-n.md and any open pull request are this session's own work in progress. Read "
            "`git status`, `git log` and the checkpoint, keep that work and continue to the brief's end state. Before "
            "repeating any push, merge, tag, deploy or issue close, read back what already exists or is live and skip "
            "what is done.");
}

TEST_F(RetryTest, TheOwnersInstructionJoinsTheNote) {
  AddFailed(kAlpha);
  Derive();
  l_.Opt.Instruction = "Überprüfe Äa";  // 12 characters, 15 bytes
  Screen screen;
  Reply("retry " + N(kAlpha));
  EXPECT_TRUE(HasLine(screen.Lines(), "    with the owner's instruction (12 characters) as part of its first message"));
  ASSERT_EQ(fake_.Calls.size(), 1u);
  const std::string& note = fake_.Calls[0].Picks[0].Retry->Note;
  EXPECT_TRUE(note.ends_with(". Before repeating any push, merge, tag, deploy or issue close, read back what already "
                             "exists or is live and skip what is done.\n\nÜberprüfe Äa"));
}

TEST_F(RetryTest, BranchAndWorktreeThatExistAreReused) {
  if (!nativecall::Have("git")) GTEST_SKIP() << "git is not installed";
  const std::string clone = Path("dev/widgets");
  ASSERT_TRUE(core::MakeDirs(clone).has_value());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"},
        {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"},
        {"branch", kAlpha}})
    ASSERT_EQ(nativecall::Git(clone, args).Code, 0);
  ASSERT_TRUE(core::MakeDirs(Path("dev/wt-") + kAlpha).has_value());
  board::Session& row = AddFailed(kAlpha);
  row.RepoCfg->AbsPath = clone;
  Derive();
  Screen screen;
  detail::retryOf(l_, row);
  EXPECT_EQ(screen.Lines().at(0), "retry " + N(kAlpha) + " " + kAlpha + ": branch exists (reused), worktree " +
                                      Path("dev/wt-") + kAlpha + " exists (reused), conversation resumed (" + kAlpha +
                                      ")");
}

TEST_F(RetryTest, TheLedgerIsRenamedBesideItself) {
  const trelvik::testing::TestClock clock(*benchfile::ParseStamp("2026-03-10T12:34:56Z"));
  const std::string folder = Path("dev/.bench/recovery") + "/" + kAlpha;
  Write(Ledger(kAlpha), "{\"step\":3}");
  {
    Screen screen;
    detail::archiveLedger(Path("dev"), kAlpha, clock);
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{"    its earlier recovery ledger is kept as " + folder +
                                                       "/retried-20260310-123456.json"});
  }
  EXPECT_FALSE(core::Exists(folder + "/active.json"));
  EXPECT_EQ(Read("dev/.bench/recovery/" + std::string(kAlpha) + "/retried-20260310-123456.json"), "{\"step\":3}");

  // No ledger: nothing to say.
  Screen screen;
  detail::archiveLedger(Path("dev"), kAlpha, clock);
  detail::archiveLedger(Path("dev"), kBeta, clock);
  EXPECT_EQ(screen.Text(), "");
}

TEST_F(RetryTest, RetryOfARowThatDoesNotStartKeepsItsLedger) {
  AddFailed(kAlpha);
  AddFailed(kBeta);
  Derive();
  Write(Ledger(kAlpha), "{}");
  Write(Ledger(kBeta), "{}");
  fake_.Refuse = {kBeta};
  Screen screen;
  Reply("retry " + N(kAlpha) + "," + N(kBeta));
  EXPECT_FALSE(core::Exists(Path(Ledger(kAlpha))));
  EXPECT_EQ(Read(Ledger(kBeta)), "{}");

  fake_.DryRun = true;
  Write(Ledger(kAlpha), "{}");
  Reply("retry " + N(kAlpha));
  EXPECT_EQ(Read(Ledger(kAlpha)), "{}");
}

}  // namespace
}  // namespace trelvik::launcher
