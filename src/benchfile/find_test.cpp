/*
 * Tests the pointer file, the BENCH.md search, the path comparisons and the private folder.
 * Environment variables and the working folder change only inside scopes that restore them, so
 * each case sees just the places it sets up. FindTest also clears TRELVIK_BENCH and points
 * TRELVIK_POINTER into the temporary folder. Paths go through realpath before comparing, because
 * the temporary folder may itself lie behind a link.
 */
#include "benchfile/find.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::benchfile {
namespace {

using testing::ScopedEnv;

// Changes the working folder for its lifetime and returns to the previous one on destruction. It
// falls back to "/" when the previous folder cannot be read.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char* c = ::getcwd(nullptr, 0);
    old_ = c ? c : "/";
    std::free(c);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// Resolves links for comparison, and returns p unchanged when realpath fails.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  std::free(r);
  return out;
}

class PointerTest : public testing::TempDirTest {};

// The pointer's place is read from the environment on every call. TRELVIK_POINTER comes first,
// then the configuration folder under HOME (with XDG_CONFIG_HOME unset). With HOME unset as well
// there is no place at all: reading gives "" and writing fails with the fixed message.
TEST_F(PointerTest, PlaceFollowsTheEnvironmentAtCallTime) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv pointer("TRELVIK_POINTER", Path("p.md"));
    EXPECT_EQ(PointerFile(), Path("p.md"));
  }
  ScopedEnv pointer("TRELVIK_POINTER", "");
  {
    ScopedEnv home("HOME", dir());
    const std::string file = PointerFile();
    EXPECT_TRUE(file.starts_with(dir() + "/")) << file;
    EXPECT_TRUE(file.ends_with("/Trelvik/trelvik.md")) << file;
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(PointerFile(), "");
  EXPECT_EQ(ReadPointer(), "");
  auto written = WritePointer("/dev/x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "no user config folder");
}

// Writing twice replaces the file, so ReadPointer sees the second folder. The file's mode is
// checked to be 0644.
TEST_F(PointerTest, WriteThenRead) {
  ScopedEnv pointer("TRELVIK_POINTER", Path("cfg/Trelvik/trelvik.md"));
  auto written = WritePointer("/Users/me/Dev");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, Path("cfg/Trelvik/trelvik.md"));
  EXPECT_EQ(Read("cfg/Trelvik/trelvik.md"),
            "# Where trelvik finds this person's bench. Written by setup.\n\nCodingFolder: /Users/me/Dev\n");
  struct stat st;
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadPointer(), "/Users/me/Dev");

  ASSERT_TRUE(WritePointer("/other").has_value());
  EXPECT_EQ(ReadPointer(), "/other");
}

// These cases trace the line rule. The key must start the line, in this exact case, so lowercase
// and indented lines are ignored. Spaces around the value are trimmed but backticks are kept. The
// first of two lines wins, and a last line without a line end still counts.
TEST_F(PointerTest, ReadingTheLine) {
  struct Case {
    std::string content, folder;
  } cases[] = {
      {"# x\n\nCodingFolder:   /a b  \r\n", "/a b"},
      {"CodingFolder:/tight\n", "/tight"},
      {"codingfolder: /lower\n", ""},
      {" CodingFolder: /indented\n", ""},
      {"CodingFolder: `/ticks`\n", "`/ticks`"},
      {"Note: x\nCodingFolder: /first\nCodingFolder: /second\n", "/first"},
      {"CodingFolder: /no-newline", "/no-newline"},
      {"nothing here\n", ""},
  };
  ScopedEnv pointer("TRELVIK_POINTER", Path("pointer.md"));
  for (const Case& c : cases) {
    Write("pointer.md", c.content);
    EXPECT_EQ(ReadPointer(), c.folder) << c.content;
  }
  ScopedEnv missing("TRELVIK_POINTER", Path("missing.md"));
  EXPECT_EQ(ReadPointer(), "");
}

class FindTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bench_.emplace("TRELVIK_BENCH", std::nullopt);
    pointer_.emplace("TRELVIK_POINTER", Path("pointer.md"));  // never the person's own
  }
  void TearDown() override {
    pointer_.reset();
    bench_.reset();
  }
  std::optional<ScopedEnv> bench_, pointer_;
};

