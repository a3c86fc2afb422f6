/*
 * Tests for the entry table, covering how Match picks the first reply row that takes a reply and
 * what it captures for each match kind. They also cover how Find and In select rows by word and
 * place bit, how Built reports an empty handler of any shape, and how NotAvailable colours its
 * line by place.
 */
#include "launcher/entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu/screen_testing.hpp"
#include "ui/color.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

Operation answering(int status) {
  // A built Operation that always answers with the given status.
  return [status](L&, const Reply&) { return Answer{status, false}; };
}

// One row of each way a reply can name a row, in an order where an earlier
// row would wrongly take a later one's replies if order were ignored.
Table replyTable() {
  // "select" matches anything and comes last, so a reply no earlier row takes lands there. "run"
  // has no reply match and runs only on the command line.
  return Table({
      {.Word = "quit", .Reply = {Match::kPattern, R"(^(?i)(?:q|quit)?$)"}, .Where = kReply, .Run = answering(0)},
      {.Word = "tidy", .Reply = {Match::kWords, "tidy|clean up"}, .Where = kReply, .Run = Operation{}},
      {.Word = "bench", .Reply = {Match::kWordOrRest, "bench"}, .Where = kReply, .Run = answering(0)},
      {.Word = "run", .Where = kCommandLine, .Run = Command{}},
      {.Word = "channel", .Reply = {Match::kPrefix, "channel"}, .Where = kReply | kCommandLine, .Run = Tool{}},
      {.Word = "status", .Reply = {Match::kPattern, R"(^(?i)status\b\s*(.*)$)"}, .Where = kReply, .Run = Operation{}},
      {.Word = "detail", .Reply = {Match::kPattern, R"(^(?i)detail\b\s*(.*)$)"}, .Where = kReply, .Run = Operation{}},
      {.Word = "detail", .Reply = {Match::kQuestion}, .Where = kReply, .Run = Operation{}},
      {.Word = "go", .Reply = {Match::kPattern, R"(^(?i)go\s*(?:,\s*(.+))?$)"}, .Where = kReply, .Run = answering(0)},
      {.Word = "select", .Reply = {Match::kAnything}, .Where = kReply, .Run = answering(0)},
      {.Word = "gate", .Where = kBackground, .Run = Job{}},
  });
}

TEST(TableTest, RepliesFindTheirRowAndGroups) {
  const Table table = replyTable();
  struct Case {
    std::string reply;
    std::string_view word;
    std::vector<std::string> groups;
  } cases[] = {
      {"", "quit", {}},
      {"Q", "quit", {}},
      {"quit now", "select", {}},
      {"Clean up", "tidy", {}},
      {"tidy up", "select", {}},
      {"bench", "bench", {""}},
      {"Bench  Laptop-2", "bench", {"Laptop-2"}},
      {"benches", "select", {}},
      // The word, one separating character, then the rest lower-cased and
      // untrimmed.
      {"channel  Beta", "channel", {" beta"}},
      {"channels", "channel", {""}},
      {"Status 3", "status", {"3"}},
      {"statuses", "select", {}},
      {"detail 3", "detail", {"3"}},
      {"what is 3 doing?", "detail", {"what is 3 doing"}},
      {"what's 3 doing?", "select", {}},
      {"go", "go", {""}},
      {"Go, Fix The Tests", "go", {"Fix The Tests"}},
      {"run", "select", {}},  // a subcommand is no reply
      {"3-5", "select", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::optional<Table::Found> found = table.Match(c.reply);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Row->Word, c.word);
    EXPECT_EQ(found->Got.Text, c.reply);
    EXPECT_EQ(found->Got.Groups, c.groups);
  }
}

TEST(TableTest, RowsAreFoundByWordAndPlace) {
  const Table table = replyTable();
  // One row that runs in both places is found in each, so both lookups return the same pointer.
  EXPECT_EQ(table.Find("channel", kCommandLine), table.Find("channel", kReply));
  EXPECT_EQ(table.Find("run", kReply), nullptr);
  EXPECT_EQ(table.Find("gate", kBackground)->Word, "gate");
  EXPECT_EQ(table.Find("nothing", kReply | kCommandLine), nullptr);

  std::vector<std::string_view> lines;
  for (const Entry* row : table.In(kCommandLine)) lines.push_back(row->Word);
  // In keeps table order.
  EXPECT_EQ(lines, (std::vector<std::string_view>{"run", "channel"}));
}

TEST(TableTest, BuiltIsWhetherTheRowHasItsHandler) {
  const Table table = replyTable();
  EXPECT_TRUE(Built(*table.Find("quit", kReply)));
  // An empty Operation, Tool or Job counts as not built, whichever shape the row holds.
  EXPECT_FALSE(Built(*table.Find("tidy", kReply)));
  EXPECT_FALSE(Built(*table.Find("channel", kReply)));
  EXPECT_FALSE(Built(*table.Find("gate", kBackground)));
}

TEST(TableTest, WithoutARowForAnythingSomeRepliesFindNone) {
  const Table table({{.Word = "help", .Reply = {Match::kWords, "help"}, .Where = kReply, .Run = answering(0)}});
  // kWords compares the whole lowered reply, so a longer word matches no row and Match returns
  // none.
  EXPECT_FALSE(table.Match("helpful").has_value());
  EXPECT_TRUE(table.Match("HELP").has_value());
}

TEST(NotAvailableTest, OneWordingEverywhere) {
  EXPECT_EQ(NotAvailableLine("health"), "health is not available in this build of trelvik.");
  {
    // The command line's line is plain even where colour is on.
    Screen screen(true);
    // Only kCommandLine gets the plain line; every other place gets it in the orange role.
    EXPECT_EQ(NotAvailable("resume", kCommandLine), 1);
    EXPECT_EQ(screen.Text(), "resume is not available in this build of trelvik.\n");
  }
  for (Where where : {kReply, kSwitch}) {
    Screen screen(true);
    EXPECT_EQ(NotAvailable("tidy", where), 1);
    EXPECT_EQ(screen.Text(), ui::Act("tidy is not available in this build of trelvik.") + "\n");
  }
}

}  // namespace
}  // namespace trelvik::launcher
