/*
 * Checks the BENCH.md reader by parsing small texts and comparing the fields that come out. It
 * covers cell trimming, the host-derived default name, the first-occurrence rule and key
 * spellings, and value quoting. It also covers mode words, the routing of tables by section,
 * byte-order marks with CRLF, overlong lines, repo path resolution, case-folded lookup and Read's
 * handling of paths and errors. Table-driven cases report the offending line or case name when
 * they fail.
 */
#include "benchfile/bench.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/self.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::benchfile {
namespace {

// The "``code``" case shows that a whole run of backticks is trimmed, not just one character from
// each end.
TEST(TableCellsTest, TrimsPipesBlanksAndBackticks) {
  struct Case {
    std::string line;
    std::vector<std::string> cells;
  } cases[] = {
      {"| a | b | c |", {"a", "b", "c"}},
      {"  |a|`b`| ` c ` |  ", {"a", "b", "c"}},
      {"||x||", {"x"}},  // every outer pipe goes
      {"|", {""}},
      {"| a || c", {"a", "", "c"}},
      {"| ``code`` |", {"code"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TableCells(c.line), c.cells) << c.line;
}

TEST(DefaultNameTest, TheHostNameBeforeItsFirstDot) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"cut at the first dot", "studio.local", "studio"},
      {"cut at the first of several dots", "studio.corp.example", "studio"},
      {"leading dot kept whole", ".hidden.local", ".hidden.local"},
      {"empty falls back", "", "this-bench"},
      {"plain", "mini", "mini"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultNameOf(c.in), c.want) << c.name;
  // This ties DefaultName to the host name rule without fixing what the host name is.
  EXPECT_EQ(DefaultName(), DefaultNameOf(core::HostName()));
}

TEST(FillNameTest, AMissingNameBecomesTheDefaultName) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a given name stays", "# Bench\n\nName: studio\n", "studio"},
      {"a given dotted name stays whole", "# Bench\n\nName: studio.local\n", "studio.local"},
      {"no name: the host name before its first dot", "# Bench\n", DefaultNameOf(core::HostName())},
  };
  // A non-empty host name makes the third case exercise the cutting rule instead of the
  // "this-bench" fallback.
  ASSERT_FALSE(core::HostName().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Config> bench = Parse(c.text);
    FillName(*bench);
    EXPECT_EQ(bench->Name, c.want);
  }
}

TEST(ParseTest, FirstOccurrenceWins) {
  EXPECT_EQ(Parse("Name: a\nName: b\n")->Name, "a");
  // BenchName and Name fill the same field, so the earlier BenchName line wins over both Name
  // lines.
  EXPECT_EQ(Parse("BenchName: c\nName: a\nName: b\n")->Name, "c");
  // A key with no value sets nothing and leaves the field to a later line.
  EXPECT_EQ(Parse("Name:\nName:   \nName: b\n")->Name, "b");
  EXPECT_EQ(Parse("Portal: UNKNOWN\nPortal: https://p.example\n")->Portal, "https://p.example");
  // Only the exact word UNKNOWN is skipped; a lower-case "unknown" is kept.
  EXPECT_EQ(Parse("Portal: unknown\nPortal: https://p.example\n")->Portal, "unknown");
  EXPECT_EQ(Parse("PatchWindow: UNKNOWN\nPatchWindow: Sun 02:00\n")->PatchWindow, "Sun 02:00");
}

TEST(ParseTest, KeySpellingsSelectTheSameField) {
  // Bold markers, blanks, underscores, hyphens and letter case are all removed before the key
  // lookup, and "DevRoot" is an alias for the coding folder.
  for (const char* line : {"**CodingFolder**: /d", "coding_folder: /d", "CODING-FOLDER: /d", "Coding Folder: /d",
                           "  DevRoot :  /d  ", "Dev Root: /d"}) {
    EXPECT_EQ(Parse(std::string(line) + "\n")->DevRoot, "/d") << line;
  }
  for (const char* line : {"PlanningFolder: /p", "EgnyteDev: /p", "Egnyte Root: /p"}) {
    EXPECT_EQ(Parse(std::string(line) + "\n")->PlanningFolder, "/p") << line;
  }
}

