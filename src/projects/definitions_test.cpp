/*
 * Tests the reading of project definitions, Fields, ResolvePath, Discover and Resolve against a
 * temporary planning folder. Every case starts from one definition, kHeader plus kTable, that
 * reads cleanly and changes a single thing through Replaced, so each refusal has one cause. The
 * link tests make real symbolic links below, at and above the planning folder. They check that
 * only links between a path and the planning folder are refused, and that a missing entry or a
 * refused path is not remembered by the process-wide cache of passed paths. The last test checks
 * case-insensitive lookup by ID, Name or alias.
 */
#include "projects/definitions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::projects {
namespace {

// A definition that reads without failure; the cases below change one thing.
constexpr std::string_view kHeader =
    "# Harbour app\n"
    "\n"
    "ID: harbour\n"
    "Name: Harbour\n"
    "Owner: Ada Lovelace\n"
    "Status: Active\n"
    "Sessions: harbour/sessions; Shared/more\n"
    "Documentation: https://docs.example/harbour\n"
    "Aliases: hb; dock\n"
    "Required tools: git; node\n";

// The header row and the rule row, even with ":---:" alignment, are skipped by ReadRepos, leaving
// one repository. The backticks around README.md are gone once read, as ReadsEveryField expects.
constexpr std::string_view kTable =
    "\n"
    "| Repo | URL | Mirror | Read first |\n"
    "|---|:---:|---|---|\n"
    "| harbour-api | https://github.com/kelmora/harbour-api | harbour/mirror | `README.md` |\n";

std::string Definition(std::string_view header = kHeader, std::string_view table = kTable) {
  return std::string(header) + std::string(table);
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // A missing `from` fails the test instead of silently testing the unchanged definition.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Turns every line feed into a carriage return and line feed. Key values still end before the
// carriage return because the key-line pattern excludes it.
std::string WithCarriageReturns(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class DefinitionTest : public testing::TempDirTest {
 protected:
  std::string Plan() const { return Path("plan"); }
  void WriteDefinition(std::string_view folder, std::string_view text) const {
    Write("plan/" + std::string(folder) + "/PROJECT-INSTRUCTIONS.md", text);
  }
  // Always writes into the harbour folder and reads it back by its relative path.
  Result<Project> ReadBack(std::string_view text) const {
    WriteDefinition("harbour", text);
    return projects::Read(Plan(), "harbour/PROJECT-INSTRUCTIONS.md");
  }
};

TEST_F(DefinitionTest, ReadsEveryField) {
  // Sessions "Shared/more" has no /Shared/Dev/ prefix, so it is an ordinary relative folder.
  // Definition keeps the path exactly as passed.
  const auto p = ReadBack(Definition());
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->ID, "harbour");
  EXPECT_EQ(p->Name, "Harbour");
  EXPECT_EQ(p->Owner, "Ada Lovelace");
  EXPECT_EQ(p->Status, "Active");
  EXPECT_EQ(p->Definition, "harbour/PROJECT-INSTRUCTIONS.md");
  EXPECT_EQ(p->Documentation, "https://docs.example/harbour");
  EXPECT_EQ(p->Aliases, (std::vector<std::string>{"hb", "dock"}));
  EXPECT_EQ(p->Sessions, (std::vector<std::string>{"harbour/sessions", "Shared/more"}));
  EXPECT_EQ(p->RequiredTools, (std::vector<std::string>{"git", "node"}));
  ASSERT_EQ(p->Repos.size(), 1u);
  EXPECT_EQ(p->Repos[0], (Repo{.Repo = "harbour-api",
                               .Slug = "kelmora/harbour-api",
                               .Mirror = "harbour/mirror",
                               .ReadFirst = "README.md"}));
}

// Definitions that read, and what they read as.
TEST_F(DefinitionTest, KeyLinesAndLists) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Project&)> check;
  };
  // Worked cases: a later "Name:" line overwrites the earlier map entry. "Name:" with nothing
  // after fails the pattern, which needs at least one character. "Sessions: ;;" is non-empty, so
  // it passes the required check, yet lists no folder. Rows of three or five cells fail the
  // four-cell test. Only the exact header "Repo" is skipped, so "repo" is data. Names are compared
  // with case, so "Harbour-API" is a second repository. Points are allowed in names, so ".git"
  // stays in the slug.
  const std::vector<Case> cases = {
      {"mangled byte-order mark is dropped", "\xC3\xAF\xC2\xBB\xC2\xBF" + Definition(),
       [](const Project& p) { EXPECT_EQ(p.ID, "harbour"); }},
      {"carriage returns read like line feeds", WithCarriageReturns(Definition()),
       [](const Project& p) {
         EXPECT_EQ(p.Name, "Harbour");
         // The table row also ends in a carriage return, and it still reads as four cells.
         EXPECT_EQ(p.Repos.at(0).ReadFirst, "README.md");
       }},
      {"a later key line anywhere wins", Definition() + "\nNotes follow.\nName: Harbour Two\n",
       [](const Project& p) { EXPECT_EQ(p.Name, "Harbour Two"); }},
      {"nothing after the colon is no key line", Definition() + "Name:\n",
       [](const Project& p) { EXPECT_EQ(p.Name, "Harbour"); }},
      {"a value of only semicolons gives no sessions folder",
       Replaced(Definition(), "Sessions: harbour/sessions; Shared/more", "Sessions: ;;"),
       [](const Project& p) { EXPECT_TRUE(p.Sessions.empty()); }},
      {"blank entries between semicolons vanish", Replaced(Definition(), "git; node", "git;  ;node"),
       [](const Project& p) { EXPECT_EQ(p.RequiredTools, (std::vector<std::string>{"git", "node"})); }},
      {"optional lists may be absent",
       Replaced(Replaced(Definition(), "Aliases: hb; dock\n", ""), "Required tools: git; node\n", ""),
       [](const Project& p) {
         // Aliases and Required tools are not among the required keys.
         EXPECT_TRUE(p.Aliases.empty());
         EXPECT_TRUE(p.RequiredTools.empty());
       }},
      {"tables of three or five cells are ignored",
       Definition() + "| a | b | c |\n| a | b | c | d | e |\n",
       [](const Project& p) { EXPECT_EQ(p.Repos.size(), 1u); }},
      {"lower-case repo in the first cell is a repository",
       Definition() + "| repo | https://github.com/kelmora/repo | m | r |\n",
       [](const Project& p) { EXPECT_EQ(p.Repos.at(1).Repo, "repo"); }},
      {"names that differ only in case are both kept",
       Definition() + "| Harbour-API | https://github.com/kelmora/Harbour-API/ | m | r |\n",
       [](const Project& p) {
         ASSERT_EQ(p.Repos.size(), 2u);
         // The one trailing slash the address pattern allows is not part of the slug.
         EXPECT_EQ(p.Repos[1].Slug, "kelmora/Harbour-API");
       }},
      {"an address ending in .git keeps it in the slug",
       Replaced(Definition(), "kelmora/harbour-api |", "Kelmora/harbour-api.git |"),
       [](const Project& p) { EXPECT_EQ(p.Repos.at(0).Slug, "Kelmora/harbour-api.git"); }},
      {"paths below /Shared/Dev/ are accepted",
       Replaced(Definition(), "harbour/mirror", "/Shared/Dev/harbour/mirror"),
       [](const Project& p) { EXPECT_EQ(p.Repos.at(0).Mirror, "/Shared/Dev/harbour/mirror"); }},
  };
  // Every case is written to the same file, so each overwrites the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = ReadBack(c.text);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    c.check(*p);
  }
}

