/*
 * Tests the repository scan in detail, using files written into a temporary folder. A table drives
 * folderNeeds on single folders and checks the go.mod, version-file and package.json rules and the
 * order in which needs come out. Other tests show that links, folders, pipes and oversized files
 * count as absent, pin readSmall's size limit and line-end handling, and check that repoNeeds
 * covers only the root and its direct subfolders, in name order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "require/detail.hpp"
#include "require/test_print.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::require {
namespace {

class ScanTest : public testing::TempDirTest {
 protected:
  // Creates a symbolic link at the temporary path rel pointing to target, and reports rel if that
  // fails.
  void Link(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), Path(rel).c_str()), 0) << rel;
  }
};

// --- One folder --------------------------------------------------------------------

TEST_F(ScanTest, FolderNeedsTable) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Each case's name is also its folder, so the cases' files never mix.
  struct Case {
    std::string name;
    Files files;
    std::vector<Need> want;
  };
  // package.json rows: a version file in the same folder stops the engines node need. Malformed
  // JSON, or a member of the wrong shape ("node": 18, a top-level array), gives one "unreadable
  // JSON" node need and nothing more, not even lockfiles. packageManager drops its "+hash" part.
  // npm adds nothing and stops the lockfile look, while a name-less "@scope" lets lockfiles in,
  // always ordered pnpm, yarn, bun. wrangler is taken from devDependencies before dependencies,
  // once only, and a null member is accepted.
  const std::string kOwnCopy = "r/package.json (npx runs the repo's own copy)";
  // The go directive must start its line and end with blanks only, so an indented line or one with
  // a trailing comment gives an unconstrained go need with a bare source. CRLF becomes LF before
  // matching. The toolchain keeps only its digits ("go1.23rc1" gives 1.23), and a following word
  // drops the toolchain note. For version files, the first line is trimmed and one lower-case "v"
  // is removed, while codenames stay as written. .node-version is tried first, and a blank first
  // line moves on to .nvmrc.
  const std::vector<Case> cases = {
      {"go_with_toolchain",
       {{"go.mod", "module example.com/m\n\ngo 1.22\n\ntoolchain go1.23.4\n"}},
       {{"go", ">=1.22", "r/go.mod (go 1.22; toolchain go1.23.4, which go fetches itself)"}}},
      {"go_crlf_patch", {{"go.mod", "module m\r\ngo 1.21.3\r\n"}}, {{"go", ">=1.21.3", "r/go.mod (go 1.21.3)"}}},
      {"go_toolchain_digits_only",
       {{"go.mod", "go 1.22\ntoolchain go1.23rc1\n"}},
       {{"go", ">=1.22", "r/go.mod (go 1.22; toolchain go1.23, which go fetches itself)"}}},
      {"go_toolchain_with_trailing_word",
       {{"go.mod", "go 1.22\ntoolchain go1.23.4 extra\n"}},
       {{"go", ">=1.22", "r/go.mod (go 1.22)"}}},
      {"go_line_with_comment", {{"go.mod", "module m\ngo 1.22 // pinned\n"}}, {{"go", "", "r/go.mod"}}},
      {"go_without_go_line", {{"go.mod", "module m\n"}}, {{"go", "", "r/go.mod"}}},
      {"go_directive_indented", {{"go.mod", "module m\n  go 1.22\n"}}, {{"go", "", "r/go.mod"}}},
      {"nvmrc_exact", {{".nvmrc", "v20.11.0\n"}}, {{"node", "20.11.0", "r/.nvmrc"}}},
      {"nvmrc_crlf_and_blanks", {{".nvmrc", "  18.19 \r\nignored\r\n"}}, {{"node", "18.19", "r/.nvmrc"}}},
      {"nvmrc_codename", {{".nvmrc", "lts/iron"}}, {{"node", "lts/iron", "r/.nvmrc"}}},
      {"nvmrc_one_lower_v_only", {{".nvmrc", "vv20"}}, {{"node", "v20", "r/.nvmrc"}}},
      {"nvmrc_capital_v_stays", {{".nvmrc", "V20"}}, {{"node", "V20", "r/.nvmrc"}}},
      {"node_version_wins", {{".node-version", "20\n"}, {".nvmrc", "18\n"}}, {{"node", "20", "r/.node-version"}}},
      {"blank_node_version_falls_through",
       {{".node-version", "   \nv21\n"}, {".nvmrc", "18\n"}},
       {{"node", "18", "r/.nvmrc"}}},
      {"engines_node",
       {{"package.json", R"({"engines": {"node": ">=18", "npm": ">=9"}})"}},
       {{"node", ">=18", "r/package.json (engines.node >=18)"}}},
      {"no_engines", {{"package.json", R"({"name": "x", "version": 3})"}}, {{"node", "", "r/package.json"}}},
      {"version_file_beside_package",
       {{".nvmrc", "20"}, {"package.json", R"({"engines": {"node": ">=18"}})"}},
       {{"node", "20", "r/.nvmrc"}}},
      {"unreadable_json_stops_the_package_look",
       {{".nvmrc", "20"}, {"package.json", "{\"engines\": "}, {"yarn.lock", ""}},
       {{"node", "20", "r/.nvmrc"}, {"node", "", "r/package.json (unreadable JSON)"}}},
      {"engines_of_wrong_shape",
       {{"package.json", R"({"engines": {"node": 18}})"}},
       {{"node", "", "r/package.json (unreadable JSON)"}}},
      {"top_level_array", {{"package.json", "[]"}}, {{"node", "", "r/package.json (unreadable JSON)"}}},
      {"package_manager_with_hash",
       {{"package.json", R"({"packageManager": "pnpm@9.1.0+sha512.abc"})"}, {"pnpm-lock.yaml", ""}},
       {{"node", "", "r/package.json"}, {"pnpm", "9.1.0", "r/package.json (packageManager)"}}},
      {"package_manager_without_version",
       {{"package.json", R"({"packageManager": "yarn"})"}},
       {{"node", "", "r/package.json"}, {"yarn", "", "r/package.json (packageManager)"}}},
      {"npm_needs_nothing_and_stops_lockfiles",
       {{"package.json", R"({"packageManager": "npm@10.2.0"})"}, {"yarn.lock", ""}},
       {{"node", "", "r/package.json"}}},
      {"lockfiles_when_no_manager_name",
       {{"package.json", R"({"packageManager": "@scope"})"},
        {"bun.lockb", ""},
        {"yarn.lock", ""},
        {"pnpm-lock.yaml", ""}},
       {{"node", "", "r/package.json"},
        {"pnpm", "", "r/pnpm-lock.yaml"},
        {"yarn", "", "r/yarn.lock"},
        {"bun", "", "r/bun.lockb"}}},
      {"lockfile_without_package_json", {{"yarn.lock", ""}}, {}},
      {"wrangler_dev_dependency_first",
       {{"package.json", R"({"dependencies": {"wrangler": "^2"}, "devDependencies": {"wrangler": "^3.1.0"}})"}},
       {{"node", "", "r/package.json"}, {"wrangler", "^3.1.0", kOwnCopy, true}}},
      {"wrangler_dependency",
       {{"package.json", R"({"dependencies": {"wrangler": "3"}, "devDependencies": null})"}},
       {{"node", "", "r/package.json"}, {"wrangler", "3", kOwnCopy, true}}},
      {"everything_in_order",
       {{"go.mod", "go 1.22\n"},
        {".node-version", "22"},
        {"package.json", R"({"packageManager": "pnpm@9", "devDependencies": {"wrangler": "^3"}})"}},
       {{"go", ">=1.22", "r/go.mod (go 1.22)"},
        {"node", "22", "r/.node-version"},
        {"pnpm", "9", "r/package.json (packageManager)"},
        {"wrangler", "^3", kOwnCopy, true}}},
      {"nothing", {{"README.md", "hello"}}, {}},
  };
  for (const auto& c : cases) {
    for (const auto& [rel, content] : c.files) Write(c.name + "/" + rel, content);
    // The label "r" is why every expected Source starts with "r/".
    EXPECT_EQ(detail::folderNeeds(Path(c.name), "r"), c.want) << c.name;
  }
}

// The symlinked go.mod and pnpm lockfile are refused because lstat sees links, yarn.lock is a
// folder, .nvmrc is a pipe that lstat shows is not a regular file, and .node-version is one byte
// over 1 MiB. Only package.json's bare node need remains.
TEST_F(ScanTest, LinksFoldersPipesAndLargeFilesCountAsAbsent) {
  Write("real/go.mod", "go 1.22\n");
  Write("real/pnpm-lock.yaml", "");
  Write("r/package.json", "{}");
  Link(Path("real/go.mod"), "r/go.mod");
  Link(Path("real/pnpm-lock.yaml"), "r/pnpm-lock.yaml");
  ASSERT_TRUE(core::MakeDirs(Path("r/yarn.lock")).has_value());
  // A pipe is never opened: reading one would wait for a writer forever.
  ASSERT_EQ(::mkfifo(Path("r/.nvmrc").c_str(), 0600), 0);
  Write("r/.node-version", std::string(1048577, '1'));

  EXPECT_EQ(detail::folderNeeds(Path("r"), "r"), (std::vector<Need>{{"node", "", "r/package.json"}}));
}

TEST_F(ScanTest, ReadSmallLimitAndLineEnds) {
  // Exactly 1048576 bytes are accepted and one more is refused, so the limit includes that size.
  Write("limit", std::string(1048576, 'a'));
  Write("over", std::string(1048577, 'a'));
  Write("crlf", "a\r\nb\rc\r\n\r\n");
  Link(Path("crlf"), "link");

  const auto limit = detail::readSmall(Path("limit"));
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->size(), 1048576u);
  EXPECT_FALSE(detail::readSmall(Path("over")).has_value());
  // Only CR LF pairs become LF; the lone CR between b and c stays.
  EXPECT_EQ(detail::readSmall(Path("crlf")).value_or("?"), "a\nb\rc\n\n");
  // readSmall refuses a link even when it points to a readable file, and it refuses a missing path
  // or a folder.
  EXPECT_FALSE(detail::readSmall(Path("link")).has_value());
  EXPECT_FALSE(detail::readSmall(Path("missing")).has_value());
  EXPECT_FALSE(detail::readSmall(dir()).has_value());

  EXPECT_TRUE(detail::isFile(Path("crlf")));
  // isFile also uses lstat, so a link to a regular file is not a file.
  EXPECT_FALSE(detail::isFile(Path("link")));
  EXPECT_FALSE(detail::isFile(dir()));
  EXPECT_FALSE(detail::isFile(Path("missing")));
}

TEST(EngineNote, EmptyGivesNothing) {
  // An empty engines.node adds no note, so the Source stays the bare path.
  EXPECT_EQ(detail::engineNote(""), "");
  EXPECT_EQ(detail::engineNote("^20"), " (engines.node ^20)");
}

// --- A repository and its subfolders -----------------------------------------------

TEST_F(ScanTest, RepositoryScansDirectSubfoldersInNameOrder) {
  // The root is scanned first, then api before web by name. deep is two levels down, and every
  // skipped name, any dot-name such as .github, the README file and the linked folder are all
  // passed over.
  Write("shop/go.mod", "go 1.22\n");
  Write("shop/web/package.json", R"({"engines": {"node": "20"}})");
  Write("shop/api/go.mod", "go 1.21\n");
  Write("shop/web/deep/go.mod", "go 1.20\n");  // two levels down: never scanned
  Write("shop/README.md", "not a folder");
  for (const char* skipped : {"node_modules", "vendor", "dist", "build", ".git", ".github", ".wrangler"}) {
    Write(std::string("shop/") + skipped + "/go.mod", "go 1.19\n");
  }
  Write("elsewhere/go.mod", "go 1.18\n");
  Link(Path("elsewhere"), "shop/linked");

  EXPECT_EQ(detail::repoNeeds("shop", Path("shop")), (std::vector<Need>{
                                                         {"go", ">=1.22", "shop/go.mod (go 1.22)"},
                                                         {"go", ">=1.21", "shop/api/go.mod (go 1.21)"},
                                                         {"node", "20", "shop/web/package.json (engines.node 20)"},
                                                     }));
}

TEST_F(ScanTest, RepositoryWithoutPathOrFolder) {
  // An empty path returns at once. A missing folder gives nothing either, because no file in it
  // can be read and its subfolders cannot be listed.
  EXPECT_TRUE(detail::repoNeeds("shop", "").empty());
  EXPECT_TRUE(detail::repoNeeds("shop", Path("missing")).empty());
}

}  // namespace
}  // namespace trelvik::require
