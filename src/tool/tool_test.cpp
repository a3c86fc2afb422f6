/*
 * Checks that Word and Parse map the two tools to "claude" and "codex" and back, and that no other
 * spelling, the brief's "either" included, names a tool.
 */
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvik::tool {
namespace {

TEST(ToolTest, WordsRoundTrip) {
  for (Tool t : {Tool::kClaude, Tool::kCodex}) EXPECT_EQ(Parse(Word(t)), t) << Word(t);
  EXPECT_EQ(Word(Tool::kClaude), "claude");
  EXPECT_EQ(Word(Tool::kCodex), "codex");
  EXPECT_TRUE(IsClaude("claude"));
  EXPECT_TRUE(IsCodex("codex"));
  EXPECT_FALSE(IsClaude("codex"));
}

TEST(ToolTest, OnlyTheExactWordNamesATool) {
  struct Case {
    const char* what;
    std::string word;
  };
  // Each near miss (empty, the brief's word for either tool, other capitals, a leading blank, a
  // longer word) must give nullopt and leave both predicates false.
  const std::vector<Case> cases = {
      {"empty", ""},       {"either", "either"},         {"capitals", "Codex"},
      {"blank around", " claude"}, {"longer word", "claude-code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.word), std::nullopt) << c.what;
    EXPECT_FALSE(IsClaude(c.word)) << c.what;
    EXPECT_FALSE(IsCodex(c.word)) << c.what;
  }
}

}  // namespace
}  // namespace trelvik::tool
