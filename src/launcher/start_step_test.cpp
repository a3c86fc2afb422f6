// The start step driven end to end over a bench in a temporary folder: the
// session-start stages run for real, in test-fixture mode, so runners are
// recorded as "detached" lines instead of being started.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "launcher/start.hpp"
#include "plan/test_plan.hpp"
#include "state/state.hpp"
#include "testing/captured_out.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {
namespace {

using Lines = std::vector<std::string>;

class StartStepTest : public plan::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    ui::InitColor(true);
    FakeProgram("git", "exit 0\n");  // every clone's remote reads fine
    // The console, key and detach variables are unset, so each test begins without a fixture
    // console; tests that need a person at the console call Console.
    env_.Set("TRELVIK_LOG_DIR", Path("logs"))
        .Set("TRELVIK_SELF", "/opt/trelvik")
        .Set("TRELVIK_TERMINAL", Path("no-such-terminal"))
        .Set("TRELVIK_TEST_FREE_BYTES", "107374182400")
        .Unset("TRELVIK_TEST_CONSOLE")
        .Unset("TRELVIK_TEST_KEYS")
        .Unset("TRELVIK_TEST_DETACH");
    // Fixture key state is reset here, in TearDown and in Console, each time the key variables
    // change, so the keys in the environment are read afresh.
    ui::detail::resetFixtureKeys();

    // Every test starts from these defaults: visible mode "auto", the claude tool, no notification
    // and a 100-column width. Tests change single fields of l_ before calling Go.
    l_.Opt.Visible = "auto";
    l_.Opt.Tool = "claude";
    l_.BenchPath = core::Join(coding_, "BENCH.md");
    l_.Bench = bench_;
    l_.Ctx = ctx_;
    // With 100 columns the closing rule is 96 '=' characters, because the rule is capped at 96
    // (see ClosingRuleIsTheScreenWidthUpTo96).
    l_.Width = 100;
    l_.Notify = "none";
  }
  void TearDown() override {
    ui::detail::resetFixtureKeys();
    PlanTest::TearDown();
  }

  // A fixture console that answers the countdown with `keys`.
  void Console(const std::string& keys) {
    // Setting TRELVIK_TEST_CONSOLE gives the start a console that a person can answer. The keys
    // are a comma-separated list, as in "x,Space,ENTER".
    env_.Set("TRELVIK_TEST_CONSOLE", "40x120").Set("TRELVIK_TEST_KEYS", keys);
    ui::detail::resetFixtureKeys();
  }

  // A pick of the row with false, two empty strings and no value in its remaining fields.
  static Pick PickOf(board::SessionPtr row) { return Pick{std::move(row), false, "", "", std::nullopt}; }

  Answer Go(const std::vector<Pick>& picks) {
    // Captured output is emptied first, so Out and Tail see only this start's lines.
    out_.Take();
    return detail::start(l_, picks, "");
  }

  // Splits everything captured into lines. Printed checks for an exact whole-line match.
  Lines Out() const {
    Lines lines;
    const std::string text = out_.str();
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }
  bool Printed(const std::string& line) const {
    const Lines lines = Out();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The lines from the closing rule on.
  Lines Tail() const {
    const Lines lines = Out();
    // Scans backward, so the last non-empty all-'=' line wins. Writing `i-- > 0` counts from
    // size-1 down to 0 without unsigned wraparound.
    for (size_t i = lines.size(); i-- > 0;)
      if (!lines[i].empty() && lines[i].find_first_not_of('=') == std::string::npos)
        return Lines(lines.begin() + static_cast<long>(i), lines.end());
    // No rule means the start printed no summary, as for a start that started nothing.
    return {};
  }

  // Reads record/<kind>.log, dropping blank lines. A missing file gives an empty list, which is
  // how tests check that no runner was detached.
  Lines Recorded(const std::string& kind) const {
    Lines lines;
    auto text = core::ReadFile(Path("record/" + kind + ".log"));
    if (!text) return lines;
    for (std::string_view line : core::Lines(*text))
      if (!line.empty()) lines.emplace_back(line);
    return lines;
  }

  // The bench's last-looked marker. A real start leaves it behind; a dry run does not.
  bool LastLooked() const { return core::Exists(core::Join(coding_, ".bench/last-looked")); }

  trelvik::testing::CapturedOut out_;
  // The launch context that Go and the soft tests pass into detail::start and detail::soft.
  L l_;
};

