/*
 * Exercises the identity code against real files in a temporary folder, with the environment
 * redirected so that gh's configuration, the bench and the gh program all belong to the test.
 * Fixture helpers write hosts.yml and the cache file, and install a shell-script gh whose output,
 * exit status and "ran" marker the tests control. Table-driven cases rewrite the same files on
 * each pass; this works because every call under test reads those files afresh.
 */
#include "projects/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/timefmt.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::projects {
namespace {

using namespace std::chrono_literals;

// Must match the message in identity.cpp character for character, since the failure tests compare
// the whole message.
constexpr std::string_view kUnverified =
    "Cannot verify current GitHub identity. Restore gh access; no other user selection or cache will be used.";

using trelvik::testing::At;

// A test home with gh's configuration folder and a bench's coding folder,
// and a PATH that holds only the test's own programs.
class IdentityTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    // XDG_CONFIG_HOME is unset so that GH_CONFIG_DIR alone picks the folder. PATH holds only
    // "bin", so gh cannot be found until FakeGh installs one; MissingGhIsAFailure relies on this.
    env_.Set("HOME", Path("home"))
        .Set("GH_CONFIG_DIR", Path("gh"))
        .Unset("XDG_CONFIG_HOME")
        .Set("PATH", Path("bin"));
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
  }

  void SignInAs(std::string_view login) const {
    // Writes GitHub's block with the four-blank indent, the form LoginFromHosts accepts.
    Write("gh/hosts.yml", "github.com:\n    user: " + std::string(login) + "\n    git_protocol: https\n");
  }
  std::string Bench() const { return Path("bench"); }
  // Writes to the path that detail::identityFile gives for Bench(), so CachedIdentity reads what
  // this writes.
  void WriteCache(std::string_view text) const { Write("bench/.bench/identity.md", text); }

  // A fake gh that notes that it ran, prints `out` and exits with `status`.
  void FakeGh(std::string_view out, int status = 0) const {
    // `out` goes inside single quotes, so it must not hold a single quote. printf with "%s" prints
    // it as is, and the marker file is recreated on every run.
    const std::string script = "#!/bin/sh\n: > '" + Path("gh-ran") + "'\nprintf '%s' '" + std::string(out) +
                               "'\nexit " + std::to_string(status) + "\n";
    const std::string p = Write("bin/gh", script);
    // Without the execute bits the fake cannot be launched and every gh call fails.
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  bool GhRan() const { return core::Exists(Path("gh-ran")); }

 private:
  testing::ScopedEnv env_;
};

TEST_F(IdentityTest, LoginFromHostsFile) {
  struct Case {
    const char* name;
    std::string hosts;
    std::string login;
  };
  // Covers the limits of the indent pattern (two to four whitespace characters), the end of a
  // block at an unindented or empty line, and matching the host name by its full "github.com:"
  // prefix.
  const std::vector<Case> cases = {
      {"four blanks", "github.com:\n    oauth_token: x\n    user: ada\n", "ada"},
      {"two blanks", "github.com:\n  user: ada\n", "ada"},
      {"six blanks is too deep", "github.com:\n      user: ada\n", ""},
      {"one tab is too shallow", "github.com:\n\tuser: ada\n", ""},
      {"no blank after the colon", "github.com:\n    user:ada trailing\n", "ada"},
      {"the first user line wins", "github.com:\n    user: ada\n    user: bob\n", "ada"},
      {"carriage returns", "github.com:\r\n    user: ada\r\n", "ada"},
      {"an empty line ends the block", "github.com:\n    git_protocol: ssh\n\n    user: ada\n", ""},
      {"another host's user is not read", "ghe.example.com:\n    user: bob\ngithub.com:\n    git_protocol: ssh\n", ""},
      {"GitHub's block after another host", "ghe.example.com:\n    user: bob\ngithub.com:\n    user: ada\n", "ada"},
      {"a host that only begins like GitHub's", "github.company.com:\n    user: bob\n", ""},
      {"no host block", "    user: ada\n", ""},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("gh/hosts.yml", c.hosts);
    EXPECT_EQ(GhLogin(), c.login);
  }
}

