#include "machine/background.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/tool_testing.hpp"
#include "machine/versions.hpp"
#include "maintain/settings.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

class BackgroundTest : public ToolMachineTest {
 protected:
  void SetUp() override {
    ToolMachineTest::SetUp();
    // Every bench file the tests write lives under this folder, such as dev/.bench/channel.md and
    // dev/Trel-Vik/.git/HEAD.
    coding_ = Path("dev");
    ASSERT_TRUE(core::MakeDirs(coding_).has_value());
    e_.DevRoot = coding_;
  }

  std::string coding_;
  Env e_;
};

TEST_F(BackgroundTest, TheProductsCloneIsPulledOnlyOnItsChannelsBranch) {
  struct Case {
    const char* name;
    const char* channel;  // null: no channel file
    const char* head;
    // The exact printed text expected for this case, including the trailing newline.
    std::string out;
  } cases[] = {
      {"release channel in any case", "channel: Release\n", "ref: refs/heads/release\n", "git: pulled release\n"},
      {"an unknown channel is main", "channel: beta\n", "ref: refs/heads/release\n",
       "git: " + Path("dev/Trel-Vik") + " is on release, not the main channel's branch - not pulled\n"},
      {"no channel file", nullptr, "ref: refs/heads/main\n", "git: pulled main\n"},
      {"a detached HEAD", nullptr, "0123456789abcdef0123456789abcdef01234567\n",
       "git: " + Path("dev/Trel-Vik") + " is on a detached HEAD, not the main channel's branch - not pulled\n"},
  };
  for (const Case& c : cases) {
    (void)::unlink(Path("dev/.bench/channel.md").c_str());
    if (c.channel != nullptr) Write("dev/.bench/channel.md", c.channel);
    Write("dev/Trel-Vik/.git/HEAD", c.head);
    PullClone(coding_);
    EXPECT_EQ(Output(), c.out) << c.name;
  }
  // Only the two cases whose branch matched their channel reach GitPull, so the log holds exactly
  // two tab-separated clone and branch lines, in case order.
  EXPECT_EQ(Read("record/pull.log"), Path("dev/Trel-Vik") + "\trelease\n" + Path("dev/Trel-Vik") + "\tmain\n");
}

TEST_F(BackgroundTest, NoCloneNoLine) {
  // The first call has no Trel-Vik folder at all. The second has the folder but no .git, so
  // neither counts as a clone, and PullClone returns before printing.
  PullClone(coding_);
  ASSERT_TRUE(core::MakeDirs(Path("dev/Trel-Vik")).has_value());
  PullClone(coding_);
  EXPECT_EQ(Output(), "");
}

TEST_F(BackgroundTest, GhSignInCacheAndFreshRecord) {
  Program("bin/gh");
  // The scripted gh reply fails, with output that starts with a line break and carries a second
  // line. The cache keeps only the first non-empty line, trimmed.
  Write("pkg.txt", "gh auth status =1> \\n  You are not logged into any GitHub hosts.\\nRun gh auth login\n");
  // A fresh record: no version lines.
  Write("dev/.bench/tool-versions.md", "Checked: 2025-01-01T10:00:00Z\ngh: 2.1 - brew\n");
  // The record was checked two hours earlier and counts as fresh, so no "version:" lines are
  // printed; only the gh line appears.
  Background(e_, trelvik::testing::At("2025-01-01T12:00:00Z"));
  EXPECT_EQ(Output(), "gh auth: failed\n");
  EXPECT_EQ(Read("dev/.bench/gh-auth.md"),
            "Checked: 2025-01-01T12:00:00Z\nStatus: failed\nDetail: You are not logged into any GitHub hosts.\n");
}

TEST_F(BackgroundTest, AStaleRecordIsAskedAgainAndPrinted) {
  // Checked two days before now, so the record is stale and is asked again.
  Write("dev/.bench/tool-versions.md", "Checked: 2024-12-30T10:00:00Z\n");
  Background(e_, trelvik::testing::At("2025-01-01T12:00:00Z"));
  // None of the six catalogue tools exists in the fixture, so every column prints as a dash.
  EXPECT_EQ(Output(),
            "version: git installed - latest - via -\nversion: gh installed - latest - via -\n"
            "version: node installed - latest - via -\nversion: claude installed - latest - via -\n"
            "version: codex installed - latest - via -\nversion: wrangler installed - latest - via -\n");
  // Freshness one second later shows that WriteVersions stamped the rewritten record with the
  // call's time.
  EXPECT_TRUE(VersionsFresh(coding_, trelvik::testing::At("2025-01-01T12:00:01Z")));
}

TEST_F(BackgroundTest, AutomaticUpdatesRefreshTheRecordKeepingLatestVersions) {
  const std::string real = Program("lib/node_modules/wrangler/bin/wrangler");
  // Links bin/wrangler to a program under lib/node_modules, so the located tool looks
  // npm-installed.
  ASSERT_EQ(::symlink(real.c_str(), Path("bin/wrangler").c_str()), 0);
  Program("bin/npm");
  Write("pkg.txt",
        "npm install -g wrangler@latest => changed 1 package\n"
        "wrangler --version => 3.2.0\n");
  // The record says 3.1.0 is installed, 3.2.0 is latest, and npm is the method, so the automatic
  // update has something to do.
  Write("dev/.bench/tool-versions.md", "Checked: 2025-01-01T10:00:00Z\nwrangler: 3.1.0 3.2.0 npm\n");
  Background(e_, trelvik::testing::At("2025-01-01T12:00:00Z"));
  EXPECT_EQ(Output(), "tools: updated wrangler 3.1.0 -> 3.2.0 (no session was using it)\n");
  const VersionsRecord rec = ReadVersions(coding_);
  EXPECT_EQ(rec.checked, trelvik::testing::At("2025-01-01T12:00:00Z"));
  VersionRow wrangler;
  for (const VersionRow& r : rec.rows)
    if (r.Tool == "wrangler") wrangler = r;
  // Installed comes from the fresh local gathering. Latest, 3.2.0, is carried over from the old
  // record by Background's merge loop.
  EXPECT_EQ(wrangler, (VersionRow{"wrangler", "3.2.0", "3.2.0", "npm"}));
}

TEST_F(BackgroundTest, NotifyModeWritesTheRecordOnlyOnce) {
  const std::string real = Program("lib/node_modules/wrangler/bin/wrangler");
  ASSERT_EQ(::symlink(real.c_str(), Path("bin/wrangler").c_str()), 0);
  maintain::Settings notify;
  notify.ToolUpdates = "notify";
  // With tool updates set to notify, AutoTools produces no lines, so Background returns before
  // regathering or rewriting.
  Write("dev/.bench/maintenance.md", notify.Text());
  const std::string record = "Checked: 2025-01-01T10:00:00Z\nwrangler: 3.1.0 3.2.0 npm\n";
  Write("dev/.bench/tool-versions.md", record);
  Background(e_, trelvik::testing::At("2025-01-01T12:00:00Z"));
  EXPECT_EQ(Output(), "");
  // The record is byte-for-byte unchanged, so nothing rewrote it.
  EXPECT_EQ(Read("dev/.bench/tool-versions.md"), record);
}

TEST_F(BackgroundTest, NoCodingFolderNoWork) {
  Program("bin/gh");
  Background(Env{}, trelvik::testing::At("2025-01-01T12:00:00Z"));
  EXPECT_EQ(Output(), "");
  // An empty Env has no dev root, so Background returns at once and gh is never probed.
  EXPECT_EQ(Read("record/probe.log"), "<missing>");
}

}  // namespace
}  // namespace trelvik::machine
