#include "ui/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "core/fd.hpp"
#include "core/subprocess.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "testing/terminal.hpp"
#include "ui/color.hpp"

namespace trelvik::ui {
namespace {

// ---- A child process on a pseudo-terminal ----------------------------------

struct PtyRun {
  std::string output;  // everything the child wrote to the terminal
  std::string answer;  // the text the child's body returned
};

// Runs `body` in a child whose standard streams are a new pseudo-terminal of
// `rows` by `columns`. With `keys`, they are typed once the child has put the
// terminal into raw input. The body's answer is written between markers.
PtyRun RunOnPty(unsigned short rows, unsigned short columns, const std::function<std::string()>& body,
                const std::string& keys = "") {
  constexpr auto kLimit = std::chrono::seconds(5);
  testing::Terminal terminal(
      [&] {
        std::string answer;
        try {
          answer = body();
        } catch (const std::exception& e) {
          answer = std::string("exception: ") + e.what();
        }
        FlushOut();  // what the body printed goes before its answer
        (void)core::WriteAll(STDOUT_FILENO, "<<" + answer + ">>");
        return 0;
      },
      columns, rows);
  if (!keys.empty()) {
    const bool raw =
        terminal.ReadUntil([&](const std::string&) { return !(terminal.Mode().c_lflag & ICANON); }, kLimit);
    if (raw) {
      terminal.Type(keys);
    } else {
      ADD_FAILURE() << "the child did not put the terminal into raw input within 5 s. " << terminal.ScreenTail();
    }
  }
  EXPECT_EQ(terminal.Wait(kLimit), 0) << terminal.ScreenTail();
  PtyRun run;
  run.output = terminal.Screen();
  const size_t open = run.output.find("<<");
  const size_t close = run.output.rfind(">>");
  if (open != std::string::npos && close != std::string::npos && close >= open + 2)
    run.answer = run.output.substr(open + 2, close - open - 2);
  return run;
}

// Environment without the console fixtures, so the real terminal is asked.
class ConsoleTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset("TRELVIK_TEST").Unset("TRELVIK_TEST_CONSOLE").Unset("TRELVIK_TEST_KEYS").Set("TRELVIK_TEST_RECORD",
                                                                                              Path("rec"));
    detail::resetFixtureKeys();
  }
  void TearDown() override { detail::resetFixtureKeys(); }

  testing::ScopedEnv env_;
};

// ---- Terminal size on a pseudo-terminal -------------------------------------

TEST_F(ConsoleTest, SizeAndWidthOnATerminal) {
  const struct {
    unsigned short rows, columns;
    const char* want;  // rows x columns (or "none"), layout width, interactive
  } cases[] = {
      {30, 100, "30x100 100 1"},
      {5, 20, "5x20 132 1"},
      {4, 100, "none 100 1"},   // too few rows for a known size; width still the terminal's
      {30, 19, "none 132 1"},   // too narrow
      {30, 79, "30x79 132 1"},  // known, but too narrow for layout
      {0, 0, "none 132 1"},     // the terminal reports no size
  };
  for (const auto& c : cases) {
    PtyRun run = RunOnPty(c.rows, c.columns, [] {
      const auto size = Size();
      std::string text = size ? std::to_string(size->Rows) + "x" + std::to_string(size->Columns) : "none";
      return text + " " + std::to_string(Width()) + " " + (Interactive() ? "1" : "0");
    });
    EXPECT_EQ(run.answer, c.want) << c.rows << "x" << c.columns;
  }
}

// ---- Raw keys on a pseudo-terminal -----------------------------------------