// Definitions that are refused, and the text the person sees.
TEST_F(DefinitionTest, Refusals) {
  // Required keys are checked in a fixed order: ID, Name, Owner, Status, Sessions, Documentation.
  // The first missing one is named. In "Name : Harbour" the space belongs to the key, giving a key
  // "Name " that is not "Name". For "Owner: \t " the value pattern backtracks to keep one blank,
  // and trimming then leaves it empty. The ID allows one leading character plus up to 63 more, so
  // 65 is too long.
  struct Case {
    const char* name;
    std::string text;
    const char* failure;
  };
  const std::string header(kHeader);
  const std::vector<Case> cases = {
      {"missing ID comes before missing Name", Replaced(Replaced(header, "ID: harbour\n", ""), "Name: Harbour\n", ""),
       "Project definition requires ID."},
      {"a blank before the colon makes another key", Replaced(header, "Name: Harbour", "Name : Harbour"),
       "Project definition requires Name."},
      {"only blanks after the colon is an empty value", Replaced(header, "Owner: Ada Lovelace", "Owner: \t "),
       "Project definition requires Owner."},
      {"missing Sessions", Replaced(header, "Sessions: harbour/sessions; Shared/more\n", ""),
       "Project definition requires Sessions."},
      {"missing Documentation", Replaced(header, "Documentation: https://docs.example/harbour\n", ""),
       "Project definition requires Documentation."},
      {"ID with an upper-case letter", Replaced(header, "ID: harbour", "ID: Harbour"), "Invalid project ID or status."},
      {"ID starting with a dash", Replaced(header, "ID: harbour", "ID: -harbour"), "Invalid project ID or status."},
      {"ID of 65 characters", Replaced(header, "ID: harbour", "ID: " + std::string(65, 'a')),
       "Invalid project ID or status."},
      {"status in lower case", Replaced(header, "Status: Active", "Status: active"), "Invalid project ID or status."},
  };
  // Any four-cell row other than the header and rule rows is a repository row. So in a second
  // table, "Step" passes as a name but "Who" fails as an address. An empty table gives the
  // membership text, not the row text.
  const std::vector<Case> table_cases = {
      {"no repository row", "", "Project needs unique repository membership."},
      {"the same name twice", std::string(kTable) + "| harbour-api | https://github.com/x/y | m | r |\n",
       "Project needs unique repository membership."},
      {"a second four-cell table", std::string(kTable) + "\n| Step | Who | When | Why |\n| one | me | now | so |\n",
       "Invalid project repository row."},
      {"name ending in a point", "| api. | https://github.com/x/y | m | r |\n", "Invalid project repository row."},
      {"name starting with a point", "| .api | https://github.com/x/y | m | r |\n", "Invalid project repository row."},
      {"plain http", "| api | http://github.com/x/y | m | r |\n", "Invalid project repository row."},
      {"another host", "| api | https://gitlab.com/x/y | m | r |\n", "Invalid project repository row."},
      {"a further path segment", "| api | https://github.com/x/y/tree | m | r |\n", "Invalid project repository row."},
      {"a query", "| api | https://github.com/x/y?tab=1 | m | r |\n", "Invalid project repository row."},
      {"two trailing slashes", "| api | https://github.com/x/y// | m | r |\n", "Invalid project repository row."},
      {"mirror leaving the planning folder", "| api | https://github.com/x/y | ../elsewhere | r |\n",
       "Project paths must stay under the configured planning folder."},
  };
  auto check = [&](const Case& c, const std::string& text) {
    SCOPED_TRACE(c.name);
    const auto p = ReadBack(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, c.failure);
  };
  // Header cases keep the default table; table cases below keep the default header.
  for (const Case& c : cases) check(c, Definition(c.text));
  for (const Case& c : table_cases) check(c, Definition(kHeader, c.text));
  // Sessions folders are checked after the table, so this refusal arises only once the
  // repositories have read.
  check({"sessions folder outside", "", "Project paths must stay under the configured planning folder."},
        Replaced(Definition(), "Shared/more", "/Users/ada/sessions"));
}