// The text includes the unknown key "Tool" and a second Name under "## Notes". Neither may change
// any field, and Path stays empty because Parse alone does not set it.
TEST(ParseTest, AllFieldsAndLowerCasedWords) {
  const auto cfg = Parse(
      "# Bench\n"
      "Name: Studio\n"
      "CodingFolder: /dev\n"
      "PlanningFolder: /plan\n"
      "Pwsh: /usr/local/bin/pwsh\n"
      "RuntimePwsh: /opt/pwsh\n"
      "GitHubOwner: kelmora\n"
      "Notify: Desktop\n"
      "Portal: https://portal\n"
      "Mode: Terse\n"
      "PatchWindow: Sun\n"
      "UserIdentity: github:42\n"
      "UserProfile: /plan/people/me\n"
      "Tool: codex\n"
      "## Notes\n"
      "Name: not this one\n");
  EXPECT_EQ(cfg->Path, "");
  EXPECT_EQ(cfg->Name, "Studio");
  EXPECT_EQ(cfg->DevRoot, "/dev");
  EXPECT_EQ(cfg->PlanningFolder, "/plan");
  EXPECT_EQ(cfg->Pwsh, "/usr/local/bin/pwsh");
  EXPECT_EQ(cfg->RuntimePwsh, "/opt/pwsh");
  EXPECT_EQ(cfg->Owner, "kelmora");
  EXPECT_EQ(cfg->Notify, "desktop");
  EXPECT_EQ(cfg->Portal, "https://portal");
  EXPECT_EQ(cfg->Mode, "terse");
  EXPECT_EQ(cfg->PatchWindow, "Sun");
  EXPECT_EQ(cfg->UserIdentity, "github:42");
  EXPECT_EQ(cfg->UserProfile, "/plan/people/me");
}

TEST(ParseTest, KeyLinesCountUnderNotes) {
  EXPECT_EQ(Parse("# Bench\n## Notes\nGitHubOwner: late\n")->Owner, "late");
}

// In "\"``x``\"" no backticks sit at the ends when they are trimmed, so only the double quotes go
// and "``x``" remains. In "``\"x\"``" the backticks go first and then the quotes, leaving "x".
TEST(ParseTest, ValueQuoting) {
  EXPECT_EQ(Parse("Name: `'bare'`\n")->Name, "bare");
  EXPECT_EQ(Parse("Name: '`kept`'\n")->Name, "`kept`");
  EXPECT_EQ(Parse("Name: \"``x``\"\n")->Name, "``x``");
  EXPECT_EQ(Parse("Name: ``\"x\"``\n")->Name, "x");
}

// "fancy" is stored as Mode unchanged, yet ModeOf maps it to "standard". An empty text leaves Mode
// empty.
TEST(ModeOfTest, Words) {
  struct Case {
    std::string line, mode, mode_of;
  } cases[] = {
      {"Mode: Terse", "terse", "terse"},
      {"Mode: GUIDED", "guided", "guided"},
      {"Mode: fancy", "fancy", "standard"},
      {"Mode: standard", "standard", "standard"},
      {"", "", "standard"},
  };
  for (const Case& c : cases) {
    const auto cfg = Parse(c.line + "\n");
    EXPECT_EQ(cfg->Mode, c.mode) << c.line;
    EXPECT_EQ(cfg->ModeOf(), c.mode_of) << c.line;
  }
  Config direct;
  direct.Mode = "  Guided ";
  EXPECT_EQ(direct.ModeOf(), "guided");
}

// The rows before "# Bench" and under it look like "Name:" key lines but stay table rows. The "##
// Other" section is ignored. "Repositories and paths" is read as repos because its lower-cased
// title starts with "repos".
TEST(ParseTest, TablesBySection) {
  const auto cfg = Parse(
      "| Name: outside | x | y |\n"
      "# Bench\n"
      "| Name: row | x | y |\n"
      "## Model names\n"
      "| Model | Shown as |\n"
      "|---|---|\n"
      "| Opus-4 | Opus |\n"
      "| opus-4 | Opus 4 |\n"
      "| sonnet | |\n"
      "## Projects\n"
      "| Project | Sessions folder |\n"
      "|:--|--|\n"
      "| Alpha | a/sessions |\n"
      "| Beta | b/sessions |\n"
      "| Alpha | a/more |\n"
      "| alpha | lower |\n"
      "| only-one-cell |\n"
      "## Repositories and paths\n"
      "| Project | Repo | Local path |\n"
      "|---|---|---|\n"
      "| Alpha | `alpha-web` | `alpha-web` |\n"
      "| Alpha | two-cells |\n"
      "| Alpha |  | empty-repo |\n"
      "| Beta | beta | /abs/beta | extra |\n"
      "| Beta | beta | /abs/beta |\n"
      "## Other\n"
      "| Gamma | gamma | gamma |\n");
  EXPECT_EQ(cfg->Name, "");  // table rows are never key lines
  // "Opus-4" and "opus-4" share one lower-cased id and the later row wins. The "sonnet" row has an
  // empty second cell and adds nothing.
  EXPECT_EQ(cfg->Models, (std::map<std::string, std::string>{{"opus-4", "Opus 4"}}));

  // The two "Alpha" rows merge and "alpha" stays apart, while the one-cell row is dropped.
  ASSERT_EQ(cfg->Projects.size(), 3u);
  EXPECT_EQ(cfg->Projects[0].Name, "Alpha");
  EXPECT_EQ(cfg->Projects[0].Folders, (std::vector<std::string>{"a/sessions", "a/more"}));
  EXPECT_EQ(cfg->Projects[1].Name, "Beta");
  EXPECT_EQ(cfg->Projects[2].Name, "alpha");

  // The two-cell row and the empty-repo row are dropped, whereas the row with an extra cell and
  // its repeat are both kept.
  ASSERT_EQ(cfg->Repos.size(), 3u);
  EXPECT_EQ(cfg->Repos[0]->Project, "Alpha");
  EXPECT_EQ(cfg->Repos[0]->Repo, "alpha-web");
  EXPECT_EQ(cfg->Repos[0]->Path, "alpha-web");
  EXPECT_EQ(cfg->Repos[1]->Path, "/abs/beta");
  EXPECT_EQ(cfg->Repos[2]->Repo, "beta");  // a repeated row is kept again
  EXPECT_EQ(cfg->Repos[0]->AbsPath, "");
  EXPECT_EQ(cfg->Repos[0]->Slug, "");
}