std::string Printable(const std::string& key) {
  std::string out;
  for (unsigned char ch : key) {
    if (ch < 0x20 || ch == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// Reads one key and reports it with whether canonical mode and echo are on
// again afterwards.
std::string ReadOneKey() {
  const auto key = ReadKey();
  struct termios t {};
  ::tcgetattr(STDIN_FILENO, &t);
  const bool restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  return (key ? Printable(*key) : std::string("none")) + (restored ? " restored" : " RAW");
}

TEST_F(ConsoleTest, RawKeysOnATerminal) {
  const struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"q", "q restored"},
      {"\r", "Enter restored"},
      {"\n", "Enter restored"},
      {" ", "Space restored"},
      {"\x1b[A", "\\x1b restored"},  // an arrow key reads as its escape byte
      {"abc", "a restored"},         // the rest of the read is dropped
      {"\x04", "\\x04 restored"},    // Ctrl-D is an ordinary byte in raw input
  };
  for (const auto& c : cases) {
    PtyRun run = RunOnPty(24, 80, ReadOneKey, c.typed);
    EXPECT_EQ(run.answer, c.want) << Printable(c.typed);
    EXPECT_EQ(run.output.find("<<"), 0u) << "typed keys are not echoed: " << Printable(run.output);
  }
}

TEST_F(ConsoleTest, RawInputIsRestoredWhenAnExceptionLeaves) {
  PtyRun run = RunOnPty(24, 80, [] {
    std::string seen;
    try {
      detail::RawInput raw(STDIN_FILENO);
      struct termios t {};
      ::tcgetattr(STDIN_FILENO, &t);
      seen = (raw.active() && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO) && (t.c_lflag & ISIG)) ? "raw" : "not raw";
      throw std::runtime_error("render failed");
    } catch (const std::runtime_error&) {
    }
    struct termios t {};
    ::tcgetattr(STDIN_FILENO, &t);
    return seen + ((t.c_lflag & ICANON) && (t.c_lflag & ECHO) ? " restored" : " RAW");
  });
  EXPECT_EQ(run.answer, "raw restored");
}

TEST_F(ConsoleTest, WindowTitleOnATerminal) {
  const auto title = [] {
    SetTitle("a\nb\x7f" "c");
    ResetTitle();
    return std::string("done");
  };
  env_.Set("TERM", "xterm");
  PtyRun shown = RunOnPty(24, 80, title);
  EXPECT_EQ(shown.answer, "done");
  EXPECT_NE(shown.output.find("\x1b]0;a b c\a\x1b]0;\a<<"), std::string::npos) << Printable(shown.output);

  env_.Set("TERM", "dumb");
  PtyRun dumb = RunOnPty(24, 80, title);
  EXPECT_EQ(dumb.output.find("\x1b]"), std::string::npos) << Printable(dumb.output);
}

TEST_F(ConsoleTest, ColourOnATerminalFollowsTerm) {
  env_.Unset("NO_COLOR").Unset("TRELVIK_COLOR").Unset("COLORTERM");
  const auto painted = [] {
    InitColor(false);
    return Printable(Good("ok"));
  };
  env_.Set("TERM", "xterm");
  EXPECT_EQ(RunOnPty(24, 80, painted).answer, "\\x1b[92mok\\x1b[39m");
  env_.Set("TERM", "dumb");
  EXPECT_EQ(RunOnPty(24, 80, painted).answer, "ok");
}

TEST_F(ConsoleTest, NotATerminal) {
  auto pipe = core::Pipe();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_FALSE(detail::isTerminal(pipe->first.get()));
  auto null = core::Open("/dev/null", O_RDWR);
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(detail::isTerminal(null->get())) << "the null device is no terminal";
}

// ---- Console fixtures --------------------------------------------------------

