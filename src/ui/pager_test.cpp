/*
 * Tests the pager against a fixture console that the environment sets to 10 rows by 80 columns,
 * with a key list the test picks and a record folder where each key read is logged. Each test
 * sends lines either through Paged, whose result lands in screen_, or straight into
 * detail::writePaged through Page. Expected output is built from Numbered and Joined, with the
 * prompt and eraser between pages. Keys must be changed through Keys so the fixture reads the new
 * list. One test forks a child writing into a pipe to cover the path without a terminal.
 */
#include "ui/pager.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/fd.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::ui {
namespace {

// Expectations are built by concatenation, so these must match the pager's bytes exactly.
constexpr std::string_view kPrompt = "-- more --";
constexpr std::string_view kEraser = "\r          \r";

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

std::string Joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += lines[i] + "\n";
  return out;
}

// A fixture console of 10 rows and 80 columns with its record folder; the
// test picks the keys.
class PagerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Ten rows give pages of 8 rows (rows less 2), and output fits at once only up to 9 rows,
    // since Paged keeps 1 row free.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_CONSOLE", "10x80").Set("TRELVIK_TEST_RECORD", Path("rec"));
    env_.Set("TRELVIK_COLOR", "always").Unset("NO_COLOR");
    InitColor(false);
    // Each test starts from its own key list rather than one left over from an earlier test.
    detail::resetFixtureKeys();
  }
  void TearDown() override {
    detail::resetFixtureKeys();
    InitColor(true);
  }

  void Keys(const std::string& keys) {
    // Setting the variable alone is not enough; the reset makes the next ReadKey start on this
    // list.
    env_.Set("TRELVIK_TEST_KEYS", keys);
    detail::resetFixtureKeys();
  }
  // The log grows across calls within a test, so later checks also see earlier runs' lines; it
  // reads "<missing>" when no key was ever asked for.
  std::string Record() { return Read("rec/pager.log"); }

  // Pages `lines` with the given headings on a console of rows x columns.
  std::string Page(const std::vector<std::string>& lines, const std::set<std::string>& headings, int rows,
                   int columns = 80) {
    std::ostringstream out;
    detail::writePaged(out, lines, headings, rows, columns, 1);
    return out.str();
  }

  testing::ScopedEnv env_;
  testing::CapturedOut screen_;
};

TEST_F(PagerTest, OutputThatFitsIsWrittenAtOnce) {
  Keys("");
  Paged([] {
    for (int i = 1; i <= 9; ++i) Println("line", i);  // rows less 1
  });
  // 9 one-row lines plus 1 free row make 10, which the rows allow, so there is no prompt.
  EXPECT_EQ(screen_.str(), Joined(Numbered(9), 0, 9));
  EXPECT_EQ(Record(), "<missing>") << "no key was asked for";
}

TEST_F(PagerTest, PagesAdvanceWithSpaceAndEnter) {
  Keys("Space,Enter,Space");
  const auto lines = Numbered(30);
  Paged([&] {
    for (const auto& line : lines) Println(line);
  });
  const std::string between = std::string(kPrompt) + std::string(kEraser);
  // 30 lines on pages of 8 break as 8, 8, 8 and 6, so three prompts use up all three keys.
  EXPECT_EQ(screen_.str(), Joined(lines, 0, 8) + between + Joined(lines, 8, 16) + between + Joined(lines, 16, 24) +
                               between + Joined(lines, 24, 30));
  EXPECT_EQ(Record(), "Space next\nEnter next\nSpace next\n");
}

TEST_F(PagerTest, OtherKeysAreIgnoredWithoutANewPrompt) {
  // Split at commas, the list holds a single blank, which advances, so "x" and "Enter" are never
  // read.
  Keys("q, ,x,Enter");
  const auto lines = Numbered(12);
  EXPECT_EQ(Page(lines, {}, 10),
            Joined(lines, 0, 8) + std::string(kPrompt) + std::string(kEraser) + Joined(lines, 8, 12));
  EXPECT_EQ(Record(), "q ignored\n  next\n") << "a literal blank advances";
  Keys("q,x,Enter");
  EXPECT_EQ(Page(lines, {}, 10),
            Joined(lines, 0, 8) + std::string(kPrompt) + std::string(kEraser) + Joined(lines, 8, 12));
  EXPECT_EQ(Record(), "q ignored\n  next\nq ignored\nx ignored\nEnter next\n");
}

