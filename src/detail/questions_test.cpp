/*
 * Tests how answers are laid out, how the waiting spinner draws, and how the question loop of the
 * detail page treats each reply. The FormatAnswer and Spinner tests write to a captured Screen and
 * compare its text. QuestionsTest runs Questions against a temporary folder: environment variables
 * put the program in test mode, PATH holds only the tools a test creates, and the board has one
 * numbered row with a brief on disk. Loop feeds scripted replies through a LineReader and records
 * every prompt. Asked reads the log of questions sent, one line per question.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "board/test_board.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "detail/detail.hpp"
#include "menu/screen_testing.hpp"
#include "testing/env.hpp"
#include "testing/paths.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::detail {
namespace {

using menu::testing::Screen;

// Every case uses indent 6, and the width counts the indent. With width 40, "      - Yes it is
// still needed because" is 38 columns, so " nothing" would overflow and wraps to a line indented
// 8, under the text after "- ". "12. " hangs its wrapped lines at 6+4=10. With width 10 only 4
// columns are left, yet 19 characters fit, so the text area never drops below 20 columns.
TEST(FormatAnswerTest, Layout) {
  struct Case {
    std::string name;
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"BulletWithBoldWordHangsUnderItsText",
       "* **Yes** it is still needed because nothing on main touches it",
       40,
       {"      - Yes it is still needed because", "        nothing on main touches it"}},
      {"IndentedLineAfterItemStaysUnderIt",
       "- first item\n   more of it",
       80,
       {"      - first item", "        more of it"}},
      {"IndentedLineAfterParagraphIsAParagraph", "Plain.\n   indented", 80, {"      Plain.", "      indented"}},
      {"NestedBulletStartsAtTheBase", "- a\n  • b", 80, {"      - a", "      - b"}},
      {"NumberedMarkerKept",
       "12. one two three four five six",
       30,
       {"      12. one two three four", "          five six"}},
      {"ThreeDigitsIsNoMarker", "123. text", 80, {"      123. text"}},
      {"BlankRunsBecomeOneEmptyLine", "\n\none\n\n\n\ntwo\n\n", 80, {"      one", "", "      two"}},
      {"CarriageReturnsDropped", "one\r\ntwo\r\n", 80, {"      one", "      two"}},
      {"LinesAreNeverJoined", "one\ntwo", 80, {"      one", "      two"}},
      {"LoneAsterisksStay", "a ** b and 2*3", 80, {"      a ** b and 2*3"}},
      {"NarrowWidthStillFitsTwenty", "aaaa bbbb cccc dddd eeee", 10, {"      aaaa bbbb cccc dddd", "      eeee"}},
      {"LongWordStandsAlone",
       "x " + std::string(30, 'y') + " z",
       30,
       {"      x", "      " + std::string(30, 'y'), "      z"}},
  };
  Screen plain;  // colour off: bold spans print plain
  // Each case's name is streamed into the failure message, so a failing row of the table can be
  // told apart.
  for (const Case& c : cases) EXPECT_EQ(FormatAnswer(c.text, 6, c.width), c.want) << c.name;
}

TEST(FormatAnswerTest, BoldRunsAndTheBlankBetweenThem) {
  // Colour is on here, so bold spans come out as ui::Bold styling rather than plain text.
  Screen color(true);
  const std::vector<std::string> lines = FormatAnswer("**two words** and **x**", 0, 80);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], ui::Bold("two words") + " and " + ui::Bold("x"));
  // A space just inside the markers stops them from counting as bold, so the stars print as typed.
  EXPECT_EQ(FormatAnswer("** not bold **", 0, 80), std::vector<std::string>{"** not bold **"});
}

TEST(SpinnerTest, TurnsOneFramePerCallAndLeavesNothingBehind) {
  Screen screen;
  detail::Spinner spinner("asking Claude…");
  spinner.Draw(0);
  spinner.Draw(0.1);
  spinner.Draw(12.7);
  spinner.Draw(13);
  spinner.Draw(14);
  spinner.Erase();
  EXPECT_EQ(screen.Text(),
            "\rasking Claude… | 0s"
            "\rasking Claude… / 0s"
            "\rasking Claude… - 12s"
            "\rasking Claude… \\ 13s"
            "\rasking Claude… | 14s"
            "\r                    \r");
}

class QuestionsTest : public trelvik::testing::TempDirTest {
 protected:
  // PATH points at the empty bin folder, so only tools that a test writes with Tool can be found.
  // TRELVIK_TEST_ASK names a file whose text stands in for every answer. The API-key variables are
  // fixed or cleared so that the host's own settings cannot change which tool is offered.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("PATH", Path("bin"))
        .Set("HOME", Path("home"))
        .Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Set("TRELVIK_TEST_ASK", Write("answer.txt", "It is **needed**.\n"))
        .Set("TRELVIK_TEST_ASK_MS", "0")
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("TRELVIK_TEST_CONSOLE")
        .Unset("CLAUDE_CONFIG_DIR")
        .Unset("ANTHROPIC_API_KEY")
        .Set("OPENAI_API_KEY", "k")
        .Unset("CODEX_API_KEY");
    // The row is numbered 3, which every prompt names. Its state path is set but never written, so
    // askPrompt reports the state record as none. needed_ holds the fact line and verdict that the
    // prompt test expects.
    board_ = board::testing::TestBoard();
    board::Session& row = board::testing::AddRow(board_, "250102_ab_fix");
    row.Number = 3;
    row.Path = Write("plan/250102_ab_fix.md", "# 250102_ab_fix\n\n## Brief\n\nDo it.\n");
    row.StatePath = Path("plan/250102_ab_fix.state.md");
    needed_ = {{"staged 1 day ago"}, "ready to run"};
  }

  // Writes a shell script that exits 0 into bin, and makes it executable so it can be found and
  // run through PATH.
  void Tool(const std::string& name) {
    const std::string path = Write("bin/" + name, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Runs the loop on the given answers; returns its result.
  Next Loop(std::deque<std::string> answers, bool last) {
    // Every prompt is recorded. Once the scripted answers run out the reader returns nullopt,
    // which the loop treats as the end of input, as the EndOfInput case shows.
    const LineReader read = [&](std::string_view prompt) -> std::optional<std::string> {
      prompts_.emplace_back(prompt);
      if (answers.empty()) return std::nullopt;
      std::string line = answers.front();
      answers.pop_front();
      return line;
    };
    return Questions(board_, *board_.ByName.at("250102_ab_fix"), needed_, last, read, 80, Path("dev"));
  }

  // When nothing was asked, Read gives "<missing>", so the result is that one word rather than an
  // empty list.
  std::vector<std::string> Asked() {
    std::vector<std::string> prompts;
    const std::string log = Read("rec/ask.log");
    for (std::string_view line : core::Lines(log)) prompts.emplace_back(line);
    return prompts;
  }

  trelvik::testing::ScopedEnv env_;
  board::Board board_;
  Needed needed_;
  std::vector<std::string> prompts_;
};

// Only exact words act as commands. Blank or space-only replies move on: to the menu on the last
// row, otherwise to the next row. "Q", "QUIT" and "Drop" work in any case. Longer replies such as
// "quit now" are questions, after which the loop prompts again; the reply that follows decides the
// result.
TEST_F(QuestionsTest, WhatEachReplyLeadsTo) {
  Tool("claude");
  struct Case {
    std::string name;
    std::deque<std::string> answers;
    bool last;
    Next want;
  };
  const std::vector<Case> cases = {
      {"EnterOnTheLastRow", {""}, true, Next::kMenu},
      {"EnterOnAnEarlierRow", {"  "}, false, Next::kNext},
      {"EndOfInput", {}, false, Next::kMenu},
      {"Q", {"Q"}, false, Next::kMenu},
      {"QUIT", {"QUIT"}, false, Next::kMenu},
      {"Drop", {"Drop"}, false, Next::kDrop},
      {"QuitNowIsAQuestion", {"quit now"}, false, Next::kMenu},
      {"DropItIsAQuestion", {"drop it", ""}, false, Next::kNext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.clear();
    Screen screen;
    EXPECT_EQ(Loop(c.answers, c.last), c.want);
    // The first prompt names the tool found on PATH and the row number. Its ending depends on
    // whether this is the last row.
    EXPECT_EQ(prompts_.front(), std::string("Ask Claude about 3, type drop to remove it, or press Enter for ") +
                                    (c.last ? "the menu" : "the next one"));
  }
}

// With only codex on PATH, each logged question starts with the tool name and the dev folder,
// separated by tabs. The answer is printed indented 6 with its bold markers removed, because
// colour is off.
TEST_F(QuestionsTest, OnlyCodexIsAskedWhenOnlyCodexIsThere) {
  Tool("codex");
  Screen screen;
  EXPECT_EQ(Loop({"is it needed?", ""}, true), Next::kMenu);
  EXPECT_EQ(prompts_.front(), "Ask Codex about 3, type drop to remove it, or press Enter for the menu");
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_TRUE(Asked()[0].starts_with("codex\t" + Path("dev") + "\t")) << Asked()[0];
  const std::vector<std::string> lines = screen.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "      It is needed."), lines.end()) << screen.Text();
}

// With no tool on PATH the prompt offers only drop or Enter. A typed question gets a refusal line
// and writes nothing to the log.
TEST_F(QuestionsTest, NobodyToAsk) {
  Screen screen;
  EXPECT_EQ(Loop({"why?", ""}, false), Next::kNext);
  EXPECT_EQ(prompts_.front(), "Type drop to remove 3, or press Enter for the next one");
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{
                                "Neither Claude nor Codex is signed in on this bench, so there is no one to ask - drop "
                                "or Enter only.",
                                "There is no one to ask here - type drop, or press Enter."}));
  EXPECT_EQ(Read("rec/ask.log"), "<missing>");
}

// The first question fails with a timeout. The reader clears the failure on its second call,
// before returning "second?", so the later questions are answered. The log shows three questions,
// and the history of the third holds only the second exchange.
TEST_F(QuestionsTest, ATimedOutQuestionIsNotCarriedIntoTheNextPrompt) {
  Tool("claude");
  Screen screen;
  env_.Set("TRELVIK_TEST_FAIL", "ask-timeout");
  const LineReader read = [&, n = 0](std::string_view) mutable -> std::optional<std::string> {
    ++n;
    if (n == 2) env_.Unset("TRELVIK_TEST_FAIL");
    if (n <= 3) return std::vector<std::string>{"first?", "second?", "third?"}[n - 1];
    return std::nullopt;
  };
  EXPECT_EQ(Questions(board_, *board_.ByName.at("250102_ab_fix"), needed_, true, read, 80, Path("dev")), Next::kMenu);
  EXPECT_NE(screen.Text().find("Claude did not answer within 120 s."), std::string::npos);

  const std::vector<std::string> asked = Asked();
  ASSERT_EQ(asked.size(), 3u);
  // The second question carries no history, because the first one got no answer.
  EXPECT_EQ(asked[1].find("earlier in this conversation"), std::string::npos);
  EXPECT_NE(asked[2].find("--- earlier in this conversation --- Q: second? A: It is **needed**. --- the question "
                          "--- third?"),
            std::string::npos)
      << asked[2];
  EXPECT_EQ(asked[2].find("first?"), std::string::npos);
}

// Outside test-fixture mode the question really runs the tool: here the
// fake Claude Code of testdata, whose fixed answer carries bold markers.
TEST_F(QuestionsTest, TheToolRunsReadOnlyAndItsAnswerIsLaidOut) {
  // The fake tools come first on PATH. A key is set so that claude is offered, and TMPDIR points
  // into the temporary folder.
  env_.Unset("TRELVIK_TEST")
      .Set("PATH", std::string(trelvik::testing::SourceDir()) + "/testdata/fake-tools:/usr/bin:/bin")
      .Set("ANTHROPIC_API_KEY", "k")
      .Set("TMPDIR", Path(""));
  // A real process is started here and is given this folder, so the folder must exist first.
  ASSERT_TRUE(core::MakeDirs(Path("dev")).has_value());
  Screen screen;
  // One question, then the end of input. The width of 200 keeps the answer lines from wrapping.
  const LineReader read = [n = 0](std::string_view) mutable -> std::optional<std::string> {
    return ++n == 1 ? std::optional<std::string>("is it needed?") : std::nullopt;
  };
  EXPECT_EQ(Questions(board_, *board_.ByName.at("250102_ab_fix"), needed_, true, read, 200, Path("dev")),
            Next::kMenu);
  const std::string text = screen.Text();
  EXPECT_NE(text.find("\rasking Claude… | 0s"), std::string::npos) << text;
  // The answer starts on a fresh line after the spinner. Each paragraph is indented 6 and followed
  // by a blank line, and the bold markers are removed.
  EXPECT_NE(text.find("\r\n      Still needed - nothing on main touches the paths this brief owns (fake claude).\n\n"
                      "      - I read the brief and searched the repository for its paths.\n\n"),
            std::string::npos)
      << text;
}

TEST_F(QuestionsTest, PromptCarriesTheBriefRecordFactsAndStyle) {
  const board::Session& row = *board_.ByName.at("250102_ab_fix");
  // The bench is held through a pointer to const and is shared with the board, so the cast lets
  // the test change its Mode in place.
  auto bench = std::const_pointer_cast<benchfile::Config>(board_.Bench);
  bench->Mode = " GUIDED ";
  // Mode " GUIDED " is trimmed and case-folded into the guided style. The empty last argument
  // means the prompt has no earlier conversation.
  const std::string p = detail::askPrompt(board_, row, needed_, "why?", {});
  EXPECT_EQ(p,
            "You are answering one question about a staged coding session for the person deciding whether to run "
            "it.\n"
            "You may read and search the repository in the current folder. You cannot change anything, and you "
            "must not say that you did.\n"
            "The person is new to running coding sessions from briefs. Give the direct answer in one sentence "
            "first, then explain what the facts below mean for them and what they could do next, in plain words, "
            "no jargon. At most four short paragraphs, or a few \"- \" bullets, one idea each, with a blank line "
            "between paragraphs. No headings. About 200 words in all.\n"
            "Say what you checked - which files you read and what you searched for - and what you found.\n\n"
            "--- the brief, " +
                row.Path +
                " ---\n# 250102_ab_fix\n\n## Brief\n\nDo it.\n"
                "--- its state record ---\nnone\n"
                "--- still needed? (from files and git, no model) ---\nstaged 1 day ago\nverdict: ready to run\n"
                "--- the question ---\nwhy?\n");
  bench->Mode = "chatty";
  EXPECT_NE(detail::askPrompt(board_, row, needed_, "why?", {}).find("About 150 words in all."), std::string::npos);
  bench->Mode = "terse";
  EXPECT_NE(detail::askPrompt(board_, row, needed_, "why?", {}).find("Answer in at most two sentences"),
            std::string::npos);
}

}  // namespace
}  // namespace trelvik::detail
