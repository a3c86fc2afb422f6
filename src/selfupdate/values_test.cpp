// The values a command's entry builds for self-update from its context.

#include <gtest/gtest.h>

#include "benchfile/stamp.hpp"
#include "selfupdate/selfupdate.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::selfupdate {
namespace {

class UpdateValuesTest : public trelvik::testing::TempDirTest {};

// A staged release is stamped by the clock of the command that staged it.
TEST_F(UpdateValuesTest, StampsComeFromTheClockOfTheCommand) {
  trelvik::testing::TestClock clock(trelvik::testing::At("2027-03-04T05:06:07Z"));
  const context::Context ctx{.clock = clock};
  const Values v = Defaults(ctx);
  ASSERT_TRUE(WriteStaged(v, dir(), {.Version = "trelvik-v2.0.0", .SHA = std::string(64, 'a'), .Asset = AssetName()}));
  const auto staged = ReadStaged(dir());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->When, benchfile::Stamp(clock.Now()));
}

// The release origin is read once, when the values are built: a later
// change of the environment does not move a command's source.
TEST_F(UpdateValuesTest, TheReleaseOriginIsReadWhenTheValuesAreBuilt) {
  trelvik::testing::ScopedEnv env;
  env.Set("TRELVIK_RELEASE_ORIGIN", "https://store.example/");
  const Values v = Defaults(context::Context{});
  env.Set("TRELVIK_RELEASE_ORIGIN", "https://other.example");
  const auto sources = Members(v.source);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]->Name(), "store.example");
  EXPECT_EQ(sources[1]->Name(), "GitHub Releases");
}

}  // namespace
}  // namespace trelvik::selfupdate