// ---- Starts that end without starting anything ----------------------------------

TEST_F(StartStepTest, StartsThatStartNothing) {
  // Picks are built by a lambda called inside the loop, so each case's rows are made only when
  // that case runs. Status is 0 when nothing was picked, but 1 when every pick was refused or held
  // back.
  struct Case {
    std::string what;
    std::function<std::vector<Pick>()> picks;
    Lines want;
    int status;
  } cases[] = {
      {"no picks", [] { return std::vector<Pick>{}; }, {"", "Nothing was started."}, 0},
      {"every pick refused",
       [this] {
         board::SessionPtr row = Row("260101_ab_empty");
         // A session file holding only a heading has no '## Launcher' section, so the start
         // refuses the row.
         row->Raw = "# empty\n";
         return std::vector<Pick>{PickOf(row)};
       },
       {"", "Not started:", "    260101_ab_empty: no '## Launcher' section in the session file", "",
        "Nothing was started."},
       1},
      {"every pick held back by a cycle",
       [this] {
         // A waits for B and B waits for A, so neither can start and the start reports the cycle
         // for both.
         board::SessionPtr a = Row("A", 1), b = Row("B", 2);
         a->Unmet = {{.Name = "B"}};
         b->Unmet = {{.Name = "A"}};
         return std::vector<Pick>{PickOf(a), PickOf(b)};
       },
       {"", "Cycle: A waits for B waits for A \u2014 fix After: in one of them.",
        "    A: not started - web has a cycle", "    B: not started - web has a cycle", "", "Nothing was started."},
       1},
  };
  // In every case End stays false and nothing is detached, since no runner began.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Go(c.picks());
    EXPECT_EQ(Out(), c.want);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_FALSE(answer.End);
    EXPECT_TRUE(Recorded("detached").empty());
  }
}

TEST_F(StartStepTest, NoStartBuildsAndChecksNothing) {
  // With NoStart set, the start prints its single line before building any pick. That is why the
  // row that would be refused yields status 0 and no refusal line.
  l_.Opt.NoStart = true;
  board::SessionPtr row = Row("260101_ab_empty");
  row->Raw = "# empty\n";  // would be refused, were it built
  const Answer answer = Go({PickOf(row)});
  EXPECT_EQ(Out(), Lines{"This launch starts nothing (--no-start). Nothing was started."});
  EXPECT_EQ(answer.Status, 0);
  EXPECT_FALSE(answer.End);
}

// ---- The soft-start review ------------------------------------------------------

