/*
 * Tests the dispatcher's choose step against the real command table for which row each command
 * line picks and which words it passes on. runChoice is tested for the not-available wording of
 * rows without a handler and for handing a handler its words and returning its status, using a
 * two-row table. versionLine is tested for cutting the revision and dropping it when empty.
 */
#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "cli/entries.hpp"
#include "menu/screen_testing.hpp"
#include "version.hpp"

namespace trelvik::cli::detail {
namespace {

TEST(ChooseTest, SubcommandSelection) {
  struct Case {
    std::vector<std::string> args;
    std::string_view word;           // the subcommand chosen
    std::vector<std::string> given;  // the words it is handed
  };
  // Only the first argument is looked at, so "--version" after another switch stays with the
  // launcher; "-version" and "--version=1" are not the exact switch either.
  const Case cases[] = {
      // The launcher: nothing, a leading switch, or a word that names nothing.
      {{}, "launch", {}},
      {{"--no-pull"}, "launch", {"--no-pull"}},
      {{"frobnicate", "--no-pull"}, "launch", {"frobnicate", "--no-pull"}},
      {{"claude"}, "launch", {"claude"}},
      {{"--select", "go"}, "launch", {"--select", "go"}},
      {{"-3"}, "launch", {"-3"}},
      {{"-"}, "launch", {"-"}},
      {{"--no-color", "--version"}, "launch", {"--no-color", "--version"}},
      {{"-version"}, "launch", {"-version"}},
      {{"--version=1"}, "launch", {"--version=1"}},
      {{"--run"}, "launch", {"--run"}},
      // The launch word itself hands over only what follows it.
      {{"launch", "claude"}, "launch", {"claude"}},
      // A subcommand word, compared lower-cased, gets the words after it.
      {{"RUN", "--session", "s"}, "run", {"--session", "s"}},
      {{"Default-Bench", "Home"}, "default-bench", {"Home"}},
      {{"heavy", "--", "make", "-j4"}, "heavy", {"--", "make", "-j4"}},
      {{"wait"}, "wait", {}},
      // The version, both ways and in any case.
      {{"version"}, "version", {}},
      {{"Version"}, "version", {}},
      {{"--VERSION"}, "version", {}},
      {{"--version", "extra"}, "version", {"extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const choice chosen = choose(Entries(), c.args);
    ASSERT_NE(chosen.cmd, nullptr);
    EXPECT_EQ(chosen.cmd->Word, c.word);
    EXPECT_EQ(std::vector<std::string>(chosen.given.begin(), chosen.given.end()), c.given);
  }
}

// Each row is found by its word as written and upper-cased, and is handed only the one word after
// it.
TEST(ChooseTest, EveryTableWordNamesItsEntry) {
  for (const launcher::Entry* cmd : Entries().In(launcher::kCommandLine)) {
    std::string upper(cmd->Word);
    // toupper needs a value representable as unsigned char, hence the cast before the call.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& word : {std::string(cmd->Word), upper}) {
      const std::vector<std::string> args = {word, "x"};
      const choice chosen = choose(Entries(), args);
      EXPECT_EQ(chosen.cmd, cmd) << word;
      EXPECT_EQ(chosen.given.size(), 1u) << word;
    }
  }
}

// The whole list is compared in order, so a reorder fails as well as an added, missing or repeated
// word.
TEST(ChooseTest, TableHoldsEverySubcommandOnce) {
  std::vector<std::string_view> words;
  for (const launcher::Entry* cmd : Entries().In(launcher::kCommandLine)) words.push_back(cmd->Word);
  const std::vector<std::string_view> want = {
      "launch",      "run",        "hook",      "resume",  "tray",     "portal", "default-bench",
      "development", "background", "heavy",     "wait",    "capacity", "setup",  "check",
      "fix",         "update",     "uninstall", "channel", "rollback", "report", "version"};
  EXPECT_EQ(words, want);
}

// Every subcommand this build leaves out is answered by the table itself,
// in the one wording, on standard output.
TEST(RunChoiceTest, RowsWithoutAHandlerAreNotAvailable) {
  // left counts rows without a handler; each is checked for the wording, and the final check
  // requires that there are none.
  int left = 0;
  for (const launcher::Entry* cmd : Entries().In(launcher::kCommandLine)) {
    if (launcher::Built(*cmd)) continue;
    ++left;
    SCOPED_TRACE(cmd->Word);
    menu::testing::Screen screen(true);
    // A switch is given to show that no word gets past a missing handler.
    const std::vector<std::string> words = {"--dry-run"};
    EXPECT_EQ(runChoice(context::Context{}, {cmd, words}), 1);
    EXPECT_EQ(screen.Text(), std::string(cmd->Word) + " is not available in this build of trelvik.\n");
  }
  EXPECT_EQ(left, 0);  // every subcommand answers
}

TEST(RunChoiceTest, ARegisteredCommandGetsTheWordsAfterItsWord) {
  std::vector<std::string> got;
  // launch has an empty Command; resume records its words and returns 4, so the status is seen to
  // pass straight through.
  const launcher::Table table({
      {.Word = "launch", .Where = launcher::kCommandLine, .Run = launcher::Command{}},
      {.Word = "resume",
       .Where = launcher::kCommandLine,
       .Run = launcher::Command([&](const context::Context&, std::span<const std::string> w) {
         got.assign(w.begin(), w.end());
         return 4;
       })},
  });
  // "Resume" is matched lower-cased and its handler receives only the words after it.
  const std::vector<std::string> args = {"Resume", "--dry-run", "x"};
  menu::testing::Screen screen;
  EXPECT_EQ(runChoice(context::Context{}, choose(table, args)), 4);
  EXPECT_EQ(got, (std::vector<std::string>{"--dry-run", "x"}));
  // The row has no Usage, so there is no help check, and the handler prints nothing.
  EXPECT_EQ(screen.Text(), "");
}

TEST(VersionLineTest, RevisionShortenedOrLeftOut) {
  // A 40-character revision is cut to its first 12; a shorter one is kept whole, and an empty one
  // is left out with its parentheses.
  EXPECT_EQ(versionLine("1.4.2", "0123456789abcdef0123456789abcdef01234567"),
            "trelvik 1.4.2 (0123456789ab)");
  EXPECT_EQ(versionLine("1.4.2", "abc123"), "trelvik 1.4.2 (abc123)");
  EXPECT_EQ(versionLine("1.4.2", ""), "trelvik 1.4.2");
  EXPECT_EQ(versionLine(), versionLine(kVersion, kRevision));
}

}  // namespace
}  // namespace trelvik::cli::detail
