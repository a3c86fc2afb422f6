#include "effects/userpath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

class UserPathTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST")
        .Unset("TRELVIK_USER_PATH_FILE")
        .Set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "");
  }
  void UseStandIn(std::string_view content) {
    env_.Set("TRELVIK_USER_PATH_FILE", Write("userpath", content));
  }
  static std::string CurrentPath() { return std::getenv("PATH"); }

  testing::ScopedEnv env_;
};

TEST_F(UserPathTest, RefreshAppendsMissingEntriesOnly) {
  const struct {
    const char* stand_in;
    const char* path;
    const char* after;
  } cases[] = {
      // Trailing slashes and letter case do not make an entry new.
      {"/a:/b\n", "/usr/bin:/a/", "/usr/bin:/a/:/b"},
      {"/A//:/usr/BIN", "/usr/bin:/a", "/usr/bin:/a"},
      // Repeats and blank entries are added at most once; entries are trimmed.
      {"/c: :/c:  /d  ::/c/", "/usr/bin", "/usr/bin:/c:/d"},
      // An added entry keeps its own trailing slash.
      {"/e/\r\n", "/usr/bin", "/usr/bin:/e/"},
      // An empty PATH gets no leading separator.
      {"/f", "", "/f"},
  };
  // Worked case: "/c: :/c:  /d  ::/c/" splits at ":" into "/c", " ", "/c", "  /d  ", "" and "/c/".
  // The blank pieces trim to nothing, "/c" is added once, "/d" is added trimmed, and "/c/" has key
  // "/c", already seen. With "/e/\r\n", ReadUserPath strips the line end, while the slash stays
  // because only the comparison key drops it.
  for (const auto& c : cases) {
    UseStandIn(c.stand_in);
    env_.Set("PATH", c.path);
    RefreshPath();
    EXPECT_EQ(CurrentPath(), c.after) << c.stand_in << " onto " << c.path;
  }
}

TEST_F(UserPathTest, RefreshExpandsEntries) {
  env_.Set("TRELVIK_TEST_TOOLS", "/opt/tools");
  UseStandIn("%TRELVIK_TEST_TOOLS%/bin:/x");
  env_.Set("PATH", "/usr/bin");
  RefreshPath();
  EXPECT_EQ(CurrentPath(), "/usr/bin:/opt/tools/bin:/x");

  env_.Set("PATH", "/usr/bin");
  // A given expander replaces ExpandWindowsVars rather than running after it, so the %NAME%
  // reference stays literal here.
  RefreshPath([](std::string_view e) { return "/mapped" + std::string(e); });
  EXPECT_EQ(CurrentPath(), "/usr/bin:/mapped%TRELVIK_TEST_TOOLS%/bin:/mapped/x");
}

TEST_F(UserPathTest, RefreshHasNoSourceWithoutStandIn) {
  env_.Set("PATH", "/usr/bin");
  RefreshPath();
  env_.Set("TRELVIK_TEST", "1");
  RefreshPath();
  EXPECT_EQ(CurrentPath(), "/usr/bin");

  // An unreadable stand-in leaves PATH alone too.
  env_.Set("TRELVIK_USER_PATH_FILE", dir());
  RefreshPath();
  EXPECT_EQ(CurrentPath(), "/usr/bin");
}

TEST_F(UserPathTest, StandInReadAndWrite) {
  EXPECT_EQ(UserPathSeparator(), ";");
  UseStandIn("/a:/b\r\n\r\n");
  EXPECT_EQ(UserPathSeparator(), ":");
  EXPECT_EQ(ReadUserPath().value(), "/a:/b");

  ASSERT_TRUE(WriteUserPath("/a:/b:/c\r\n").has_value());
  // The write stores the value exactly, line end included; only reading trims, and it trims every
  // trailing CR and LF.
  EXPECT_EQ(Read("userpath"), "/a:/b:/c\r\n");

  env_.Set("TRELVIK_USER_PATH_FILE", Path("absent"));
  EXPECT_EQ(ReadUserPath().value(), "");

  env_.Set("TRELVIK_USER_PATH_FILE", dir());
  EXPECT_FALSE(ReadUserPath().has_value());

  // The folder is not made for the file.
  env_.Set("TRELVIK_USER_PATH_FILE", Path("nofolder/userpath"));
  EXPECT_FALSE(WriteUserPath("/a").has_value());
  EXPECT_FALSE(core::Exists(Path("nofolder")));
}

