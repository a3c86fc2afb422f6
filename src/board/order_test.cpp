/*
 * Tests Board::Number and its two helpers, Foreign and RepoGroup. Build lays rows onto TestBoard's
 * bench: project "web" lists the repositories "widgets" and then "gadgets". Each test calls Number
 * and reads board.Rows back through Numbered, which also checks that every row's Number is its
 * index plus one. Number starts again from the rows each time, so a test may change rows and call
 * it again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.hpp"
#include "board/test_board.hpp"

namespace trelvik::board {
namespace {

using testing::AddRow;
using testing::TestBoard;

// A row of a hand-built numbering case.
struct RowShape {
  std::string name;
  // Each name becomes an Unmet entry; Number matches it by name only within the row's run group.
  std::vector<std::string> after;  // unmet prerequisites
  // A non-empty repo is looked up with FindRepo on the test bench; "" leaves RepoCfg null.
  std::string repo = "widgets";    // "" for none
  std::string project = "web";
  std::string tool = "either";
  std::string state = "staged";
};

// An empty tool makes no row foreign. Rows enter Sessions in the given order, which is the group
// order that breaks the last ties.
Board Build(const std::vector<RowShape>& shapes, const std::string& tool = "") {
  Board board = TestBoard();
  board.Tool = tool;
  for (const RowShape& shape : shapes) {
    Session& row = AddRow(board, shape.name, shape.repo);
    row.Project = shape.project;
    row.Tool = shape.tool;
    row.State = shape.state;
    // Unmet Row starts at 0; Number fills it with the named row's number.
    for (const auto& name : shape.after) row.Unmet.push_back({name, 0, "why", "short", "not-started"});
  }
  return board;
}

// The numbered rows' names in number order.
std::vector<std::string> Numbered(const Board& board) {
  std::vector<std::string> names;
  for (size_t i = 0; i < board.Rows.size(); ++i) {
    // Number hands out 1, 2, 3… in the order of Rows.
    EXPECT_EQ(board.Rows[i]->Number, static_cast<int>(i) + 1);
    names.push_back(board.Rows[i]->Name);
  }
  return names;
}

struct OrderCase {
  std::string what;
  std::vector<RowShape> rows;
  std::vector<std::string> order;
  std::string tool = "";
};

// The first case traced: aa_a, ab_a and ab_d start ready with score 1 and sort by name, so aa_a
// goes first at 0 and ab_a at 1. That frees ab_b with score -1, which beats ab_d's 1. ab_b goes at
// 2 and frees ab_c with score -2. That leaves ab_d last at 4.
TEST(Number, RunOrder) {
  // In the dated case, "251230" sorts as "1230" and "260105" as "0105". "notes" pads to "000000"
  // and leads, and the two "0105" names tie on the date and fall back to the whole name. In the
  // claude case, the codex row is foreign and sorts after its repository's other rows. "claude"
  // sorts before "either" by tool name, and the gadgets row follows as the second-listed
  // repository.
  const std::vector<OrderCase> cases = {
      {"a chain stays together before rows without prerequisites",
       {{"0301_ab_d"}, {"0301_ab_c", {"0301_ab_b"}}, {"0301_ab_b", {"0301_ab_a"}}, {"0301_aa_a"}, {"0301_ab_a"}},
       {"0301_aa_a", "0301_ab_a", "0301_ab_b", "0301_ab_c", "0301_ab_d"}},
      {"rows waiting on the same row follow it by name; a chain from the first goes on first",
       {{"0302_ab_y", {"0301_ab_a"}}, {"0302_ab_x", {"0301_ab_a"}}, {"0303_ab_z", {"0302_ab_x"}}, {"0301_ab_a"}},
       {"0301_ab_a", "0302_ab_x", "0303_ab_z", "0302_ab_y"}},
      {"only the latest-placed prerequisite counts for the score",
       {{"0301_ab_a"}, {"0301_ab_e"}, {"0302_ab_q", {"0301_ab_a", "0301_ab_e"}}, {"0302_ab_p", {"0301_ab_e"}}},
       {"0301_ab_a", "0301_ab_e", "0302_ab_p", "0302_ab_q"}},
      {"a circle and what waits on it go last in name order",
       {{"0301_ab_a", {"0301_ab_b"}}, {"0301_ab_b", {"0301_ab_a"}}, {"0301_ab_c", {"0301_ab_a"}}, {"0309_ab_z"}},
       {"0309_ab_z", "0301_ab_a", "0301_ab_b", "0301_ab_c"}},
      {"a prerequisite in another run group plays no part",
       {{"0302_ab_b", {"0309_ab_other"}}, {"0301_ab_a"}, {"0309_ab_other", {}, "gadgets"}},
       {"0301_ab_a", "0302_ab_b", "0309_ab_other"}},
      {"month and day order names, the year plays no part, undated names first",
       {{"251230_ab_z"}, {"260105_ab_y"}, {"0105_ab_x"}, {"notes"}},
       {"notes", "0105_ab_x", "260105_ab_y", "251230_ab_z"}},
      {"projects in bench order, unlisted projects after them by name",
       {{"0301_ab_q", {}, "", "zeta"}, {"0301_ab_p", {}, "", "alpha"}, {"0301_ab_w"}},
       {"0301_ab_w", "0301_ab_p", "0301_ab_q"}},
      {"listed repositories in list order, then unlisted ones, then rows without one",
       {{"0301_ab_none", {}, ""}, {"0301_ab_g", {}, "gadgets"}, {"0301_ab_w", {}, "widgets"}},
       {"0301_ab_w", "0301_ab_g", "0301_ab_none"}},
      {"merged rows get no number",
       {{"0301_ab_a", {}, "widgets", "web", "either", "merged"}, {"0302_ab_b"}},
       {"0302_ab_b"}},
      {"foreign rows stand after the chosen tool's rows of their repository",
       {{"0301_ab_a", {}, "widgets", "web", "codex"}, {"0302_ab_b", {}, "widgets", "web", "claude"},
        {"0303_ab_c", {}, "widgets", "web", "either"}, {"0301_ab_g", {}, "gadgets", "web", "claude"}},
       {"0302_ab_b", "0303_ab_c", "0301_ab_a", "0301_ab_g"}, "claude"},
  };
  for (const OrderCase& c : cases) {
    // Labels any failure with the case's description.
    SCOPED_TRACE(c.what);
    Board board = Build(c.rows, c.tool);
    board.Number();
    EXPECT_EQ(Numbered(board), c.order);
  }
}

TEST(Number, RepositoryNotListedForItsProjectComesBeforeRowsWithoutRepository) {
  // The "ops" repository is missing from web's repository index, so that row gets kRepoNotListed.
  // That sorts it after widgets but before the row without a repository, which gets kUnlisted.
  Board board = Build({{"0301_ab_none", {}, ""}, {"0301_ab_other", {}, "widgets", "web"}, {"0301_ab_w"}});
  // A Repos row of another project: listed, but not for "web".
  auto stray = std::make_shared<benchfile::Repo>();
  stray->Project = "ops";
  stray->Repo = "tools";
  board.ByName["0301_ab_other"]->RepoCfg = stray;
  board.Number();
  EXPECT_EQ(Numbered(board), (std::vector<std::string>{"0301_ab_w", "0301_ab_other", "0301_ab_none"}));
}

TEST(Number, CircleMarksAndUnmetRowNumbers) {
  // No row is ever ready here, so all three are placed by name. Only a and b lead back to
  // themselves and are marked. c's unmet entry then takes a's number, 1.
  Board board = Build({{"0301_ab_a", {"0301_ab_b"}}, {"0301_ab_b", {"0301_ab_a"}}, {"0301_ab_c", {"0301_ab_a"}}});
  board.Number();
  EXPECT_TRUE(board.ByName["0301_ab_a"]->InCycle);
  EXPECT_TRUE(board.ByName["0301_ab_b"]->InCycle);
  EXPECT_FALSE(board.ByName["0301_ab_c"]->InCycle);
  EXPECT_EQ(board.ByName["0301_ab_c"]->Unmet[0].Row, board.ByName["0301_ab_a"]->Number);

  // Once the circle is broken the marks go.
  board.ByName["0301_ab_a"]->Unmet.clear();
  board.Number();
  EXPECT_FALSE(board.ByName["0301_ab_a"]->InCycle);
  EXPECT_FALSE(board.ByName["0301_ab_b"]->InCycle);
}

TEST(Number, AllMergedLeavesNothingNumbered) {
  Board board = Build({{"0301_ab_a", {}, "widgets", "web", "either", "merged"},
                       {"0302_ab_b", {"0301_ab_a"}, "widgets", "web", "either", "merged"}});
  // Number zeroes every row's number first, and merged rows get no new one. An unmet entry naming
  // a merged row therefore falls back to 0.
  board.ByName["0301_ab_a"]->Number = 4;  // left over from an earlier numbering
  board.ByName["0302_ab_b"]->Unmet[0].Row = 4;
  board.Number();
  EXPECT_TRUE(board.Rows.empty());
  EXPECT_EQ(board.ByName["0301_ab_a"]->Number, 0);
  EXPECT_EQ(board.ByName["0302_ab_b"]->Unmet[0].Row, 0);
}

TEST(Number, HereRepoNumbersOnlyItsRows) {
  Board board = Build({{"0301_ab_w"}, {"0301_ab_g", {"0301_ab_w"}, "gadgets"}, {"0301_ab_none", {}, ""}});
  // Only rows whose repository is gadgets are numbered. g's prerequisite w is unnumbered, so g's
  // unmet entry stays 0.
  board.HereRepo = board.Bench->FindRepo("gadgets");
  board.Number();
  EXPECT_EQ(Numbered(board), std::vector<std::string>{"0301_ab_g"});
  EXPECT_EQ(board.ByName["0301_ab_w"]->Number, 0);
  EXPECT_EQ(board.ByName["0301_ab_none"]->Number, 0);
  EXPECT_EQ(board.ByName["0301_ab_g"]->Unmet[0].Row, 0);

  // An unmet prerequisite gets the number of a numbered row it names, even
  // on a row that has none itself.
  board.ByName["0301_ab_w"]->Unmet.push_back({"0301_ab_g", 0, "", "", "not-started"});
  board.Number();
  EXPECT_EQ(board.ByName["0301_ab_w"]->Unmet[0].Row, 1);
}

TEST(Number, ForeignAndRepoGroup) {
  Board board = Build({{"0301_ab_a", {}, "", "web", "codex"}, {"0301_ab_b", {}, "widgets", "web", "either"}});
  const Session& codex = *board.ByName["0301_ab_a"];
  const Session& either = *board.ByName["0301_ab_b"];
  EXPECT_FALSE(board.Foreign(codex));  // no tool chosen
  board.Tool = "claude";
  // A codex row is foreign once a different tool is chosen; an "either" row never is.
  EXPECT_TRUE(board.Foreign(codex));
  EXPECT_FALSE(board.Foreign(either));
  EXPECT_EQ(RepoGroup(codex), "no repo");
  EXPECT_EQ(RepoGroup(either), "widgets");
}

TEST(Number, LargeChainIsQuick) {
  // One run group of 1,500 rows, each after the one before: the ordering
  // must not grow with the cube of the group.
  std::vector<RowShape> shapes;
  // Names padded to six digits keep the date part "0301" the same for every row.
  for (int i = 0; i < 1500; ++i) {
    RowShape shape{"0301_ab_" + std::to_string(100000 + i)};
    if (i > 0) shape.after = {"0301_ab_" + std::to_string(100000 + i - 1)};
    shapes.push_back(shape);
  }
  // Reversed so Sessions begin with the chain's end. Only 100000 starts ready, and each placement
  // frees exactly the next row, so no row is left for the circle check.
  std::reverse(shapes.begin(), shapes.end());
  Board board = Build(shapes);
  board.Number();
  ASSERT_EQ(board.Rows.size(), 1500u);
  EXPECT_EQ(board.Rows.front()->Name, "0301_ab_100000");
  EXPECT_EQ(board.Rows.back()->Name, "0301_ab_101499");
}

}  // namespace
}  // namespace trelvik::board