TEST_F(PagerTest, RunningOutOfKeysStopsTheOutput) {
  Keys("q");
  const auto lines = Numbered(30);
  // "q" is ignored, then no key is left; the writer ends the prompt line with a line feed and
  // drops the other 22 lines.
  EXPECT_EQ(Page(lines, {}, 10), Joined(lines, 0, 8) + std::string(kPrompt) + "\n");
  EXPECT_EQ(Record(), "q ignored\nno key left\n");
}

TEST_F(PagerTest, LineHeightsCountVisibleCharacters) {
  Keys("Space,Space");
  const std::string wide = Good(std::string(200, 'w'));  // 3 rows of 80; the colour does not count
  // 200 characters at 80 columns take ceil(200/80) = 3 rows. With "x" the total is 4 and 4 + 1 >
  // 4, so pages of 2 rows follow, and the 3-row line still opens the first page.
  EXPECT_EQ(Page({wide}, {}, 4), wide + "\n") << "3 rows fit 4 with 1 to spare";
  EXPECT_EQ(Page({wide, "x"}, {}, 4), wide + "\n" + std::string(kPrompt) + std::string(kEraser) + "x\n");
  const std::string accents(160, 'a');
  std::string runes;
  for (int i = 0; i < 160; ++i) runes += "é";  // 160 characters, 320 bytes
  // Counting characters gives 2 rows for 160 "é", so 2 + 1 + 1 free fits 4; counting 320 bytes
  // would give 4 rows.
  EXPECT_EQ(Page({runes, "x"}, {}, 4), runes + "\nx\n");
  // 160 characters take 2 rows and fill the 2-row page, so the empty line (1 row) opens the second
  // page with "x".
  EXPECT_EQ(Page({accents, "", "x"}, {}, 4), accents + "\n" + std::string(kPrompt) + std::string(kEraser) + "\nx\n")
      << "an empty line is one row";
}

TEST_F(PagerTest, HeadingsOpenTheNextPage) {
  const std::set<std::string> heads = {"Heading", "Other"};
  const std::string next = std::string(kPrompt) + std::string(kEraser);
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* want;  // "|" marks a page break
  } cases[] = {
      // A blank line and a heading at the foot both move on.
      {"blank then heading", {"a", "b", "", "Heading", "c", "d"}, "a\nb\n|\nHeading\nc\nd\n"},
      // Painted headings are recognised by their visible text.
      {"painted heading", {"a", "b", "", Blue(" Heading ") , "c", "d"}, nullptr},
      // Only blank lines at the foot stay.
      {"blank lines only", {"a", "b", "", "", "c", "d"}, "a\nb\n\n\n|c\nd\n"},
      // Headings all the way up: the page keeps its first line.
      {"all headings", {"a", "Heading", "", "Other", "c", "z"}, "a\n|Heading\n\nOther\nc\n|z\n"},
      // A heading on a page's first line never empties the page.
      {"heading first", {"Heading", "Other", "Heading", "Other", "c", "z"}, "Heading\n|Other\nHeading\nOther\nc\n|z\n"},
      // A heading with text below it on the same page stays.
      {"heading inside", {"a", "Heading", "b", "c", "d", "e"}, "a\nHeading\nb\nc\n|d\ne\n"},
  };
  for (const auto& c : cases) {
    Keys("Space,Space,Space");
    std::string want;
    if (c.want) {
      want = c.want;
    } else {
      // The painted case takes its expectation from the painted line itself, colour sequences
      // included.
      want = "a\nb\n|\n" + c.lines[3] + "\nc\nd\n";
    }
    for (size_t at; (at = want.find('|')) != std::string::npos;) want.replace(at, 1, next);
    // For "all headings" the walk back passes Other, the blank and Heading and stops at "a", so
    // that page holds one line. The next page ends on "c", which is no heading, so it stays.
    EXPECT_EQ(Page(c.lines, heads, 6), want) << c.name;  // pages of 4 rows
  }
}

