/*
 * Tests how SelfPath treats the recorded start word, and the environment override in
 * SelfForChildren. Each test changes process-wide state, which TearDown resets.
 */
#include "core/self.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

class SelfPathTest : public testing::TempDirTest {
 protected:
  // Clears the recorded start and returns to the folder the test began in, before the base class
  // tears down.
  void TearDown() override {
    RememberStart(nullptr);
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    TempDirTest::TearDown();
  }
  std::string cwd_ = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf) ? buf : "/");
  }();
};

TEST_F(SelfPathTest, StartWordMadeAbsoluteWithoutResolvingLinks) {
  const std::string bin = Write("bin/trelvik", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(bin.c_str(), Path("link").c_str()), 0);
  // PATH holds only the temporary bin folder, so the bare name can resolve only there.
  testing::ScopedEnv env("PATH", Path("bin").c_str());
  ASSERT_EQ(::chdir(Path("").c_str()), 0);
  // Read back with getcwd after the chdir, so the expected text matches the folder that
  // RememberStart records.
  const std::string here = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf));
  }();

  struct Case {
    const char* argv0;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/trelvik/bin/trelvik", "/opt/trelvik/bin/trelvik"},  // absolute: unchanged
      {"./link", here + "/link"},                                // relative: joined, link kept
      {"bin/trelvik", here + "/bin/trelvik"},
      {"trelvik", bin},                                          // a bare name: found on PATH
  };
  for (const Case& c : cases) {
    RememberStart(c.argv0);
    EXPECT_EQ(SelfPath(), c.want) << c.argv0;
  }
}

TEST_F(SelfPathTest, ChildrenGetTheOverrideFirst) {
  RememberStart("/usr/local/bin/trelvik");
  {
    testing::ScopedEnv env("TRELVIK_SELF", "/elsewhere/trelvik");
    EXPECT_EQ(SelfForChildren(), "/elsewhere/trelvik");
  }
  // An empty override counts as unset, so the recorded start path is used.
  testing::ScopedEnv env("TRELVIK_SELF", "");
  EXPECT_EQ(SelfForChildren(), "/usr/local/bin/trelvik");
}

TEST_F(SelfPathTest, WithoutARecordedStartTheSystemsPathServes) {
  RememberStart(nullptr);
  EXPECT_EQ(SelfPath(), ExecutablePath().value_or(""));
  EXPECT_FALSE(SelfPath().empty());
}

}  // namespace
}  // namespace trelvik::core
