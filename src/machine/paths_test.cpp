/*
 * Tests for the per-user folder lookups, the folder-text helpers and WriteText. Each test sets the
 * variables it relies on through a ScopedEnv, so results depend on TRELVIK_HOME, HOME, PATH and
 * the like rather than on the host. File tests work inside the fixture's temporary folder through
 * Path, Write and Read. Platform rules get an explicit Os, so Darwin, Linux and Windows behaviour
 * is checked from one machine, while WriteText is checked on real files with lstat, chmod and
 * symlink.
 */
#include "machine/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/paths.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

using testing::ScopedEnv;

class PathsTest : public testing::TempDirTest {};

// With TRELVIK_HOME set, every folder derives from it even though LOCALAPPDATA and APPDATA are
// also set; once it is removed, HOME and the two AppData variables are taken as given.
TEST_F(PathsTest, HomeFollowsTheSubstituteHomeEverywhere) {
  ScopedEnv env;
  env.Set("TRELVIK_HOME", "/sub/home").Set("HOME", "/real").Set("LOCALAPPDATA", "/lad").Set("APPDATA", "/ad");
  EXPECT_EQ(HomeDir(), "/sub/home");
  EXPECT_EQ(LocalAppData(), "/sub/home/AppData/Local");
  EXPECT_EQ(RoamingAppData(), "/sub/home/AppData/Roaming");
  EXPECT_EQ(LocalBin(), "/sub/home/.local/bin");
  env.Unset("TRELVIK_HOME");
  EXPECT_EQ(HomeDir(), "/real");
  EXPECT_EQ(LocalAppData(), "/lad");
  EXPECT_EQ(RoamingAppData(), "/ad");
}

// Without npm_config_prefix only Windows has an npm folder, roaming AppData plus npm; with it,
// Windows takes the prefix itself and other platforms append bin.
TEST_F(PathsTest, NpmGlobalBinPerPlatform) {
  ScopedEnv env;
  env.Set("TRELVIK_HOME", "/h").Unset("npm_config_prefix");
  EXPECT_EQ(NpmGlobalBin(Os::Darwin), "");
  EXPECT_EQ(NpmGlobalBin(Os::Windows), "/h/AppData/Roaming/npm");
  env.Set("npm_config_prefix", "/opt/npm");
  EXPECT_EQ(NpmGlobalBin(Os::Linux), "/opt/npm/bin");
  EXPECT_EQ(NpmGlobalBin(Os::Windows), "/opt/npm");
}

// The override is returned although no such file exists, so the recorded program path is never
// checked for existence.
TEST_F(PathsTest, SelfExeIsTheOverrideUnchecked) {
  ScopedEnv env("TRELVIK_EXE", "/no/such/trelvik");
  EXPECT_EQ(SelfExe(), "/no/such/trelvik");
}

// Only paths strictly below the home folder are shortened; the home folder itself and paths
// outside it come back unchanged.
TEST_F(PathsTest, TildeOnlyInsideHome) {
  ScopedEnv env("TRELVIK_HOME", dir());
  ASSERT_TRUE(core::MakeDirs(Path("a/b")).has_value());
  EXPECT_EQ(Tilde(Path("a/b")), "~/a/b");
  EXPECT_EQ(Tilde(dir()), dir());
  EXPECT_EQ(Tilde("/elsewhere"), "/elsewhere");
}

// Only a name between a pair of percent signs is replaced. "%NOSUCHVAR%\\x%" keeps the unknown
// name with both signs and the trailing lone sign, while a variable set to empty removes its
// reference. Darwin shows that USERPROFILE and APPDATA follow TRELVIK_HOME off Windows too.
TEST_F(PathsTest, ExpandPercentCases) {
  ScopedEnv env;
  env.Set("TRELVIK_HOME", "/h").Set("EMPTYVAR", "").Unset("NOSUCHVAR");
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"a lone percent stays", "50%", "50%"},
      {"a doubled percent stays", "a%%b", "a%%b"},
      {"userprofile in any case", "%userprofile%\\x", "/h\\x"},
      {"appdata follows the substitute home", "%APPDATA%", "/h/AppData/Roaming"},
      {"a missing variable stays as written", "%NOSUCHVAR%\\x%", "%NOSUCHVAR%\\x%"},
      {"an empty variable disappears", "a%EMPTYVAR%b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPercent(c.in, Os::Darwin), c.want) << c.name;
}

