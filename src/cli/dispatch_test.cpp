#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "version.hpp"

namespace trelvik::cli::detail {
namespace {

TEST(ChooseTest, SubcommandSelection) {
  struct Case {
    std::vector<std::string> args;
    std::string_view word;           // the subcommand chosen
    std::vector<std::string> given;  // the words it is handed
  };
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
    const choice chosen = choose(c.args);
    ASSERT_NE(chosen.cmd, nullptr);
    EXPECT_EQ(chosen.cmd->word, c.word);
    EXPECT_EQ(std::vector<std::string>(chosen.given.begin(), chosen.given.end()), c.given);
  }
}

TEST(ChooseTest, EveryTableWordNamesItsEntry) {
  for (const subcommand& cmd : subcommands()) {
    std::string upper(cmd.word);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& word : {std::string(cmd.word), upper}) {
      const std::vector<std::string> args = {word, "x"};
      const choice chosen = choose(args);
      EXPECT_EQ(chosen.cmd, &cmd) << word;
      EXPECT_EQ(chosen.given.size(), 1u) << word;
    }
  }
}

TEST(ChooseTest, TableHoldsEverySubcommandOnce) {
  std::vector<std::string_view> words;
  for (const subcommand& cmd : subcommands()) words.push_back(cmd.word);
  const std::vector<std::string_view> want = {
      "launch",      "run",        "hook",      "resume",  "tray",     "portal", "default-bench",
      "development", "background", "heavy",     "wait",    "capacity", "setup",  "check",
      "fix",         "update",     "uninstall", "channel", "rollback", "report", "version"};
  EXPECT_EQ(words, want);
}

TEST(VersionLineTest, RevisionShortenedOrLeftOut) {
  EXPECT_EQ(versionLine("1.4.2", "0123456789abcdef0123456789abcdef01234567"),
            "trelvik 1.4.2 (0123456789ab)");
  EXPECT_EQ(versionLine("1.4.2", "abc123"), "trelvik 1.4.2 (abc123)");
  EXPECT_EQ(versionLine("1.4.2", ""), "trelvik 1.4.2");
  EXPECT_EQ(versionLine(), versionLine(kVersion, kRevision));
}

}  // namespace
}  // namespace trelvik::cli::detail
