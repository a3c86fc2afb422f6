/*
 * Checks how TestMemory parses TRELVIK_TEST_MEM_GB, and that it gives nothing outside test mode or
 * without the variable.
 */
#include "effects/memory.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"

namespace trelvik::effects {
namespace {

TEST(TestMemory, TestModeMemoryIsAFloatingCountOfGiB) {
  trelvik::testing::ScopedEnv env("TRELVIK_TEST", "1");
  struct Case {
    const char* value;
    uint64_t bytes;
  };
  // 16 GiB is 16 × 1073741824 = 17179869184. "1e400" is out of a double's range and reads as 0, as
  // do "inf", zero and negatives.
  const Case cases[] = {
      {"16", 17179869184ull}, {"0.5", 536870912ull}, {"0", 0},  {"-1", 0},
      {"abc", 0},             {"", 0},               {"1e400", 0}, {"inf", 0},
  };
  for (const auto& c : cases) {
    env.Set("TRELVIK_TEST_MEM_GB", c.value);
    EXPECT_EQ(TestMemory(), c.bytes) << c.value;
  }
}

TEST(TestMemory, TheMachinesOwnFigureCountsOutsideTestModeOrWithoutTheSwitch) {
  trelvik::testing::ScopedEnv env("TRELVIK_TEST", nullptr);
  env.Set("TRELVIK_TEST_MEM_GB", "16");
  EXPECT_EQ(TestMemory(), std::nullopt);
  env.Set("TRELVIK_TEST", "1").Unset("TRELVIK_TEST_MEM_GB");
  EXPECT_EQ(TestMemory(), std::nullopt);
}

}  // namespace
}  // namespace trelvik::effects
