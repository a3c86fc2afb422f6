/*
 * Exercises the effects ground with gtest inside a per-test temporary folder. Each test starts
 * with the record folder pointed inside it and the fail and rule-file switches cleared, and
 * ScopedEnv undoes every change when the test ends. The cases pin down the one value TestMode
 * accepts, unset versus empty switches, line folding in Record, the record folder's fallback, word
 * matching in Fails, display forms, both rule syntaxes, the log folder's checks and CreateNew's
 * refusal to reuse a name.
 */
#include "effects/effects.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

class EffectsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Clearing FAIL and PKG keeps switches from the outer environment from steering these tests.
    env_.Set("TRELVIK_TEST_RECORD", Path("rec")).Unset("TRELVIK_TEST_FAIL").Unset("TRELVIK_TEST_PKG");
  }
  testing::ScopedEnv env_;
};

TEST_F(EffectsTest, TestModeOnlyForExactlyOne) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    env_.Set("TRELVIK_TEST", c.value);
    EXPECT_EQ(TestMode(), c.on) << "'" << c.value << "'";
  }
  env_.Unset("TRELVIK_TEST");
  EXPECT_FALSE(TestMode());
}

TEST_F(EffectsTest, SwitchesTellUnsetFromEmpty) {
  env_.Unset("TRELVIK_TEST_REPLY");
  EXPECT_EQ(Switch("REPLY"), std::nullopt);
  EXPECT_EQ(SwitchText("REPLY"), "");
  env_.Set("TRELVIK_TEST_REPLY", "");
  EXPECT_EQ(Switch("REPLY"), std::optional<std::string>(""));
  env_.Set("TRELVIK_TEST_REPLY", "go\nq");
  EXPECT_EQ(Switch("REPLY"), std::optional<std::string>("go\nq"));
  EXPECT_EQ(SwitchText("REPLY"), "go\nq");
  EXPECT_EQ(Switch("reply"), std::nullopt);  // the name is taken as written
}

TEST_F(EffectsTest, RecordFoldsLineBreaksAndAppends) {
  // The CR/LF run folds to one blank and the empty detail gives a bare newline, so fetch.log holds
  // two lines.
  Record("fetch", "a\r\n\r\nb");
  Record("fetch", "");
  // Tabs are not line breaks and pass through unchanged.
  Record("ask", "claude\t/x\tq");
  EXPECT_EQ(Read("rec/fetch.log"), "a b\n\n");
  EXPECT_EQ(Read("rec/ask.log"), "claude\t/x\tq\n");
}

TEST_F(EffectsTest, RecordFolderFallsBackToTemporaryFolder) {
  env_.Unset("TRELVIK_TEST_RECORD").Set("TMPDIR", Path("t"));
  EXPECT_EQ(RecordDir(), Path("t/trel-vik-test-effects"));
  env_.Unset("TMPDIR");
  // With TMPDIR unset the fallback is the fixed "/tmp".
  EXPECT_EQ(RecordDir(), "/tmp/trel-vik-test-effects");
}

TEST_F(EffectsTest, ForcedFailuresMatchExactWords) {
  env_.Set("TRELVIK_TEST_FAIL", "fetch, issue-auth");
  EXPECT_TRUE(Fails("fetch"));
  EXPECT_TRUE(Fails("issue-auth"));
  // A piece must equal the kind whole; a prefix of "issue-auth" does not count.
  EXPECT_FALSE(Fails("issue"));
  env_.Set("TRELVIK_TEST_FAIL", "Fetch");
  // The match is case-sensitive.
  EXPECT_FALSE(Fails("fetch"));
}

TEST_F(EffectsTest, JoinedTable) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"/opt/homebrew/bin/brew", {"install", "gh"}, "brew install gh"},
      {"C:\\tools\\winget.exe", {"upgrade"}, "winget upgrade"},
      {"npm.cmd", {}, "npm"},
      {"a.b.c", {"x"}, "a.b x"},
      {".profile", {}, ".profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(c.program, c.args), c.want);
}

TEST_F(EffectsTest, CannedAnswers) {
  // The first rule has nothing before its separator and is skipped; the second matches after
  // trimming, and its "\\n" becomes a newline. The third is never reached because the first match
  // wins.
  env_.Set("TRELVIK_TEST_PKG", Write("pkg.txt", " => never\r\n  brew install gh   => ok\\nnext\nbrew install gh => second\n"));
  auto hit = detail::answer("pkg", "/usr/local/bin/brew", {"install", "gh"});
  EXPECT_EQ(hit.code, 0);
  EXPECT_EQ(hit.output, "ok\nnext");
  auto miss = detail::answer("pkg", "brew", {"install", "git"});
  EXPECT_EQ(miss.code, 1);
  EXPECT_EQ(miss.output, "");
  // Both the hit and the miss left a line in the record.
  EXPECT_EQ(Read("rec/pkg.log"), "brew install gh\nbrew install git\n");
  // Even an empty display form finds no rule, because the only rule with an empty left side is
  // skipped.
  EXPECT_FALSE(detail::fixture("").has_value());
}