TEST_F(DefinitionTest, UnreadableFileGivesTheReadError) {
  // ResolvePath lets a missing path pass, so the failure is Fields' read error, unchanged.
  const auto p = projects::Read(Plan(), "nowhere/PROJECT-INSTRUCTIONS.md");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().NotFound()) << p.error().message;
}

TEST_F(DefinitionTest, FieldsKeepsKeysAsWritten) {
  // Keys keep their case, so both spellings stay. The later "Key" wins, and an indented line is no
  // key line because the pattern must start at the line's first character with a letter.
  const std::string path = Write("def.md", "Required tools: a\nrequired tools: b\nKey: one\nKey: two\n  Indented: no\n");
  const auto f = Fields(path);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Keys, (std::map<std::string, std::string>{
                         {"Required tools", "a"}, {"required tools", "b"}, {"Key", "two"}}));
}

TEST_F(DefinitionTest, ResolvePathMapsWrittenPaths) {
  struct Case {
    std::string written;
    std::string want;  // relative to the planning folder; empty: refused
  };
  // "./a//b/" and "" are normalised by Join. ".." counts only as a whole segment, so "..a/b.."
  // passes. The prefix is matched with case, so "/Shared/dev/a" stays absolute and is refused.
  // Stripping "/Shared/Dev/" from "/Shared/Dev//etc" leaves "/etc", also refused. Backslashes
  // count as separators.
  const std::vector<Case> cases = {
      {"a/b", "a/b"},
      {"/Shared/Dev/a/b", "a/b"},
      {"./a//b/", "a/b"},
      {"", "."},
      {"..a/b..", "..a/b.."},
      {"a/..b/c", "a/..b/c"},
      {"/Shared/dev/a", ""},
      {"/etc/passwd", ""},
      {"/Shared/Dev//etc", ""},
      {"\\\\server\\share", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../b", ""},
      {"a\\..\\b", ""},
      {"a/..", ""},
      {"/Shared/Dev/../x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const auto got = ResolvePath(Plan(), c.written);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, "Project paths must stay under the configured planning folder.");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Compared with Join's result, so this also pins Join's normalisation.
      EXPECT_EQ(*got, core::Join(Plan(), c.want));
    }
  }
}

TEST_F(DefinitionTest, SameFileWrittenBothWays) {
  WriteDefinition("harbour", Definition());
  // The prefixed path reaches the same file; only Definition shows how it was written.
  const auto shared = projects::Read(Plan(), "/Shared/Dev/harbour/PROJECT-INSTRUCTIONS.md");
  const auto relative = projects::Read(Plan(), "harbour/PROJECT-INSTRUCTIONS.md");
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(shared->Definition, "/Shared/Dev/harbour/PROJECT-INSTRUCTIONS.md");
  EXPECT_EQ(shared->ID, relative->ID);
}

class LinkTest : public DefinitionTest {
 protected:
  void Link(std::string_view target, std::string_view rel) const {
    // The target is absolute, so each link points outside whatever folder holds it.
    ASSERT_EQ(::symlink(std::string(target).c_str(), Path(rel).c_str()), 0) << rel;
  }
  void ExpectRefused(std::string_view written) const {
    const auto got = ResolvePath(Plan(), std::string(written));
    ASSERT_FALSE(got.has_value()) << written << " -> " << *got;
    EXPECT_EQ(got.error().message, "Project paths may not traverse a symlink or junction.");
  }
  void ExpectPassed(std::string_view written) const {
    const auto got = ResolvePath(Plan(), std::string(written));
    EXPECT_TRUE(got.has_value()) << written << ": " << got.error().message;
  }
};

// A link below the planning folder is refused whether the path ends at it, passes through it or is
// the link itself.
TEST_F(LinkTest, LinkInsidePlanningFolderIsRefused) {
  Write("outside/secret/file", "x");
  Write("plan/proj/keep", "");
  Link(Path("outside"), "plan/proj/out");
  ExpectRefused("proj/out");
  ExpectRefused("proj/out/secret/file");
  ExpectRefused("/Shared/Dev/proj/out/secret");
  // A file that is itself a link.
  Link(Path("outside/secret/file"), "plan/proj/file.md");
  ExpectRefused("proj/file.md");
  // The folder beside the link is fine.
  ExpectPassed("proj/keep");
}

TEST_F(LinkTest, LinkAtOrAbovePlanningFolderIsAllowed) {
  Write("real/above/plan/proj/sessions/s.md", "");
  Link(Path("real/above"), "above");
  const std::string plan = Path("above/plan");
  // The walk stops at the planning folder, so a link in its parent chain is never examined.
  EXPECT_TRUE(ResolvePath(plan, "proj/sessions/s.md").has_value());
  // Plan() itself is now a link, and this also passes.
  Link(Path("real/above/plan"), "plan");  // the planning folder itself is a link
  ExpectPassed("proj/sessions");
}

TEST_F(LinkTest, MissingPathsPass) {
  // Entries that do not exist are skipped, not refused.
  Write("plan/proj/keep", "");
  ExpectPassed("proj/sessions");
  ExpectPassed("proj/not/yet/there");
  ExpectPassed("nothing/here");
}

// A process runs for hours: a sessions folder that did not exist when it was
// first checked, and is later created as a link out of the planning folder,
// must be refused at the next check.
TEST_F(LinkTest, FolderCreatedAsLinkAfterACheckIsRefused) {
  // The first Read and check run while sessions and later are missing, so only existing plain
  // entries get remembered. Once they are links, examining them before any remembered parent
  // refuses them, and so does Read.
  Write("outside/x", "");
  Write("plan/proj/PROJECT-INSTRUCTIONS.md",
        Replaced(Definition(), "harbour/sessions", "proj/sessions"));
  ASSERT_TRUE(projects::Read(Plan(), "proj/PROJECT-INSTRUCTIONS.md").has_value());
  ExpectPassed("proj/later/deeper");

  Link(Path("outside"), "plan/proj/sessions");
  Link(Path("outside"), "plan/proj/later");

  ExpectRefused("proj/sessions");
  ExpectRefused("proj/later/deeper");
  const auto again = projects::Read(Plan(), "proj/PROJECT-INSTRUCTIONS.md");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Project paths may not traverse a symlink or junction.");
}

// A refused walk returns before its entries are added, so each later check examines the link
// afresh.
TEST_F(LinkTest, RefusalIsNotRemembered) {
  Write("outside/x", "");
  Write("plan/proj/keep", "");
  Link(Path("outside"), "plan/proj/out");
  ExpectRefused("proj/out/a");
  ExpectRefused("proj/out/b");
  // Replacing the link by a real folder makes the path acceptable.
  ASSERT_EQ(::unlink(Path("plan/proj/out").c_str()), 0);
  ASSERT_TRUE(core::MakeDirs(Path("plan/proj/out/b")).has_value());
  // Passes once the link is replaced by a real folder, because the refusal was never cached.
  ExpectPassed("proj/out/b");
}

// Folders are read in name order. broken fails its status check and empty has no definition, so
// both are skipped. The top-level file is no folder, and a linked folder or a dangling link has
// link type under symlink_status, so neither counts.
TEST_F(DefinitionTest, DiscoverKeepsReadableDefinitionsInFolderOrder) {
  WriteDefinition("zeta", Replaced(Replaced(Definition(), "ID: harbour", "ID: zeta"), "Name: Harbour", "Name: Zeta"));
  WriteDefinition("alpha", Definition());
  WriteDefinition("broken", Replaced(Definition(), "Status: Active", "Status: Gone"));
  Write("plan/empty/notes.md", "nothing here");
  Write("plan/PROJECT-INSTRUCTIONS.md", Definition());  // files at the top are not projects
  Write("elsewhere/linked/PROJECT-INSTRUCTIONS.md", Definition());
  ASSERT_EQ(::symlink(Path("elsewhere/linked").c_str(), Path("plan/linked").c_str()), 0);
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("plan/dangling").c_str()), 0);

  const auto found = Discover(Plan());
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ID, "harbour");
  // The ID comes from the file; Definition is the folder it was found in.
  EXPECT_EQ((*found)[0].Definition, "alpha/PROJECT-INSTRUCTIONS.md");
  EXPECT_EQ((*found)[1].ID, "zeta");
  EXPECT_EQ((*found)[1].Definition, "zeta/PROJECT-INSTRUCTIONS.md");
}

