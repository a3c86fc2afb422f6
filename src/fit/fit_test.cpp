/*
 * Tests platform-fit parsing and verdicts through tables that use a fixed tool set. It then checks
 * Here's platform choice under different TRELVIK_TEST values, and the PATH lookup behind the real
 * tool test, using programs written into a temporary folder.
 */
#include "fit/fit.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "testing/tempdir.hpp"

namespace trelvik::fit {
namespace {

using Words = std::vector<std::string>;

using testing::ScopedEnv;

// A tool test that knows exactly the given tools.
ToolTest Only(std::set<std::string> present) {
  // The set is captured by copy, so the returned test outlives its argument; matching is exact,
  // which works because Parse hands over lower-cased words.
  return [present](std::string_view tool) { return present.contains(std::string(tool)); };
}

TEST(FitTest, ParseTable) {
  struct Case {
    const char* text;
    Words platforms;
    Words tools;
  } cases[] = {
      {"Windows or Linux", {"windows", "linux"}, {}},
      {"macOS; docker, Kubectl 1.30", {"macos"}, {"docker", "kubectl"}},
      {"Linux and gcc", {"linux"}, {"gcc"}},
      {"Xcode 16 or newer", {}, {"xcode", "newer"}},
      {"mac, OSX, Darwin", {"macos"}, {}},
      {"(macOS)", {"macos"}, {}},
      {"Windows-only", {}, {"windows-only"}},
      {"`docker`,, docker;; ,", {}, {"docker"}},
      {"Ubuntu 24.04 AND Win11", {"linux", "windows"}, {}},
      {"sandwich, orchestra", {}, {"sandwich", "orchestra"}},  // "and"/"or" inside words do not split
      {"() , zsh", {}, {"zsh"}},
      {"n/a", {}, {}},
      {"NA", {}, {}},
      {"None", {}, {}},
      {"-", {}, {}},
      {"", {}, {}},
      {" `` ` ", {}, {}},
  };
  // Worked cases: "Xcode 16 or newer" splits at " or " into "Xcode 16" and "newer", and only each
  // part's first word counts. Any word that is not a platform alias becomes a tool. "Windows-only"
  // is one word and not an alias. In "() , zsh" the "()" trims to an empty word and is dropped.
  for (const Case& c : cases) {
    const Needs n = Parse(c.text);
    EXPECT_EQ(n.Platforms, c.platforms) << c.text;
    EXPECT_EQ(n.Tools, c.tools) << c.text;
  }
}

TEST(FitTest, CheckTable) {
  struct Case {
    const char* requires_text;
    const char* prefers_text;
    const char* platform;
    std::set<std::string> tools;
    Result want;
  } cases[] = {
      {"Windows or Linux", "", "macos", {}, {"needs Windows or Linux - this bench is macOS", "", "windows"}},
      {"macOS; docker, Kubectl 1.30", "", "macos", {},
       {"needs docker, kubectl, which this bench does not have on its PATH", "", ""}},
      {"Linux and gcc", "", "macos", {},
       {"needs Linux - this bench is macOS; needs gcc, which this bench does not have on its PATH", "", "linux"}},
      {"", "Linux, zsh", "macos", {"zsh"},
       {"", "prefers Linux; it can run on this bench - a Linux bench fits it better", "linux"}},
      {"", "Xcode 16 or newer", "macos", {}, {"", "prefers xcode, newer; it can run on this bench", ""}},
      {"mac, OSX, Darwin", "", "macos", {}, {"", "", ""}},
      {"zeta, alpha, mid", "", "macos", {"mid"},
       {"needs alpha, zeta, which this bench does not have on its PATH", "", ""}},
      {"", "zeta, alpha", "macos", {}, {"", "prefers zeta, alpha; it can run on this bench", ""}},
      {"Windows", "Linux, zsh", "macos", {}, {"needs Windows - this bench is macOS", "", "windows"}},
      {"docker", "", "macos", {"docker"}, {"", "", ""}},
      {"Ubuntu", "", "linux", {}, {"", "", ""}},
      {"macOS", "", "linux", {}, {"needs macOS - this bench is Linux", "", "macos"}},
      {"macOS", "", "beos", {}, {"needs macOS - this bench is ", "", "macos"}},
      {"None", "n/a", "macos", {}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    // Worked cases: "Linux and gcc" on macOS joins both block texts with "; ". Missing required
    // tools are sorted ("alpha, zeta"), while preferred ones keep their written order. A block
    // returns before preferences are read, so Soft stays empty, and an unknown bench word such as
    // "beos" shows as an empty name.
    const Result r = Check(c.requires_text, c.prefers_text, c.platform, Only(c.tools));
    EXPECT_EQ(r.Blocked, c.want.Blocked) << c.requires_text << " / " << c.prefers_text;
    EXPECT_EQ(r.Soft, c.want.Soft) << c.requires_text << " / " << c.prefers_text;
    EXPECT_EQ(r.Better, c.want.Better) << c.requires_text << " / " << c.prefers_text;
  }
}

TEST(FitTest, AbsentToolTestCountsEveryToolMissing) {
  // An empty ToolTest and nullptr both give an empty std::function, for which Check counts every
  // tool as missing, whether required or preferred.
  const Result r = Check("git", "zsh", "macos", ToolTest{});
  EXPECT_EQ(r.Blocked, "needs git, which this bench does not have on its PATH");
  EXPECT_EQ(Check("", "zsh", "macos", nullptr).Soft, "prefers zsh; it can run on this bench");
}

TEST(FitTest, HerePlatformFollowsTestFixture) {
  {
    // The cases show that only "1" turns on test-fixture mode ("true" does not). An empty
    // TRELVIK_TEST_PLATFORM falls back to "macos" as if unset.
    ScopedEnv test("TRELVIK_TEST", "1");
    ScopedEnv platform("TRELVIK_TEST_PLATFORM", "Ubuntu");
    EXPECT_EQ(Here().Platform, "Ubuntu");  // taken unchanged, not mapped through the aliases
  }
  {
    ScopedEnv test("TRELVIK_TEST", "1");
    ScopedEnv platform("TRELVIK_TEST_PLATFORM", "");
    EXPECT_EQ(Here().Platform, "macos");
  }
  {
    ScopedEnv test("TRELVIK_TEST", "true");
    ScopedEnv platform("TRELVIK_TEST_PLATFORM", "linux");
    EXPECT_EQ(Here().Platform, "macos");
  }
  {
    ScopedEnv test("TRELVIK_TEST", nullptr);
    ScopedEnv platform("TRELVIK_TEST_PLATFORM", "linux");
    EXPECT_EQ(Here().Platform, "macos");
  }
}

class FitPathTest : public testing::TempDirTest {
 protected:
  void Program(std::string_view rel, int mode) {
    // A bare shell script; `mode` alone decides whether the lookup sees it as executable.
    const std::string p = Write(rel, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
};

TEST_F(FitPathTest, ToolsAreLookedUpOnPath) {
  Program("bin/fitprobe", 0755);
  Program("bin/fitplain", 0644);
  Program("bin/wsl", 0755);
  Program("bin/xcodebuild", 0755);
  ASSERT_TRUE(core::MakeDirs(Path("bin/fitdir")).has_value());
  Program("rel/fitrelative", 0755);

  // The lookup has to get past a relative entry, a missing folder and an empty entry before it
  // reaches bin.
  const std::string path = "rel:" + Path("missing") + "::" + Path("bin");
  ScopedEnv env("PATH", path.c_str());
  EXPECT_TRUE(detail::hasTool("fitprobe"));
  EXPECT_FALSE(detail::hasTool("fitplain"));  // not executable
  EXPECT_FALSE(detail::hasTool("fitdir"));    // a folder
  EXPECT_TRUE(detail::hasTool("gcc"));        // wsl stands in for gcc
  EXPECT_TRUE(detail::hasTool("xcode"));      // looked up as xcodebuild
  EXPECT_FALSE(detail::hasTool("xcodebuild-missing"));
  EXPECT_FALSE(detail::hasTool("bin/fitprobe"));  // a path is not a program name

  // A relative PATH entry never counts, even where it would resolve.
  {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The current folder moves to the temp folder so that "rel" would resolve to rel/fitrelative,
    // and it is put back afterwards.
    ASSERT_EQ(::chdir(dir().c_str()), 0);
    ScopedEnv rel("PATH", "rel");
    EXPECT_FALSE(detail::hasTool("fitrelative"));
    ASSERT_EQ(::chdir(cwd), 0);
  }

  ScopedEnv here("PATH", Path("bin").c_str());
  const Facts facts = Here();
  // With only bin on PATH, Here's tool test finds fitprobe and xcode (through xcodebuild), so
  // nothing blocks and only the absent preferred tool is reported. The platform is passed in, not
  // taken from the facts.
  EXPECT_EQ(Check("fitprobe, xcode", "fitmissing", "macos", facts.HasTool).Soft,
            "prefers fitmissing; it can run on this bench");
}

}  // namespace
}  // namespace trelvik::fit
