/*
 * Tests of the trust edits. Table-driven cases pin the exact bytes SetClaudeTrust and
 * SetCodexTrust leave in .claude.json and config.toml; further tests cover read, decode and store
 * failures, stale-entry removal and a multi-process race. Written cases also check mode 0600, that
 * only the file and its .trelvik.lock remain beside it, and that a second call answers "present".
 * Failures are checked to leave the file byte for byte as it was. The last test forks runners that
 * wait on a pipe and then edit both files together, showing that no entry is lost.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "toolcfg/detail.hpp"
#include "toolcfg/test_fixture.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::toolcfg {
namespace {

// Sorted names in a folder without "." and "..", so tests can assert that no temporary file was
// left behind; a folder that cannot be opened gives an empty list.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// RemoveStaleClaudeTrust returns keys in no particular order, so both sides of a comparison are
// sorted.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Claude Code: .claude.json ----------------------------------------------

struct ClaudeCase {
  // Used by PrintTo and the instantiation as the test name.
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string folder;
  std::string answer;
  std::string after;
};

const ClaudeCase kClaudeCases[] = {
    {"MissingFileIsCreated", std::nullopt, "/w/wt-a", "written",
     R"({
  "projects": {
    "/w/wt-a": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"BlankFileIsAnEmptyObject", " \n\t\n", "/w/wt-a/", "written",
     R"({
  "projects": {
    "/w/wt-a": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"NullIsAnEmptyObject", "null\n", "/w/wt-a", "written",
     R"({
  "projects": {
    "/w/wt-a": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"EverythingElseSurvivesSortedWithNumbersAsWritten",
     R"({"b": 1.50, "a": {"z": [], "y": {}, "n": [1, -0, 2.5e+10, 1E-3, null, false]},)"
     R"( "projects": {"/w/wt-1": {"hasTrustDialogAccepted": false, "allowedTools": ["x"]}},)"
     R"( "big": 123456789012345678901234567890,)"
     R"( "s": "<a&b>\u2028\u00e9\ud83d\ude00\t\u0001\/\"\\"} trailing text is dropped)",
     "/w/wt-1", "written",
     R"({
  "a": {
    "n": [
      1,
      -0,
      2.5e+10,
      1E-3,
      null,
      false
    ],
    "y": {},
    "z": []
  },
  "b": 1.50,
  "big": 123456789012345678901234567890,
  "projects": {
    "/w/wt-1": {
      "allowedTools": [
        "x"
      ],
      "hasTrustDialogAccepted": true
    }
  },
  "s": "\u003ca\u0026b\u003e\u2028é😀\t\u0001/\"\\"
})"},
    {"OtherProjectsStayAndTheNewOneJoins",
     R"({"projects":{"/w/other":{"hasTrustDialogAccepted":true,"x":1}}})", "/w/wt-2", "written",
     R"({
  "projects": {
    "/w/other": {
      "hasTrustDialogAccepted": true,
      "x": 1
    },
    "/w/wt-2": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"TrueWrittenAsTextIsRewrittenAsTrue",
     R"({"projects":{"/w/wt-1":{"hasTrustDialogAccepted":"true"}}})", "/w/wt-1", "written",
     R"({
  "projects": {
    "/w/wt-1": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"ProjectsThatIsNoObjectIsReplaced", R"({"projects":[1,2],"k":"v"})", "/w/wt-1", "written",
     R"({
  "k": "v",
  "projects": {
    "/w/wt-1": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"EntryThatIsNoObjectIsReplaced", R"({"projects":{"/w/wt-1":7}})", "/w/wt-1", "written",
     R"({
  "projects": {
    "/w/wt-1": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"RepeatedKeyKeepsItsLastValue", R"({"a":1,"a":2.0})", "/w/wt-1", "written",
     R"({
  "a": 2.0,
  "projects": {
    "/w/wt-1": {
      "hasTrustDialogAccepted": true
    }
  }
})"},
    {"AlreadyTrustedIsLeftByteForByte",
     "{\"projects\":{\"/w/wt-1\":{\"hasTrustDialogAccepted\":true}}, \"n\": 1.50}\n", "/w/wt-1/",
     "present", "{\"projects\":{\"/w/wt-1\":{\"hasTrustDialogAccepted\":true}}, \"n\": 1.50}\n"},
};

// gtest prints a failing parameter by its name instead of its bytes.
void PrintTo(const ClaudeCase& c, std::ostream* os) { *os << c.name; }

class ClaudeTrustTable : public ToolcfgTest, public ::testing::WithParamInterface<ClaudeCase> {};

// Every case must be trusted afterwards, including the "present" one. Written files must also have
// mode 0600, leave no temporary file, and answer "present" when asked again.
TEST_P(ClaudeTrustTable, RewritesTheFileExactly) {
  const ClaudeCase& c = GetParam();
  const std::string file = core::Join(home(), ".claude.json");
  // With nullopt no file exists, so the path that creates the file runs.
  if (c.before) Write("home/.claude.json", *c.before);

  EXPECT_EQ(TrustText(SetClaudeTrust(c.folder)), c.answer);
  EXPECT_EQ(Read("home/.claude.json"), c.after);
  EXPECT_TRUE(ClaudeTrusted(c.folder));
  if (c.answer == "written") {
    EXPECT_EQ(trelvik::testing::ModeOf(file), 0600);
    // Nothing but the file and its edit lock: no temporary file is left.
    EXPECT_EQ(Entries(home()), (std::vector<std::string>{".claude.json", ".claude.json.trelvik.lock"}));
    EXPECT_EQ(TrustText(SetClaudeTrust(c.folder)), "present");
  }
}

// The case names become the test names.
INSTANTIATE_TEST_SUITE_P(Cases, ClaudeTrustTable, ::testing::ValuesIn(kClaudeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The config folder is given with a trailing slash. "/w/x/wt-9///" and "/w/x/./wt-9" reduce to the
// one key "/w/x/wt-9", so the second call finds it present, while the neighbouring wt-8 stays
// untrusted.
TEST_F(ToolcfgTest, TrustingWithAndWithoutFinalSlashUsesOneKey) {
  env_.Set("CLAUDE_CONFIG_DIR", Path("cfg") + "/");
  EXPECT_EQ(TrustText(SetClaudeTrust("/w/x/wt-9///")), "written");
  EXPECT_EQ(TrustText(SetClaudeTrust("/w/x/./wt-9")), "present");
  EXPECT_TRUE(ClaudeTrusted("/w/x/wt-9"));
  EXPECT_FALSE(ClaudeTrusted("/w/x/wt-8"));
  EXPECT_NE(Read("cfg/.claude.json").find("\"/w/x/wt-9\""), std::string::npos);
}

// A relative folder is stored under core::Absolute of it, and claudeKeys gives that as its only
// key.
TEST_F(ToolcfgTest, RelativeFolderIsKeyedByItsAbsolutePath) {
  EXPECT_EQ(TrustText(SetClaudeTrust("rel/wt-3")), "written");
  EXPECT_TRUE(ClaudeTrusted(core::Absolute("rel/wt-3")));
  EXPECT_EQ(detail::claudeKeys("rel/wt-3/"), std::vector<std::string>{core::Absolute("rel/wt-3")});
}

// Each text is either valid JSON that is not an object or not valid JSON at all (a leading zero,
// an unclosed object, a raw control byte in a string). The message starts with the file path, and
// the file keeps its bytes.
TEST_F(ToolcfgTest, ClaudeFileThatCannotBeDecodedIsLeftAlone) {
  const std::string file = core::Join(home(), ".claude.json");
  for (const std::string before : {"[1, 2]", "{\"a\": 01}", "{\"a\": 1", "\"text\"", "{\"a\":\"\x01\"}"}) {
    Write("home/.claude.json", before);
    const std::string answer = TrustText(SetClaudeTrust("/w/wt-1"));
    EXPECT_TRUE(answer.starts_with("not written: " + file + ": ")) << before << " -> " << answer;
    EXPECT_EQ(Read("home/.claude.json"), before);
    EXPECT_FALSE(ClaudeTrusted("/w/wt-1"));
  }
}

TEST_F(ToolcfgTest, ClaudeFileThatCannotBeReadIsReported) {
  // A folder at the file's path makes the read fail for a reason other than a missing file, so it
  // is reported instead of being read as an empty object.
  ASSERT_TRUE(core::MakeDirs(core::Join(home(), ".claude.json")).has_value());  // a folder
  EXPECT_TRUE(TrustText(SetClaudeTrust("/w/wt-1")).starts_with("not written: "));
  EXPECT_FALSE(ClaudeTrusted("/w/wt-1"));
}

TEST_F(ToolcfgTest, ClaudeStoreFailureIsReportedAndTheFileKept) {
  const std::string before = R"({"keep": 1.50})";
  Write("home/.claude.json", before);
  // The store is made to fail inside InChildThatCannotWrite; the answer reports it, the original
  // bytes stay, and only the lock file appears beside them.
  const std::string answer = InChildThatCannotWrite([] { return TrustText(SetClaudeTrust("/w/wt-1")); });
  EXPECT_TRUE(answer.starts_with("not written: ")) << answer;
  EXPECT_EQ(Read("home/.claude.json"), before);
  EXPECT_EQ(Entries(home()), (std::vector<std::string>{".claude.json", ".claude.json.trelvik.lock"}));
}

// ---- Stale Claude Code entries ----------------------------------------------

class StaleTrustTest : public ToolcfgTest {
 protected:
  // Five entries: wt-alive exists; wt-gone does not; plain-gone is gone but its last part lacks
  // "wt-"; the Windows-style key's last part after the backslashes is wt-win and it does not exist
  // here; wt-gone/inner is gone, but its last part is "inner". Only wt-gone and the Windows key
  // are stale, as Expected lists.
  void SetUp() override {
    ToolcfgTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("wt-alive")).has_value());
    before_ = "{\"n\": 1.50, \"projects\": {" +
              Entry(Path("wt-alive")) + ", " + Entry(Path("wt-gone")) + ", " + Entry(Path("plain-gone")) +
              ", " + Entry("C:\\\\dev\\\\wt-win") + ", " + Entry(Path("wt-gone/inner")) + "}}";
    Write("home/.claude.json", before_);
  }
  // The key goes into the JSON text unescaped, which is why the Windows key is passed with its
  // backslashes already doubled.
  static std::string Entry(const std::string& key) {
    return "\"" + key + "\": {\"hasTrustDialogAccepted\": true}";
  }
  std::vector<std::string> Expected() const { return Sorted({Path("wt-gone"), "C:\\dev\\wt-win"}); }
  std::string before_;
};

// A dry run writes nothing and takes no lock: not even the lock file appears.
TEST_F(StaleTrustTest, DryRunListsGoneWorktreesAndWritesNothing) {
  auto listed = RemoveStaleClaudeTrust(true);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(Sorted(*listed), Expected());
  EXPECT_EQ(Read("home/.claude.json"), before_);
  EXPECT_EQ(Entries(home()), std::vector<std::string>{".claude.json"});
}

// The rewritten file keeps the other entries in sorted key order and "n" as 1.50. A second run
// finds nothing stale and returns an empty list, not an error.
TEST_F(StaleTrustTest, RemovesOnlyGoneWorktrees) {
  auto removed = RemoveStaleClaudeTrust(false);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(Sorted(*removed), Expected());
  const std::string kept = "    \"" + Path("plain-gone") + "\": {\n      \"hasTrustDialogAccepted\": true\n    },\n" +
                           "    \"" + Path("wt-alive") + "\": {\n      \"hasTrustDialogAccepted\": true\n    },\n" +
                           "    \"" + Path("wt-gone/inner") + "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n";
  EXPECT_EQ(Read("home/.claude.json"), "{\n  \"n\": 1.50,\n  \"projects\": {\n" + kept + "  }\n}");

  auto again = RemoveStaleClaudeTrust(false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// When the store fails, the answer is an error rather than the list of keys, and the file is
// unchanged.
TEST_F(StaleTrustTest, StoreFailureIsAnErrorNotAList) {
  const std::string answer = InChildThatCannotWrite([] {
    auto removed = RemoveStaleClaudeTrust(false);
    return removed ? "removed " + std::to_string(removed->size()) : "error: " + removed.error().message;
  });
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_EQ(Read("home/.claude.json"), before_);
}

// The first content writes nothing, so the file is missing. A missing file, a non-object, a
// "projects" that is no object and undecodable text all give an empty list without error.
TEST_F(ToolcfgTest, StaleRemovalWithoutAReadableFileIsEmpty) {
  for (const char* content : {"", "[1]", "{\"projects\": [1]}", "{broken"}) {
    if (*content) Write("home/.claude.json", content);
    auto removed = RemoveStaleClaudeTrust(false);
    ASSERT_TRUE(removed.has_value()) << content;
    EXPECT_TRUE(removed->empty()) << content;
  }
}

// ---- Codex: config.toml -------------------------------------------------------

struct CodexCase {
  const char* name;
  std::optional<std::string> before;
  std::string folder;
  std::string answer;
  std::string after;
};

// The table is appended after one blank line, adding a break first when the last line lacks one;
// any CRLF in the file makes every added break CRLF. A literal-string key is used unless a single
// quote or control character forces a basic string, and a tab stays raw in both forms. Presence is
// a text search for either header form: a header inside a comment counts, while "/w/wt-ab" does
// not match "/w/wt-a" because the search includes the closing quote and bracket.
const CodexCase kCodexCases[] = {
    {"MissingFileGetsJustTheTable", std::nullopt, "/w/wt-a/", "written",
     "[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
    {"EmptyFileGetsJustTheTable", "", "/w/wt-a", "written", "[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
    {"LastLineWithoutBreakGainsBreakAndBlankLine", "model = \"o3\"", "/w/wt-a", "written",
     "model = \"o3\"\n\n[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
    {"FinalBreakGainsOnlyTheBlankLine", "model = \"o3\"\n", "/w/wt-a", "written",
     "model = \"o3\"\n\n[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
    {"CrlfFileGetsCrlfBreaks", "a = 1\r\nb = 2", "/w/wt-a", "written",
     "a = 1\r\nb = 2\r\n\r\n[projects.'/w/wt-a']\r\ntrust_level = \"trusted\"\r\n"},
    {"SingleQuoteKeyIsWrittenAsBasicString", "a = 1\n", "/w/it's wt", "written",
     "a = 1\n\n[projects.\"/w/it's wt\"]\ntrust_level = \"trusted\"\n"},
    {"BasicStringEscapesBackslashQuoteAndControls", std::nullopt, "/w/a\\b'c\"d\ne\tf", "written",
     "[projects.\"/w/a\\\\b'c\\\"d\\ne\tf\"]\ntrust_level = \"trusted\"\n"},
    {"DoubleQuoteAloneStaysLiteral", std::nullopt, "/w/say \"hi\"", "written",
     "[projects.'/w/say \"hi\"']\ntrust_level = \"trusted\"\n"},
    {"LiteralHeaderIsPresent", "x = 1\n[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n", "/w/wt-a/", "present",
     "x = 1\n[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
    {"BasicHeaderIsPresent", "[projects.\"/w/a\\\\b\"]\n", "/w/a\\b", "present", "[projects.\"/w/a\\\\b\"]\n"},
    {"HeaderInACommentCountsAsPresent", "# [projects.'/w/wt-a']\n", "/w/wt-a", "present",
     "# [projects.'/w/wt-a']\n"},
    {"OtherFolderIsNotPresent", "[projects.'/w/wt-ab']\ntrust_level = \"trusted\"\n", "/w/wt-a", "written",
     "[projects.'/w/wt-ab']\ntrust_level = \"trusted\"\n\n[projects.'/w/wt-a']\ntrust_level = \"trusted\"\n"},
};

void PrintTo(const CodexCase& c, std::ostream* os) { *os << c.name; }

class CodexTrustTable : public ToolcfgTest, public ::testing::WithParamInterface<CodexCase> {};

// Present or written, every case must answer "present" on its second call.
TEST_P(CodexTrustTable, AppendsTheTableExactly) {
  const CodexCase& c = GetParam();
  env_.Set("CODEX_HOME", Path("codex"));
  if (c.before) Write("codex/config.toml", *c.before);

  EXPECT_EQ(TrustText(SetCodexTrust(c.folder)), c.answer);
  EXPECT_EQ(Read("codex/config.toml"), c.after);
  EXPECT_EQ(TrustText(SetCodexTrust(c.folder)), "present");
  if (c.answer == "written") {
    EXPECT_EQ(trelvik::testing::ModeOf(Path("codex/config.toml")), 0600);
    EXPECT_EQ(Entries(Path("codex")), (std::vector<std::string>{"config.toml", "config.toml.trelvik.lock"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexTrustTable, ::testing::ValuesIn(kCodexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolcfgTest, CodexConfigThatCannotBeReadIsReported) {
  // The read fails before any lock is taken, so no lock file appears beside the folder.
  ASSERT_TRUE(core::MakeDirs(core::Join(home(), ".codex", "config.toml")).has_value());  // a folder
  EXPECT_TRUE(TrustText(SetCodexTrust("/w/wt-1")).starts_with("not written: "));
  EXPECT_EQ(Entries(core::Join(home(), ".codex")), std::vector<std::string>{"config.toml"});
}

TEST_F(ToolcfgTest, CodexStoreFailureIsReportedAndTheFileKept) {
  Write("home/.codex/config.toml", "model = \"o3\"\n");
  // As with Claude Code, the failed store leaves config.toml with its original bytes.
  const std::string answer = InChildThatCannotWrite([] { return TrustText(SetCodexTrust("/w/wt-1")); });
  EXPECT_TRUE(answer.starts_with("not written: ")) << answer;
  EXPECT_EQ(Read("home/.codex/config.toml"), "model = \"o3\"\n");
}

// Both setters create the missing parent folders of their file.
TEST_F(ToolcfgTest, FolderForTheFilesIsCreated) {
  env_.Set("CODEX_HOME", Path("deep/er/codex"));
  env_.Set("CLAUDE_CONFIG_DIR", Path("deep/er/claude"));
  EXPECT_EQ(TrustText(SetCodexTrust("/w/wt-1")), "written");
  EXPECT_EQ(TrustText(SetClaudeTrust("/w/wt-1")), "written");
  EXPECT_TRUE(core::IsRegular(Path("deep/er/codex/config.toml")));
  EXPECT_TRUE(core::IsRegular(Path("deep/er/claude/.claude.json")));
}

// ---- Several runners at once ------------------------------------------------

// Runners started together each trust their own worktrees in both files at
// the same moment; every entry must survive, and the other content too.
TEST_F(ToolcfgTest, ConcurrentTrustEditsLoseNoEntry) {
  // 4 runners times 3 folders give 12 distinct folders, each trusted once in each file.
  constexpr int kRunners = 4;
  constexpr int kFoldersEach = 3;
  Write("home/.claude.json", R"({"keep": 1.50, "projects": {"/w/old": {"hasTrustDialogAccepted": true}}})");
  Write("home/.codex/config.toml", "model = \"o3\"\n");
  const auto folder = [](int runner, int k) {
    return "/w/wt-" + std::to_string(runner) + "-" + std::to_string(k);
  };

  // Children block reading the pipe until every write end is closed. read then returns 0 (end of
  // file); any other result means something went wrong, and the child exits with 3.
  auto start = core::Pipe();
  ASSERT_TRUE(start.has_value());
  std::vector<pid_t> children;
  for (int r = 0; r < kRunners; ++r) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child closes its own copy of the write end; otherwise it would keep the pipe open, and
      // its read would never reach end of file.
      start->second.Reset();
      char go;
      if (::read(start->first.get(), &go, 1) != 0) ::_exit(3);  // wait for the start
      bool ok = true;
      for (int k = 0; k < kFoldersEach; ++k) {
        // Every call must answer "written", since no two runners share a folder; ok is collected
        // over all six calls.
        ok = TrustText(SetClaudeTrust(folder(r, k))) == "written" && ok;
        ok = TrustText(SetCodexTrust(folder(r, k))) == "written" && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  start->first.Reset();
  // Closing the parent's write end closes the last one, so all children see end of file and start
  // together.
  start->second.Reset();  // all children start together
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string claude = Read("home/.claude.json");
  const std::string codex = Read("home/.codex/config.toml");
  // The original entry, the "keep" value and the original TOML line must all survive the
  // concurrent rewrites.
  EXPECT_TRUE(ClaudeTrusted("/w/old"));
  EXPECT_NE(claude.find("\"keep\": 1.50"), std::string::npos);
  EXPECT_TRUE(codex.starts_with("model = \"o3\"\n\n"));
  for (int r = 0; r < kRunners; ++r) {
    for (int k = 0; k < kFoldersEach; ++k) {
      EXPECT_TRUE(ClaudeTrusted(folder(r, k))) << folder(r, k);
      const std::string header = "\n[projects.'" + folder(r, k) + "']\ntrust_level = \"trusted\"\n";
      const size_t at = codex.find(header);
      EXPECT_NE(at, std::string::npos) << folder(r, k);
      // Searching again from at + 1 would find a second copy of the same table.
      EXPECT_EQ(codex.find(header, at + 1), std::string::npos) << "twice: " << folder(r, k);
    }
  }
  // Only the two files, the Claude lock and the .codex folder remain: no temporary file survived
  // in the home folder.
  EXPECT_EQ(Entries(home()), (std::vector<std::string>{".claude.json", ".claude.json.trelvik.lock", ".codex"}));
}

}  // namespace
}  // namespace trelvik::toolcfg
