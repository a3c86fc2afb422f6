/*
 * Tests the skill text, which tools receive it and where, the present and out-of-date states, and
 * the pointer block's three outcomes: a new file, an appended block and a file left alone. The
 * fixture points TRELVIK_HOME at a temp folder and unsets both configuration variables, so the
 * default folders under that substitute home are the ones consulted. Files are written and read
 * relative to the temp dir through Write, Read and Path.
 */
#include "machine/skill.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class SkillTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_HOME", Path("home")).Unset("CLAUDE_CONFIG_DIR").Unset("CODEX_HOME");
  }
  testing::ScopedEnv env_;
};

// Only the front matter's first bytes and each heading on a line of its own are checked, so the
// prose between them can change without touching this test.
TEST_F(SkillTest, TheSkillFileOpensWithItsHead) {
  EXPECT_EQ(skillMD.substr(0, 22), "---\nname: trelvik\ndesc");
  EXPECT_NE(skillMD.find("\n---\n\n# Trel-Vik briefs\n"), std::string_view::npos);
  for (auto heading : {"## The planning folder", "## Where a brief goes, and its name", "## The file",
                       "## Mode: how much to say", "## The Result"}) {
    EXPECT_NE(skillMD.find(std::string("\n") + heading + "\n"), std::string_view::npos) << heading;
  }
}

// Only ~/.codex exists at first, so claude is left out; the second install writes nothing and
// returns an empty note.
TEST_F(SkillTest, OnlyPresentToolsGetTheSkillAndCodexsGoesBelowAgents) {
  ASSERT_TRUE(core::MakeDirs(Path("home/.codex")).has_value());
  auto tools = skillTools({});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Tool, "codex");
  EXPECT_EQ(tools[0].File, Path("home/.agents/skills/trelvik/SKILL.md"));
  auto note = installSkill(tools[0]);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "installed the trelvik skill for codex: " + Path("home/.agents/skills/trelvik/SKILL.md"));
  EXPECT_EQ(skillState(tools[0]), "present");
  EXPECT_EQ(*installSkill(tools[0]), "");

  // A configuration folder set by its variable counts, and so does a tool
  // found on the search path.
  ASSERT_TRUE(core::MakeDirs(Path("cfg")).has_value());
  env_.Set("CLAUDE_CONFIG_DIR", Path("cfg"));
  tools = skillTools({});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].File, Path("cfg/skills/trelvik/SKILL.md"));
  env_.Unset("CLAUDE_CONFIG_DIR");
  // A located path counts for claude even without its folder, but an empty path does not.
  EXPECT_EQ(skillTools({{"claude", "/usr/bin/claude"}}).size(), 2u);
  EXPECT_EQ(skillTools({{"claude", ""}}).size(), 1u);
}

// skillTargets()[0] is claude at its default folder; changing byte 10 is enough for out of date,
// and the rewrite restores the exact text.
TEST_F(SkillTest, AChangedByteMakesItOutOfDateAndTheRewriteSaysUpdated) {
  const skillTarget t = skillTargets()[0];
  std::string changed(skillMD);
  changed[10] = 'X';
  Write("home/.claude/skills/trelvik/SKILL.md", changed);
  EXPECT_EQ(skillState(t), "out of date");
  auto note = installSkill(t);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->substr(0, 29), "updated the trelvik skill for");
  EXPECT_EQ(Read("home/.claude/skills/trelvik/SKILL.md"), skillMD);
}

TEST_F(SkillTest, PointerBlocksAreAddedAndNeverRewritten) {
  const std::string block = pointerBlock();
  const std::string body = block.substr(std::string_view("<!-- trelvik -->\n").size());
  struct Case {
    std::string what;
    std::optional<std::string> before;
    std::string after;
    std::string note;  // after the path
  };
  // A new file gets the body with the marker last; a CRLF file lacking a final break gets the
  // break, a blank line and the block in CRLF; a file whose marker sits mid-line stays exactly as
  // it was.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, body + "\n<!-- trelvik -->\n", ""},
      {"crlf without a final break", "# Mine\r\nline", [&] {
         std::string crlf;
         for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return "# Mine\r\nline\r\n\r\n" + crlf;
       }(),
       "   (trelvik's block appended; nothing else in it changed)"},
      {"marker inside an edited block", "x <!-- trelvik --> y\nmy edits\n", "x <!-- trelvik --> y\nmy edits\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Path(c.what);
    ASSERT_TRUE(core::MakeDirs(folder).has_value());
    if (c.before) Write(c.what + "/AGENTS.md", *c.before);
    auto w = writePointer(folder, "AGENTS.md");
    ASSERT_TRUE(w.status.has_value());
    EXPECT_EQ(Read(c.what + "/AGENTS.md"), c.after);
    // The note is empty exactly when the file held the marker beforehand.
    const bool untouched = c.before && c.before->find("<!-- trelvik -->") != std::string::npos;
    EXPECT_EQ(w.note, untouched ? "" : folder + "/AGENTS.md" + c.note);
    EXPECT_EQ(pointerState(folder, "AGENTS.md"), "present");
  }
  EXPECT_EQ(body.substr(0, 26), "## This bench runs trelvik");
  EXPECT_EQ(pointerState(Path("nowhere"), "CLAUDE.md"), "missing");
  Write("older/CLAUDE.md", "# Notes\n");
  EXPECT_EQ(pointerState(Path("older"), "CLAUDE.md"), "older");
}

}  // namespace
}  // namespace trelvik::machine
