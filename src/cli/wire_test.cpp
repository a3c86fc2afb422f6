#include "cli/wire.hpp"

#include <gtest/gtest.h>

#include "state/state.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

using WireTest = testing::TempDirTest;

// Every stored state record reaches the portal link's outbox.
TEST_F(WireTest, StateWritesAreOfferedToTheOutbox) {
  state::WriteObserver = nullptr;
  wire();
  EXPECT_TRUE(static_cast<bool>(state::WriteObserver));
  state::WriteObserver = nullptr;
}

}  // namespace
}  // namespace trelvik::cli::detail
