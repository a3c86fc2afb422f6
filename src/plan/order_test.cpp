/*
 * Tests Order and detail::findCycle on items built by Item_. The checks cover each item's WaitFor,
 * ImplicitAfter and ImplicitAfterState, the same-repository notes, the cycle lines and the blocked
 * list. Cases cover prerequisite placement ahead of row numbers, prerequisites outside the launch,
 * name tie-breaks, Owns-based chaining, cycle blocking by repository and the walk that finds a
 * cycle.
 */
#include "plan/order.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace trelvik::plan {
namespace {

using Names = std::vector<std::string>;

// A launch item of row `number` in `repo`, with unmet After: prerequisites
// and an Owns header.
ItemPtr Item_(std::string name, int number, std::string repo, std::initializer_list<const char*> unmet = {},
              std::string owns = "") {
  // Only the fields Order reads are set: name, number, Owns, unmet prerequisites, repository and
  // state path.
  auto s = std::make_shared<board::Session>();
  s->Name = std::move(name);
  s->Number = number;
  s->Owns = std::move(owns);
  for (const char* need : unmet) s->Unmet.push_back(board::Unmet{.Name = need});
  auto item = std::make_shared<Item>();
  item->S = s;
  item->Repo = std::move(repo);
  // The state path is derived from the name, so tests can predict ImplicitAfterState.
  item->StatePath = "/plan/sessions/" + s->Name + ".state.md";
  return item;
}

// The tail of every "will start after" note.
const std::string kOverlapping = " (same repo, overlapping or unspecified Owns)";

// Different repositories give no same-repository note; the prerequisite alone makes seven wait.
TEST(OrderTest, PrerequisiteInAnotherRepositoryMakesTheRowWait) {
  auto three = Item_("three", 3, "api");
  auto seven = Item_("seven", 7, "web", {"three"});
  const Ordered got = Order({seven, three});
  EXPECT_TRUE(got.Notes.empty());
  EXPECT_TRUE(got.Cycles.empty());
  EXPECT_TRUE(got.Blocked.empty());
  EXPECT_EQ(seven->WaitFor, Names{"three"});
  EXPECT_TRUE(three->WaitFor.empty());
  EXPECT_TRUE(seven->ImplicitAfter.empty());
}

// In the first round only early has all its in-launch prerequisites placed, so it is placed first
// and late is chained after it.
TEST(OrderTest, PrerequisitesDecideTheStartOrderBeforeRowNumbers) {
  // Row 1 waits for row 2: row 2 starts first, so in their shared
  // repository row 1 follows row 2, not the other way round.
  auto late = Item_("late", 1, "web", {"early"});
  auto early = Item_("early", 2, "web");
  const Ordered got = Order({late, early});
  EXPECT_EQ(got.Notes, Names{"1 will start after 2 early" + kOverlapping});
  EXPECT_EQ(late->ImplicitAfter, "early");
  EXPECT_EQ(late->ImplicitAfterState, early->StatePath);
  // WaitFor joins the unmet names with the implicit predecessor, and addOnce keeps "early" from
  // appearing twice.
  EXPECT_EQ(late->WaitFor, Names{"early"});  // its prerequisite and predecessor, named once
  EXPECT_TRUE(early->WaitFor.empty());
}

TEST(OrderTest, PrerequisiteOutsideTheLaunchStillWaitsButDoesNotOrder) {
  // "outside" is not started now and "attended" is handed to a person: row 5
  // is placed as if it had neither, yet still waits for both.
  auto attended = Item_("attended", 1, "other");
  attended->Attended = true;
  // "outside" is no candidate and "attended" is excluded from the candidates, so neither counts
  // for placement. five goes after two by row number; its WaitFor still lists both, deduplicated.
  auto five = Item_("five", 5, "web", {"outside", "attended", "outside"});
  auto two = Item_("two", 2, "web");
  const Ordered got = Order({five, attended, two});
  EXPECT_EQ(got.Notes, Names{"5 will start after 2 two" + kOverlapping});
  EXPECT_EQ(five->WaitFor, (Names{"outside", "attended", "two"}));
  EXPECT_TRUE(two->WaitFor.empty());
}

// With equal row numbers, byte-order name comparison puts a-row first.
TEST(OrderTest, EqualRowNumbersStartInNameOrder) {
  auto b = Item_("b-row", 4, "web");
  auto a = Item_("a-row", 4, "web");
  const Ordered got = Order({b, a});
  EXPECT_EQ(b->ImplicitAfter, "a-row");
  EXPECT_TRUE(a->ImplicitAfter.empty());
  EXPECT_EQ(got.Notes, Names{"4 will start after 4 a-row" + kOverlapping});
}

// Together only when both rows claim paths and none meet: "src" and "srcx" do not meet, but "src"
// and "src/ui" do, and so do "src/ui" and "SRC". An empty Owns or the other words listed make the
// rows run one after another.
TEST(OrderTest, SameRepositoryRowsByTheirOwns) {
  struct Case {
    const char* owns4;
    const char* owns9;
    bool together;
  } cases[] = {
      {"src/api", "docs", true},
      {"src", "srcx", true},
      {"`src/api/`, ./docs (the guides)", "tests; Makefile", true},
      {"src", "src/ui", false},
      {"src/ui", "SRC", false},
      {"", "docs", false},
      {"everything", "docs", false},
      {"the repo", "docs", false},
      {"docs", "repo root", false},
      {"docs", "all", false},
  };
  for (const Case& c : cases) {
    auto four = Item_("four", 4, "web", {}, c.owns4);
    auto nine = Item_("nine", 9, "web", {}, c.owns9);
    // Input order is reversed, yet four still comes first by row number.
    const Ordered got = Order({nine, four});
    if (c.together) {
      EXPECT_EQ(got.Notes, Names{"4, 9 start together in web - their Owns do not meet"}) << c.owns4 << " | " << c.owns9;
      EXPECT_TRUE(nine->WaitFor.empty());
      EXPECT_TRUE(nine->ImplicitAfter.empty());
    } else {
      EXPECT_EQ(got.Notes, Names{"9 will start after 4 four" + kOverlapping}) << c.owns4 << " | " << c.owns9;
      EXPECT_EQ(nine->ImplicitAfter, "four");
      EXPECT_EQ(nine->ImplicitAfterState, "/plan/sessions/four.state.md");
      EXPECT_EQ(nine->WaitFor, Names{"four"});
    }
    EXPECT_TRUE(four->WaitFor.empty());
  }
}

// One overlapping pair ("src" with "src/a") chains the whole group, and each row waits only for
// its direct predecessor. other is alone in api and gets no note.
TEST(OrderTest, ThreeRowsOfOneRepositoryFormAChain) {
  auto one = Item_("one", 1, "web", {}, "src");
  auto two = Item_("two", 2, "web", {}, "src/a");
  auto three = Item_("three", 3, "web", {}, "src/b");
  auto other = Item_("other", 4, "api", {}, "src");
  const Ordered got = Order({three, other, one, two});
  EXPECT_EQ(got.Notes, (Names{"2 will start after 1 one" + kOverlapping, "3 will start after 2 two" + kOverlapping}));
  EXPECT_TRUE(one->WaitFor.empty());
  EXPECT_EQ(two->WaitFor, Names{"one"});
  EXPECT_EQ(three->WaitFor, Names{"two"});
  EXPECT_TRUE(other->WaitFor.empty());
}

// Notes are grouped by repository, in the order each repository's first row starts: web1 (row 1)
// comes before api2 (row 2).
TEST(OrderTest, GroupsFollowTheStartOrderOfTheirFirstRow) {
  auto api2 = Item_("api2", 2, "api");
  auto web3 = Item_("web3", 3, "web");
  auto api4 = Item_("api4", 4, "api");
  auto web1 = Item_("web1", 1, "web");
  const Ordered got = Order({api2, web3, api4, web1});
  EXPECT_EQ(got.Notes, (Names{"3 will start after 1 web1" + kOverlapping, "4 will start after 2 api2" + kOverlapping}));
}

// The A/B cycle blocks every candidate in X, including C, which has no prerequisites. E's
// prerequisite A is then no candidate, so E is placed freely and chained after D.
TEST(OrderTest, CycleBlocksTheRowsOfItsRepositories) {
  auto a = Item_("A", 1, "X", {"B"});
  auto b = Item_("B", 2, "X", {"A"});
  auto c = Item_("C", 3, "X");
  auto d = Item_("D", 4, "Y");
  auto e = Item_("E", 5, "Y", {"A"});  // another repository, waiting for a blocked row
  auto attended = Item_("F", 6, "X", {"A"});
  attended->Attended = true;
  const Ordered got = Order({a, b, c, d, e, attended});
  EXPECT_EQ(got.Cycles, Names{"Cycle: A waits for B waits for A \u2014 fix After: in one of them."});
  // Blocked keeps the input order of the items taken out.
  EXPECT_EQ(got.Blocked, (std::vector<ItemPtr>{a, b, c}));
  // E is placed as if it had no prerequisite, then follows D in repository Y.
  EXPECT_EQ(got.Notes, Names{"5 will start after 4 D" + kOverlapping});
  EXPECT_EQ(e->WaitFor, (Names{"A", "D"}));
  EXPECT_TRUE(d->WaitFor.empty());
  // Blocked and attended items are left as they were.
  for (const ItemPtr& untouched : {a, b, c, attended}) {
    EXPECT_TRUE(untouched->WaitFor.empty()) << untouched->S->Name;
    EXPECT_TRUE(untouched->ImplicitAfter.empty()) << untouched->S->Name;
    EXPECT_TRUE(untouched->ImplicitAfterState.empty()) << untouched->S->Name;
  }
}

TEST(OrderTest, CycleReachedThroughARowThatOnlyWaitsForIt) {
  // Row 1 waits for B, which waits for C, which waits for B: the walk starts
  // at row 1 and the cycle is B, C, B.
  auto lead = Item_("lead", 1, "Z", {"B"});
  // The walk starts at lead (row 1), which is stuck but outside the cycle; the cycle is cut from
  // B's first visit. Only X is blocked, so lead is placed afterwards and still waits for B.
  auto b = Item_("B", 2, "X", {"C"});
  auto c = Item_("C", 3, "X", {"B"});
  const Ordered got = Order({lead, b, c});
  EXPECT_EQ(got.Cycles, Names{"Cycle: B waits for C waits for B \u2014 fix After: in one of them."});
  EXPECT_EQ(got.Blocked, (std::vector<ItemPtr>{b, c}));
  EXPECT_EQ(lead->WaitFor, Names{"B"});
}

TEST(OrderTest, TwoCyclesGiveTwoLinesInTheOrderFound) {
  auto p = Item_("P", 7, "Y", {"Q"});
  auto q = Item_("Q", 8, "Y", {"P"});
  auto a = Item_("A", 1, "X", {"C", "B"});
  auto b = Item_("B", 2, "X", {"A"});
  auto c = Item_("C", 3, "X", {"A"});
  // First round: A has the lowest row number, and of its prerequisites C and B the sorted first,
  // B, is followed, giving A, B, A and blocking X. The second round finds P, Q, P.
  const Ordered got = Order({p, q, a, b, c});
  // The walk from A takes the smaller prerequisite name, B.
  EXPECT_EQ(got.Cycles, (Names{"Cycle: A waits for B waits for A \u2014 fix After: in one of them.",
                               "Cycle: P waits for Q waits for P \u2014 fix After: in one of them."}));
  // The X items are blocked in the first round and the Y items in the second, which gives this
  // order.
  EXPECT_EQ(got.Blocked, (std::vector<ItemPtr>{a, b, c, p, q}));
  EXPECT_TRUE(got.Notes.empty());
}

TEST(OrderTest, NothingToOrder) {
  // An empty input and an all-attended input leave every result empty and the items untouched.
  const Ordered none = Order({});
  EXPECT_TRUE(none.Notes.empty());
  EXPECT_TRUE(none.Cycles.empty());
  EXPECT_TRUE(none.Blocked.empty());

  auto one = Item_("one", 1, "web", {"two"});
  auto two = Item_("two", 2, "web", {"one"});
  one->Attended = two->Attended = true;
  const Ordered attended = Order({one, two});
  EXPECT_TRUE(attended.Notes.empty());
  EXPECT_TRUE(attended.Cycles.empty());
  EXPECT_TRUE(attended.Blocked.empty());
  EXPECT_TRUE(one->WaitFor.empty());
}

TEST(OrderTest, FindCycleStartsAtTheLowestRowNumber) {
  auto x = Item_("x", 5, "r", {"y"});
  auto y = Item_("y", 2, "r", {"x"});
  const std::map<std::string, ItemPtr> byName{{"x", x}, {"y", y}};
  // Passes every unmet name as a prerequisite, since no in-launch filtering is needed here.
  const detail::Prerequisites needs = [](const Item& item) {
    Names names;
    for (const board::Unmet& u : item.S->Unmet) names.push_back(u.Name);
    return names;
  };
  // The walk starts at y, whose row 2 is lower than x's row 5, and closes the cycle back at y.
  EXPECT_EQ(detail::findCycle({x, y}, byName, needs), (std::vector<ItemPtr>{y, x, y}));
}

}  // namespace
}  // namespace trelvik::plan