TEST_F(IdentityTest, ConfigFolderIsFoundLikeGhFindsIt) {
  Write("xdg/gh/hosts.yml", "github.com:\n    user: from-xdg\n");
  Write("home/.config/gh/hosts.yml", "github.com:\n    user: from-home\n");
  SignInAs("from-gh-dir");
  EXPECT_EQ(GhLogin(), "from-gh-dir");
  {
    // An empty GH_CONFIG_DIR counts as unset, so XDG_CONFIG_HOME takes over, and with both empty
    // the home folder is used.
    testing::ScopedEnv env("GH_CONFIG_DIR", "");
    env.Set("XDG_CONFIG_HOME", Path("xdg"));
    EXPECT_EQ(GhLogin(), "from-xdg");
    env.Set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(GhLogin(), "from-home");
  }
  // A configuration folder with no hosts.yml gives no login.
  testing::ScopedEnv env("GH_CONFIG_DIR", Path("nowhere"));
  EXPECT_EQ(GhLogin(), "");
}

TEST_F(IdentityTest, CacheIsUsedForSevenDaysAndOnlyForTheSameLogin) {
  SignInAs("ada");
  const core::Time now = At("2026-03-08T09:30:00Z");
  const testing::TestClock clock(now);
  struct Case {
    const char* name;
    std::string cache;
    std::string want;
  };
  // The clock reads 09:30 UTC. "with an offset" is half an hour old once its +01:00 is applied. "a
  // later line wins" keeps its Checked line from the first group because keys merge across lines.
  const std::vector<Case> cases = {
      {"six days 23 hours old", "Login: ada\nID: 4711\nChecked: 2026-03-01T10:30:00Z\n", "4711"},
      {"exactly seven days old", "Login: ada\nID: 4711\nChecked: 2026-03-01T09:30:00Z\n", "4711"},
      {"seven days and a second old", "Login: ada\nID: 4711\nChecked: 2026-03-01T09:29:59Z\n", ""},
      {"checked in the future", "Login: ada\nID: 4711\nChecked: 2027-01-01T00:00:00Z\n", "4711"},
      {"with an offset", "Login: ada\nID: 4711\nChecked: 2026-03-08T10:00:00+01:00\n", "4711"},
      {"carriage returns", "Login: ada\r\nID: 4711\r\nChecked: 2026-03-08T09:00:00Z\r\n", "4711"},
      {"a later line wins", "Login: bob\nID: 1\nChecked: 2026-03-08T09:00:00Z\nLogin: ada\nID: 4711\n", "4711"},
      {"blanks around the values", "Login:   ada  \nID:\t4711 \nChecked: 2026-03-08T09:00:00Z\n", "4711"},
      {"login differs only in case", "Login: Ada\nID: 4711\nChecked: 2026-03-08T09:00:00Z\n", ""},
      {"another login", "Login: bob\nID: 4711\nChecked: 2026-03-08T09:00:00Z\n", ""},
      {"no ID", "Login: ada\nID:\nChecked: 2026-03-08T09:00:00Z\n", ""},
      {"no time", "Login: ada\nID: 4711\n", ""},
      {"a time without zone", "Login: ada\nID: 4711\nChecked: 2026-03-08 09:00:00\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.cache);
    EXPECT_EQ(CachedIdentity(Bench(), clock), c.want);
  }
}

TEST_F(IdentityTest, NoCacheWithoutLoginOrCodingFolder) {
  WriteCache("Login: ada\nID: 4711\nChecked: 2026-03-08T09:00:00Z\n");
  const testing::TestClock clock(At("2026-03-08T09:30:00Z"));
  // The cache file exists, but without a hosts.yml there is no login, so it is ignored.
  EXPECT_EQ(CachedIdentity(Bench(), clock), "");  // gh has no login
  SignInAs("ada");
  EXPECT_EQ(CachedIdentity("", clock), "");
  // A coding folder with no cache file gives no id, even while signed in.
  EXPECT_EQ(CachedIdentity(Path("other-bench"), clock), "");
  EXPECT_EQ(CachedIdentity(Bench(), clock), "4711");
}

TEST_F(IdentityTest, RememberWritesTheThreeLines) {
  SignInAs("ada");
  // The clock carries a fraction of a second, which the written stamp leaves out.
  const testing::TestClock clock(At("2026-03-01T09:30:00.75Z"));
  RememberIdentity(Bench(), "4711", clock);
  EXPECT_EQ(Read("bench/.bench/identity.md"), "Login: ada\nID: 4711\nChecked: 2026-03-01T09:30:00Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(detail::identityFile(Bench()).c_str(), &st), 0);
  // Pins the file mode that the cache write produces.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Read back with the same clock, the entry is 0.75 seconds old and therefore valid.
  EXPECT_EQ(CachedIdentity(Bench(), clock), "4711");
}

TEST_F(IdentityTest, RememberWritesNothingWithoutLoginOrId) {
  // A real clock is enough because nothing should be written. The single check below covers all
  // three calls, since none of them may create the file.
  RememberIdentity(Bench(), "4711", context::SystemClock());  // gh has no login
  SignInAs("ada");
  RememberIdentity(Bench(), "", context::SystemClock());
  RememberIdentity("", "4711", context::SystemClock());
  EXPECT_FALSE(core::Exists(detail::identityFile(Bench())));
}

TEST_F(IdentityTest, ValidCacheSparesTheGhCall) {
  SignInAs("ada");
  // The fake would answer 999, so getting 4711 together with an absent marker proves the cache was
  // used and no process was started.
  FakeGh("999\n");
  RememberIdentity(Bench(), "4711", context::SystemClock());
  const IdentityStart start = IdentityCall(Bench(), context::SystemClock());
  EXPECT_EQ(start.Known, "github:4711");
  EXPECT_FALSE(start.Pending.has_value());
  EXPECT_FALSE(GhRan());
}

TEST_F(IdentityTest, WithoutCacheGhIsAskedInTheBackground) {
  SignInAs("ada");
  FakeGh("4711\n");
  const IdentityStart start = IdentityCall(Bench(), context::SystemClock());
  EXPECT_EQ(start.Known, "");
  ASSERT_TRUE(start.Pending.has_value());
  // Waits for the process that IdentityCall started rather than starting a new one.
  const auto id = VerifiedIdentity(start.Pending);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, "github:4711");
  EXPECT_TRUE(GhRan());
}

TEST_F(IdentityTest, VerifiedIdentityAcceptsOnlyDigitsFromASuccessfulCall) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    std::string want;  // the identity, or empty for the failure
  };
  // A zero exit status alone is not enough; the output must also be all digits after blanks around
  // it are trimmed.
  const std::vector<Case> cases = {
      {"digits and a line feed", "4711\n", 0, "github:4711"},
      {"digits with blanks around", "  4711 \r\n", 0, "github:4711"},
      {"an error text", "gh: Bad credentials (HTTP 401)\n", 0, ""},
      {"digits split over lines are joined", "47\n11\n", 0, "github:4711"},
      {"a negative number", "-4711\n", 0, ""},
      {"nothing", "", 0, ""},
      {"digits but a failed call", "4711\n", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGh(c.out, c.status);
    // With no pending call, VerifiedIdentity runs the fake gh synchronously for each case.
    const auto id = VerifiedIdentity(std::nullopt);
    EXPECT_EQ(id ? *id : "", c.want);
    if (!id) {
      EXPECT_EQ(id.error().message, kUnverified);
    }
  }
}

TEST_F(IdentityTest, MissingGhIsAFailure) {
  // No fake was installed and PATH holds only the empty bin folder, so gh cannot be started and
  // the call fails.
  const auto id = VerifiedIdentity(std::nullopt);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, kUnverified);
}

}  // namespace
}  // namespace trelvik::projects