TEST_F(UserPathTest, WriteReplacesThroughLinkAndKeepsMode) {
  // The target starts at 0600, so the check can tell a kept mode from the 0644 that WriteUserPath
  // asks for.
  Write("real-path", "old");
  ASSERT_EQ(::chmod(Path("real-path").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(Path("real-path").c_str(), Path("link").c_str()), 0);
  env_.Set("TRELVIK_USER_PATH_FILE", Path("link"));
  ASSERT_TRUE(WriteUserPath("/new").has_value());
  EXPECT_TRUE(core::IsSymlink(Path("link")));
  EXPECT_EQ(Read("real-path"), "/new");
  struct stat st;
  ASSERT_EQ(::stat(Path("real-path").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UserPathTest, TestModeWithoutStandInRecordsWrites) {
  env_.Set("TRELVIK_TEST", "1");
  ASSERT_TRUE(WriteUserPath("/a;/b").has_value());
  // Record adds a newline to the stored value. Reading back still gives empty, because the record
  // is never a source for ReadUserPath.
  EXPECT_EQ(Read("rec/userpath.log"), "/a;/b\n");
  EXPECT_EQ(ReadUserPath().value(), "");
}

TEST_F(UserPathTest, NoValueOutsideTestModeWithoutStandIn) {
  auto read = ReadUserPath();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "no user PATH value on this platform");
  auto written = WriteUserPath("/a");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "no user PATH value on this platform");
  EXPECT_FALSE(core::Exists(Path("rec")));
}

TEST_F(UserPathTest, ExpandWindowsVarsTable) {
  env_.Set("TRELVIK_TEST_HOME", "/h").Set("TRELVIK_TEST_EMPTY", "").Unset("TRELVIK_TEST_UNSET");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%TRELVIK_TEST_HOME%\\bin", "/h\\bin"},
      {"%TRELVIK_TEST_UNSET%\\bin", "%TRELVIK_TEST_UNSET%\\bin"},
      {"50%%", "50%%"},
      {"a%b", "a%b"},
      {"x%TRELVIK_TEST_EMPTY%y", "xy"},
      {"%trelvik_test_home%", "%trelvik_test_home%"},  // names are case-sensitive
      {"%TRELVIK_TEST_HOME%%TRELVIK_TEST_HOME%", "/h/h"},
      // Scanning resumes after the pair's second "%", which opens nothing more.
      {"%TRELVIK_TEST_UNSET%TRELVIK_TEST_HOME%", "%TRELVIK_TEST_UNSET%TRELVIK_TEST_HOME%"},
      {"", ""},
  };
  // Worked cases: in "50%%" the pair encloses an empty name, so getenv is skipped and "%%" is
  // copied. In "a%b" no closing "%" follows, so the rest is copied unchanged. A set-but-empty
  // variable vanishes, unlike an unset one.
  for (const auto& c : cases) EXPECT_EQ(ExpandWindowsVars(c.in), c.out) << c.in;

  // A replaced value is not scanned again.
  env_.Set("TRELVIK_TEST_LOOP", "%TRELVIK_TEST_HOME%");
  // The value goes to the output while scanning continues in the input past the closing "%", so
  // the reference inside the value is never looked up.
  EXPECT_EQ(ExpandWindowsVars("%TRELVIK_TEST_LOOP%"), "%TRELVIK_TEST_HOME%");
}

}  // namespace
}  // namespace trelvik::effects
