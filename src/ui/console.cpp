#include "ui/console.hpp"

#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <streambuf>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"

namespace trelvik::ui {
namespace {

// Holds what is written and writes it to a descriptor in pieces of
// kPiece bytes, and at once on Flush: screens print a line in many small
// parts, and one write(2) per part made a large menu slow. The outcome of
// each write is ignored, as a screen has nowhere to report it, and the
// stream never turns bad, so a passing failure does not silence all later
// output. Every call takes the lock, so another thread (a child started
// from a worker, the runner's signal task) may flush while the main thread
// prints; the stream keeps no put area of its own for that reason.
class HeldWriter : public std::streambuf {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  explicit HeldWriter(int fd) : fd_(fd) { held_.reserve(kPiece); }

  void Flush() {
    std::lock_guard lock(mu_);
    writeHeld();
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    hold(&c, 1);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    hold(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  void hold(const char* s, size_t n) {
    std::lock_guard lock(mu_);
    held_.append(s, n);
    if (held_.size() >= kPiece) writeHeld();
  }
  void writeHeld() {
    if (held_.empty()) return;
    (void)core::WriteAll(fd_, held_);
    held_.clear();
  }

  int fd_;
  std::mutex mu_;
  std::string held_;
};

// Standard output, once something was written to it; never destroyed, so
// output printed while the program shuts down still has somewhere to go.
std::atomic<HeldWriter*> held_stdout{nullptr};

void FlushHeld() {
  if (HeldWriter* writer = held_stdout.load()) writer->Flush();
}

// Standard output as a stream. Made on first use, when it also arranges to
// be flushed before any child starts and when the process exits.
std::ostream& StdoutStream() {
  static std::ostream* const stream = [] {
    auto* writer = new HeldWriter(STDOUT_FILENO);
    held_stdout.store(writer);
    core::SetBeforeStart(FlushHeld);
    std::atexit(FlushHeld);
    return new std::ostream(writer);
  }();
  return *stream;
}

BufferedReader& StdinReader() {
  static BufferedReader* const reader = new BufferedReader(STDIN_FILENO);
  return *reader;
}

// Process-wide: the screen-driving task swaps these (the pager, tests).
std::ostream* current_out = nullptr;
BufferedReader* current_in = nullptr;

// The fixture keys not yet read, loaded on first use.
std::optional<std::deque<std::string>> fixture_keys;

// Parses a decimal number that fits an int.
std::optional<int> ParseCount(std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The fixture console size, when test-fixture mode is on and the value reads
// as "<rows>x<columns>".
std::optional<ConsoleSize> FixtureSize() {
  const std::optional<std::string> scripted = effects::ScriptedConsole();
  if (!scripted) return std::nullopt;
  static const re2::RE2 re("^(\\d+)x(\\d+)$");
  std::string rows;
  std::string cols;
  if (!re2::RE2::FullMatch(*scripted, re, &rows, &cols)) return std::nullopt;
  const auto r = ParseCount(rows);
  const auto c = ParseCount(cols);
  if (!r || !c) return std::nullopt;  // too large to be a size: unreadable
  return ConsoleSize{*r, *c};
}

bool TitleAllowed() { return StdoutIsTerminal() && core::Getenv("TERM") != "dumb"; }

}  // namespace

// ---- Shared output and input -----------------------------------------------

std::ostream& Out() { return current_out ? *current_out : StdoutStream(); }

void FlushOut() { FlushHeld(); }

std::ostream* SetOut(std::ostream* out) {
  std::ostream* before = &Out();
  current_out = out;
  return before;
}

BufferedReader BufferedReader::FromText(std::string text) {
  BufferedReader reader(-1);
  reader.buffer_ = std::move(text);
  return reader;
}

bool BufferedReader::Fill() {
  if (fd_ < 0) return false;
  FlushOut();  // a prompt shows before its answer is waited for
  buffer_.erase(0, pos_);
  pos_ = 0;
  char chunk[kBufferSize];
  ssize_t n;
  do {
    n = ::read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> BufferedReader::ReadLine() {
  size_t searched = pos_;
  for (;;) {
    const size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    const size_t held = buffer_.size() - pos_;
    if (!Fill()) break;
    searched = pos_ + held;  // Fill moved the unread text to the front
  }
  if (pos_ >= buffer_.size()) return std::nullopt;
  std::string rest = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return rest;
}

BufferedReader& In() { return current_in ? *current_in : StdinReader(); }

std::optional<std::string> ReadAnswer(std::ostream& out) {
  std::optional<std::string> line = In().ReadLine();
  if (!line || !line->ends_with('\n')) out << '\n' << std::flush;
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return line;
}

BufferedReader* SetIn(BufferedReader* in) {
  BufferedReader* before = &In();
  current_in = in;
  return before;
}

// ---- Terminal ---------------------------------------------------------------

namespace detail {

bool isTerminal(int fd) {
  // A terminal answers the terminal query; the null device, though also a
  // character device, does not.
  return ::isatty(fd) == 1;
}

std::optional<ConsoleSize> consoleSize() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ConsoleSize{ws.ws_row, ws.ws_col};
}

std::string keyName(char byte) {
  if (byte == '\n' || byte == '\r') return "Enter";
  if (byte == ' ') return "Space";
  return std::string(1, byte);
}

namespace {

// The signals after which the terminal must not stay raw.
constexpr int kRestoreOn[] = {SIGINT, SIGTERM, SIGHUP};

// The settings to put back when one of them arrives while raw input is on;
// written only while no handler of ours is installed.
int raw_fd = -1;
struct termios raw_saved {};
volatile sig_atomic_t raw_armed = 0;
struct sigaction raw_previous[std::size(kRestoreOn)]{};
bool raw_installed[std::size(kRestoreOn)] = {};

// Puts the terminal back, hands the signal on to the handler from before
// (or its default action) and raises it again: it is delivered as soon as
// this handler returns.
void restoreOnSignal(int sig) {
  if (raw_armed) {
    ::tcsetattr(raw_fd, TCSANOW, &raw_saved);
    raw_armed = 0;
  }
  for (size_t i = 0; i < std::size(kRestoreOn); ++i) {
    if (kRestoreOn[i] != sig) continue;
    ::sigaction(sig, &raw_previous[i], nullptr);
    raw_installed[i] = false;
  }
  ::raise(sig);
}

// Installs the handlers unless another raw input already did.
bool armSignals(int fd, const struct termios& saved) {
  if (raw_armed) return false;
  raw_fd = fd;
  raw_saved = saved;
  raw_armed = 1;
  struct sigaction on {};
  on.sa_handler = restoreOnSignal;
  sigemptyset(&on.sa_mask);
  for (size_t i = 0; i < std::size(kRestoreOn); ++i) {
    struct sigaction before {};
    // A signal that is ignored stays ignored: it cannot end the program.
    if (::sigaction(kRestoreOn[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    raw_installed[i] = ::sigaction(kRestoreOn[i], &on, &raw_previous[i]) == 0;
  }
  return true;
}

void disarmSignals() {
  raw_armed = 0;
  for (size_t i = 0; i < std::size(kRestoreOn); ++i) {
    if (raw_installed[i]) ::sigaction(kRestoreOn[i], &raw_previous[i], nullptr);
    raw_installed[i] = false;
  }
}

}  // namespace

RawInput::RawInput(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  saved_ok_ = true;
  struct termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int rc;
  do {
    rc = ::tcsetattr(fd_, TCSANOW, &raw);
  } while (rc != 0 && errno == EINTR);
  active_ = rc == 0;
  if (active_) guards_signals_ = armSignals(fd_, saved_);
}

RawInput::~RawInput() {
  if (!saved_ok_) return;
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
  if (guards_signals_) disarmSignals();
}

std::optional<std::string> keyWithin(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    if (ready < 0) return std::string();
    char buf[16];
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::string();
    // Only the first byte of a read counts; the rest of an escape sequence
    // is dropped.
    return keyName(buf[0]);
  }
}

std::optional<std::string> readRawKey() {
  FlushOut();
  RawInput raw(STDIN_FILENO);
  if (!raw.active()) return std::nullopt;
  char buf[16];
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // Only the first byte counts; the rest of an escape sequence is dropped.
  return keyName(buf[0]);
}

void resetFixtureKeys() {
  fixture_keys.reset();
}

}  // namespace detail

bool StdoutIsTerminal() { return detail::isTerminal(STDOUT_FILENO); }
bool StdinIsTerminal() { return detail::isTerminal(STDIN_FILENO); }

bool FixtureConsole() { return effects::ScriptedConsole().has_value(); }

bool Interactive() { return FixtureConsole() || (StdinIsTerminal() && StdoutIsTerminal()); }

std::optional<ConsoleSize> Size() {
  if (auto fixture = FixtureSize()) return fixture;
  if (!StdoutIsTerminal() || !StdinIsTerminal()) return std::nullopt;
  auto size = detail::consoleSize();
  if (!size || size->Rows < 5 || size->Columns < 20) return std::nullopt;
  return size;
}

int Width() {
  if (StdoutIsTerminal()) {
    if (auto size = detail::consoleSize(); size && size->Columns >= 80) return size->Columns;
  }
  return 132;
}

std::optional<std::string> ReadKey() {
  if (FixtureConsole()) return FixtureKey();
  if (!StdinIsTerminal()) return std::nullopt;
  return detail::readRawKey();
}

std::optional<std::string> FixtureKey() {
  if (!fixture_keys) {
    fixture_keys.emplace();
    const std::string keys = effects::ScriptedKeys();
    size_t start = 0;
    for (;;) {
      const size_t comma = keys.find(',', start);
      const size_t end = comma == std::string::npos ? keys.size() : comma;
      if (end > start) fixture_keys->emplace_back(keys.substr(start, end - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (fixture_keys->empty()) return std::nullopt;
  std::string key = std::move(fixture_keys->front());
  fixture_keys->pop_front();
  return key;
}

void FixtureRecord(std::string_view kind, std::string_view line) {
  const std::string dir = effects::ScriptedConsoleNotes();
  (void)core::MakeDirs(dir, 0755);
  std::string text(line);
  text += '\n';
  (void)core::AppendFile(core::Join(dir, std::string(kind) + ".log"), text, 0644);
}

void SetTitle(std::string_view title) {
  if (!TitleAllowed()) return;
  static const re2::RE2 control("[\\x00-\\x1f\\x7f]");
  std::string clean(title);
  re2::RE2::GlobalReplace(&clean, control, " ");
  FlushOut();  // the title goes after what was printed before it
  (void)core::WriteAll(STDOUT_FILENO, "\x1b]0;" + clean + "\a");
}

void ResetTitle() {
  if (!TitleAllowed()) return;
  FlushOut();
  (void)core::WriteAll(STDOUT_FILENO, "\x1b]0;\a");
}

}  // namespace trelvik::ui
