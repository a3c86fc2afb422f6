/*
 * Pins the paths Layout builds against literal strings, so a renamed file or folder fails here. It
 * also checks that MakePrivate leaves a real folder on disk and can run twice.
 */
#include "benchfile/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/tempdir.hpp"

namespace trelvik::benchfile {
namespace {

// The paths other processes of the bench (and older programs) read: they
// must not move.
TEST(LayoutTest, PathsInsideThePrivateFolder) {
  // The coding folder is never touched, so a path that need not exist works: only joining is under
  // test.
  const Layout l("/dev/coding");
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  } cases[] = {
      {"private folder", l.Private(), "/dev/coding/.bench"},
      {"by name", l.File("last-launch"), "/dev/coding/.bench/last-launch"},
      {"log", l.Log(), "/dev/coding/.bench/trelvik.log"},
      {"last menu", l.LastMenu(), "/dev/coding/.bench/last-menu.md"},
      {"maintenance", l.Maintenance(), "/dev/coding/.bench/maintenance.md"},
      {"identity", l.Identity(), "/dev/coding/.bench/identity.md"},
      {"pull requests", l.PullRequests(), "/dev/coding/.bench/pull-requests.json"},
      {"gate finished", l.GateFinished(), "/dev/coding/.bench/gate-finished.md"},
      {"gh sign-in", l.GhAuth(), "/dev/coding/.bench/gh-auth.md"},
      {"tool versions", l.ToolVersions(), "/dev/coding/.bench/tool-versions.md"},
      {"channel", l.Channel(), "/dev/coding/.bench/channel.md"},
      {"terminal profile", l.TerminalProfileNote(), "/dev/coding/.bench/terminal-profile.md"},
      {"perchwick", l.PerchwickNote(), "/dev/coding/.bench/perchwick.md"},
      {"stopped", l.Stopped(), "/dev/coding/.bench/stopped.log"},
      {"background", l.BackgroundStarted(), "/dev/coding/.bench/background-started"},
      {"notices", l.Notices(), "/dev/coding/.bench/notices"},
      {"capacity", l.Capacity(), "/dev/coding/.bench/capacity"},
      {"profile", l.Profile("ab12"), "/dev/coding/.bench/profiles/ab12.json"},
      {"mirror", l.Mirror("0301_ab_x"), "/dev/coding/.bench/mirror/0301_ab_x.md"},
      {"recovery", l.RecoveryLedger("0301_ab_x"), "/dev/coding/.bench/recovery/0301_ab_x/active.json"},
      {"lock", l.Lock("clone-web"), "/dev/coding/.bench/locks/clone-web.lock"},
  };
  // `what` names the failing row, since every expected path looks alike.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

class LayoutFolderTest : public testing::TempDirTest {};

TEST_F(LayoutFolderTest, MakePrivateCreatesTheFolderOnce) {
  const Layout l(Path("dev"));
  // The first call creates the folder.
  ASSERT_TRUE(l.MakePrivate().has_value());
  ASSERT_TRUE(l.MakePrivate().has_value());  // already there: fine
  // stat confirms a folder exists at Private(), not a file.
  struct stat st {};
  ASSERT_EQ(::stat(l.Private().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace trelvik::benchfile
