/*
 * Tests the BENCH.md helpers in a temporary folder with a scoped environment and captured console
 * output. TRELVIK_TEST puts the code in test-fixture mode, so no pwsh is filled in, and
 * TRELVIK_HOME stops SuggestPlanning from offering anything unless a test unsets it. The
 * template's shape, the filled text read back through the bench parser, SetBenchLine's edits and
 * the planning refusals and cleaning are each checked. Scripted readers feed AskPlanning and
 * record its prompts, and the captured output confirms the messages it prints.
 */
#include "machine/benchtext.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"
#include "portal/link.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

class BenchTextTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Fixture mode keeps "Pwsh: UNKNOWN", and the substitute home leaves the first prompt as plain
    // "Path".
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_HOME", Path("home"));
  }
  testing::CapturedOut out_;
  testing::ScopedEnv env_;
};

TEST_F(BenchTextTest, TheTemplateKeepsItsShape) {
  const std::string text = BenchTemplate();
  const std::vector<std::string_view> lines = core::Split(text, '\n');
  // Splitting on '\n' gives one more piece than there are line feeds, and the last piece is empty.
  ASSERT_EQ(lines.size(), 67u);  // 66 lines, each ended by a line feed
  EXPECT_EQ(lines.back(), "");
  const char* keys[] = {"Name: UNKNOWN", "CodingFolder: UNKNOWN", "PlanningFolder: UNKNOWN", "Pwsh: UNKNOWN",
                        "GitHubOwner: UNKNOWN", "Notify: toast", "Portal: UNKNOWN", "Mode: standard"};
  // The eight key lines sit at positions 6 to 13 in this order.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[6 + i], keys[i]);
  EXPECT_EQ(lines[0], "# Bench — UNKNOWN");
  EXPECT_EQ(lines[31], "## Personal profile");
  EXPECT_EQ(lines[38], "## Model names");
  EXPECT_EQ(lines[44], "| Model | Shown as |");
  EXPECT_EQ(lines[47], "## Projects");
  EXPECT_EQ(lines[52], "| Project | Sessions folder |");
  EXPECT_EQ(lines[55], "## Repos");
  EXPECT_EQ(lines[60], "| Project | Repo | Local path |");
  EXPECT_EQ(lines[61], "|---|---|---|");
  EXPECT_EQ(lines[63], "## Notes");
}

TEST_F(BenchTextTest, TheTemplateNamesTheDefaultPortalTheLinkUses) {
  // The default hosts are saved and restored afterwards, so later tests see the real default
  // portal again.
  const portal::detail::DefaultHosts saved = portal::detail::Hosts();
  for (const std::string& host : {saved.main, std::string("portal.example.test")}) {
    portal::detail::Hosts().main = host;
    const std::string want = "(the default portal is https://" + host + ").";
    EXPECT_NE(BenchText("/c", "").find(want), std::string::npos) << want;
    EXPECT_EQ(portal::DefaultPortalURL(), "https://" + host);
  }
  portal::detail::Hosts() = saved;
}

TEST_F(BenchTextTest, FilledTemplateReadsBackWithFoldersAsTyped) {
  // The "$1" and the backslash show that the folders are written literally rather than read as
  // rewrite references.
  const std::string coding = R"(/Users/ann/$1dev\x)";
  const std::string text = BenchText(coding, "/Shared/$2Dev");
  const std::string host = benchfile::DefaultName();
  EXPECT_TRUE(text.starts_with("# Bench — " + host + "\n"));
  std::shared_ptr<benchfile::Config> c = benchfile::Parse(text);
  EXPECT_EQ(c->Name, host);
  benchfile::Config unnamed;  // a bench whose Name: line went
  // A Config without a Name gets the same host name from FillName as BenchText writes, so both
  // draw on the same default.
  benchfile::FillName(unnamed);
  EXPECT_EQ(unnamed.Name, c->Name);
  EXPECT_EQ(c->DevRoot, coding);
  EXPECT_EQ(c->PlanningFolder, "/Shared/$2Dev");
  EXPECT_NE(text.find("\nPwsh: UNKNOWN\n"), std::string::npos);  // test-fixture mode
  // An empty planning folder leaves the line UNKNOWN.
  EXPECT_NE(BenchText("/c", "").find("\nPlanningFolder: UNKNOWN\n"), std::string::npos);
}

