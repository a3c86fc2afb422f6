/*
 * Tests the launcher's menu screen. Each test builds a board by hand in a temporary folder and
 * calls showMenu through Show, which captures the printed lines with a testing Screen. The tests
 * then compare those lines, the launcher's numbered menu and the menu saved under the dev root.
 * SetUp gives a bench named studio with projects web and ops, and AddRow and AddFacts fill the
 * board's rows and per-repo GitHub facts before Show is called. Most tests set l_.shown first, so
 * the banner block is left out and the heading is the first line FromHeading keeps. The last
 * fixture test checks which menu resolver checks a numbered reply against.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "launcher/launcher.hpp"
#include "menu/legend.hpp"
#include "menu/screen_testing.hpp"
#include "pick/pick.hpp"
#include "projects/context.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::launcher::detail {
namespace {

// The exact line the menu prints in place of rows when the board has none. It is compared whole,
// so any change to its wording must be made here too.
constexpr std::string_view kNoRows = "No staged sessions: every brief has merged, or nothing has been staged yet.";

// A launcher run on a hand-built board: no outside command, no hook.
class MenuScreenTest : public trelvik::testing::TempDirTest {
 protected:
  // Unsets the registry and LOCALAPPDATA variables through env_. It then builds one bench config
  // shared by l_.Bench and the board, so both agree on the bench's name and projects.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset("TRELVIK_TEST_REGISTRY").Unset("LOCALAPPDATA");
    auto bench = std::make_shared<benchfile::Config>();
    bench->Name = "studio";
    bench->DevRoot = Path("dev");
    bench->PlanningFolder = Path("plan");
    // Two projects, each with one sessions folder named after it. The heading counts only the
    // projects that rows use: 3 rows in web, web and ops give 2 projects.
    bench->Projects = {{"web", {"web"}}, {"ops", {"ops"}}};
    l_.Bench = bench;
    l_.Ctx = std::make_shared<projects::Context>();
    // An empty board; tests fill it through AddRow and AddFacts.
    l_.Board.emplace();
    board().Bench = bench;
    board().GhAvailable = true;
    l_.Width = 100;
  }

  board::Board& board() { return *l_.Board; }

  // Appends the session to Sessions, ByName and Rows together so the three stay consistent. Number
  // is the row's 1-based position: the first row added is 1, the second is 2.
  void AddRow(const std::string& name, const std::string& project) {
    auto s = std::make_shared<board::Session>();
    s->Name = name;
    s->Project = project;
    s->Number = static_cast<int>(board().Rows.size()) + 1;
    s->Summary = "work on " + name;
    board().Sessions.push_back(s);
    board().ByName[name] = s;
    board().Rows.push_back(s);
  }

  // Records GitHub facts under the repo name, with slug kelmora/<repo> and a zero time unless asOf
  // is given. Per GitHubNotes, an unreadable repo is named in the notes under the heading. Per the
  // cache test, a cached one is named in the as-of line.
  void AddFacts(const std::string& repo, bool readable, bool cached, core::Time asOf = core::Time{}) {
    ghfacts::Facts f;
    f.Repo = repo;
    f.Slug = "kelmora/" + repo;
    f.Readable = readable;
    f.FromCache = cached;
    f.AsOf = asOf;
    board().Facts[repo] = f;
  }

  // Captures everything showMenu prints while the Screen lives. `full` asks for the full menu,
  // which the tests show adds the legend and saves the numbered rows.
  std::vector<std::string> Show(bool full) {
    menu::testing::Screen screen;
    showMenu(l_, full);
    return screen.Lines();
  }

  // The lines after the banner block and the project lines: from the
  // heading on.
  static std::vector<std::string> FromHeading(const std::vector<std::string>& lines) {
    // Finds the first line starting with "Bench ", which is the heading. If there is no heading,
    // the result is empty.
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Bench "); });
    return {at, lines.end()};
  }

  static bool Has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  trelvik::testing::ScopedEnv env_;
  L l_;
};

// With a saved menu on disk and no rows, the full menu prints the no-rows line and then the
// legend. It also overwrites the saved menu with an empty one, and l_.numbered becomes an empty
// menu rather than staying unset.
TEST_F(MenuScreenTest, BoardWithoutRowsAsFullMenu) {
  ASSERT_TRUE(core::MakeDirs(Path("dev/.bench")).has_value());
  pick::Save(Path("dev"), std::vector<pick::Row>{{1, "0301_ab_old"}}, context::SystemClock());
  const std::vector<std::string> lines = FromHeading(Show(true));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Bench studio - all tools - 0 session(s) in 0 project(s)");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kNoRows);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], menu::StateLegend());
  // The legend is also checked against its literal text, so a change in StateLegend's wording
  // fails here.
  EXPECT_EQ(lines[4],
            "states: staged · queued · running · waiting · stalled · no heartbeat · stopped · failed · finished · "
            "attended · PR open · merged");
  // The saved menu now has no rows.
  EXPECT_EQ(pick::Load(Path("dev")), std::optional<pick::Menu>(pick::Menu{}));
  EXPECT_EQ(l_.numbered, std::optional<pick::Menu>(pick::Menu{}));
}

// The short menu (full false) stops at the blank line after kNoRows. It prints no legend, leaves
// the saved menu as it was, and leaves l_.numbered unset.
TEST_F(MenuScreenTest, NotTheFullMenuEndsAfterTheNoRowsLine) {
  pick::Save(Path("dev"), std::vector<pick::Row>{{1, "0301_ab_old"}}, context::SystemClock());
  const std::vector<std::string> lines = FromHeading(Show(false));
  EXPECT_EQ(lines, (std::vector<std::string>{"Bench studio - all tools - 0 session(s) in 0 project(s)", "",
                                             std::string(kNoRows), ""}));
  EXPECT_EQ(pick::Load(Path("dev")), std::optional<pick::Menu>(pick::Menu{{1, "0301_ab_old"}}));
  EXPECT_FALSE(l_.numbered);
}

// The banner block appears in the first Show only. It holds the title with its channel, the update
// note, the context notes and the banner hook's lines.
TEST_F(MenuScreenTest, BannerBlockOnlyInTheFirstMenu) {
  l_.Opt.Note = "Updated to 1.4.0.";
  l_.Ctx->Notes = {"Legacy bench selection: using configured projects."};
  int channelAsked = 0;
  // Counts calls, so the test can check that the redraw does not ask for the channel again; the
  // hook must be given the dev root.
  l_.Hooks.ChannelOf = [&](const std::string& where) {
    ++channelAsked;
    EXPECT_EQ(where, Path("dev"));
    return std::string("beta");
  };
  l_.Hooks.Banner = [](const Env&) { return std::vector<std::string>{"gh is signed out"}; };
  AddRow("0301_ab_first", "web");

  const std::vector<std::string> first = Show(true);
  ASSERT_FALSE(first.empty());
  const auto titled = std::find_if(first.begin(), first.end(), [](const std::string& l) {
    return l.find("Kelmora Trelvik · trelvik") != std::string::npos;
  });
  ASSERT_NE(titled, first.end());
  // The title line ends with the channel the hook answered, here beta.
  EXPECT_TRUE(titled->ends_with(" · beta channel")) << *titled;
  EXPECT_TRUE(Has(first, "Updated to 1.4.0."));
  EXPECT_TRUE(Has(first, "Legacy bench selection: using configured projects."));
  EXPECT_TRUE(Has(first, "gh is signed out"));
  // The notes block ends with an empty line before the heading.
  const auto heading = std::find(first.begin(), first.end(), "Bench studio - all tools - 1 session(s) in 1 project(s)");
  ASSERT_NE(heading, first.end());

  const std::vector<std::string> second = Show(true);
  ASSERT_GE(second.size(), 2u);
  // Without the banner block, the redraw starts with a blank line and then the heading.
  EXPECT_EQ(second[0], "");
  EXPECT_EQ(second[1], "Bench studio - all tools - 1 session(s) in 1 project(s)");
  EXPECT_FALSE(Has(second, "Updated to 1.4.0."));
  EXPECT_FALSE(Has(second, "gh is signed out"));
  EXPECT_EQ(channelAsked, 1);

  // Clearing `shown` brings the banner block back.
  l_.shown = false;
  // Setting shown back to false makes the next Show print the banner again, so its absence follows
  // l_.shown.
  EXPECT_TRUE(Has(Show(true), "Updated to 1.4.0."));
}

// Three rows over web and ops give a heading of 3 sessions in 2 distinct projects. The heading
// names the tool from Opt.Tool instead of "all tools".
TEST_F(MenuScreenTest, HeadingCountsRowsAndTheirProjects) {
  l_.shown = true;
  AddRow("0301_ab_a", "web");
  AddRow("0302_ab_b", "web");
  AddRow("0303_cd_c", "ops");
  l_.Opt.Tool = "codex";
  EXPECT_EQ(FromHeading(Show(false)).front(), "Bench studio - codex - 3 session(s) in 2 project(s)");
}

// With a modern context, the projects view lists each project with its status, then notes under
// it. Docs, listed in board().Missing, gets the unreadable-folder line. Lab, which has no rows,
// gets "No sessions available". old-site from Unavailable gets its own line, and the empty
// selection adds the setup hint.
TEST_F(MenuScreenTest, ActiveProjectsOfTheProjectsView) {
  l_.shown = true;
  l_.Ctx->Modern = true;
  for (const char* name : {"Web", "Ops", "Docs", "Lab"}) {
    projects::Project p;
    p.Name = name;
    p.Status = std::string(name) == "Lab" ? "Paused" : "Active";
    l_.Ctx->Projects.push_back(p);
  }
  l_.Ctx->Unavailable = {"old-site"};
  l_.Ctx->Selection.emplace();  // a selection with no projects
  AddRow("0301_ab_a", "Web");
  AddRow("0302_ab_b", "Ops");
  // Each Missing entry is also printed under the heading as a "sessions folder not reachable"
  // line.
  board().Missing = {"Docs unavailable"};

  const std::vector<std::string> lines = Show(false);
  const std::vector<std::string> want = {
      "Your active projects",
      "  Web [Active]",
      "  Ops [Active]",
      "  Docs [Active]",
      "    Sessions unavailable — the planning folder could not be read",
      "  Lab [Paused]",
      "    No sessions available",
      "  old-site: unavailable — its definition could not be read",
      "  None selected. Reply setup to add a Dev Project.",
      "",
      "Bench studio - all tools - 2 session(s) in 2 project(s)",
      "  sessions folder not reachable: Docs unavailable",
      "",
  };
  ASSERT_GE(lines.size(), want.size());
  // Only the first want.size() lines are compared; what follows the heading block is not checked.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
}

// Without gh, one note says every row reads as staged. With gh but an unreadable repo, the note
// names each unreadable repo by slug: widgets appears here, the readable tools does not.
TEST_F(MenuScreenTest, GitHubNotes) {
  l_.shown = true;
  board().GhAvailable = false;
  // Index 1 is the first line after the heading.
  EXPECT_EQ(FromHeading(Show(false))[1],
            "  gh was not found, so merged and PR open are UNKNOWN - every row below reads as staged. Reply setup to "
            "install it.");

  board().GhAvailable = true;
  AddFacts("widgets", false, false);
  AddFacts("tools", true, false);
  const std::vector<std::string> lines = FromHeading(Show(false));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "  merged and PR open are UNKNOWN for the repos below, so their sessions all read as staged.");
  EXPECT_EQ(lines[2], "  Reply fix to check gh's sign-in, or check the repo names in the project definition.");
  EXPECT_EQ(lines[3], "    gh could not read kelmora/widgets");
  EXPECT_EQ(lines[4], "");
}

// Cached facts name their repos in alphabetical order with the oldest of their times, and the
// uncached mid is left out. Three cached repos are named; adding gamma makes four, and the list
// turns into "4 repos". The time shown is alpha's older one even though zeta, added first, is
// newer.
TEST_F(MenuScreenTest, FactsFromTheCacheNameTheirReposAndTheOldestTime) {
  l_.shown = true;
  // TZ is pinned so that the parsed times and FormatWhen's text do not depend on the machine's
  // zone.
  trelvik::testing::ScopedEnv zone("TZ", "UTC");
  const core::Time older = *core::Parse("2006-01-02 15:04", "2026-03-01 09:15");
  const core::Time newer = *core::Parse("2006-01-02 15:04", "2026-03-02 10:00");
  AddFacts("zeta", true, true, newer);
  AddFacts("alpha", true, true, older);
  AddFacts("mid", true, false, older);
  AddFacts("beta", true, true, newer);
  // The expected time is built by the same FormatWhen, so the test does not fix its text.
  const std::string asOf = benchfile::FormatWhen(older);
  EXPECT_EQ(FromHeading(Show(false))[1],
            "  merged and PR open for alpha, beta, zeta are as of " + asOf +
                "; GitHub took longer than a second to answer");
  AddFacts("gamma", true, true, newer);
  EXPECT_EQ(FromHeading(Show(false))[1],
            "  merged and PR open for 4 repos are as of " + asOf + "; GitHub took longer than a second to answer");
}

// With HereRepo set, the line after the heading says that only that repo is listed.
TEST_F(MenuScreenTest, InsideOneRepo) {
  l_.shown = true;
  board().HereRepo = std::make_shared<benchfile::Repo>();
  board().HereRepo->Repo = "widgets";
  EXPECT_EQ(FromHeading(Show(false))[1],
            "  inside widgets - showing only this repo; launch --all shows every selected project");
}

// With rows, the full menu omits kNoRows and prints the legend. It saves the mapping from numbers
// to names both in l_.numbered and under dev.
TEST_F(MenuScreenTest, FullMenuSavesItsRows) {
  l_.shown = true;
  AddRow("0301_ab_a", "web");
  AddRow("0302_ab_b", "web");
  const std::vector<std::string> lines = Show(true);
  EXPECT_FALSE(Has(lines, std::string(kNoRows)));
  EXPECT_TRUE(Has(lines, menu::StateLegend()));
  const pick::Menu want = {{1, "0301_ab_a"}, {2, "0302_ab_b"}};
  EXPECT_EQ(l_.numbered, want);
  EXPECT_EQ(pick::Load(Path("dev")), want);
}

// resolver picks the menu a numbered reply is checked against. It uses the menu saved on disk
// while this run has shown none, and this run's l_.numbered once it has. l_.prior, when set,
// outranks numbered.
TEST_F(MenuScreenTest, ResolverRefersToTheMenuThePersonSaw) {
  AddRow("0301_ab_a", "web");
  AddRow("0302_ab_b", "web");
  pick::Save(Path("dev"), std::vector<pick::Row>{{2, "0309_ab_saved"}}, context::SystemClock());

  // Nothing shown yet: the saved menu.
  pick::Resolver r = resolver(l_, {"extra"});
  EXPECT_EQ(r.Rows, (std::vector<pick::Row>{{1, "0301_ab_a"}, {2, "0302_ab_b"}}));
  EXPECT_EQ(r.Extra, std::vector<std::string>{"extra"});
  EXPECT_EQ(r.Shown, std::optional<pick::Menu>(pick::Menu{{2, "0309_ab_saved"}}));

  // A menu shown by this run.
  l_.numbered = pick::Menu{{2, "0302_ab_b"}};
  // Once this run has shown a menu, that menu replaces the saved one.
  EXPECT_EQ(resolver(l_, {}).Shown, l_.numbered);

  // A one-shot reply: the menu saved before the run wins, so 2 is checked
  // against what the caller saw there, not against this run's menu.
  l_.prior = pick::Menu{{2, "0301_ab_a"}};
  const pick::Resolver oneShot = resolver(l_, {});
  EXPECT_EQ(oneShot.Shown, l_.prior);
  // Reply 2 is 0302_ab_b now but was 0301_ab_a in the prior menu. Resolve therefore refuses it as
  // stale and names both.
  const pick::Resolution two = oneShot.Resolve(std::vector<std::string>{"2"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Kind, "stale");
  EXPECT_NE(two.error().Text.find("2 was 0301_ab_a and is now 0302_ab_b"), std::string::npos) << two.error().Text;
}

// contains matches whole strings, case included: "Ops" and the prefix "web" do not match, and an
// empty list holds nothing, not even "".
TEST(ContainsTest, ExactTextsOnly) {
  const std::vector<std::string> list = {"web unavailable", "ops"};
  EXPECT_TRUE(contains(list, "ops"));
  EXPECT_FALSE(contains(list, "Ops"));
  EXPECT_FALSE(contains(list, "web"));
  EXPECT_FALSE(contains({}, ""));
}

}  // namespace
}  // namespace trelvik::launcher::detail
