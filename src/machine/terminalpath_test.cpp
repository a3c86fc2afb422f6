/*
 * Tests writeBlock's line editing, hasBlock's matching, shell quoting of the profile line, and
 * addPath and pathMissing in each mode. Every test runs in a fresh temporary folder with
 * TRELVIK_HOME pointing at its "home" folder and a fixed PATH. TRELVIK_USER_PATH_FILE is unset
 * unless a test sets it, so Darwin means profile mode and Linux link mode.
 */
#include "machine/terminalpath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "machine/shims.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

// Each line followed by "\n", which is exactly what writeBlock writes for a file holding only that
// block.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class TerminalPathTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TRELVIK_USER_PATH_FILE is removed because, once set, pathMode gives "value" even on Darwin,
    // as the value-mode test shows.
    env_.Set("TRELVIK_HOME", Path("home")).Unset("TRELVIK_USER_PATH_FILE").Unset("npm_config_prefix");
    // PATH holds neither the coding folder nor ~/.local/bin, so link mode reports ~/.local/bin and
    // the prepend test can compare an exact string.
    env_.Set("PATH", "/usr/bin:/bin").Set("TRELVIK_EXE", "/opt/trelvik");
    coding_ = Path("code");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("home")).has_value());
  }
  std::string coding_;
  testing::ScopedEnv env_;
};

TEST_F(TerminalPathTest, WriteBlockKeepsThePersonsLines) {
  const auto block = profileBlock("/c");
  const std::string b = Joined(block);
  struct Case {
    std::string what;
    std::string before;
    std::string after;
  };
  // The "two older blocks" case also has trailing spaces and a tab after markers, which still
  // count; the "carriage returns" case gains a blank line because its last line, "b", is not
  // blank.
  const std::vector<Case> cases = {
      {"missing file", "<none>", b},
      {"no line break at the end", "export A=1", "export A=1\n\n" + b},
      {"blank last line", "export A=1\n  \n", "export A=1\n  \n" + b},
      {"older block in place, lines around it",
       "a\n# >>> Trel-Vik >>>\nexport PATH=\"/old:$PATH\"\n# <<< Trel-Vik <<<\nz\n", "a\n" + b + "z\n"},
      {"two older blocks become one at the first",
       "a\n# >>> Trel-Vik >>>\nold\n# <<< Trel-Vik <<<\nm\n# >>> Trel-Vik >>>  \nold2\n# <<< Trel-Vik <<<\t\nz\n",
       "a\n" + b + "m\nz\n"},
      {"carriage returns dropped", "a\r\nb\r\n", "a\nb\n\n" + b},
      // A start line without its end line stands alone: the lines after it
      // belong to the person.
      {"start marker without an end", "a\n# >>> Trel-Vik >>>\nexport KEEP=1\nalias k=ls\n",
       "a\n" + b + "export KEEP=1\nalias k=ls\n"},
  };
  // Each case writes its own file under p/, named by the case text, so the cases can't see each
  // other's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Path("p/" + c.what);
    if (c.before != "<none>") Write("p/" + c.what, c.before);
    ASSERT_TRUE(writeBlock(file, block).has_value());
    EXPECT_EQ(Read("p/" + c.what), c.after);
    // Reading back with hasBlock checks that what writeBlock writes is what hasBlock looks for.
    EXPECT_TRUE(hasBlock(file, block));
  }
}

// Trailing " \t" after every block line still matches; two spaces before the first line do not; a
// missing file never holds a block.
TEST_F(TerminalPathTest, HasBlockIgnoresTrailingBlanksOnly) {
  const auto block = dotProfileBlock();
  std::string text;
  for (const auto& l : block) text += l + " \t\n";
  EXPECT_TRUE(hasBlock(Write("a", "x\n" + text), block));
  EXPECT_FALSE(hasBlock(Write("b", "  " + Joined(block)), block));
  EXPECT_FALSE(hasBlock(Path("missing"), block));
}

TEST_F(TerminalPathTest, ProfileLineQuotesTheFolderForTheShell) {
  // The folder name holds a single quote, a command substitution and double quotes; sourcing the
  // profile must put the name unchanged at the front of PATH and must not run touch.
  const std::string odd = Path("it's $(touch pwned) \"x\"");
  ASSERT_TRUE(core::MakeDirs(odd).has_value());
  const std::string profile = Path("profile");
  ASSERT_TRUE(writeBlock(profile, profileBlock(odd)).has_value());
  core::RunOptions o;
  o.spawn.program = "/bin/sh";
  // "sh" fills $0, so the profile's path is $1 for the inline script.
  o.spawn.args = {"-c", ". \"$1\"; printf %s \"$PATH\"", "sh", profile};
  o.spawn.out = core::StdStream::Pipe();
  o.spawn.dir = dir();
  o.timeout = std::chrono::seconds(10);
  auto r = core::Run(o);
  ASSERT_TRUE(r.has_value());
  // Only the start is compared: the folder name and a colon, since $HOME/.local/bin and the
  // inherited PATH follow.
  EXPECT_EQ(r->out.substr(0, odd.size() + 1), odd + ":");
  EXPECT_FALSE(core::Exists(Path("pwned")));
}