TEST_F(BenchTextTest, SetBenchLineCases) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"empty value", "A: 1\nPlanningFolder:\nB: 2\n", "A: 1\nPlanningFolder: /p\nB: 2\n"},
      {"UNKNOWN between blanks", "PlanningFolder:  UNKNOWN \n", "PlanningFolder: /p\n"},
      {"carriage returns kept", "A: 1\r\nPlanningFolder: UNKNOWN\r\nB: 2\r\n", "A: 1\r\nPlanningFolder: /p\r\nB: 2\r\n"},
      {"a real value is never overwritten", "PlanningFolder: /old\n", "PlanningFolder: /old\nPlanningFolder: /p\n"},
      {"another case is another key", "planningfolder: UNKNOWN", "planningfolder: UNKNOWN\nPlanningFolder: /p\n"},
      {"appended with the file's line ends", "A: 1\r\nB: 2", "A: 1\r\nB: 2\r\nPlanningFolder: /p\r\n"},
  };
  // Each case overwrites the same BENCH.md before editing it.
  for (const Case& c : cases) {
    const std::string path = Write("BENCH.md", c.before);
    ASSERT_TRUE(SetBenchLine(path, "PlanningFolder", "/p").has_value()) << c.name;
    EXPECT_EQ(Read("BENCH.md"), c.after) << c.name;
  }
  // A file in a missing folder gives an error, and nothing is created.
  EXPECT_FALSE(SetBenchLine(Path("missing/BENCH.md"), "PlanningFolder", "/p").has_value());
  EXPECT_FALSE(core::Exists(Path("missing/BENCH.md")));
}

TEST_F(BenchTextTest, PlanningRefusals) {
  // The two folders nest in opposite directions, to give the two nesting refusals.
  ASSERT_TRUE(core::MakeDirs(Path("plan/dev")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("dev/plan")).has_value());
  Write("file", "x");
  struct Case {
    const char* name;
    std::string candidate;
    std::string coding;
    Os os;
    std::string want;
  } cases[] = {
      {"nothing left after quotes", " \"\" ", "", Os::Darwin, "no path was given"},
      {"tilde is not absolute", "~/Shared", "", Os::Darwin, "give the full path of the mounted folder, starting with /"},
      {"relative on Windows", "Shared\\Dev", "", Os::Windows,
       "give a drive path (C:\\...) or a network path (\\\\server\\share\\...), not a relative one"},
      {"missing", Path("nope"), "", Os::Linux, Path("nope") + " does not exist here - is it synced to this machine?"},
      {"a file", Path("file"), "", Os::Linux, Path("file") + " is a file, not a folder"},
      {"the coding folder inside it", Path("plan"), Path("plan/dev"), Os::Linux,
       "the coding folder " + Path("plan/dev") + " is inside it - git repositories inside a sync client get corrupted"},
      {"the same folder counts as inside it first", Path("plan"), Path("plan"), Os::Linux,
       "the coding folder " + Path("plan") + " is inside it - git repositories inside a sync client get corrupted"},
      {"inside the coding folder", Path("dev/plan"), Path("dev"), Os::Linux,
       "it is inside the coding folder " + Path("dev") +
           " - the planning folder has to sync, and the coding folder must not"},
      {"acceptable", "\"" + Path("plan") + "\"", Path("dev"), Os::Linux, ""},
  };
  // The last case also shows that surrounding quotes are trimmed before the path is judged.
  for (const Case& c : cases) EXPECT_EQ(PlanningRefusal(c.candidate, c.coding, c.os), c.want) << c.name;
}

TEST_F(BenchTextTest, CleanPlanningCases) {
  struct Case {
    const char* name;
    const char* typed;
    const char* want;
  } cases[] = {
      {"blanks, quotes and a trailing slash", "  \"/mnt/Shared/Dev/\" ", "/mnt/Shared/Dev"},
      {"single quotes and trailing backslashes", "'D:\\Shared\\Dev\\\\'", "D:\\Shared\\Dev"},
      {"the root stays the root", "/", "/"},
      {"a quoted root stays the root", "\"//\"", "/"},
      {"blanks are no answer", "   ", ""},
      {"empty quotes are no answer", "\"\"", ""},
  };
  // Cleaned for Linux, so FixUNC leaves every case unchanged.
  for (const Case& c : cases) EXPECT_EQ(CleanPlanning(c.typed, Os::Linux), c.want) << c.name;
}