TEST_F(StartStepTest, CountdownKeys) {
  // Keys are what the fixture console answers. record is what the countdown writes to
  // record/countdown.log. Only s or S skips and Enter starts, matched without regard to case as
  // "ENTER" shows. Every other key is logged as ignored. Running out of keys ends in a timeout,
  // and a timeout starts the row.
  struct Case {
    std::string keys;
    std::string decision;
    Lines record;
  } cases[] = {
      {"S", "skip", {"S skip"}},
      {"s", "skip", {"s skip"}},
      {"Enter", "start", {"Enter start"}},
      {"x,Space,ENTER", "start", {"x ignored", "Space ignored", "Enter start"}},
      {"q", "start", {"q ignored", "timeout"}},
      {"", "start", {"timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ::unlink(Path("record/countdown.log").c_str());
    Console(c.keys);
    EXPECT_EQ(detail::countdown(10), c.decision);
    EXPECT_EQ(Recorded("countdown"), c.record);
    EXPECT_EQ(out_.str(), "");  // a fixture countdown neither prints nor waits
  }
}

// Five items are checked. One is skipped with 's', one has no soft problem, one is started with
// Enter, one is attended, and one waits on another row. Only the skipped and started rows count
// down, and they take "s" then "Enter" in that order. The attended and waiting rows print the
// warning line alone.
TEST_F(StartStepTest, SoftRowsCountDownOnlyWhenAPersonCanAnswer) {
  const auto softItem = [this](const std::string& name, int number) {
    auto item = std::make_shared<plan::Item>();
    item->S = Row(name, number);
    item->Tool = "claude";
    item->Soft = {{"effort", "turbo"}};
    return item;
  };
  const std::string why = "Effort 'turbo' isn't an effort claude takes. Starting at claude's default effort";
  Console("s,Enter");
  const plan::ItemPtr skipped = softItem("260101_ab_skipme", 1);
  const plan::ItemPtr plain = softItem("260101_ab_plain", 2);
  plain->Soft.clear();
  const plan::ItemPtr started = softItem("260101_ab_startme", 3);
  const plan::ItemPtr attended = softItem("260101_ab_attended", 4);
  attended->Attended = true;
  const plan::ItemPtr waiting = softItem("260101_ab_waiting", 5);
  waiting->S->Unmet = {{.Name = "other"}};

  const auto kept = detail::soft(l_, {skipped, plain, started, attended, waiting});
  // soft drops only the skipped item and keeps the order of the rest.
  EXPECT_EQ(kept, (std::vector<plan::ItemPtr>{plain, started, attended, waiting}));
  EXPECT_EQ(Out(), (Lines{
                       "",
                       "skipme: " + why + " in 10 s \u2014 Enter to start now, s to skip this row.",
                       "  skipped skipme; nothing was written for it.",
                       "startme: " + why + " in 10 s \u2014 Enter to start now, s to skip this row.",
                       "  starting startme.",
                       "attended: " + why + ".",
                       "waiting: " + why + ".",
                   }));
  EXPECT_EQ(Recorded("countdown"), (Lines{"s skip", "Enter start"}));
  // A started soft row keeps its warning, with a closing period, in SoftLine. A row with no soft
  // problem keeps SoftLine empty.
  EXPECT_EQ(started->SoftLine, why + ".");
  EXPECT_EQ(plain->SoftLine, "");

  // A one-shot reply, a dry run or background starts never count down.
  const auto noCountdown = [&](const std::function<void(Options&)>& change) {
    const Options saved = l_.Opt;
    change(l_.Opt);
    out_.Take();
    const plan::ItemPtr item = softItem("260101_ab_later", 6);
    EXPECT_EQ(detail::soft(l_, {item}).size(), 1u);
    EXPECT_EQ(Out(), (Lines{"", "later: " + why + "."}));
    l_.Opt = saved;
  };
  noCountdown([](Options& o) { o.HasSelect = true; });
  noCountdown([](Options& o) { o.DryRun = true; });
  noCountdown([](Options& o) { o.Visible = "background"; });
  EXPECT_EQ(Recorded("countdown").size(), 2u);
}

TEST_F(StartStepTest, EverySoftRowSkippedStartsNothingWithoutFailing) {
  // The only row has effort 'turbo', so it is soft. The key 's' skips it, and unlike a refused row
  // the status stays 0.
  Console("s");
  board::SessionPtr row = Row("260101_ab_soft");
  row->EffortRaw = "turbo";
  const Answer answer = Go({PickOf(row)});
  ASSERT_TRUE(Printed("  skipped soft; nothing was written for it."));
  EXPECT_EQ(Out().back(), "Nothing was started.");
  EXPECT_EQ(answer.Status, 0);
  EXPECT_FALSE(answer.End);
  EXPECT_TRUE(Recorded("detached").empty());
}

// ---- Starting and the summary ----------------------------------------------------

TEST_F(StartStepTest, SummaryOfStartedQueuedAndAttendedRows) {
  board::SessionPtr first = Row("260101_ab_first", 1);
  // Rows of one repository start one after another, so the second row that
  // starts now works in another repository.
  board::SessionPtr second = Row("260101_ab_second", 2);
  // The second row gets its own "api" repository and clone. Otherwise it would be held behind the
  // first row rather than started.
  second->RepoToken = "api";
  second->RepoCfg = RepoRow("api", MakeClone("api"));
  // The effort appears after a middle dot on that row's summary line.
  second->EffortRaw = "high";
  board::SessionPtr waiter = Row("260101_ab_waiter", 3);
  waiter->Unmet = {{.Name = "260101_ab_elsewhere"}};
  board::SessionPtr person = Row("260101_ab_person", 4);
  person->Attended = true;

  // Two rows start, the waiter is queued and the person's row is attended. Three lines are
  // detached, the waiter's included. The attended row is neither detached nor listed, and End is
  // true.
  const Answer answer = Go({PickOf(first), PickOf(second), PickOf(waiter), PickOf(person)});
  EXPECT_EQ(answer.Status, 0);
  EXPECT_TRUE(answer.End);
  EXPECT_EQ(Tail(), (Lines{
                        std::string(96, '='),
                        "2 started, 1 queued, 1 attended.",
                        "Transcripts: " + Path("logs"),
                        "  260101_ab_first                              claude  default",
                        "  260101_ab_second                             claude  default \u00B7 high",
                        "  260101_ab_waiter                             claude  default",
                    }));
  EXPECT_EQ(Recorded("detached").size(), 3u);
  EXPECT_TRUE(LastLooked());
}

TEST_F(StartStepTest, EveryRecordAStartWritesIsOfferedToTheRunsObserver) {
  std::vector<std::pair<std::string, std::string>> offered;  // file name and state
  // The observer gets each record's path and the record itself. Offers are sorted so the check
  // does not depend on write order. Each one is then reread from the sessions folder to compare.
  l_.Context.on_record = [&](const std::string& path, const state::Record& record) {
    offered.emplace_back(core::Base(path), record.State());
  };
  // A row with a record of an earlier run gets a "running" record before
  // its runner starts; a waiter is queued; a person's row is attended.
  board::SessionPtr again = Row("260101_ab_again", 1);
  // A fresh record stands for an earlier run, so this row gets a "running" record.
  again->Record = state::New();
  board::SessionPtr waiter = Row("260101_ab_waiter", 2);
  waiter->Unmet = {{.Name = "260101_ab_elsewhere"}};
  board::SessionPtr person = Row("260101_ab_person", 3);
  person->Attended = true;

  EXPECT_EQ(Go({PickOf(again), PickOf(waiter), PickOf(person)}).Status, 0);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::string>>{{"260101_ab_again.state.md", "running"},
                                                                       {"260101_ab_person.state.md", "attended"},
                                                                       {"260101_ab_waiter.state.md", "queued"}}));
  for (const auto& [name, word] : offered) {
    SCOPED_TRACE(name);
    auto stored = state::Read(core::Join(sessions_, name));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State(), word) << "what was offered is what was stored";
  }
}