TEST_F(TerminalPathTest, ProfileModeWritesZprofileOnceAndNamesIt) {
  // A fresh home has no profiles, so both folders are missing.
  EXPECT_EQ(pathMissing(coding_, Os::Darwin), (std::vector<std::string>{coding_, "~/.local/bin"}));
  auto c = addPath(coding_, Os::Darwin);
  ASSERT_TRUE(c.status.has_value());
  const std::string z = Path("home/.zprofile");
  EXPECT_EQ(c.notes, (std::vector<std::string>{"added " + coding_ + " and ~/.local/bin to PATH in " + z}));
  EXPECT_EQ(Read("home/.zprofile"), Joined(profileBlock(coding_)));
  // .bash_profile is only edited when present, never created.
  EXPECT_FALSE(core::Exists(Path("home/.bash_profile")));
  EXPECT_TRUE(pathMissing(coding_, Os::Darwin).empty());
  // A second run finds the block and so adds no note.
  EXPECT_TRUE(addPath(coding_, Os::Darwin).notes.empty());

  // A .bash_profile that has the block already is left; only the file that
  // lacks it is written and named.
  Write("home/.bash_profile", Joined(profileBlock(coding_)));
  // .bash_profile already holds the block and .zprofile doesn't, so only .zprofile is written and
  // named.
  Write("home/.zprofile", "export A=1\n");
  c = addPath(coding_, Os::Darwin);
  EXPECT_EQ(c.notes, (std::vector<std::string>{"added " + coding_ + " and ~/.local/bin to PATH in " + z}));
}

TEST_F(TerminalPathTest, LinkModeLinksShimsAndLeavesForeignFiles) {
  // A foreign regular file at launch and a broken link at bench give the two cases that addPath
  // treats differently.
  Write("home/.local/bin/launch", "#!/bin/sh\necho mine\n");
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("home/.local/bin/bench").c_str()), 0);
  // The links are reported in shim order, then ~/.local/bin, which is neither on PATH nor named in
  // a ~/.profile.
  EXPECT_EQ(pathMissing(coding_, Os::Linux),
            (std::vector<std::string>{"~/.local/bin/launch", "~/.local/bin/bench", "~/.local/bin"}));
  auto c = addPath(coding_, Os::Linux);
  ASSERT_TRUE(c.status.has_value()) << c.status.error().message;
  const std::string lb = Path("home/.local/bin");
  EXPECT_EQ(c.notes, (std::vector<std::string>{lb + "/launch is not Trel-Vik's, so it was left alone",
                                               "linked " + lb + "/bench -> " + coding_ + "/bench",
                                               "added ~/.local/bin to PATH in " + Path("home/.profile")}));
  EXPECT_EQ(Read("home/.local/bin/launch"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(Read("home/.profile"), Joined(dotProfileBlock()));
  // Afterwards only the foreign launch is missing; the new ~/.profile block covers ~/.local/bin.
  EXPECT_EQ(pathMissing(coding_, Os::Linux), (std::vector<std::string>{"~/.local/bin/launch"}));

  // An older shim there is ours to replace.
  Write("home/.local/bin/launch", "#!/bin/sh\n# Written by trelvik setup.\n");
  c = addPath(coding_, Os::Linux);
  EXPECT_EQ(c.notes, (std::vector<std::string>{"linked " + lb + "/launch -> " + coding_ + "/launch"}));
  EXPECT_TRUE(pathMissing(coding_, Os::Linux).empty());
}

TEST_F(TerminalPathTest, LinkModeLeavesAProfileThatMentionsLocalBin) {
  // A mere mention of ~/.local/bin, even in a comment, keeps addPath from editing the profile.
  Write("home/.profile", "# my own: PATH=~/.local/bin\n");
  auto c = addPath(coding_, Os::Linux);
  ASSERT_TRUE(c.status.has_value());
  EXPECT_EQ(Read("home/.profile"), "# my own: PATH=~/.local/bin\n");
  EXPECT_TRUE(pathMissing(coding_, Os::Linux).empty());
}

TEST_F(TerminalPathTest, ValueModeAppendsOnlyWhatIsMissing) {
  const std::string file = Path("userpath");
  env_.Set("TRELVIK_USER_PATH_FILE", file);
  struct Case {
    std::string what;
    std::optional<std::string> before;
    std::string after;
  };
  const std::string lb = Path("home/.local/bin");
  // Case two shows trailing separators stripped before appending; case three shows a trailing
  // slash still matching, so nothing is written.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, coding_ + ":" + lb},
      {"trailing separator", "/a:", "/a:" + coding_ + ":" + lb},
      {"already there with a trailing slash", coding_ + "/:" + lb, coding_ + "/:" + lb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)::unlink(file.c_str());
    if (c.before) Write("userpath", *c.before);
    // Darwin would normally mean profile mode; the set file makes it value mode.
    EXPECT_EQ(pathMode(Os::Darwin), "value");
    auto r = addPath(coding_, Os::Darwin);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(Read("userpath"), c.after);
    EXPECT_TRUE(pathMissing(coding_, Os::Darwin).empty());
  }
}

TEST_F(TerminalPathTest, AddPathPutsTheFoldersInFrontForThisRun) {
  auto c = addPath(coding_, Os::Linux);
  ASSERT_TRUE(c.status.has_value());
  // The coding folder comes first, then ~/.local/bin, then the PATH set in SetUp.
  EXPECT_EQ(core::Getenv("PATH"), coding_ + ":" + Path("home/.local/bin") + ":/usr/bin:/bin");
}

// Each mode has fixed advice text, and the value-mode text is also what any unknown mode gets.
TEST(PathNextStepTest, AdvicePerMode) {
  EXPECT_EQ(pathNextStep("link"), "Open a new terminal (or sign out and back in) for ~/.local/bin to be on PATH there.");
  EXPECT_EQ(pathNextStep("profile"), "Open a new Terminal window for the PATH change to take effect there.");
  EXPECT_EQ(pathNextStep("value"), "Terminals opened from now on see the new PATH; one already open keeps its old one.");
}

}  // namespace
}  // namespace trelvik::machine
