#include "nativecall/limited.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::nativecall {
namespace {

class LimiterTest : public testing::TempDirTest {};

// Each command logs "+" when it starts and "-" when it ends; the most "+"
// without their "-" seen at any point is how many ran at once.
TEST_F(LimiterTest, RunsAtMostTheLimitAtOnce) {
  const std::string log = Path("log");
  Limiter limiter(3);
  std::vector<Pending> pending;
  for (int i = 0; i < 7; ++i) {
    pending.push_back(limiter.Start(
        "sh", {"-c", "echo + >> \"$0\"; sleep 0.2; echo - >> \"$0\"; echo " + std::to_string(i), log}));
  }
  for (int i = 0; i < 7; ++i) {
    const Result& r = pending[i].Wait();
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Lines, std::vector<std::string>{std::to_string(i)});
  }

  int running = 0;
  int most = 0;
  const std::string text = Read("log");
  for (std::string_view line : core::Lines(text)) {
    running += line == "+" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_LE(most, 3);
  EXPECT_GT(most, 1);  // they did run side by side
  EXPECT_EQ(limiter.Busy(), 0u);
}

TEST_F(LimiterTest, OutlivesTheLimiterAndReportsMissingCommands) {
  std::optional<Pending> pending;
  {
    Limiter limiter(1);
    pending = limiter.Start("trelvik-no-such-command-xyz");
  }
  EXPECT_EQ(pending->Wait().Code, 127);
  EXPECT_EQ(pending->Wait().Code, 127);  // the same result again
}

}  // namespace
}  // namespace trelvik::nativecall