TEST_F(StartStepTest, EverythingQueuedWarnsThatNothingStartedNow) {
  board::SessionPtr a = Row("260101_ab_one", 1), b = Row("260101_ab_two", 2);
  a->Unmet = {{.Name = "260101_ab_elsewhere"}};
  b->Unmet = {{.Name = "260101_ab_elsewhere"}};
  Go({PickOf(a), PickOf(b)});
  const Lines tail = Tail();
  ASSERT_GE(tail.size(), 4u);
  // tail[0] is the rule. The next three lines are the counts, the warning and the transcripts
  // folder.
  EXPECT_EQ(Lines(tail.begin() + 1, tail.begin() + 4),
            (Lines{"0 started, 2 queued.",
                   "Warning: nothing started now - every selected row is waiting for another to finish.",
                   "Transcripts: " + Path("logs")}));
}

TEST_F(StartStepTest, ARowAfterAnotherOfTheSameStartIsQueuedBehindIt) {
  board::SessionPtr first = Row("260101_ab_first", 1), second = Row("260101_ab_second", 2);
  // .Row = 1 ties the unmet row to the first pick of this same start, so the second row is queued
  // behind it rather than refused.
  second->Unmet = {{.Name = "260101_ab_first", .Row = 1}};
  Go({PickOf(first), PickOf(second)});
  const Lines tail = Tail();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[1], "1 started, 1 queued.");
}

