/*
 * Tests how Resolve files the needs of a bench, how the conflict search decides that pins cannot
 * all hold, and how a finished plan answers Unmet, Holds and Why. Most tests build plans through
 * Resolve with a fixed known list, but the conflict and question tests fill ByTool by hand through
 * WithNeeds, so only the part under test is involved. One fixture writes real repositories into a
 * temporary folder to check the whole path from files to plan. Needs compare by all four fields,
 * so every expected Source text must match exactly.
 */
#include "require/require.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "require/detail.hpp"
#include "require/test_print.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::require {
namespace {

// Its order sets the order of plan.Tools, so node comes before codex and wrangler in the expected
// lists whatever order the needs were found in.
const std::vector<std::string> kKnown = {"git", "gh", "node", "claude", "codex", "wrangler"};
const std::vector<std::string> kAlways = {"git", "gh"};

// The Source a coding-tool need carries when it comes from the default tool rather than from a
// brief or a project definition.
constexpr const char* kSessionsTool = "the coding tool sessions run in";

// A tool with no entry gives an empty list, so an absent tool can be compared against {} in
// EXPECT_EQ.
std::vector<Need> NeedsOf(const Plan& plan, const std::string& tool) {
  const auto it = plan.ByTool.find(tool);
  return it == plan.ByTool.end() ? std::vector<Need>{} : it->second;
}

// No every-bench tools, repositories or briefs, with "claude" as the default; claude still gets
// its default-tool need, so tests built on this look only at other tools.
Plan FromDeclared(const std::vector<Decl>& declared) { return Resolve(kKnown, {}, "claude", {}, declared, {}); }

// A plan whose tool has exactly these needs, as a caller would receive it.
Plan WithNeeds(const std::string& tool, const std::vector<std::string>& constraints) {
  // Only ByTool is filled; Tools, Local, Unlisted and Conflicts stay empty, which is all that
  // Unmet, Holds, Why and conflictOf read in these tests.
  Plan plan;
  for (size_t i = 0; i < constraints.size(); ++i) {
    // The numbered sources keep two needs with the same constraint unequal, so an expected list
    // can tell which one was returned.
    plan.ByTool[tool].push_back({tool, constraints[i], "source " + std::to_string(i + 1), false});
  }
  return plan;
}

// --- The coding tool ---------------------------------------------------------------

TEST(Resolve, CodingToolTable) {
  struct Case {
    std::string name;
    std::string defaultTool;
    std::vector<BriefTool> briefs;
    std::vector<Decl> declared;
    std::vector<Need> claude;
    std::vector<Need> codex;
  };
  // The default need appears only when no brief or declaration names a coding tool. The default
  // word is only lowered: " codex" is not trimmed, so it falls back to claude. Brief words are
  // trimmed and lowered, and an unknown word such as "gemini" or an empty one takes the default.
  // The Source then still reads "(Tool: codex)" or "(Tool: claude)".
  const std::vector<Case> cases = {
      {"nothing_named_default_codex", "codex", {}, {}, {}, {{"codex", "", kSessionsTool}}},
      {"default_in_capitals", "CODEX", {}, {}, {}, {{"codex", "", kSessionsTool}}},
      {"unknown_default_means_claude", "gemini", {}, {}, {{"claude", "", kSessionsTool}}, {}},
      {"empty_default_means_claude", "", {}, {}, {{"claude", "", kSessionsTool}}, {}},
      {"default_is_not_trimmed", " codex", {}, {}, {{"claude", "", kSessionsTool}}, {}},
      {"brief_of_any_tool_names_one",
       "codex",
       {{"fix-login", "gemini"}},
       {},
       {},
       {{"codex", "", "brief fix-login (Tool: codex)"}}},
      {"brief_word_trimmed_and_lowered",
       "claude",
       {{"a", " Codex "}, {"b", ""}},
       {},
       {{"claude", "", "brief b (Tool: claude)"}},
       {{"codex", "", "brief a (Tool: codex)"}}},
      {"declared_coding_tool_counts",
       "codex",
       {},
       {{"shop", {"Claude"}}},
       {{"claude", "", "shop project definition"}},
       {}},
      {"declared_other_tool_does_not_count",
       "claude",
       {},
       {{"shop", {"node >=20"}}},
       {{"claude", "", kSessionsTool}},
       {}},
  };
  for (const auto& c : cases) {
    const Plan plan = Resolve(kKnown, {}, c.defaultTool, {}, c.declared, c.briefs);
    EXPECT_EQ(NeedsOf(plan, "claude"), c.claude) << c.name;
    EXPECT_EQ(NeedsOf(plan, "codex"), c.codex) << c.name;
  }
}

// --- Filing ------------------------------------------------------------------------

TEST(Resolve, DeclaredEntriesSplitIntoToolAndConstraint) {
  // Entries are split on blanks, and blank entries are dropped. The tool name is lowered, and the
  // constraint words are joined by one blank, so "  Node   >=   20 " becomes node ">= 20".
  const Plan plan = FromDeclared({{"shop", {"node >=20", "  Node   >=   20 ", "", "   ", "GH"}},
                                  {"blog", {"go 1.22", "go 1.22", "bun"}},
                                  {"site", {"go 1.22"}}});
  // node keeps its repeats; the constraint's words are joined by one blank.
  EXPECT_EQ(NeedsOf(plan, "node"), (std::vector<Need>{{"node", ">=20", "shop project definition"},
                                                      {"node", ">= 20", "shop project definition"}}));
  EXPECT_EQ(NeedsOf(plan, "gh"), (std::vector<Need>{{"gh", "", "shop project definition"}}));
  // Unlisted needs lose their exact repeats only.
  EXPECT_EQ(plan.Unlisted, (std::vector<Need>{{"go", "1.22", "blog project definition"},
                                              {"bun", "", "blog project definition"},
                                              {"go", "1.22", "site project definition"}}));
}

TEST(Resolve, EveryBenchToolsAreTrimmedAndLowered) {
  // Blank entries are skipped, " Git " is trimmed and lowered, and jq is not in the known list, so
  // it goes to Unlisted. claude enters plan.Tools through the default coding tool.
  const Plan plan = Resolve(kKnown, {" Git ", "", "  ", "gh", "jq"}, "claude", {}, {}, {});
  EXPECT_EQ(NeedsOf(plan, "git"), (std::vector<Need>{{"git", "", "every bench"}}));
  EXPECT_EQ(NeedsOf(plan, "gh"), (std::vector<Need>{{"gh", "", "every bench"}}));
  EXPECT_EQ(plan.Unlisted, (std::vector<Need>{{"jq", "", "every bench"}}));
  EXPECT_EQ(plan.Tools, (std::vector<std::string>{"git", "gh", "claude"}));
}

TEST(Resolve, KnownToolsAreComparedAsWritten) {
  // A known name in capitals matches no lower-cased need.
  const Plan plan = Resolve({"Git", "claude"}, {"git"}, "claude", {}, {}, {});
  EXPECT_EQ(plan.Tools, (std::vector<std::string>{"claude"}));
  EXPECT_EQ(plan.Unlisted, (std::vector<Need>{{"git", "", "every bench"}}));
}

// Each of codex and wrangler adds a node need with no constraint, whose Source names the tool that
// is installed with npm.
TEST(Resolve, ToolsInstalledWithNpmNeedNode) {
  const Plan both = FromDeclared({{"shop", {"codex", "wrangler 3"}}});
  EXPECT_EQ(NeedsOf(both, "node"), (std::vector<Need>{{"node", "", "codex is installed with npm"},
                                                      {"node", "", "wrangler is installed with npm"}}));
  EXPECT_EQ(both.Tools, (std::vector<std::string>{"node", "codex", "wrangler"}));

  // With node outside the known list, codex's npm need is filed nowhere, not even under Unlisted.
  const Plan noNode = Resolve({"git", "codex"}, {}, "codex", {}, {}, {});
  EXPECT_TRUE(noNode.ByTool.find("node") == noNode.ByTool.end());
  EXPECT_TRUE(noNode.Unlisted.empty());
}

// --- A whole bench -----------------------------------------------------------------

class ResolveRepos : public testing::TempDirTest {};

// The .nvmrc in shop/web wins over that folder's package.json engines. The yarn packageManager
// stops the lockfile look there, while blog has no packageManager, so its pnpm lockfile counts.
TEST_F(ResolveRepos, RepositoriesFeedThePlan) {
  Write("shop/go.mod", "go 1.22\n");
  Write("shop/web/.nvmrc", "v20.11.0\n");
  Write("shop/web/package.json", R"({"devDependencies": {"wrangler": "^3.2"}, "packageManager": "yarn@4.1.0"})");
  Write("blog/package.json", R"({"engines": {"node": "18.x"}})");
  Write("blog/pnpm-lock.yaml", "");

  // The "empty" repository has no path and adds nothing.
  const Plan plan = Resolve(kKnown, kAlways, "codex",
                            {{"shop", Path("shop")}, {"blog", Path("blog")}, {"empty", ""}},
                            {{"shop", {"node >=20"}}}, {{"fix-login", "claude"}});

  // codex is missing even though it is the default, because the brief names claude. wrangler is
  // missing because its only need is local.
  EXPECT_EQ(plan.Tools, (std::vector<std::string>{"git", "gh", "node", "claude"}));
  // Declared needs come before scanned ones, and repositories are scanned in the order given:
  // shop, then blog.
  EXPECT_EQ(NeedsOf(plan, "node"), (std::vector<Need>{
                                        {"node", ">=20", "shop project definition"},
                                        {"node", "20.11.0", "shop/web/.nvmrc"},
                                        {"node", "18.x", "blog/package.json (engines.node 18.x)"},
                                    }));
  EXPECT_EQ(NeedsOf(plan, "claude"), (std::vector<Need>{{"claude", "", "brief fix-login (Tool: claude)"}}));
  // The repository's own wrangler is local and asks nothing of node.
  EXPECT_EQ(plan.Local,
            (std::vector<Need>{{"wrangler", "^3.2", "shop/web/package.json (npx runs the repo's own copy)", true}}));
  // The list above has no "wrangler is installed with npm" entry, so the local copy adds no node
  // need.
  EXPECT_TRUE(plan.ByTool.find("wrangler") == plan.ByTool.end());
  // A go directive "go 1.22" becomes the constraint ">=1.22".
  EXPECT_EQ(plan.Unlisted, (std::vector<Need>{{"go", ">=1.22", "shop/go.mod (go 1.22)"},
                                              {"yarn", "4.1.0", "shop/web/package.json (packageManager)"},
                                              {"pnpm", "", "blog/pnpm-lock.yaml"}}));
  // >=20 and 18.x cannot both hold; the exact 20.11.0 pin meets >=20 but not 18.x.
  ASSERT_EQ(plan.Conflicts.size(), 1u);
  EXPECT_EQ(plan.Conflicts[0].Tool, "node");
  EXPECT_EQ(plan.Conflicts[0].Needs, NeedsOf(plan, "node"));

  // Why names one source and counts the rest: three node needs give "and 2 more".
  EXPECT_EQ(plan.Why("node"), "shop project definition and 2 more");
  // The leading "v" is read. v20.12.0 meets >=20, misses the exact 20.11.0 pin and misses 18.x, so
  // needs 1 and 2 are returned.
  EXPECT_EQ(plan.Unmet("node", "v20.12.0"), (std::vector<Need>{NeedsOf(plan, "node")[1], NeedsOf(plan, "node")[2]}));
}

// --- Conflicts ---------------------------------------------------------------------

TEST(Conflicts, Table) {
  struct Case {
    std::vector<std::string> constraints;
    bool conflict;
  };
  // Only candidate versions are tested, so ">1.2.3" with "<1.2.5" counts as a conflict even though
  // 1.2.4 would meet both. Empty and unreadable pins are left out before the test, which is why
  // "lts/iron" and "*" never cause a conflict.
  const std::vector<Case> cases = {
      {{">=20", "18.x"}, true},
      {{"^18", ">=18.5"}, false},   // 18.999.999 meets both
      {{">=20"}, false},            // a single pin never conflicts
      {{">1.2.3", "<1.2.5"}, true},  // 1.2.4 would do, but is never tried
      {{"20.11.0", "20.11.1"}, true},
      {{"20.11.0", "^20"}, false},
      {{"^18 || ^20", ">=19"}, false},
      {{"lts/iron", "18"}, false},  // unreadable pins take no part
      {{"", ">=20", "18"}, true},
      {{"*", "18"}, false},
      {{"<1", ">=0.5"}, false},
      {{"<0.1", ">=0.1"}, true},
      {{">5.999.999", "<7"}, false},  // only 6.0.0, one major above a named one, meets both
  };
  for (const auto& c : cases) {
    Plan plan = WithNeeds("node", c.constraints);
    // conflictOf returns a Conflict only when no candidate meets every readable pin.
    const auto conflict = detail::conflictOf("node", plan.ByTool["node"]);
    EXPECT_EQ(conflict.has_value(), c.conflict) << ::testing::PrintToString(c.constraints);
  }
}

TEST(Conflicts, CarryOnlyReadablePins) {
  // The empty pin (index 0) and "lts/iron" (index 2) are dropped, so the conflict carries only
  // >=20 and 18.
  const Plan plan = WithNeeds("node", {"", ">=20", "lts/iron", "18"});
  const auto conflict = detail::conflictOf("node", plan.ByTool.at("node"));
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->Needs, (std::vector<Need>{plan.ByTool.at("node")[1], plan.ByTool.at("node")[3]}));
}

