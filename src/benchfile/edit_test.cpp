/*
 * Tests the three BENCH.md edits in a temporary folder. Each case writes a file, runs one edit,
 * compares the whole result byte for byte, and parses it back with the reader to check the value
 * the reader now yields. Further cases cover a missing file and a file reached through a symbolic
 * link with mode 0600. The last case forks six processes that add rows and set a key at the same
 * time, and checks that all 48 rows survive.
 */
#include "benchfile/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::benchfile {
namespace {

// Every helper works on the same BENCH.md in the fixture's folder. Each case's Bench call
// therefore overwrites the previous case's file, and returns the path the edits are given.
class EditTest : public testing::TempDirTest {
 protected:
  std::string Bench(std::string_view content) { return Write("BENCH.md", content); }
  std::string Text() { return Read("BENCH.md"); }
};

// In each case the first line the reader accepts as Mode is rewritten to the canonical "Mode:
// terse". Its line end (\r\n in the third case) and a leading byte-order mark are kept, and later
// Mode lines stay as they were. The second case shows that a bold spelling counts as the first key
// line, and the fourth that a line with an empty value counts too.
TEST_F(EditTest, SetKeyReplacesTheLineTheReaderTakes) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"# B\nmode: standard\nName: n\n", "# B\nMode: terse\nName: n\n"},
      {"# B\n**Mode**: guided\nMode: standard\n", "# B\nMode: terse\nMode: standard\n"},
      {"# B\n  MO-DE :  guided  \r\nx\n", "# B\nMode: terse\r\nx\n"},
      {"# B\nMode:\nMode: guided\n", "# B\nMode: terse\nMode: guided\n"},
      {"\xEF\xBB\xBFmode: guided\n", "\xEF\xBB\xBFMode: terse\n"},
      // Table rows and headings are no key lines to the reader, so they stay.
      {"# B\n| Mode: x |\n## Mode: y\nName: n\n## Notes\nmode: guided\n",
       "# B\n| Mode: x |\n## Mode: y\nName: n\n## Notes\nMode: terse\n"},
  };
  for (const Case& c : cases) {
    const std::string path = Bench(c.before);
    ASSERT_TRUE(SetKey(path, "Mode", "terse").has_value()) << c.before;
    EXPECT_EQ(Text(), c.after) << c.before;
    // Parsing after the edit proves that the rewritten line is the one the reader takes, not just
    // that the text matches.
    EXPECT_EQ(Parse(Text())->Mode, "terse") << c.before;
  }
}

// With no line for the key, the new line goes after the last key line of the head, in the file's
// own line end. A blank line or a heading after the first line ends the head. When the head has no
// key line, as in the last two cases, the line is appended after a blank separator with no final
// line end.
TEST_F(EditTest, SetKeyInsertsAfterTheHeadKeyLines) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"# Bench\nName: n\nGitHubOwner: o\n\n## Repos\nPortal: p\n",
       "# Bench\nName: n\nGitHubOwner: o\nMode: terse\n\n## Repos\nPortal: p\n"},
      {"# Bench\r\nName: n\r\n\r\n## Repos\r\n", "# Bench\r\nName: n\r\nMode: terse\r\n\r\n## Repos\r\n"},
      // Only the very first line may be a heading that does not end the head.
      {"Name: n\n# Not the title\nOwner: o\n", "Name: n\nMode: terse\n# Not the title\nOwner: o\n"},
      {"# Bench\n\nSome text\n", "# Bench\n\nSome text\n\nMode: terse"},
      {"", "\nMode: terse"},
  };
  for (const Case& c : cases) {
    const std::string path = Bench(c.before);
    ASSERT_TRUE(SetKey(path, "Mode", "terse").has_value()) << c.before;
    EXPECT_EQ(Text(), c.after) << c.before;
    EXPECT_EQ(Parse(Text())->Mode, "terse") << c.before;
  }
}

