#include "cli/wire.hpp"

#include <gtest/gtest.h>

#include "portal/outbox.hpp"
#include "state/state.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

using WireTest = testing::TempDirTest;

// Every stored state record reaches the portal link's outbox.
TEST_F(WireTest, StateWritesAreOfferedToTheOutbox) {
  context::Context ctx;
  wire(ctx);
  EXPECT_TRUE(static_cast<bool>(ctx.on_record));
  const auto* hook = ctx.on_record.target<void (*)(const std::string&, const state::Record&)>();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(*hook, &portal::Noted);
}

}  // namespace
}  // namespace trelvik::cli::detail