TEST_F(PagerTest, ALineTallerThanThePageIsAPageOfItsOwn) {
  Keys("Space,Space,Space");
  const std::string next = std::string(kPrompt) + std::string(kEraser);
  // 50 characters in 10 columns take 5 rows, more than a page of 3, yet a page always takes its
  // first line.
  const std::string tall(50, 't');  // 5 rows of 10 columns; pages of 3
  EXPECT_EQ(Page({tall, "y"}, {}, 5, 10), tall + "\n" + next + "y\n");
  EXPECT_EQ(Page({"a", tall, "y"}, {}, 5, 10), "a\n" + next + tall + "\n" + next + "y\n");
}

TEST_F(PagerTest, CapturedLines) {
  EXPECT_EQ(detail::capturedLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(detail::capturedLines("a\n\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(detail::capturedLines("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
}

TEST_F(PagerTest, HeadingsPaintedDuringTheRenderKeepTheirPlace) {
  Keys("Space");
  Paged([] {
    for (int i = 1; i <= 6; ++i) Println("row", i);
    Println();
    // Six rows, the blank and the heading fill exactly 8 rows. The heading and the blank above it
    // move on, so the first page ends at row 6. The total of 10 rows plus 1 free exceeds 10, so
    // the output is paged.
    Println(Head("Waiting"));  // would end the first page of 8
    Println("row 7");
    Println("row 8");
  });
  EXPECT_EQ(screen_.str(), "row 1\nrow 2\nrow 3\nrow 4\nrow 5\nrow 6\n" + std::string(kPrompt) + std::string(kEraser) +
                               "\n" + Head("Waiting") + "\nrow 7\nrow 8\n");
  // The capture's destructor stops recording, so nothing is left to take.
  EXPECT_TRUE(detail::takeBlueTexts().empty()) << "headings are recorded only during the render";
}

TEST_F(PagerTest, AFailingRenderStillPutsOutputBack) {
  EXPECT_THROW(Paged([] {
                 Println(Head("Sessions"));
                 throw std::runtime_error("render failed");
               }),
               std::runtime_error);
  // Out must point at the screen again even though render threw before the pager wrote anything.
  EXPECT_EQ(&Out(), &screen_.Stream());
  EXPECT_EQ(screen_.str(), "") << "the failed render's output is dropped";
  // Painting outside a render records no heading.
  Blue("later");
  EXPECT_TRUE(detail::takeBlueTexts().empty());
}

TEST_F(PagerTest, AConsoleOfNoSizePrintsDirectly) {
  Keys("");
  // Zero rows or zero columns skip paging, so no key is needed for 30 lines.
  for (const char* size : {"0x80", "10x0"}) {
    screen_.Take();
    env_.Set("TRELVIK_TEST_CONSOLE", size);
    Paged([] {
      for (int i = 1; i <= 30; ++i) Println("line", i);
    });
    EXPECT_EQ(screen_.str(), Joined(Numbered(30), 0, 30)) << size;
  }
}

// Without a terminal (output into a pipe) the render prints straight to
// standard output, in a real child process.
TEST(PagerProcessTest, WithoutATerminalTheRenderPrintsDirectly) {
  testing::ScopedEnv env;
  // Without the fixture variables the child sees the real pipe, not a fixture console.
  env.Unset("TRELVIK_TEST").Unset("TRELVIK_TEST_CONSOLE");
  auto pipe = core::Pipe();
  ASSERT_TRUE(pipe.has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe->second.get(), STDOUT_FILENO);
    ::dup2(pipe->second.get(), STDIN_FILENO);
    // Both standard input and standard output are the pipe, not a terminal, so 200 lines print
    // unpaged.
    Paged([] {
      for (int i = 1; i <= 200; ++i) Println("line", i);
    });
    FlushOut();  // _exit skips the flush at exit
    ::_exit(0);
  }
  // Closing the parent's write end lets ReadAll see end of file once the child exits; reading
  // before waitpid keeps the child from blocking should the pipe fill.
  pipe->second.Reset();
  auto out = core::ReadAll(pipe->first.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Joined(Numbered(200), 0, 200));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace trelvik::ui