// A missing BENCH.md fails all three edits, and none of them creates the .bench folder that would
// hold the lock. AddRepoRow reports the failure as a note carrying the same message that SetKey
// returned.
TEST_F(EditTest, MissingFileFailsWithoutMakingFolders) {
  const std::string path = Path("coding/BENCH.md");
  ASSERT_TRUE(core::MakeDirs(Path("coding")).has_value());
  auto set = SetKey(path, "Mode", "terse");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().NotFound());
  EXPECT_FALSE(SetBinding(path, "github:1", "/p").has_value());
  EXPECT_EQ(AddRepoRow(path, "P", "r", "/x", dir()), "BENCH.md : not updated (" + set.error().message + ")");
  EXPECT_FALSE(core::Exists(Path("coding/.bench")));
}

// The link must stay a link, the target must keep its 0600 mode, and both paths must map to one
// lock path. Otherwise an edit through the link and an edit of the target could run at once.
TEST_F(EditTest, EditsGoThroughALinkAndKeepTheMode) {
  const std::string target = Write("shared/BENCH.md", "# B\nMode: guided\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = Path("coding/BENCH.md");
  ASSERT_TRUE(core::MakeDirs(Path("coding")).has_value());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(detail::EditLockPath(link), detail::EditLockPath(target)) << "one file, one lock";

  ASSERT_TRUE(SetKey(link, "Mode", "terse").has_value());
  // /x/web lies outside the coding folder passed, so the row keeps the path absolute, as the
  // parsed Path check below confirms.
  EXPECT_EQ(AddRepoRow(link, "P", "web", "/x/web", Path("coding")), "BENCH.md : added web to its Repos table");
  ASSERT_TRUE(SetBinding(link, "github:7", "/plan/me").has_value());

  EXPECT_TRUE(core::IsSymlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto cfg = Parse(Read("shared/BENCH.md"));
  EXPECT_EQ(cfg->Mode, "terse");
  EXPECT_EQ(cfg->UserIdentity, "github:7");
  ASSERT_EQ(cfg->Repos.size(), 1u);
  EXPECT_EQ(cfg->Repos[0]->Path, "/x/web");
}

// The cases trace where the row lands. With no heading named exactly Repos, a new section ends the
// file. Under a heading without a table, a fresh table goes right below it. Otherwise the row
// follows the last row of the first table, passing blank lines but stopping at other text. An
// empty project takes the repo name. A path inside the coding folder, written as coding + "/web"
// or coding + "/WEB/", is stored as just "web".
TEST_F(EditTest, AddRepoRowPlacesTheRow) {
  const std::string coding = Path("coding");
  struct Case {
    std::string before, project, repo, path, after;
  } cases[] = {
      // No Repos heading: a new section ends the file.
      {"# B\nName: n\n", "P", "web", coding + "/web", "# B\nName: n\n\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| P | web | web |"},
      // The heading without a table: the table comes right under it.
      {"# B\n## Repos\nClones go here.\n## Notes\n", "", "web", "/else/web",
       "# B\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| web | web | /else/web |\nClones go here.\n## Notes\n"},
      // After the last row; blank lines after the table are passed over up to other text.
      {"## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| A | a | a |\n\n| B | b | b |\nText\n| C | c | c |\n",
       "Q", "web", coding + "/WEB/",
       "## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| A | a | a |\n\n| B | b | b |\n| Q | web | web |\nText\n| C | c | c |\n"},
      // "Repositories" is no Repos heading for the edit.
      {"## Repositories\n| A | a | a |\n", "P", "web", "/x",
       "## Repositories\n| A | a | a |\n\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| P | web | /x |"},
      // The byte-order mark and carriage-return line ends are kept.
      {"\xEF\xBB\xBF# B\r\n## Repos\r\n| A | a | a |\r\n", "P", "web", "/x",
       "\xEF\xBB\xBF# B\r\n## Repos\r\n| A | a | a |\r\n| P | web | /x |\r\n"},
  };
  for (const Case& c : cases) {
    const std::string path = Bench(c.before);
    // Every case expects the same success note, which names the repo that was added.
    EXPECT_EQ(AddRepoRow(path, c.project, c.repo, c.path, coding), "BENCH.md : added " + c.repo + " to its Repos table");
    EXPECT_EQ(Text(), c.after) << c.before;
  }
}

// A repo already in the table, matched without letter case (WEB against Web), gets the empty note
// and leaves the file untouched. In the second text the only row is the header, whose Repo column
// reads "Repo", so the repo named "repo" counts as listed.
TEST_F(EditTest, AddRepoRowLeavesAListedRepoAlone) {
  for (const std::string before : {"## Repos\n| Project | Repo | Local path |\n|---|---|---|\n| P | Web | web |\n",
                                   "## Repos\n| Project | Repo | Local path |\n"}) {
    const std::string path = Bench(before);
    const std::string repo = before.find("Web") != std::string::npos ? "WEB" : "repo";
    EXPECT_EQ(AddRepoRow(path, "P", repo, "/x", dir()), "") << before;
    EXPECT_EQ(Text(), before);
  }
}

// Every line the reader takes as UserIdentity or UserProfile is removed, whatever its spelling
// (bold, spaced, snake case, empty value, \r\n end) and even below another heading. A table row
// containing the text stays. Trailing blank and whitespace-only lines are dropped, and the binding
// is appended after one blank line with \n ends.
TEST_F(EditTest, SetBindingReplacesEverySpelling) {
  const std::string path = Bench(
      "# B\n"
      "**User Identity**: github:old\n"
      "Name: n\n"
      "UserIdentity: github:2\r\n"
      "user_profile:\n"
      "| UserIdentity: row |\n"
      "## Notes\n"
      "UserProfile: /old\n"
      "\n\n  \t\n");
  ASSERT_TRUE(SetBinding(path, "github:9", "/plan/people/me").has_value());
  EXPECT_EQ(Text(),
            "# B\n"
            "Name: n\n"
            "| UserIdentity: row |\n"
            "## Notes\n"
            "\n"
            "UserIdentity: github:9\n"
            "UserProfile: /plan/people/me\n");
  const auto cfg = Parse(Text());
  EXPECT_EQ(cfg->UserIdentity, "github:9");
  EXPECT_EQ(cfg->UserProfile, "/plan/people/me");
}

// The byte-order mark stays in front even when the line right after it is removed. The
// unterminated last line gets its line end before the blank separator.
TEST_F(EditTest, SetBindingKeepsTheByteOrderMark) {
  const std::string path = Bench("\xEF\xBB\xBFUserIdentity: github:1\nName: n");
  ASSERT_TRUE(SetBinding(path, "github:2", "/p").has_value());
  EXPECT_EQ(Text(), "\xEF\xBB\xBFName: n\n\nUserIdentity: github:2\nUserProfile: /p\n");
}

// Runners that cloned at the same moment add their rows at the same moment;
// the edit lock keeps every row.
TEST_F(EditTest, ConcurrentAddRepoRowLosesNothing) {
  // Six children each add eight distinct repos, and every third round also set Mode, so row edits
  // and key edits interleave across processes. The parent expects all 48 rows with distinct names,
  // and the head unchanged apart from Mode.
  constexpr int kChildren = 6;
  constexpr int kRowsEach = 8;
  const std::string path = Bench("# B\nName: n\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n");
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    // After fork the edits run in separate processes, so only the lock file can keep their
    // read-change-write steps apart.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts failures instead of using EXPECT. Its exit status carries the result to
      // the parent's WEXITSTATUS check.
      int failures = 0;
      for (int r = 0; r < kRowsEach; ++r) {
        const std::string repo = "repo-" + std::to_string(c) + "-" + std::to_string(r);
        if (AddRepoRow(path, "P", repo, "/x/" + repo, dir()) != "BENCH.md : added " + repo + " to its Repos table") ++failures;
        // Another edit of the same file in between must not undo a row either.
        if (r % 3 == 0 && !SetKey(path, "Mode", "terse").has_value()) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Each child is reaped in turn; a nonzero exit or a death by signal fails the test.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto cfg = Parse(Text());
  std::set<std::string> names;
  for (const auto& repo : cfg->Repos) names.insert(repo->Repo);
  EXPECT_EQ(cfg->Repos.size(), size_t{kChildren * kRowsEach});
  EXPECT_EQ(names.size(), size_t{kChildren * kRowsEach});
  EXPECT_EQ(cfg->Mode, "terse");
  EXPECT_EQ(cfg->Name, "n");
}

}  // namespace
}  // namespace trelvik::benchfile
