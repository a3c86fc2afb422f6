/*
 * Checks the launcher's reply classifiers against tables of typed replies, the width and
 * compactness that layout picks for each width switch, and how readLine serves queued fixture
 * replies. Each table test prints the failing reply beside its mismatch. The readLine tests run
 * with no terminal and a captured console. They show that the fixture variable is read once into a
 * queue, that an empty variable ends the process with status 3, and that without fixtures readLine
 * gives no input and prints nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/launcher.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/no_terminal.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher::detail {
namespace {

using trelvik::testing::ScopedEnv;

// By the table, case is ignored and some words take any following text ("drop 3", "report it
// froze", "pastefoo"), while "tidy now", "check it" and "dropped" are not quiet.
TEST(ReplyWordsTest, QuietReplies) {
  struct Case {
    std::string_view reply;
    bool quiet;
  } cases[] = {
      {"tidy", true},          {"CLEANUP", true},       {"health", true},      {"help", true},
      {"Help More", true},     {"docs", true},          {"check", true},       {"report", true},
      {"rollback", true},      {"drop", true},          {"drop 3", true},      {"paste", true},
      {"pastefoo", true},      {"mode terse", true},    {"channel beta", true}, {"report it froze", true},
      {"settings pause", true}, {"settingsx", true},
      {"dropped", false},      {"tidy now", false},     {"helpful", false},    {"reportx", false},
      {"go", false},           {"3", false},            {"status", false},     {"", false},
      {"check it", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isQuietReply(c.reply), c.quiet) << c.reply;
}

// By the table, a trailing question mark makes any text a status reply ("3?") but a leading one
// does not ("?3"), and longer words built on status or watch do not count.
TEST(ReplyWordsTest, StatusReplies) {
  struct Case {
    std::string_view reply;
    bool status;
  } cases[] = {
      {"status", true},   {"WATCH", true},     {"status 3", true}, {"watch 2-4", true},
      {"detail", true},   {"details 3", true}, {"3?", true},       {"what is 3 doing?", true},
      {"statuses", false}, {"watcher", false}, {"go", false},      {"3", false},
      {"?3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStatusReply(c.reply), c.status) << c.reply;
}

// By these cases a zero width switch gives 100 columns, or the console's 132 when expanded, and -4
// unexpanded also gives 100. A positive switch is taken as it is, and only the unexpanded layouts
// are compact.
TEST(LayoutTest, WidthAndCompactness) {
  // Standard output is no terminal while the layout is worked out: the
  // console counts 132 columns.
  struct Case {
    int widthSwitch;
    bool expanded;
    int width;
    bool compact;
  } cases[] = {
      {0, false, 100, true},   {0, true, 132, false},   {150, false, 150, true},
      {150, true, 150, false}, {90, false, 90, true},   {-4, false, 100, true},
  };
  for (const Case& c : cases) {
    L l;
    l.Opt.Width = c.widthSwitch;
    l.Opt.Expanded = c.expanded;
    bool redirected = false;
    {
      trelvik::testing::RedirectedStream out(STDOUT_FILENO);
      redirected = out.ok();
      layout(l);
    }
    ASSERT_TRUE(redirected);
    EXPECT_EQ(l.Width, c.width) << c.widthSwitch << " " << c.expanded;
    EXPECT_EQ(l.Compact, c.compact);
  }
}

class ReadLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TRELVIK_TEST", "1");
    ui::InitColor(true);
  }

  trelvik::testing::NoTerminal no_terminal_;
  ScopedEnv env_;
  trelvik::testing::CapturedOut out_;
};

TEST_F(ReadLineTest, FixtureRepliesAreReadOnceAndShownAsTyped) {
  // Split at line feeds with the carriage return dropped and spaces kept, this queues "1", " q ",
  // "" and one more "" after the final line feed.
  env_.Set("TRELVIK_TEST_REPLY", "1\r\n q \n\n");
  L l;
  EXPECT_TRUE(testReplies());
  EXPECT_EQ(readLine(l, "Select"), "1");
  // Later changes of the variable are not seen by this run.
  env_.Set("TRELVIK_TEST_REPLY", "other");
  EXPECT_EQ(readLine(l, "Select"), " q ");
  EXPECT_EQ(readLine(l, "Select"), "");
  EXPECT_EQ(readLine(l, "Select"), "");  // the trailing line feed queued an empty reply
  // Each reply is echoed after the prompt and a colon, as if it had been typed.
  EXPECT_EQ(out_.str(), "Select: 1\nSelect:  q \nSelect: \nSelect: \n");
  EXPECT_TRUE(l.replies.empty());
}

// The fast style forks the child straight from here, so it keeps the fixture's environment. The
// flag is put back afterwards.
TEST_F(ReadLineTest, NoReplyLeftEndsTheProcessWith3) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  env_.Set("TRELVIK_TEST_REPLY", "");
  EXPECT_FALSE(testReplies());
  L l;
  ui::SetOut(out_.Before());  // the death test watches the real output
  EXPECT_EXIT(readLine(l, "Select"), ::testing::ExitedWithCode(3), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// Fixture replies need both TRELVIK_TEST set to 1 and the reply variable; failing either, with no
// terminal, readLine returns no value and echoes no prompt.
TEST_F(ReadLineTest, WithoutFixturesOrTerminalThereIsNoInput) {
  env_.Unset("TRELVIK_TEST_REPLY");
  L l;
  EXPECT_FALSE(testReplies());
  EXPECT_EQ(readLine(l, "Select"), std::nullopt);
  env_.Set("TRELVIK_TEST", "0").Set("TRELVIK_TEST_REPLY", "1");
  EXPECT_FALSE(testReplies());
  EXPECT_EQ(readLine(l, "Select"), std::nullopt);
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace trelvik::launcher::detail