TEST_F(ConsoleTest, FixtureConsoleSize) {
  env_.Unset("TRELVIK_TEST_CONSOLE");
  const auto real = Size();  // whatever this test's own streams give
  const auto same_as_real = [&](const std::optional<ConsoleSize>& got) {
    return got.has_value() == real.has_value() && (!got || (got->Rows == real->Rows && got->Columns == real->Columns));
  };

  env_.Set("TRELVIK_TEST", "1");
  const struct {
    const char* value;
    int rows, columns;  // -1: falls back to the real terminal
  } cases[] = {
      {"24x80", 24, 80},
      {"3x10", 3, 10},  // no minimum for a fixture
      {"0x0", 0, 0},
      {"80", -1, -1},
      {"24x80 ", -1, -1},
      {"24X80", -1, -1},
      {"99999999999x80", -1, -1},  // does not fit: unreadable, so absent
  };
  for (const auto& c : cases) {
    env_.Set("TRELVIK_TEST_CONSOLE", c.value);
    const auto got = Size();
    if (c.rows < 0) {
      EXPECT_TRUE(same_as_real(got)) << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(got->Rows, c.rows) << c.value;
      EXPECT_EQ(got->Columns, c.columns) << c.value;
    }
    EXPECT_TRUE(Interactive()) << "any fixture value makes the console interactive: " << c.value;
  }

  env_.Set("TRELVIK_TEST", "true").Set("TRELVIK_TEST_CONSOLE", "24x80");
  EXPECT_FALSE(FixtureConsole());
  EXPECT_TRUE(same_as_real(Size())) << "fixtures only in test-fixture mode";
}

TEST_F(ConsoleTest, FixtureKeysAreReadOnceAndConsumedInOrder) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_CONSOLE", "24x80").Set("TRELVIK_TEST_KEYS", "Space,, q ,Enter,");
  EXPECT_EQ(ReadKey(), "Space");
  env_.Set("TRELVIK_TEST_KEYS", "x");  // later changes are not seen
  EXPECT_EQ(ReadKey(), " q ");         // items are not trimmed
  EXPECT_EQ(ReadKey(), "Enter");
  EXPECT_EQ(ReadKey(), std::nullopt);
  EXPECT_EQ(FixtureKey(), std::nullopt);
}

TEST_F(ConsoleTest, FixtureRecordKeepsLinesAsGiven) {
  FixtureRecord("pager", "Space next");
  FixtureRecord("pager", "two\nlines");
  EXPECT_EQ(Read("rec/pager.log"), "Space next\ntwo\nlines\n");

  env_.Unset("TRELVIK_TEST_RECORD").Set("TMPDIR", Path("tmp"));
  FixtureRecord("countdown", "10");
  EXPECT_EQ(Read("tmp/countdown.log"), "10\n") << "no effects subfolder for the console record";
}

// ---- Shared output and input -----------------------------------------------

TEST_F(ConsoleTest, PrintlnJoinsOperandsWithBlanks) {
  std::ostringstream captured;
  std::ostream* before = SetOut(&captured);
  Println("go", 3, "rows");
  Println();
  Println("x");
  SetOut(before);
  EXPECT_EQ(captured.str(), "go 3 rows\n\nx\n");
  EXPECT_EQ(&Out(), before);
}

// ---- The capture of tests ----------------------------------------------------

TEST(CapturedOutTest, TheWriterComesBackWhenTheCaptureGoes) {
  std::ostream* before = &Out();
  std::string outer_text;
  std::string inner_text;
  {
    testing::CapturedOut outer;
    Println("outer");
    {
      testing::CapturedOut inner;
      EXPECT_EQ(inner.Before(), &outer.Stream());
      Println("inner");
      inner_text = inner.str();
    }
    EXPECT_EQ(&Out(), &outer.Stream());
    Println("again");
    outer_text = outer.str();
  }
  EXPECT_EQ(&Out(), before);
  EXPECT_EQ(outer_text, "outer\nagain\n");
  EXPECT_EQ(inner_text, "inner\n");
}

// A failed ASSERT leaves the test body at once; the writer still comes back.
TEST(CapturedOutTest, TheWriterComesBackAfterAFailedAssert) {
  std::ostream* before = &Out();
  EXPECT_FATAL_FAILURE(
      {
        testing::CapturedOut captured;
        Println("printed");
        ASSERT_EQ(captured.str(), "something else");
      },
      "something else");
  EXPECT_EQ(&Out(), before);
}

