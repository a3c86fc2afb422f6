/*
 * Exercises the bench log, the remembered log root, the panic guard and the terminal-profile
 * lookup. The log tests read the written file back and check its stamp, modes, one-line entries
 * and the cut to 400 earlier lines. One test forks writer processes and a watcher to show that
 * locked rewrites lose no entry and never leave the file empty. Recover's tests are death tests in
 * the fast style, so each child writes into the test's own folder, where the parent then reads the
 * log line and the report the callback left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::launcher {
namespace {

using trelvik::testing::ScopedEnv;

// The log root is the whole process's: a root one test gave would take a
// later test's entries (a command line it dispatches, the panic of a death
// test's child) into that test's folder after its removal, making the
// folder anew. So every test of this binary starts and ends as a fresh
// process would, with no root remembered.
class ForgetsTheLogRoot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { detail::forgetLogRoot(); }
  void OnTestEnd(const ::testing::TestInfo&) override { detail::forgetLogRoot(); }
};
// Registered during static initialization, before any test runs; the listener list takes ownership
// of the listener.
[[maybe_unused]] const bool kForgetsTheLogRoot = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetsTheLogRoot);
  return true;
}();

class LogTest : public trelvik::testing::TempDirTest {
 protected:
  std::string LogPath() const { return Path(".bench/trelvik.log"); }
  std::vector<std::string> LogLines() const {
    const std::string text = Read(".bench/trelvik.log");
    std::vector<std::string> lines;
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }
  // n lines "old 1" .. "old n".
  static std::string OldLines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "old " + std::to_string(i) + "\n";
    return text;
  }
};

// The umask is fixed so the modes checked below do not depend on the one the test runner
// inherited.
TEST_F(LogTest, FirstEntryMakesFolderAndOneLine) {
  const mode_t saved = ::umask(022);
  Log(dir(), "launch 1.2.3");
  ::umask(saved);

  const std::string text = Read(".bench/trelvik.log");
  // The sample date only fixes the length: a 20-character stamp, one blank, the message and a line
  // feed.
  ASSERT_EQ(text.size(), std::string("2026-03-01T09:15:42Z launch 1.2.3\n").size()) << text;
  EXPECT_TRUE(text.ends_with("Z launch 1.2.3\n")) << text;
  // The stamp is now, in UTC, to the second.
  auto stamp = core::Parse("2006-01-02T15:04:05Z07:00", text.substr(0, 20));
  ASSERT_TRUE(stamp.has_value()) << text;
  const auto age = std::chrono::system_clock::now() - *stamp;
  EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(5));

  struct stat st {};
  ASSERT_EQ(::stat(Path(".bench").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Only line feeds are turned into blanks; tabs and carriage returns stay as they are.
TEST_F(LogTest, MessagesBecomeOneLineEach) {
  Log(dir(), "first\nsecond");
  Log(dir(), "tab\there\rcr");
  Log(dir(), "");
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("Z first second")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z tab\there\rcr")) << lines[1];
  EXPECT_EQ(lines[2].size(), 21u);  // the stamp and one blank
  EXPECT_TRUE(lines[2].ends_with("Z ")) << lines[2];
}

// Trailing line feeds are dropped, the old text is split into lines, and the last 400 are kept.
// With 1000 old lines the kept lines start at index 600, so "old 601" leads, and 401 old lines
// lose only "old 1".
TEST_F(LogTest, KeepsTheLast400EarlierLines) {
  struct Case {
    std::string old;
    size_t lines;
    std::string first;
  } cases[] = {
      {OldLines(399), 400, "old 1"},
      {OldLines(400), 401, "old 1"},
      {OldLines(401), 401, "old 2"},
      {OldLines(1000), 401, "old 601"},
      // Trailing line feeds are not lines.
      {OldLines(400) + "\n\n\n", 401, "old 1"},
  };
  for (const Case& c : cases) {
    Write(".bench/trelvik.log", c.old);
    Log(dir(), "new");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_TRUE(lines.back().ends_with("Z new"));
    EXPECT_TRUE(Read(".bench/trelvik.log").ends_with("Z new\n"));
  }
}

// "\n\n\n" trims to a single empty line, and the leading line feeds are erased after joining,
// leaving the entry alone. "\n\nA\n\nB\n" keeps A, the blank and B ahead of the entry.
TEST_F(LogTest, BlankLinesAtTheTopGoThoseInTheMiddleStay) {
  Write(".bench/trelvik.log", "\n\n\n");
  Log(dir(), "alone");
  EXPECT_EQ(LogLines().size(), 1u);

  Write(".bench/trelvik.log", "\n\nA\n\nB\n");
  Log(dir(), "next");
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "A");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "B");
}

TEST_F(LogTest, EmptyRootUsesTheLatestRemembered) {
  // The root is process-wide: this starts as a fresh process does.
  detail::forgetLogRoot();
  const std::string a = Path("a"), b = Path("b");
  // With no root remembered yet, Log writes nothing and makes no folder.
  Log("", "before any root");
  EXPECT_EQ(LogRoot(), "");
  EXPECT_FALSE(core::Exists(core::Join(a, ".bench")));
  Log(a, "one");
  Log(b, "two");
  Log("", "three");
  EXPECT_EQ(LogRoot(), b);
  EXPECT_EQ(core::Lines(*core::ReadFile(core::Join(a, ".bench/trelvik.log"))).size(), 1u);
  const std::string underB = *core::ReadFile(core::Join(b, ".bench/trelvik.log"));
  EXPECT_EQ(core::Lines(underB).size(), 2u) << underB;
  EXPECT_NE(underB.find("Z two\n"), std::string::npos) << underB;
  EXPECT_TRUE(underB.ends_with("Z three\n")) << underB;
}

// Each writer is a separate process, so only the lock file orders their rewrites. writeInPlace
// overwrites from the start and then truncates, so a reader never sees a zero-length file.
TEST_F(LogTest, ConcurrentProcessesLoseNoEntryAndNeverEmptyTheFile) {
  constexpr int kWriters = 6;
  constexpr int kEach = 60;  // 360 entries: all of them fit under the cut
  Log(dir(), "start");

  // A watcher reads the file over and over while the writers work.
  const std::string stop = Path("stop");
  const pid_t watcher = ::fork();
  // The watcher counts each read that fails or finds the file empty, and reports the count through
  // its exit status.
  if (watcher == 0) {
    int emptySeen = 0;
    while (!core::Exists(stop)) {
      auto text = core::ReadFile(LogPath());
      if (!text || text->empty()) ++emptySeen;
    }
    ::_exit(emptySeen == 0 ? 0 : 1);
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) Log(dir(), "writer " + std::to_string(w) + " entry " + std::to_string(i));
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The stop file appears only after every writer has exited, so the watcher covers the whole run.
  ASSERT_TRUE(core::ReplaceFile(stop, "").has_value());
  int status = 0;
  ::waitpid(watcher, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the log was seen empty or missing";

  std::set<std::string> entries;
  // Dropping the first 21 characters, the stamp and its blank, leaves each entry's message.
  for (const std::string& line : LogLines()) entries.insert(line.substr(21));
  EXPECT_EQ(LogLines().size(), 1u + kWriters * kEach);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(entries.contains("writer " + std::to_string(w) + " entry " + std::to_string(i))) << w << " " << i;
}

class RecoverTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // Forked without re-running the test, so the child writes into this
    // test's folder.
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, style_);
    LogTest::TearDown();
  }

  std::string style_;
};

// Without a throw, Recover returns the task's value and logs nothing, so no .bench folder is made.
TEST_F(RecoverTest, NormalEndKeepsItsStatusAndLeavesNoTrace) {
  EXPECT_EQ(Recover(context::Context{}, "tray", [] { return 7; }), 7);
  EXPECT_FALSE(core::Exists(Path(".bench")));
}

TEST_F(RecoverTest, FailureIsLoggedReportedAndEndsWith70) {
  const std::string reported = Path("reported");
  const auto guarded = [&] {
    // The root given here in the child is where the panic's Log, called with an empty root, writes
    // its line.
    Log(dir(), "launch test");
    const context::Context ctx{
        .on_panic = [&](std::string_view place, const Error& failure, std::string_view trace) {
          (void)core::ReplaceFile(reported, std::string(place) + "|" + failure.message + "|" +
                                                (trace.empty() ? "no trace" : "trace"));
        }};
    Recover(ctx, "tray", []() -> int { throw std::runtime_error("boom"); });
  };
  // The anchored pattern matches all of standard error, which holds only the panic's notice;
  // standard output is flushed before it is printed.
  EXPECT_EXIT(guarded(), ::testing::ExitedWithCode(70),
              "^trelvik hit an unexpected error \\(boom\\); nothing else was changed\\.\n$");
  // The callback saw the place, the exception's message and a non-empty call trace.
  EXPECT_EQ(Read("reported"), "tray|boom|trace");
  const std::vector<std::string> lines = LogLines();
  // The launch line comes first and the panic line second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("Z panic in tray: boom")) << lines[1];
}

// An Error is reported by its message. An int falls through to the catch-all, and its demangled
// type name follows "unexpected".
TEST_F(RecoverTest, DefaultCallbackAndOtherThrownValues) {
  // With the do-nothing callback only the log line, the message and the exit.
  EXPECT_EXIT(
      {
        Log(dir(), "x");
        Recover(context::Context{}, "run 0301_ab_x", []() -> int { throw Error("no record"); });
      },
      ::testing::ExitedWithCode(70), "unexpected error \\(no record\\)");
  EXPECT_TRUE(LogLines().back().ends_with("Z panic in run 0301_ab_x: no record"));
  EXPECT_EXIT(Recover(context::Context{}, "portal", []() -> int { throw 42; }), ::testing::ExitedWithCode(70),
              "unexpected error \\(unexpected int\\)");
}

// The profile name is given only when the fragment file exists under LOCALAPPDATA; an unset
// variable, or a folder without the file, gives an empty name.
TEST(LauncherProfileTest, NeedsTheFragmentUnderLocalAppData) {
  auto temp = core::TempDir::Create("profile-");
  ASSERT_TRUE(temp.has_value());
  {
    ScopedEnv env("LOCALAPPDATA", nullptr);
    EXPECT_EQ(detail::launcherProfile(), "");
  }
  ScopedEnv env("LOCALAPPDATA", temp->path().c_str());
  EXPECT_EQ(detail::launcherProfile(), "");
  const std::string fragment =
      core::Join(temp->path(), "Microsoft/Windows Terminal/Fragments/Trel-Vik/perchwick.json");
  ASSERT_TRUE(core::MakeDirs(core::Dir(fragment)).has_value());
  ASSERT_TRUE(core::ReplaceFile(fragment, "{}").has_value());
  EXPECT_EQ(detail::launcherProfile(), "Perchwick");
}

}  // namespace
}  // namespace trelvik::launcher
