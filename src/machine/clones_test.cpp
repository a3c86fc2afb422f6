#include "machine/clones.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

class ClonesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Unset("TRELVIK_TEST_FAIL");
    saved_ = ui::SetOut(&out_);
  }
  void TearDown() override { ui::SetOut(saved_); }

  // A bench whose Repos table holds `rows` ("| project | repo | path |").
  std::shared_ptr<benchfile::Config> Bench(const std::string& owner, const std::string& rows) {
    bench_ = Write("code/BENCH.md", "# Bench\n\nDevRoot: " + Path("code") + "\nGitHubOwner: " + owner +
                                        "\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n" + rows);
    auto cfg = benchfile::Read(bench_);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  testing::ScopedEnv env_;
  std::ostringstream out_;
  std::ostream* saved_ = nullptr;
  std::string bench_;
};

TEST_F(ClonesTest, OnlyPlainNamesWithASlugAndNoCloneArePending) {
  ASSERT_TRUE(core::MakeDirs(Path("code/done/.git")).has_value());
  auto cfg = Bench("kelmora", "| a | api | api |\n| a | done | done |\n| a | .hidden | .hidden |\n"
                              "| a | x/y | xy |\n| a | end. | end |\n| b | web | " + Path("elsewhere/web") + " |\n");
  std::vector<std::string> got;
  for (const auto& p : uncloned(bench_, cfg.get())) got.push_back(p.Project + " " + p.Repo + " " + p.Slug + " " + p.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"a api kelmora/api " + Path("code/api"),
                                           "b web kelmora/web " + Path("elsewhere/web")}));
  EXPECT_TRUE(uncloned("", cfg.get()).empty());

  cfg = Bench("UNKNOWN", "| a | api | api |\n");
  EXPECT_TRUE(uncloned(bench_, cfg.get()).empty());
}

TEST_F(ClonesTest, CloneAllClonesInsideTheCodingFolderOnlyAndAddsRows) {
  ASSERT_TRUE(core::MakeDirs(Path("code/occupied")).has_value());
  Bench("kelmora", "");
  const std::vector<pendingRepo> pending = {
      {"alpha", "api", "kelmora/api", Path("code/api")},
      {"alpha", "web", "kelmora/web", Path("elsewhere/web")},
      {"alpha", "occupied", "kelmora/occupied", Path("code/occupied")},
  };
  const Cloned c = cloneAll(bench_, Path("code"), pending);
  EXPECT_EQ(c.written, (std::vector<std::string>{Path("code/api") + "   (from kelmora/api)",
                                                 "BENCH.md : added api to its Repos table"}));
  EXPECT_EQ(c.failures,
            (std::vector<std::string>{
                "web: " + Path("elsewhere/web") + " is outside the coding folder",
                "occupied: " + Path("code/occupied") + " is there but is not a clone - look at what is in it first"}));
  EXPECT_EQ(out_.str(), "  cloning kelmora/api into " + Path("code/api") + "\n");
  EXPECT_NE(Read("code/BENCH.md").find("| alpha | api | api |"), std::string::npos);
  EXPECT_NE(Read("record/clone.log").find("kelmora/api\t" + Path("code/api")), std::string::npos);

  env_.Set("TRELVIK_TEST_FAIL", "clone");
  const Cloned failed = cloneAll(bench_, Path("code"), {{"alpha", "db", "kelmora/db", Path("code/db")}});
  EXPECT_EQ(failed.failures, (std::vector<std::string>{"db: clone failed (test)"}));
  EXPECT_TRUE(failed.written.empty());
}

TEST_F(ClonesTest, AFailedCloneLeavesNothingThatPassesForOne) {
  env_.Unset("TRELVIK_TEST");
  // gh that makes the clone's .git and then fails, as one cut off would.
  const std::string gh = Write("bin/gh", "#!/bin/sh\nmkdir -p \"$4/.git\"\necho 'connection reset' >&2\nexit 1\n");
  ::chmod(gh.c_str(), 0755);
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  Bench("kelmora", "");
  const Cloned c = cloneAll(bench_, Path("code"), {{"alpha", "api", "kelmora/api", Path("code/api")}});
  EXPECT_EQ(c.failures, (std::vector<std::string>{"api: connection reset"}));
  EXPECT_FALSE(core::Exists(Path("code/api")));

  Write("bin/gh", "#!/bin/sh\nmkdir -p \"$4/.git\"\n");
  ::chmod(gh.c_str(), 0755);
  const Cloned ok = cloneAll(bench_, Path("code"), {{"alpha", "api", "kelmora/api", Path("code/api")}});
  EXPECT_TRUE(ok.failures.empty()) << ok.failures.at(0);
  EXPECT_TRUE(core::IsDir(Path("code/api/.git")));
}

}  // namespace
}  // namespace trelvik::machine
