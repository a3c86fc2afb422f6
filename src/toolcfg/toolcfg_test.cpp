/*
 * Table-driven tests of the path helpers, the TOML and JSON top-level readers, how the effort in
 * force is chosen, and the tool defaults. The path cases set HOME and the two tool variables, then
 * check all five paths. The reader cases pin edge behaviour such as quotes, comments, table
 * headers and repeated keys. The effort tests write settings files into a worktree and the home
 * folder one by one, showing which source wins: an asked effort, then Claude Code's variable, then
 * project-local, project-shared and user settings, or for Codex its config.toml.
 */
#include "toolcfg/toolcfg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.hpp"
#include "toolcfg/test_fixture.hpp"

namespace trelvik::toolcfg {
namespace {

// ---- Paths --------------------------------------------------------------------

TEST_F(ToolcfgTest, PathsFollowTheVariablesOrTheHomeFolder) {
  // A nullptr claude_dir leaves CLAUDE_CONFIG_DIR unset, and an empty string falls back to the
  // home folder just the same. The third case shows the folder getters return the variable as
  // written (trailing and doubled slashes kept), while joined file paths are cleaned: "/x//codex/"
  // gives "/x/codex/config.toml".
  struct Case {
    const char* claude_dir;  // nullptr: unset
    const char* codex_home;
    std::string claude_json, claude_settings, claude_folder, codex_home_want, codex_config;
  } const cases[] = {
      {nullptr, nullptr, "/h/.claude.json", "/h/.claude/settings.json", "/h/.claude", "/h/.codex",
       "/h/.codex/config.toml"},
      {"", "", "/h/.claude.json", "/h/.claude/settings.json", "/h/.claude", "/h/.codex",
       "/h/.codex/config.toml"},
      {"/c/cfg/", "/x//codex/", "/c/cfg/.claude.json", "/c/cfg/settings.json", "/c/cfg/", "/x//codex/",
       "/x/codex/config.toml"},
      {"rel/cfg", nullptr, "rel/cfg/.claude.json", "rel/cfg/settings.json", "rel/cfg", "/h/.codex",
       "/h/.codex/config.toml"},
  };
  // HOME ends in a slash, yet every expected path has a single one, e.g. "/h/.claude.json".
  env_.Set("HOME", "/h/");
  for (const Case& c : cases) {
    testing::ScopedEnv vars("CLAUDE_CONFIG_DIR", c.claude_dir);
    // A nullptr codex_home becomes the empty string here, which the expectations treat the same as
    // unset.
    vars.Set("CODEX_HOME", c.codex_home ? c.codex_home : "");
    EXPECT_EQ(ClaudeJSON(), c.claude_json);
    EXPECT_EQ(ClaudeSettings(), c.claude_settings);
    EXPECT_EQ(ClaudeDir(), c.claude_folder);
    EXPECT_EQ(CodexHome(), c.codex_home_want);
    EXPECT_EQ(CodexConfig(), c.codex_config);
  }
}

TEST(Direct, IsThePathUnchanged) { EXPECT_EQ(Direct("/usr/local/bin/codex"), "/usr/local/bin/codex"); }

// ---- Reading settings ---------------------------------------------------------

TEST(TomlTopLevel, ReadsSimpleAssignmentsBeforeTheFirstTable) {
  // Rulings worth knowing: the first of two assignments wins; `modelx` and `model.sub` do not
  // match `model`, but a dotted key matches when asked for literally; any table header, even an
  // indented `[[servers]]`, ends the search; CRLF breaks, trailing blanks and trailing comments
  // are stripped; an unquoted value is taken as is.
  struct Case {
    std::string text, key, want;
  } const cases[] = {
      {"model = \"o3\"\n", "model", "o3"},
      {"  model=\"gpt-5\"   # the default\n", "model", "gpt-5"},
      {"model = 'single' # note\n", "model", "single"},
      {"model = \"a#b\"\n", "model", "a"},
      {"model = \"\"\"multi\"\"\"", "model", "multi"},
      {"model = \"it's\"", "model", "it's"},
      {"model = \"o3\"\r\nx = 1\r\n", "model", "o3"},
      {"model = \"a\"\nmodel = \"b\"\n", "model", "a"},
      {"model_reasoning_effort = \"high\"\nmodel = \"m\"\n", "model", "m"},
      {"model_reasoning_effort = \"high\"\nmodel = \"m\"\n", "model_reasoning_effort", "high"},
      {"modelx = 1\nmodel.sub = 2\n", "model", ""},
      {"# model = \"c\"\n", "model", ""},
      {"[profiles.fast]\nmodel = \"x\"\n", "model", ""},
      {"x = 1\n  [[servers]]\nmodel = \"x\"\n", "model", ""},
      {"a.b = 1\n", "a.b", "1"},
      {"axb = 1\n", "a.b", ""},
      {"model = o3 \t\n", "model", "o3"},
      {"", "model", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TomlTopLevel(c.text, c.key), c.want) << c.text;
}

// A repeated key gives its last value; numbers, booleans and nested objects come back as their
// source text, inner spacing included. Only a single object counts: a second object after it, a
// top-level array, null or a trailing comma all give empty, while trailing whitespace is accepted.
TEST(JSONTopLevelString, GivesTextsAndRawValues) {
  struct Case {
    std::string text, key, want;
  } const cases[] = {
      {R"({"model": "opus"})", "model", "opus"},
      {R"({"model": "\u00e9\n"})", "model", "é\n"},
      {R"({"effortLevel": null})", "effortLevel", ""},
      {R"({"n": 1.50 })", "n", "1.50"},
      {R"({"t": true})", "t", "true"},
      {R"({"o": {"a" : [1, 2]} })", "o", R"({"a" : [1, 2]})"},
      {R"({"m": "a", "m": "b"})", "m", "b"},
      {R"({"x": {"model": "inner"}})", "model", ""},
      {R"({"m": "a"} {"m": "b"})", "m", ""},
      {R"({"m": "a"}  )", "m", "a"},
      {R"([{"m": "a"}])", "m", ""},
      {"null", "m", ""},
      {"", "m", ""},
      {R"({"m": "a",})", "m", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONTopLevelString(c.text, c.key), c.want) << c.text;
}

// ---- Effort and defaults --------------------------------------------------------

class EffortTest : public ToolcfgTest {
 protected:
  // worktree_ is the absolute form of the "wt-1/..." paths given to Write, and user_settings_ the
  // file that Write("home/.claude/settings.json") creates; both appear in the expected Source
  // texts.
  void SetUp() override {
    ToolcfgTest::SetUp();
    worktree_ = Path("wt-1");
    user_settings_ = core::Join(home(), ".claude", "settings.json");
  }
  std::string worktree_, user_settings_;
};

// An asked effort is returned with its case kept ("XHigh") and beats both the variable and the
// settings file.
TEST_F(EffortTest, AskedEffortWins) {
  Write("wt-1/.claude/settings.json", R"({"effortLevel": "high"})");
  env_.Set("CLAUDE_CODE_EFFORT_LEVEL", "max");
  EXPECT_EQ(EffortInForce("claude", "low", worktree_), (EffortChoice{"low", "header"}));
  EXPECT_EQ(EffortInForce("codex", "XHigh", worktree_), (EffortChoice{"XHigh", "header"}));
}

// The variable is trimmed and lowercased ("  HIGH\t" gives "high"). A blank value still counts as
// the source, giving an empty effort instead of falling through to the settings.
TEST_F(EffortTest, ClaudeVariableComesBeforeSettings) {
  Write("wt-1/.claude/settings.json", R"({"effortLevel": "high"})");
  env_.Set("CLAUDE_CODE_EFFORT_LEVEL", "  HIGH\t");
  EXPECT_EQ(EffortInForce("claude", "default", worktree_), (EffortChoice{"high", "env CLAUDE_CODE_EFFORT_LEVEL"}));
  env_.Set("CLAUDE_CODE_EFFORT_LEVEL", "   ");
  EXPECT_EQ(EffortInForce("claude", "", worktree_), (EffortChoice{"", "env CLAUDE_CODE_EFFORT_LEVEL"}));
  // Codex does not read Claude Code's variable.
  EXPECT_EQ(EffortInForce("codex", "", worktree_), (EffortChoice{"default", "default"}));
}

// Unlike the variable, settings values keep their case: "Medium" stays "Medium". Each Write adds a
// closer source, and the Source text names the exact file that won.
TEST_F(EffortTest, ClaudeSettingsAreReadProjectFirst) {
  const std::string local = core::Join(worktree_, ".claude", "settings.local.json");
  const std::string shared = core::Join(worktree_, ".claude", "settings.json");
  EXPECT_EQ(EffortInForce("claude", "default", worktree_), (EffortChoice{"default", "default"}));

  Write("home/.claude/settings.json", R"({"effortLevel": "Medium"})");
  EXPECT_EQ(EffortInForce("claude", "default", worktree_), (EffortChoice{"Medium", "setting " + user_settings_}));

  Write("wt-1/.claude/settings.json", R"({"effortLevel": "high"})");
  EXPECT_EQ(EffortInForce("claude", "default", worktree_), (EffortChoice{"high", "setting " + shared}));
  // Without a folder only the user settings count.
  EXPECT_EQ(EffortInForce("claude", "default", ""), (EffortChoice{"Medium", "setting " + user_settings_}));

  Write("wt-1/.claude/settings.local.json", R"({"effortLevel": "low"})");
  EXPECT_EQ(EffortInForce("claude", "", worktree_), (EffortChoice{"low", "setting " + local}));

  // Malformed or empty settings are passed over.
  Write("wt-1/.claude/settings.local.json", R"({"effortLevel": )");
  Write("wt-1/.claude/settings.json", R"({"effortLevel": ""})");
  // "Codex" is not "codex", so this takes Claude Code's path; the undecodable local file and the
  // empty shared value both fall through to the user setting.
  EXPECT_EQ(EffortInForce("Codex", "", worktree_), (EffortChoice{"Medium", "setting " + user_settings_}));
}

// Codex ignores the worktree's Claude settings and reads model_reasoning_effort from CODEX_HOME's
// config.toml, dropping the trailing comment.
TEST_F(EffortTest, CodexReadsItsConfiguration) {
  env_.Set("CODEX_HOME", Path("codex"));
  Write("wt-1/.claude/settings.json", R"({"effortLevel": "high"})");
  Write("codex/config.toml", "model = \"gpt-5\"\nmodel_reasoning_effort = \"Minimal\" # fast\n");
  EXPECT_EQ(EffortInForce("codex", "default", worktree_),
            (EffortChoice{"Minimal", "setting " + Path("codex/config.toml")}));
}

// With no files, both defaults are empty but still name the file they would read. In the second
// step, the Codex effort sits under [profiles.x], after a table header, so it is not a default.
TEST_F(ToolcfgTest, ToolDefaultsReadBothTools) {
  const std::string claude_file = core::Join(home(), ".claude", "settings.json");
  const std::string codex_file = core::Join(home(), ".codex", "config.toml");
  EXPECT_EQ(ToolDefaults(), (std::vector<Defaults>{{"claude", claude_file, "", ""}, {"codex", codex_file, "", ""}}));

  Write("home/.claude/settings.json", R"({"model": "opus", "effortLevel": "high", "other": 1})");
  Write("home/.codex/config.toml", "model = 'gpt-5'\n[profiles.x]\nmodel_reasoning_effort = \"low\"\n");
  EXPECT_EQ(ToolDefaults(), (std::vector<Defaults>{{"claude", claude_file, "opus", "high"},
                                                   {"codex", codex_file, "gpt-5", ""}}));
}

}  // namespace
}  // namespace trelvik::toolcfg