// Discover's only failure: the planning folder cannot be listed.
TEST_F(DefinitionTest, DiscoverFailsWithoutPlanningFolder) {
  const auto found = Discover(Path("missing"));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().NotFound()) << found.error().message;
}

TEST(ResolveTest, FindsTheOneProjectANameMeans) {
  const std::vector<Project> projects = {
      {.ID = "harbour", .Name = "Harbour App", .Aliases = {"hb"}},
      {.ID = "quay", .Name = "Quay", .Aliases = {"Dock", "Pier"}},
      {.ID = "dock", .Name = "Dock Yard"},
      {.ID = "ferry", .Name = "Ferry", .Aliases = {"Ferry"}},
  };
  struct Case {
    std::string typed;
    std::string want;  // an ID, or the failure text
  };
  // "dock" is quay's alias and dock's ID, so it is ambiguous. ferry matches twice by ID and alias
  // but is one project. The empty name matches nothing, since every ID, Name and alias here is
  // non-empty.
  const std::vector<Case> cases = {
      {"HARBOUR", "harbour"},
      {"harbour app", "harbour"},
      {"HB", "harbour"},
      {"pier", "quay"},
      {"dock yard", "dock"},
      {"ferry", "ferry"},  // one project matching twice is still one match
      {"dock", "Ambiguous Dev Project 'dock'; use its unique stable ID."},
      {"harb", "No readable matching Dev Project. Check its definition and Egnyte access."},
      {"", "No readable matching Dev Project. Check its definition and Egnyte access."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = Resolve(projects, c.typed);
    // Compares either the found ID or the failure text against the same column.
    EXPECT_EQ(got ? got->ID : got.error().message, c.want);
  }
}

}  // namespace
}  // namespace trelvik::projects
