/*
 * Checks that ConversationNote maps session names to note paths in the log folder named by
 * TRELVIK_LOG_DIR, inside a temporary folder.
 */
#include "portal/conversation.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

class ConversationNoteTest : public trelvik::testing::TempDirTest {};

TEST_F(ConversationNoteTest, SessionNameMadeSafeInTheLogFolder) {
  ASSERT_TRUE(core::MakeDirs(Path("log"), 0700).has_value());
  trelvik::testing::ScopedEnv env("TRELVIK_LOG_DIR", Path("log").c_str());
  const struct {
    const char* session;
    const char* file;
  } cases[] = {
      {"2026-01-01-ab-Task_1.x", "2026-01-01-ab-Task_1.x.conversation"},
      {"it's a $x `y`", "it_s_a__x__y_.conversation"},
      {"../up/..", ".._up_...conversation"},
      {"é", "__.conversation"},  // each byte of a non-ASCII letter
  };
  // Dots and dashes stay, so "../up/.." only loses its slashes, giving ".._up_.." plus
  // ".conversation"; "é" is two UTF-8 bytes, hence "__".
  for (const auto& c : cases) EXPECT_EQ(ConversationNote(c.session), Path("log/" + std::string(c.file))) << c.session;
}

}  // namespace
}  // namespace trelvik::portal