TEST_F(EffectsTest, CannedAnswersWithAnExitCode) {
  env_.Set("TRELVIK_TEST_PKG", Write("pkg.txt",
                                     "gh auth status =1> \\n  You are not logged in\r\n"
                                     "gh --version =0> gh version 2.1\n"
                                     "npm view x =256> too big\n"
                                     "npm view x =-1> negative\n"
                                     "npm view x => plain\n"
                                     "brew info a =12> b => c\n"
                                     "brew info b => c =3> d\n"
                                     " =2> nothing before\n"
                                     "git status =255>\n"
                                     "git status =255> \n"));
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {"a failing command that prints", "gh", {"auth", "status"}, 1, "\n  You are not logged in"},
      {"code zero written out", "gh", {"--version"}, 0, "gh version 2.1"},
      {"codes past 255 and signs are no separator", "npm", {"view", "x"}, 0, "plain"},
      {"the earliest separator counts", "brew", {"info", "a"}, 12, "b => c"},
      {"a later coded separator is answer text", "brew", {"info", "b"}, 0, "c =3> d"},
      {"a separator needs its trailing blank", "git", {"status"}, 255, ""},
  };
  for (const auto& c : cases) {
    // The program's base name plus the arguments forms the display form looked up, such as "gh
    // auth status".
    const auto got = detail::answer("probe", c.program, c.args);
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.output, c.output) << c.name;
  }
  EXPECT_FALSE(detail::fixture("").has_value());
  // The rule " =2> nothing before" starts with its separator, so no display form can reach it.
  EXPECT_FALSE(detail::fixture("=2> nothing before").has_value());
}

TEST_F(EffectsTest, LogDirIsPrivate) {
  env_.Set("TRELVIK_LOG_DIR", Path("logs"));
  auto dir = LogDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  // An explicit TRELVIK_LOG_DIR is used exactly as given.
  EXPECT_EQ(*dir, Path("logs"));

  // Making the existing folder group- and other-writable turns the next call into a refusal.
  ASSERT_EQ(::chmod(Path("logs").c_str(), 0777), 0);
  auto open = LogDir();
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message, "The log folder " + Path("logs") + " is writable by other users; trelvik does not use it.");

  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  // The link points at a folder that would pass on its own; it is refused only for being a link.
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  env_.Set("TRELVIK_LOG_DIR", Path("link"));
  auto link = LogDir();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message, "The log folder " + Path("link") + " is a symbolic link; trelvik does not use it.");
}

TEST_F(EffectsTest, LogDirOnSharedTmpIsPerUser) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS keeps the folder's plain name";
#endif
  const std::string shared = "/tmp/trel-vik-launch-" + std::to_string(::geteuid());
  // A folder that is there already holds this user's launcher log and stays;
  // the one this test makes goes with it, whichever check fails first.
  const bool there = core::Exists(shared) || core::IsSymlink(shared);
  {
    // The destructor runs even when an ASSERT below returns early.
    struct MadeHere {
      const std::string& path;
      bool there;
      ~MadeHere() {
        if (!there) ::rmdir(path.c_str());
      }
    } made{shared, there};
    env_.Unset("TRELVIK_LOG_DIR").Unset("TMPDIR");
    auto dir = LogDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(*dir, shared);
    struct stat st;
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // mkdir with 0700 leaves no group or other bits, since the umask can only clear bits.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  // The folder exists afterwards exactly when it existed before.
  EXPECT_EQ(core::Exists(shared), there) << shared;
}

TEST_F(EffectsTest, CreateNewNeverReusesAName) {
  // The default mode 0600 applies here.
  ASSERT_TRUE(CreateNew(Path("first.txt"), "hello").has_value());
  EXPECT_EQ(Read("first.txt"), "hello");
  // A second call on the same name fails and leaves "hello" in place.
  EXPECT_FALSE(CreateNew(Path("first.txt"), "again").has_value());
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_FALSE(CreateNew(Path("dangling"), "x").has_value());
  // The dangling link was refused, so nothing was created at its target.
  EXPECT_FALSE(core::Exists(Path("elsewhere")));
}

}  // namespace
}  // namespace trelvik::effects