TEST(Conflicts, CandidatesCoverNamedVersionsAndMajorEdges) {
  // Candidates come from the named versions (2.5.1, 0.3.0), the bound that ^0.3 implies (0.4.0),
  // and the first and last version of each major near a named one, from 0 up to 3. The check is
  // only that these are present and that the list is sorted.
  const auto got = detail::candidates({{"node", ">=2.5.1", "a"}, {"node", "^0.3", "b"}});
  for (const char* want : {"2.5.1", "0.3.0", "0.4.0", "0.0.0", "0.999.999", "2.0.0", "2.999.999", "3.0.0",
                           "3.999.999", "1.0.0", "1.999.999"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

// The majors here are far too large to step through one by one, so the 30-second limit checks that
// the search does not walk every major between the pins.
TEST(Conflicts, HugePinsAreDecidedQuickly) {
  const auto start = std::chrono::steady_clock::now();
  const Plan plan = WithNeeds("node", {">=999999999999", "<999999999999", "^99999999999999999999999"});
  EXPECT_TRUE(detail::conflictOf("node", plan.ByTool.at("node")).has_value());
  // 999999999999.x meets both ">=999999999999" and "<1000000000000", so there is no conflict.
  EXPECT_FALSE(detail::conflictOf("node", WithNeeds("node", {">=999999999999", "<1000000000000"}).ByTool.at("node"))
                   .has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// --- Questions a plan answers ------------------------------------------------------

TEST(Plan, Unmet) {
  const Plan plan = WithNeeds("node", {">=20", "", "lts/iron", "^18", "18.19.0"});
  const auto& needs = plan.ByTool.at("node");
  // 18.19.0 meets ^18 and the exact 18.19.0 pin but misses >=20. The empty pin and "lts/iron" can
  // never be unmet.
  EXPECT_EQ(plan.Unmet("node", "18.19.0"), (std::vector<Need>{needs[0]}));
  EXPECT_EQ(plan.Unmet("node", "v20.1.0"), (std::vector<Need>{needs[3], needs[4]}));
  EXPECT_TRUE(plan.Unmet("node", "").empty());
  // An installed text that cannot be read as a version makes nothing unmet, the same as an empty
  // one.
  EXPECT_TRUE(plan.Unmet("node", "not installed properly").empty());
  EXPECT_TRUE(plan.Unmet("git", "2.40.0").empty());
}

TEST(Plan, Holds) {
  const Plan plan = WithNeeds("node", {"^20", "", ">=18", "lts/iron", "<=20.11"});
  const auto& needs = plan.ByTool.at("node");
  // ^20 and <=20.11 hold at 20.10.0 but fail at 22.1.0, while >=18 holds at both, so only needs 0
  // and 4 hold the update back.
  EXPECT_EQ(plan.Holds("node", "20.10.0", "22.1.0"), (std::vector<Need>{needs[0], needs[4]}));
  EXPECT_EQ(plan.Holds("node", "20.10.0", "20.11.0"), (std::vector<Need>{}));
  // An installed version that already misses a pin is not held by it.
  EXPECT_EQ(plan.Holds("node", "21.0.0", "22.0.0"), (std::vector<Need>{}));
  EXPECT_TRUE(plan.Holds("node", "", "22.0.0").empty());
  EXPECT_TRUE(plan.Holds("node", "20.10.0", "").empty());
  EXPECT_TRUE(plan.Holds("gh", "2.0.0", "3.0.0").empty());
}

TEST(Plan, Why) {
  Plan plan;
  plan.ByTool["git"] = {{"git", "", "every bench"}};
  // claude's default-tool need comes first, so Why names it and counts the every-bench need as one
  // more.
  plan.ByTool["claude"] = {{"claude", "", "the coding tool sessions run in"}, {"claude", "", "every bench"}};
  plan.ByTool["node"] = {{"node", "", "every bench"},
                         {"node", "", "brief fix-login (Tool: claude)"},
                         {"node", ">=20", "shop project definition"}};
  EXPECT_EQ(plan.Why("git"), "every bench");
  EXPECT_EQ(plan.Why("claude"), "the coding tool sessions run in and 1 more");
  // Why names the first need whose Source is not "every bench" and counts all the others. That is
  // why node names the brief, while git, whose only source is the every-bench one, still names it.
  EXPECT_EQ(plan.Why("node"), "brief fix-login (Tool: claude) and 2 more");
  EXPECT_EQ(plan.Why("codex"), "");
}

}  // namespace
}  // namespace trelvik::require
