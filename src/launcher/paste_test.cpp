/*
 * Tests the paste reply on the ReplyTest fixture. SetUp points TRELVIK_TEST_CLIPBOARD at the file
 * that Clip writes, and Paste runs detail::paste with the screen captured, returning the lines and
 * the status. Folder lists the non-hidden names in plan/web, the web project's sessions folder.
 * Each test uses it to check that a refusal left the folder empty or that exactly one brief is
 * there. One test forks a child under a file-size limit so that the write fails part-way.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "launcher/replies.hpp"
#include "launcher/reply_testing.hpp"
#include "menu/screen_testing.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

// The session name in Brief's default title; Target is plan/web/<kName>.md.
constexpr std::string_view kName = "0923_RB_some-work";

// Builds a brief from its title line, the header lines under ## Brief and the launcher section.
// Passing an empty launcher drops that section, and passing a shorter header drops required
// fields.
std::string Brief(std::string_view title = "# 0923_RB_some-work",
                  std::string_view header =
                      "Summary: Does work\nRepo: widgets\nDone when: "
                      "it works\n",
                  std::string_view launcher = "## Launcher\n\nRead 0923_RB_some-work.md and do it.\n") {
  return std::string(title) + "\n\n## Brief\n" + std::string(header) + "\n" + std::string(launcher);
}

class PasteTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // The record folder rec is where the clipboard read is logged, as rec/clipboard.log.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("rec")).Set("TRELVIK_TEST_CLIPBOARD", Path("clip"));
  }

  void Clip(const std::string& text) { Write("clip", text); }

  std::pair<std::vector<std::string>, int> Paste(const std::string& words = "") {
    Screen screen;
    const int status = detail::paste(l_, words);
    return {screen.Lines(), status};
  }

  std::string Target() { return "plan/web/" + std::string(kName) + ".md"; }

  // The names in the project's sessions folder.
  std::vector<std::string> Folder() {
    std::vector<std::string> names;
    DIR* d = ::opendir(Path("plan/web").c_str());
    // Entries starting with a dot, including . and .., are skipped, so an empty folder gives an
    // empty list.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
  }
};

// Each case must be refused with exactly one line and status 1, and must leave the sessions folder
// empty. The clipboard is rewritten for every case. FirstOfSeveralMissing reports only Summary:,
// the first in kRequired order. UnknownProject shows that --force does not skip the project check.
TEST_F(PasteTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string clip;
    std::string words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Empty", " \n\n  \n", "",
       "paste: the clipboard is empty - copy the whole brief, from its # title line to the end. Nothing was written."},
      {"NoBlankAfterHash", Brief("#0923_RB_some-work"), "",
       "paste: the first line must be the title, `# <session name>` such as `# 0923_RB_some-work` - it is: "
       "#0923_RB_some-work. Nothing was written."},
      {"TextAfterTheName", "\n  \n  # 0923_RB_some-work draft  \n", "",
       "paste: the first line must be the title, `# <session name>` such as `# 0923_RB_some-work` - it is: # "
       "0923_RB_some-work draft. Nothing was written."},
      {"NoBriefSection", "# 0923_RB_some-work\n\nSummary: x\n", "",
       "paste: there is no `## Brief` section, so no header block. Nothing was written."},
      {"OnlyDoneWhenMissing", Brief("# 0923_RB_some-work", "Summary: s\nRepo: widgets\n"), "",
       "paste: the header block has no Done when: line. Nothing was written."},
      {"FirstOfSeveralMissing", Brief("# 0923_RB_some-work", "Owns: x\n"), "",
       "paste: the header block has no Summary: line. Nothing was written."},
      {"NoLauncher", Brief("# 0923_RB_some-work", "Summary: s\nRepo: widgets\nDone when: d\n", ""), "",
       "paste: there is no `## Launcher` section. Nothing was written."},
      {"LauncherNamesAnotherFile",
       Brief("# 0923_RB_some-work", "Summary: s\nRepo: widgets\nDone when: d\n",
             "## Launcher\nRead 0923_RB_other.md\n"),
       "", "paste: the launcher line does not name 0923_RB_some-work.md. Nothing was written."},
      {"UnknownProject", Brief(), "api --force",
       "paste: no project named api on this bench - web. Nothing was written."},
      {"RepoOfNoProject", Brief("# 0923_RB_some-work", "Summary: s\nRepo: elsewhere\nDone when: d\n"), "",
       "paste: 0923_RB_some-work names no project this bench knows. Reply paste <project> - one of web. Nothing was "
       "written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip(c.clip);
    const auto [lines, status] = Paste(c.words);
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(Folder().empty()) << ::testing::PrintToString(Folder());
  }
}

// The folder plan/gone is joined under the planning folder but never created. A project with no
// folders then prints empty parentheses.
TEST_F(PasteTest, SessionsFolderMustBeReachable) {
  Clip(Brief());
  bench_->Projects = {{"web", {"gone"}}};
  auto [lines, status] = Paste();
  EXPECT_EQ(lines, std::vector<std::string>{"paste: the sessions folder of web is not reachable (" + Path("plan/gone") +
                                            "). Nothing was written."});
  EXPECT_EQ(status, 1);
  bench_->Projects = {{"web", {}}};
  std::tie(lines, status) = Paste();
  EXPECT_EQ(lines,
            std::vector<std::string>{"paste: the sessions folder of web is not reachable (). Nothing was written."});
}

// A CR LF clipboard with a backticked title and a URL in Repo. The brief is stored with LF endings
// and staged under web by way of its repo, and the reloaded board carries the new row.
TEST_F(PasteTest, StagesTheBriefAndShowsItsRow) {
  Clip(
      "# `0923_RB_some-work`\r\n\r\n## Brief\r\nSummary: s\r\nRepo: https://github.com/kelmora/Widgets.git\r\n"
      "Done when: d\r\n\r\n## Launcher\r\nRead 0923_RB_some-work.md\r\n");
  const auto [lines, status] = Paste();
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "staged 0923_RB_some-work");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(Read(Target()),
            "# `0923_RB_some-work`\n\n## Brief\nSummary: s\nRepo: https://github.com/kelmora/Widgets.git\n"
            "Done when: d\n\n## Launcher\nRead 0923_RB_some-work.md\n");
  EXPECT_EQ(Folder(), std::vector<std::string>{std::string(kName) + ".md"});
  ASSERT_TRUE(l_.Board.has_value());
  EXPECT_TRUE(l_.Board->ByName.contains(std::string(kName)));
  // The new board is judged by the run's clock, as the one it replaced.
  EXPECT_EQ(l_.Board->Clock, &l_.Context.clock);
  // The clipboard read leaves a log under rec; "<missing>" is what Read gives for an absent file.
  EXPECT_NE(Read("rec/clipboard.log"), "<missing>");
}

// "WEB" names the project regardless of case. Without force the old file stays; then "-FORCE",
// with one dash and in capitals, replaces it without leaving a second file.
TEST_F(PasteTest, AnExistingBriefIsReplacedOnlyWithForce) {
  Write(Target(), "old\n");
  Clip(Brief());
  auto [lines, status] = Paste("WEB");
  EXPECT_EQ(lines, std::vector<std::string>{"paste: 0923_RB_some-work.md is already staged in " + Path("plan/web") +
                                            " - reply paste --force to replace it. Nothing was written."});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Read(Target()), "old\n");
  std::tie(lines, status) = Paste("-FORCE");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Read(Target()), Brief());
  EXPECT_EQ(Folder(), std::vector<std::string>{std::string(kName) + ".md"});
}

// A write that fails part-way (the child may write no more than 8 bytes to
// any file) leaves the old brief whole, or no file at all, and no temporary
// file, so "Nothing was written." holds.
TEST_F(PasteTest, AFailedWriteLeavesNothingBehind) {
  Clip(Brief());
  // Runs once over an existing brief with --force and once with no brief; each round first removes
  // the target.
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing brief" : "a new brief");
    ::unlink(Path(Target()).c_str());
    if (existing) Write(Target(), "old\n");
    auto pipe = core::Pipe();
    ASSERT_TRUE(pipe.has_value());
    // The size limit is set in a child so the test process keeps its own. SIGXFSZ is ignored so
    // that exceeding the limit makes the write fail instead of ending the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // 8 bytes is less than the brief, so the whole file can never be written.
      rlimit lim{.rlim_cur = 8, .rlim_max = 8};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      std::string said;
      int status = 0;
      {
        Screen screen;
        status = detail::paste(l_, existing ? "--force" : "");
        said = screen.Text();
      }
      (void)core::WriteAll(pipe->second.get(), said);
      ::_exit(status);
    }
    // The parent closes its write end so that ReadAll sees end of file once the child exits.
    pipe->second.Reset();
    const auto said = core::ReadAll(pipe->first.get());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's exit status is paste's result, 1 for a refusal.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(said->starts_with("paste: ")) << *said;
    EXPECT_TRUE(said->ends_with(". Nothing was written.\n")) << *said;
    // The target holds the old text or is absent, and the folder count shows that no temporary
    // file was left beside it.
    EXPECT_EQ(Read(Target()), existing ? "old\n" : "<missing>");
    EXPECT_EQ(Folder().size(), existing ? 1u : 0u) << ::testing::PrintToString(Folder());
  }
}

// With TRELVIK_TEST unset, paste looks for a real clipboard program. The expected text assumes
// pbpaste is not on ReplyTest's PATH of /usr/bin:/bin.
TEST_F(PasteTest, WithoutAClipboardProgramTheReplySaysSo) {
  env_.Unset("TRELVIK_TEST");
  const auto [lines, status] = Paste();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "paste: the clipboard could not be read: pbpaste was not found on PATH. Save the brief by hand "
                       "as <name>.md in the project's sessions folder instead. Nothing was written."});
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace trelvik::launcher