// HOME resolves to TRELVIK_HOME, not the HOME variable. A dollar that starts no name stays, empty
// braces vanish, and an unclosed "${" is dropped with the text after it kept, so "a${Vb" gives
// "aVb".
TEST_F(PathsTest, ExpandVarsCases) {
  ScopedEnv env;
  env.Set("TRELVIK_HOME", "/h").Set("HOME", "/real").Set("V", "val").Unset("NOSUCH");
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"HOME follows the substitute home", "$HOME/x", "/h/x"},
      {"unset becomes empty", "$NOSUCH/x", "/x"},
      {"braces", "${V}x", "valx"},
      {"a dollar at the end stays", "a$", "a$"},
      {"a dollar before a slash stays", "a$/b", "a$/b"},
      {"empty braces are dropped", "a${}b", "ab"},
      {"unclosed braces are dropped, the rest kept", "a${Vb", "aVb"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandVars(c.in), c.want) << c.name;
}

// The quoted, slash-terminated text matches the bare lower-case one on macOS because quotes and
// trailing separators are stripped and case is folded; on Linux the case difference remains.
TEST_F(PathsTest, ComparableDirFoldsCaseExceptOnLinux) {
  const std::string quoted = "\"/Users/Ann/.local/bin/\"";
  EXPECT_EQ(ComparableDir(quoted, Os::Darwin), ComparableDir("/users/ann/.local/bin", Os::Darwin));
  EXPECT_NE(ComparableDir(quoted, Os::Linux), ComparableDir("/users/ann/.local/bin", Os::Linux));
  EXPECT_EQ(ComparableDir("  ", Os::Linux), "");
}