// A link to a folder with definitions does not count, a definition two levels down does not count,
// and a missing folder gives false.
TEST_F(BenchTextTest, DefinitionsOnlyOneLevelDownAndNotThroughLinks) {
  Write("real/Alpha/PROJECT-INSTRUCTIONS.md", "x");
  ASSERT_TRUE(core::MakeDirs(Path("linked")).has_value());
  ASSERT_EQ(::symlink(Path("real/Alpha").c_str(), Path("linked/Alpha").c_str()), 0);
  Write("deep/a/b/PROJECT-INSTRUCTIONS.md", "x");
  EXPECT_TRUE(HasDefinitions(Path("real")));
  EXPECT_FALSE(HasDefinitions(Path("linked")));
  EXPECT_FALSE(HasDefinitions(Path("deep")));
  EXPECT_FALSE(HasDefinitions(Path("none")));
}

// A reader that answers from a list and counts what it was asked.
struct Answers {
  std::deque<std::string> left;
  std::vector<std::string> prompts;
  Reader reader() {
    return [this](std::string_view prompt) -> std::pair<std::string, bool> {
      prompts.emplace_back(prompt);
      // Once the answers run out, the reader reports end of input, as a closed console would.
      if (left.empty()) return {"", false};
      std::string a = left.front();
      left.pop_front();
      return {a, true};
    };
  }
};

TEST_F(BenchTextTest, AskPlanningGivesUpAfterSixEmptyAnswers) {
  // Eight answers are given but only six prompts are read, which shows the attempt limit rather
  // than input running out.
  Answers a{{"", "", "", "", "", "", "", ""}};
  EXPECT_EQ(AskPlanning(a.reader(), Path("dev")), "");
  EXPECT_EQ(a.prompts.size(), 6u);
  EXPECT_EQ(a.prompts[0], "Path");
}

TEST_F(BenchTextTest, AskPlanningRefusesTheRootRatherThanTakingItForNoAnswer) {
  // "/" stays "/" after cleaning and is refused because the coding folder lies inside it. The
  // second prompt then meets end of input.
  Answers a{{"/"}};
  EXPECT_EQ(AskPlanning(a.reader(), Path("dev")), "");
  EXPECT_EQ(a.prompts.size(), 2u);
  EXPECT_NE(out_.str().find("Not that one: the coding folder " + Path("dev") +
                            " is inside it - git repositories inside a sync client get corrupted.\n"),
            std::string::npos)
      << out_.str();
}

// Each case either confirms, declines with a word that is not yes, or ends input at the
// confirmation. A declined folder returns empty, because the next prompt finds no answers left.
TEST_F(BenchTextTest, AskPlanningConfirmsAFolderWithoutDefinitions) {
  ASSERT_TRUE(core::MakeDirs(Path("empty")).has_value());
  struct Case {
    const char* name;
    std::deque<std::string> answers;
    std::string want;
  } cases[] = {
      {"yes in mixed case with blanks", {Path("empty"), " YeS "}, Path("empty")},
      {"y", {Path("empty"), "y"}, Path("empty")},
      {"a longer word is not yes", {Path("empty"), "yesterday"}, ""},
      {"end of input at the confirmation", {Path("empty")}, ""},
      {"a refusal, then an acceptable folder", {"relative", Path("empty"), "y"}, Path("empty")},
  };
  for (Case& c : cases) {
    Answers a{c.answers};
    EXPECT_EQ(AskPlanning(a.reader(), Path("dev")), c.want) << c.name;
  }
  EXPECT_NE(out_.str().find("Not that one: give the full path of the mounted folder, starting with /.\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("No project definitions are under " + Path("empty") +
                            ". Is this the folder that holds Shared\\Dev? y to use it anyway, Enter to type another "
                            "path.\n"),
            std::string::npos);
}