TEST(CapturedOutTest, TakeGivesWhatWasPrintedAndStartsAfresh) {
  testing::CapturedOut captured;
  Println("one");
  EXPECT_EQ(captured.str(), "one\n");
  EXPECT_EQ(captured.str(), "one\n") << "reading leaves what was printed";
  EXPECT_EQ(captured.Take(), "one\n");
  EXPECT_EQ(captured.str(), "");
  Println("two");
  EXPECT_EQ(captured.Take(), "two\n");
}

// Output is held, but a child started on the same terminal shows its output
// after everything printed before it started, and nothing printed is lost
// or doubled, whether it fits one written piece or spans several.
TEST_F(ConsoleTest, HeldOutputComesBeforeAChildsOutput) {
  const struct {
    const char* name;
    size_t lines;
  } cases[] = {{"a few lines", 3}, {"several pieces", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    for (size_t i = 0; i < c.lines; ++i) printed += "line " + std::to_string(i) + " of what came before the child\n";
    PtyRun run = RunOnPty(24, 80, [&] {
      Out() << printed;
      core::RunOptions child;
      child.spawn.program = "/bin/sh";
      child.spawn.args = {"-c", "echo the child speaks"};
      child.spawn.out = core::StdStream::Inherit();
      auto ran = core::Run(child);
      Out() << "after the child\n";
      return std::string(ran && ran->status.Success() ? "ran" : "did not run");
    });
    std::string screen;
    for (char ch : run.output)
      if (ch != '\r') screen += ch;
    EXPECT_EQ(run.answer, "ran");
    EXPECT_EQ(screen, printed + "the child speaks\nafter the child\n<<ran>>")
        << screen.substr(screen.size() - std::min<size_t>(screen.size(), 300));
  }
}

TEST_F(ConsoleTest, BufferedReaderSplitsLinesAcrossReads) {
  auto pipe = core::Pipe();
  ASSERT_TRUE(pipe.has_value());
  const std::string long_line(5000, 'x');  // longer than the buffer
  BufferedReader reader(pipe->first.get());
  ASSERT_TRUE(core::WriteAll(pipe->second.get(), "first\nsec").has_value());
  EXPECT_EQ(reader.ReadLine(), "first\n");
  ASSERT_TRUE(core::WriteAll(pipe->second.get(), "ond\n" + long_line + "\nlast").has_value());
  pipe->second.Reset();
  EXPECT_EQ(reader.ReadLine(), "second\n");
  EXPECT_EQ(reader.ReadLine(), long_line + "\n");
  EXPECT_EQ(reader.ReadLine(), "last");
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
}

TEST_F(ConsoleTest, AnAnswerCutShortByTheEndOfInputEndsThePromptsLine) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<std::string> answer;
    const char* written;  // after the prompt
  } cases[] = {
      {"a whole line", "go\r\n", "go", ""},
      {"an empty line", "\n", "", ""},
      {"the end of input at once", "", std::nullopt, "\n"},
      {"the end of input after a word", "go", "go", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedReader text = BufferedReader::FromText(c.input);
    BufferedReader* before = SetIn(&text);
    std::ostringstream out;
    EXPECT_EQ(ReadAnswer(out), c.answer);
    EXPECT_EQ(out.str(), c.written);
    SetIn(before);
  }
}

TEST_F(ConsoleTest, SharedReaderCanBeSwapped) {
  BufferedReader text = BufferedReader::FromText("q\n\n");
  BufferedReader* before = SetIn(&text);
  EXPECT_EQ(In().ReadLine(), "q\n");
  EXPECT_EQ(In().ReadLine(), "\n");
  EXPECT_EQ(In().ReadLine(), std::nullopt);
  SetIn(before);
  EXPECT_EQ(&In(), before);
}

}  // namespace
}  // namespace trelvik::ui