// A folder that holds BENCH.md is refused as the explicit path. A relative explicit path comes
// back absolute, resolved against the working folder.
TEST_F(FindTest, ExplicitPathIsTheOnlyPlaceTried) {
  const std::string folder = Path("coding");
  Write("coding/BENCH.md", "Name: n\n");
  auto at_folder = Find(folder);
  ASSERT_FALSE(at_folder.has_value());
  EXPECT_EQ(at_folder.error().message, "no BENCH.md at " + folder);

  auto missing = Find("nowhere/BENCH.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no BENCH.md at nowhere/BENCH.md");

  ScopedCwd cwd(dir());
  auto relative = Find("coding/BENCH.md");
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  EXPECT_EQ(RealPath(*relative), RealPath(Path("coding/BENCH.md")));
  EXPECT_TRUE(core::IsAbs(*relative));
}

// Removing candidates one by one shows the order. TRELVIK_BENCH comes first; when it names a
// missing file, the pointer's folder is next. After that comes the nearest ancestor of work/a/b/c
// holding BENCH.md, then farther ones.
TEST_F(FindTest, CandidatesInOrder) {
  const std::string pointed = Write("pointed/BENCH.md", "");
  Write("pointer.md", "CodingFolder: " + Path("pointed") + "\n");
  const std::string named = Write("named.md", "");
  const std::string outer = Write("work/BENCH.md", "");
  const std::string inner = Write("work/a/BENCH.md", "");
  ASSERT_TRUE(core::MakeDirs(Path("work/a/b/c")).has_value());
  ScopedCwd cwd(Path("work/a/b/c"));

  {
    ScopedEnv bench("TRELVIK_BENCH", named);
    EXPECT_EQ(Find().value_or("?"), named);
  }
  {
    ScopedEnv bench("TRELVIK_BENCH", Path("missing.md"));
    EXPECT_EQ(Find().value_or("?"), pointed);
  }
  ASSERT_EQ(::unlink(pointed.c_str()), 0);
  EXPECT_EQ(RealPath(Find().value_or("?")), RealPath(inner)) << "the nearest ancestor comes first";
  ASSERT_EQ(::unlink(inner.c_str()), 0);
  EXPECT_EQ(RealPath(Find().value_or("?")), RealPath(outer));
  ASSERT_EQ(::unlink(outer.c_str()), 0);
  ASSERT_TRUE(core::MakeDirs(Path("work/BENCH.md")).has_value());  // a folder is no candidate

  // The final "not found" holds only when no folder above the temporary folder has a BENCH.md, so
  // the test skips on such a machine instead of failing.
  for (std::string d = core::Dir(RealPath(dir()));; d = core::Dir(d)) {
    if (core::Exists(core::Join(d, "BENCH.md"))) GTEST_SKIP() << "a BENCH.md lies above the test folder";
    if (d == "/") break;
  }
  auto none = Find();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no BENCH.md found");
}