// The folder comes first and the path second. "/a/bc" shows matching works on whole path
// components, not on a text prefix. Empty, blank or quoted-empty texts on either side never match.
TEST_F(PathsTest, WithinCases) {
  struct Case {
    const char* name;
    const char* folder;
    const char* path;
    Os os;
    bool want;
  } cases[] = {
      {"the folder itself", "/a/b", "/a/b/", Os::Linux, true},
      {"a file below it", "/a/b", "/a/b/c/d", Os::Linux, true},
      {"the order matters", "/a/b/c", "/a/b", Os::Linux, false},
      {"a sibling sharing the prefix", "/a/b", "/a/bc", Os::Linux, false},
      {"case counts on Linux", "/A/b", "/a/b/c", Os::Linux, false},
      {"case folds on macOS", "/Users/Ann", "/users/ann/.local/bin/claude", Os::Darwin, true},
      {"backslashes on Windows", "C:\\Users\\ann", "c:\\users\\ann\\npm\\codex.cmd", Os::Windows, true},
      {"everything absolute is below the root", "/", "/a", Os::Linux, true},
      {"the root is itself", "/", "/", Os::Linux, true},
      {"no folder", "", "/a", Os::Linux, false},
      {"a blank folder is no folder", "  ", "/a", Os::Linux, false},
      {"a quoted-empty folder is no folder", "\"\"", "/a", Os::Linux, false},
      {"no path", "/a", "", Os::Linux, false},
      {"a blank path is no path", "/", "  ", Os::Linux, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Within(c.folder, c.path, c.os), c.want) << c.name;
}

TEST_F(PathsTest, IsYesCases) {
  struct Case {
    const char* name;
    const char* answer;
    bool want;
  } cases[] = {
      {"y", "y", true},
      {"yes in mixed case with blanks", " YeS\t", true},
      {"a longer word", "yesterday", false},
      {"half the word", "ye", false},
      {"no", "n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsYes(c.answer), c.want) << c.name;
}

// Trailing separators of either kind go, but a root keeps one separator, so "//" becomes "/".
TEST_F(PathsTest, WithoutTrailingSeparatorsKeepsARoot) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"slashes", "/a/b//", "/a/b"},
      {"backslashes", "C:\\Dev\\", "C:\\Dev"},
      {"the root", "/", "/"},
      {"a doubled root", "//", "/"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutTrailingSeparators(c.in), c.want) << c.name;
}

// The first two calls leave PATH untouched because the folder is already on it: a trailing slash
// is ignored on Linux and case is ignored on Darwin. Only the new folder is put in front, joined
// with the Linux list separator.
TEST_F(PathsTest, PrependProcessPathSkipsAFolderAlreadyThere) {
  ScopedEnv env("PATH", "/usr/local/bin:/usr/bin");
  PrependProcessPath("/usr/local/bin/", Os::Linux);
  EXPECT_EQ(core::Getenv("PATH"), "/usr/local/bin:/usr/bin");
  PrependProcessPath("/USR/BIN", Os::Darwin);
  EXPECT_EQ(core::Getenv("PATH"), "/usr/local/bin:/usr/bin");
  PrependProcessPath("/opt/x", Os::Linux);
  EXPECT_EQ(core::Getenv("PATH"), "/opt/x:/usr/local/bin:/usr/bin");
}

// An empty list hashes the empty text; because the parts are joined in order, swapping them
// changes the fingerprint.
TEST_F(PathsTest, FingerprintOfNothingIsTheEmptyDigest) {
  EXPECT_EQ(Fingerprint({}), "E3B0C44298FC1C14");
  EXPECT_NE(Fingerprint({"a", "b"}), Fingerprint({"b", "a"}));
}

TEST_F(PathsTest, ReadRecordRules) {
  // The key matches case-sensitively. "channel" skips "Channel: beta" and the blank-valued second
  // line, then returns the third value with outer blanks and the carriage return trimmed but the
  // inner double space kept.
  const std::string file = Write("rec.md", "Channel: beta\r\n  channel :  \n  channel :  Release  one  \r\nchannel: x\n");
  EXPECT_EQ(ReadRecord(file, "channel"), "Release  one");
  EXPECT_EQ(ReadRecord(file, "Channel"), "beta");
  EXPECT_EQ(ReadRecord(Path("missing.md"), "channel"), "");
}

TEST_F(PathsTest, FirstAndLastNonEmptyLines) {
  EXPECT_EQ(FirstNonEmpty("\n  \n  first \nsecond"), "  first ");
  EXPECT_EQ(LastNonEmpty("one\n two \n\n"), "two");
  EXPECT_EQ(LastNonEmpty(" \n "), "");
}

// ---- Whole-file writes of the person's files ----

int modeOf(const std::string& path) {
  // The permission and special bits of the path itself, not of a link's target, because lstat is
  // used; -1 when it cannot be examined.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The first write creates both missing folders. After chmod to 0644, a second write with an
// execute mode restores 0755, because an execute bit overrides the kept mode.
TEST_F(PathsTest, WriteTextMakesFoldersAndAppliesAnExecuteMode) {
  const std::string script = Path("new/deeper/launch");
  ASSERT_TRUE(WriteText(script, "#!/bin/sh\n", 0755).has_value());
  EXPECT_EQ(modeOf(script), 0755);
  ASSERT_TRUE(::chmod(script.c_str(), 0644) == 0);
  ASSERT_TRUE(WriteText(script, "#!/bin/sh\necho\n", 0755).has_value());
  EXPECT_EQ(modeOf(script), 0755);  // executable again
  EXPECT_EQ(Read("new/deeper/launch"), "#!/bin/sh\necho\n");
}

// A mode without execute bits does not replace an existing file's mode, so 0600 survives a write
// asked for with 0644.
TEST_F(PathsTest, WriteTextKeepsTheModeOfAnExistingFile) {
  const std::string file = Write("profile", "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(WriteText(file, "new\n", 0644).has_value());
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(Read("profile"), "new\n");
}

TEST_F(PathsTest, WriteTextReplacesALinkedDotfileThroughItsLink) {
  // ~/.zshrc linked into a dotfiles clone: the link stays, the clone's file
  // gets the text.
  const std::string real = Write("dotfiles/zshrc", "export A=1\n");
  const std::string link = Path("home/.zshrc");
  ASSERT_TRUE(core::MakeDirs(Path("home")).has_value());
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteText(link, "export A=2\n", 0644).has_value());
  EXPECT_TRUE(core::IsSymlink(link));
  EXPECT_EQ(Read("dotfiles/zshrc"), "export A=2\n");
}

TEST_F(PathsTest, WriteTextThroughALinkAppliesTheModeToTheLinkedFile) {
  struct Case {
    const char* name;
    int existingMode;    // the linked file's mode before, 0 when there is none
    const char* linkTo;  // as the link spells it: relative to the link's folder
    const char* file;    // where the text lands, under the test folder
    int mode;
    int want;
  } cases[] = {
      {"an execute mode makes a linked file executable", 0644, "../dotfiles/run", "x/dotfiles/run", 0755, 0755},
      {"a plain mode keeps the linked file's own", 0600, "../dotfiles/rc", "y/dotfiles/rc", 0644, 0600},
      {"a broken link gets its file and folder made", 0, "../new/deeper/run", "z/new/deeper/run", 0755, 0755},
  };
  for (const Case& c : cases) {
    // The first letter of the file path names the case's own top folder, so each case gets a
    // separate home/link and target.
    const std::string top = std::string(c.file).substr(0, 1);
    if (c.existingMode != 0) {
      const std::string real = Write(c.file, "old\n");
      ASSERT_EQ(::chmod(real.c_str(), static_cast<mode_t>(c.existingMode)), 0) << c.name;
    }
    ASSERT_TRUE(core::MakeDirs(Path(top + "/home")).has_value()) << c.name;
    const std::string link = Path(top + "/home/link");
    ASSERT_EQ(::symlink(c.linkTo, link.c_str()), 0) << c.name;
    ASSERT_TRUE(WriteText(link, "#!/bin/sh\n", c.mode).has_value()) << c.name;
    EXPECT_TRUE(core::IsSymlink(link)) << c.name;
    EXPECT_EQ(Read(c.file), "#!/bin/sh\n") << c.name;
    // The real file is examined, not the link, so this is the target's mode.
    EXPECT_EQ(modeOf(Path(c.file)), c.want) << c.name;
  }
}

TEST_F(PathsTest, WriteTextReplacesRatherThanRewritesInPlace) {
  // A reader holding the old file keeps reading the old text: the new text
  // is a new file renamed over the name, never the old one truncated.
  const std::string file = Write("BENCH.md", "old tables\n");
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(WriteText(file, "new\n", 0644).has_value());
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(Read("BENCH.md"), "new\n");
}

TEST_F(PathsTest, WriteTextLeavesTheOldFileWhenTheWriteFails) {
  // Root ignores the folder's permissions, so the failure this test needs cannot happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  const std::string file = Write("ro/BENCH.md", "tables\n");
  // Without write permission on the folder, no temporary file can be made beside the target, so
  // WriteText fails before the old file is touched.
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  EXPECT_FALSE(WriteText(file, "new\n", 0644).has_value());
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0755), 0);
  EXPECT_EQ(Read("ro/BENCH.md"), "tables\n");
}

}  // namespace
}  // namespace trelvik::machine