TEST_F(StartStepTest, ClosingRuleIsTheScreenWidthUpTo96) {
  // A width of 200 is capped at 96, while a width of 40 is used as is. Each width starts a row
  // with a different name.
  for (const auto& [width, rule] : {std::pair{200, 96}, std::pair{40, 40}}) {
    SCOPED_TRACE(width);
    l_.Width = width;
    Go({PickOf(Row("260101_ab_w" + std::to_string(width)))});
    const Lines tail = Tail();
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail[0], std::string(static_cast<size_t>(rule), '='));
    EXPECT_EQ(tail[1], "1 started, 0 queued.");
  }
}

TEST_F(StartStepTest, DryRunCountsUnattendedRowsAndStartsNothing) {
  l_.Opt.DryRun = true;
  board::SessionPtr plain = Row("260101_ab_plain", 1);
  board::SessionPtr waiter = Row("260101_ab_waiter", 2);
  waiter->Unmet = {{.Name = "260101_ab_elsewhere"}};
  board::SessionPtr person = Row("260101_ab_person", 3);
  person->Attended = true;

  // Only unattended rows are counted: plain would start and the waiter would queue, giving 2.
  // Nothing is detached and no last-looked marker is written, yet End is true.
  const Answer answer = Go({PickOf(plain), PickOf(waiter), PickOf(person)});
  EXPECT_EQ(Tail(), (Lines{std::string(96, '='),
                           "DRY RUN: 2 session(s) resolved (1 would start, 1 would queue). Nothing was started."}));
  EXPECT_EQ(answer.Status, 0);
  EXPECT_TRUE(answer.End);
  EXPECT_TRUE(Recorded("detached").empty());
  EXPECT_FALSE(LastLooked());
}

TEST_F(StartStepTest, SoftRowWarningsFollowTheSessionList) {
  board::SessionPtr row = Row("260101_ab_soft");
  row->EffortRaw = "turbo";
  row->Fit.Soft = "prefers a GPU";
  // Tabs are asked for while TRELVIK_TERMINAL names a path the fixture never creates. The no-host
  // line is therefore printed once, before the GPU note, and the soft warning comes last.
  l_.Opt.Visible = "tabs";
  Go({PickOf(row)});

  const Lines lines = Out();
  // at returns lines.size() for a line that is missing, so the check against size asserts that the
  // note was printed.
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const std::string noHost = "No terminal host on this bench, so every row below runs in the background instead.";
  const std::string note = "Note: 260101_ab_soft prefers a GPU.";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), noHost), 1);
  EXPECT_LT(at(noHost), at(note));
  EXPECT_LT(at(note), static_cast<long>(lines.size()));
  EXPECT_EQ(lines.back(), "Warning: 260101_ab_soft: Effort 'turbo' isn't an effort claude takes. Starting at "
                          "claude's default effort.");
  // Without a person at the console the soft row started without a wait.
  EXPECT_EQ(Recorded("countdown").size(), 0u);
  EXPECT_EQ(Recorded("detached").size(), 1u);

  // With "background" chosen no host is looked for, so nothing is announced.
  l_.Opt.Visible = "background";
  Go({PickOf(Row("260101_ab_quiet"))});
  EXPECT_FALSE(Printed(noHost));
}

// A recovery ledger is written for the row before each start. It should be gone afterward only
// when a run actually began; a dry run and a refused row leave it in place.
TEST_F(StartStepTest, RecoveryLedgerIsSetAsideOnlyForARunThatBegins) {
  struct Case {
    std::string what;
    bool dryRun;
    bool refused;
    bool setAside;
  } cases[] = {
      {"started", false, false, true},
      {"dry run", true, false, false},
      {"refused", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "260101_ab_again";
    const std::string ledger = Write("coding/.bench/recovery/" + name + "/active.json", "{}");
    l_.Opt.DryRun = c.dryRun;
    board::SessionPtr row = Row(name);
    // The heading-only session file makes the start refuse this row.
    if (c.refused) row->Raw = "# again\n";
    Pick pick = PickOf(row);
    pick.Retry = plan::Retry{.ResumeID = "conv-1", .Note = "carry on", .Tool = "claude"};
    Go({pick});
    EXPECT_EQ(core::Exists(ledger), !c.setAside);
    ::unlink(ledger.c_str());
  }
}

}  // namespace
}  // namespace trelvik::launcher