// The cases cover the depth limit, the exact-case name, the root, and a nested Trel-Vik, where the
// nearer one wins.
TEST(BesideProgramTest, TrelVikFolderUpToThreeLevelsAbove) {
  struct Case {
    std::string program, bench;
  } cases[] = {
      {"/x/Trel-Vik/prog", "/x/BENCH.md"},
      {"/x/Trel-Vik/a/prog", "/x/BENCH.md"},
      {"/x/Trel-Vik/a/b/c/prog", "/x/BENCH.md"},
      {"/x/Trel-Vik/a/b/c/d/prog", ""},
      {"/Trel-Vik/prog", "/BENCH.md"},
      {"/x/trel-vik/prog", ""},
      {"/y/Trel-Vik/x/Trel-Vik/a/prog", "/y/Trel-Vik/x/BENCH.md"},
      {"/prog", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::BesideProgram(c.program), c.bench) << c.program;
}

class PathTest : public testing::TempDirTest {};

// ComparablePath keeps links, cleans "." and "..", and trims "/" and "\" alike. SamePath always
// ignores case, and the ÄPFEL case shows this reaches beyond ASCII. SamePlace ignores case here
// only if the volume does, and this machine's volumes do not.
TEST_F(PathTest, ComparableAndSame) {
  ScopedCwd cwd(dir());
  const std::string here = RealPath(dir());
  EXPECT_EQ(ComparablePath(""), "");
  EXPECT_EQ(ComparablePath("/"), "");
  EXPECT_EQ(ComparablePath("/a/b//"), "/a/b");
  EXPECT_EQ(ComparablePath("/a/b\\"), "/a/b");
  EXPECT_EQ(ComparablePath("/a/./c/../b"), "/a/b");
  EXPECT_EQ(ComparablePath("rel/x/"), here + "/rel/x");

  EXPECT_TRUE(SamePath("/Dev/Repo/", "/dev/repo"));
  EXPECT_TRUE(SamePath("/Dev/ÄPFEL", "/dev/äpfel"));
  EXPECT_TRUE(SamePath("x", here + "/X"));
  EXPECT_FALSE(SamePath("/dev/repo", "/dev/repo2"));

  // The volumes of this machine count letter case.
  EXPECT_TRUE(SamePlace("/dev/repo/", "/dev/./repo"));
  EXPECT_TRUE(SamePlace("x", here + "/x"));
  EXPECT_FALSE(SamePlace("/dev/Repo", "/dev/repo"));
  EXPECT_FALSE(SamePlace("/dev/repo", "/dev/repo2"));
}

// Only the existing part is resolved through the link. The missing names are reappended after
// cleaning, so the "..", the double slash and the trailing slash all vanish.
TEST_F(PathTest, ResolveKeepsTheMissingTail) {
  ASSERT_TRUE(core::MakeDirs(Path("real/sub")).has_value());
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  const std::string real = RealPath(Path("real"));
  EXPECT_EQ(Resolve(Path("link/sub")), real + "/sub");
  EXPECT_EQ(Resolve(Path("link/missing/deeper")), real + "/missing/deeper");
  EXPECT_EQ(Resolve(Path("link//sub/../missing/")), real + "/missing");
}

// The folder itself is not inside. A link resolves on either side. TOP is another folder than top,
// and topper is not a child of top. An empty side gives false, and "/" contains any absolute path.
TEST_F(PathTest, PathInside) {
  ASSERT_TRUE(core::MakeDirs(Path("top/inner")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("topper")).has_value());
  Write("top/file.md", "");
  ASSERT_EQ(::symlink(Path("top").c_str(), Path("alias").c_str()), 0);

  struct Case {
    std::string p, dir;
    bool inside;
  } cases[] = {
      {Path("top"), Path("top"), false},
      {Path("top/"), Path("top"), false},
      {Path("top/file.md"), Path("top"), true},
      {Path("top/file.md"), Path("alias"), true},
      {Path("alias/inner"), Path("top/"), true},
      // Linux volumes count letter case: TOP is another folder than top.
      {Path("TOP/new/file"), Path("top"), false},
      {Path("topper"), Path("top"), false},
      {Path("top"), Path("top/inner"), false},
      {"", Path("top"), false},
      {Path("top/file.md"), "", false},
      {Path("top/file.md"), "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathInside(c.p, c.dir), c.inside) << c.p << " in " << c.dir;
}

// A folder whose name differs from the planning folder's only in letter case
// is another folder on a volume that counts case, so nothing in it is inside;
// only a volume that folds case makes the two one.
TEST(InsideText, LetterCaseCountsUnlessTheVolumeFoldsIt) {
  // fold is passed in directly, so both kinds of volume are tested on any machine.
  struct Case {
    std::string name, p, dir;
    bool fold, inside;
  } cases[] = {
      {"exact", "/dev/plan/a.md", "/dev/plan", false, true},
      {"other case on a case-sensitive volume", "/dev/Plan/a.md", "/dev/plan", false, false},
      {"other case on a folding volume", "/dev/Plan/a.md", "/dev/plan", true, true},
      {"sibling with a longer name", "/dev/planx/a.md", "/dev/plan", true, false},
      {"the folder itself", "/dev/plan", "/dev/plan", true, false},
      {"root", "/a", "", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::insideText(c.p, c.dir, c.fold), c.inside) << c.name;
}

// StateDir returns the same path when the folder already exists. It returns "" for an empty coding
// folder, or one that is a plain file, where the private folder cannot be made.
TEST_F(PathTest, StateDirMakesTheFolders) {
  EXPECT_EQ(StateDir(""), "");
  const std::string made = StateDir(Path("new/coding"));
  EXPECT_EQ(made, Path("new/coding/.bench"));
  EXPECT_TRUE(core::IsDir(made));
  EXPECT_EQ(StateDir(Path("new/coding")), made);  // already there

  const std::string file = Write("plain-file", "");
  EXPECT_EQ(StateDir(file), "");
}

}  // namespace
}  // namespace trelvik::benchfile