// The byte-order mark is skipped, and each "\r" is cut by the trailing trim, so all four texts
// must read alike.
TEST(ParseTest, ByteOrderMarkAndCarriageReturnsReadTheSame) {
  const std::string plain = "# Bench\nName: n\n**Mode**: Guided\n## Repos\n| P | r | p |\n";
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {plain, "\xEF\xBB\xBF" + plain, crlf, "\xEF\xBB\xBF" + crlf}) {
    const auto cfg = Parse(text);
    EXPECT_EQ(cfg->Name, "n");
    EXPECT_EQ(cfg->Mode, "guided");
    ASSERT_EQ(cfg->Repos.size(), 1u);
    EXPECT_EQ(cfg->Repos[0]->Path, "p");
  }
}

// 1<<20 bytes plus the line feed exceed kMaxLine, so reading stops before the owner line. One byte
// fewer makes exactly kMaxLine, which still fits.
TEST(ParseTest, OverlongLineEndsReadingQuietly) {
  const std::string longline(1 << 20, 'x');
  const auto cfg = Parse("Name: a\n" + longline + "\nGitHubOwner: o\n");
  EXPECT_EQ(cfg->Name, "a");
  EXPECT_EQ(cfg->Owner, "");
  // One byte shorter fits with its line feed.
  EXPECT_EQ(Parse("Name: a\n" + longline.substr(1) + "\nGitHubOwner: o\n")->Owner, "o");
}

TEST(ConfigTest, ResolveRepoPaths) {
  auto cfg = Parse("CodingFolder: /d\n## Repos\n| P | a | x |\n| P | b | ./x/ |\n| P | c | /abs/y/ |\n| P | d | |\n");
  ASSERT_EQ(cfg->Repos.size(), 4u);
  // Holding a copy of the pointer shows that ResolveRepoPaths fills the shared row rather than a
  // replacement.
  const auto shared = cfg->Repos[0];
  cfg->ResolveRepoPaths();
  EXPECT_EQ(shared->AbsPath, "/d/x");  // rows are filled in place
  EXPECT_EQ(cfg->Repos[1]->AbsPath, "/d/x");
  EXPECT_EQ(cfg->Repos[2]->AbsPath, "/abs/y/");
  EXPECT_EQ(cfg->Repos[3]->AbsPath, "");
}

// "WEB" finds Q's "web" row before R's "WEB" row. "ÄPFEL" only matches "äpfel" because the folding
// goes beyond ASCII.
TEST(ConfigTest, FindRepoIgnoresCase) {
  const auto cfg = Parse("## Repos\n| P | äpfel | s |\n| Q | web | w |\n| R | WEB | w2 |\n");
  const auto web = cfg->FindRepo("WEB");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Project, "Q");
  ASSERT_NE(cfg->FindRepo("ÄPFEL"), nullptr);
  EXPECT_EQ(cfg->FindRepo("nothing"), nullptr);
}

class ReadTest : public testing::TempDirTest {};

TEST_F(ReadTest, SetsPathAndPassesReadFailuresOn) {
  const std::string path = Write("BENCH.md", "Name: n\n");
  auto cfg = benchfile::Read(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->Path, path);
  EXPECT_EQ((*cfg)->Name, "n");

  auto missing = benchfile::Read(Path("none.md"));
  ASSERT_FALSE(missing.has_value());
  // A missing file must surface the read's own not-found error and not a parse result.
  EXPECT_TRUE(missing.error().NotFound());
}

}  // namespace
}  // namespace trelvik::benchfile