// Without a substitute home, the first Shared\\Dev below the home folder that
// holds project definitions is offered, and Enter takes it.
TEST_F(BenchTextTest, ThePlanningFolderBelowTheHomeIsSuggestedAndEnterTakesIt) {
  // Unsetting the substitute home lets SuggestPlanning look below the temporary HOME.
  env_.Unset("TRELVIK_HOME").Set("HOME", Path("home"));
  // The first candidate exists but holds no definitions, so the second one is offered.
  ASSERT_TRUE(core::MakeDirs(Path("home/Egnyte/Shared/Dev/empty")).has_value());  // no definitions
  Write("home/Egnyte Drive/Shared/Dev/Alpha/PROJECT-INSTRUCTIONS.md", "# Alpha\n");
  const std::string suggested = Path("home/Egnyte Drive/Shared/Dev");
  EXPECT_EQ(SuggestPlanning(Os::Linux), suggested);
  // A blank answer counts as Enter and takes the suggestion, after one prompt only.
  Answers a{{"  "}};
  EXPECT_EQ(AskPlanning(a.reader(), Path("dev")), suggested);
  EXPECT_EQ(a.prompts, std::vector<std::string>{"Path [Enter for " + suggested + "]"});
  // A typed folder still wins over the suggestion.
  ASSERT_TRUE(core::MakeDirs(Path("other")).has_value());
  // The typed folder holds no definitions, so the "y" confirmation is needed.
  Answers typed{{Path("other"), "y"}};
  EXPECT_EQ(AskPlanning(typed.reader(), Path("dev")), Path("other"));
  // A substitute home suggests nothing.
  env_.Set("TRELVIK_HOME", Path("home"));
  EXPECT_EQ(SuggestPlanning(Os::Linux), "");
}

TEST_F(BenchTextTest, DefaultCodingFolderIsBesideTheProductsOwnClone) {
  Write("src/Trel-Vik/.git/HEAD", "ref: refs/heads/main\n");
  Write("src/Trel-Vik/build/bin/trelvik", "");
  // A clone name in another case is not matched, so home/dev is returned.
  Write("src/trel-vik/.git/HEAD", "x");
  Write("src/trel-vik/bin/trelvik", "");
  Write("far/Trel-Vik/.git/HEAD", "x");
  // From this exe the walk looks at e, d, c, b and a, then stops before reaching the clone.
  Write("far/Trel-Vik/a/b/c/d/e/trelvik", "");
  struct Case {
    const char* name;
    std::string exe;
    std::string want;
  } cases[] = {
      {"two levels below the clone", Path("src/Trel-Vik/build/bin/trelvik"), Path("src")},
      {"a clone named in another case", Path("src/trel-vik/bin/trelvik"), Path("home/dev")},
      {"more than four folders up", Path("far/Trel-Vik/a/b/c/d/e/trelvik"), Path("home/dev")},
  };
  for (const Case& c : cases) {
    // TRELVIK_EXE sets the program path for the call, and home/dev comes from TRELVIK_HOME, as the
    // expected results show.
    testing::ScopedEnv exe("TRELVIK_EXE", c.exe);
    EXPECT_EQ(DefaultCodingFolder(), c.want) << c.name;
  }
}

TEST_F(BenchTextTest, BenchForDefaultsTheCodingFolder) {
  // Without a BENCH.md there is no config and no path.
  EXPECT_EQ(BenchFor(Path("dev")).path, "");
  EXPECT_EQ(BenchFor(Path("dev")).config, nullptr);
  Write("dev/BENCH.md", "Name: Ann\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| A | web | web |\n");
  BenchRead got = BenchFor(Path("dev"));
  ASSERT_NE(got.config, nullptr);
  EXPECT_EQ(got.path, Path("dev/BENCH.md"));
  EXPECT_EQ(got.config->DevRoot, Path("dev"));
  ASSERT_EQ(got.config->Repos.size(), 1u);
  // The relative local path "web" is resolved against the defaulted DevRoot.
  EXPECT_EQ(got.config->Repos[0]->AbsPath, Path("dev/web"));
}

}  // namespace
}  // namespace trelvik::machine
