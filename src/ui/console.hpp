#pragma once
// The console: the shared output writer and input reader, terminal
// detection, the console size, single keys, the window title, and the
// console fixtures of test-fixture mode.
//
// Console fixtures (only when TRELVIK_TEST is exactly "1"):
//   TRELVIK_TEST_CONSOLE  "<rows>x<columns>": the console size; any non-empty
//                         value also makes the console count as interactive.
//   TRELVIK_TEST_KEYS     the keys ReadKey returns, comma-separated, in order
//                         ("Enter", "Space" or the typed text).
// FixtureRecord writes "<kind>.log" into TRELVIK_TEST_RECORD, else straight
// into the temporary folder.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace trelvik::ui {

// ---- Shared output and input -----------------------------------------------

// The writer every screen prints to: standard output, or the pager's buffer
// while it captures a render. Standard output is held and written in large
// pieces; it is flushed (FlushOut, or flush on the stream) before every read
// of input, before every child starts, when the process exits and before the
// direct writes of SetTitle, so a prompt shows before input is read and
// output keeps its order with children that share the descriptor. Standard
// error is not held.
std::ostream& Out();
// Writes what standard output holds. Needed only before a way out that skips
// the exit handlers (_Exit) and before writing to the descriptor directly.
void FlushOut();
// Points Out at `out` and returns the writer it pointed at before. For the
// pager and for tests that capture a screen.
std::ostream* SetOut(std::ostream* out);

// A buffered reader of lines from a descriptor (4096-byte buffer).
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  // A reader that yields `text` and then the end of input (for tests).
  static BufferedReader FromText(std::string text);

  // The next line with its line feed; the last piece of input without one;
  // nullopt at the end of input (a read error counts as the end).
  std::optional<std::string> ReadLine();

 private:
  static constexpr size_t kBufferSize = 4096;
  bool Fill();

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The one reader of standard input that every line reader of the program
// shares (none opens its own, so no typed-ahead input is lost between them).
BufferedReader& In();
// Points In at `in` and returns the reader it pointed at before (for tests).
BufferedReader* SetIn(BufferedReader* in);

// The answer to a prompt just written to `out`: the next line of In without
// its line end; nullopt at the end of input. When input ends before a line
// feed (Ctrl-D at a terminal), a line feed is written to `out` first, so that
// what is printed next does not stand on the prompt's line.
std::optional<std::string> ReadAnswer(std::ostream& out);

namespace detail {
inline void printOperands(std::ostream&) {}
template <class First, class... Rest>
void printOperands(std::ostream& out, const First& first, const Rest&... rest) {
  out << first;
  ((out << ' ' << rest), ...);
}
}  // namespace detail

// Prints the operands to Out with blanks between them and a line feed after.
template <class... Args>
void Println(const Args&... args) {
  std::ostream& out = Out();
  detail::printOperands(out, args...);
  out << '\n';
}

// ---- Terminal ---------------------------------------------------------------

bool StdoutIsTerminal();
bool StdinIsTerminal();

// True when a fixture console is set, or standard input and standard output
// are both terminals.
bool Interactive();

// True in test-fixture mode when TRELVIK_TEST_CONSOLE is not empty.
bool FixtureConsole();

struct ConsoleSize {
  int Rows = 0;
  int Columns = 0;
};

// The console's size: the fixture size in test-fixture mode; otherwise the
// terminal's, when standard input and output are terminals and it has at
// least 5 rows and 20 columns. nullopt when not known.
std::optional<ConsoleSize> Size();

// Columns for layout: the terminal's width when standard output is a
// terminal of at least 80 columns, otherwise 132.
int Width();

// One key: a fixture key when a fixture console is set; otherwise one key
// from the terminal in raw mode ("Enter", "Space" or the byte typed; an arrow
// key reads as its escape byte). nullopt without a terminal or at the end of
// input.
std::optional<std::string> ReadKey();

// The next fixture key. The list is read from TRELVIK_TEST_KEYS once per
// process; later changes of the variable are not seen.
std::optional<std::string> FixtureKey();

// Appends `line` and a line feed to "<kind>.log" in the console record
// folder. A record that cannot be written is lost silently.
void FixtureRecord(std::string_view kind, std::string_view line);

// Sets the terminal window's title (control characters become blanks), and
// back to empty. Both write to standard output itself, and only when it is a
// terminal and TERM is not "dumb".
void SetTitle(std::string_view title);
void ResetTitle();

namespace detail {

// Whether `fd` is open on a terminal.
bool isTerminal(int fd);

// The window size of the terminal on standard output.
std::optional<ConsoleSize> consoleSize();

// One key read from the terminal on standard input in raw mode.
std::optional<std::string> readRawKey();

// The name of the key a read starting with `byte` stands for.
std::string keyName(char byte);

// Raw input on a terminal for the life of the object: canonical mode and
// echo off, every other setting (signal keys included) unchanged, reads
// return after one byte. The saved settings are put back on every path out:
// the object's end (exceptions included), and an interrupt, termination or
// hang-up signal that arrives meanwhile, which then goes on to whatever
// handled it before.
class RawInput {
 public:
  explicit RawInput(int fd);
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  // False when the terminal settings could not be read or changed.
  bool active() const { return active_; }

 private:
  int fd_;
  bool saved_ok_ = false;  // the settings to put back were read
  bool active_ = false;
  bool guards_signals_ = false;  // this object installed the signal handlers
  struct termios saved_ {};
};

// Waits up to `limit` for input on standard input (held in raw mode by the
// caller) and reads it once. None when the time passed with nothing typed;
// otherwise the key's name, or "" when the read failed or input ended.
std::optional<std::string> keyWithin(std::chrono::milliseconds limit);

// Forgets the loaded fixture keys so the next FixtureKey reads the variable
// again (tests only).
void resetFixtureKeys();

}  // namespace detail
}  // namespace trelvik::ui
