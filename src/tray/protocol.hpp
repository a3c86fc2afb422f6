#pragma once
// The tray protocol between the menu-bar app Perchwick and its child
// `trelvik tray --stdio`: one compact JSON object per line.
//
// Program to app: the menu line
//   {"type":"menu","tooltip":"…","items":[{"id":6,"label":"Open launcher",
//    "checked":false,"disabled":false,"separator":false},…]}
// and the quit line {"type":"quit"}. App to program: the pick line
// {"act":6} and the shutdown line {"shutdown":"signed_out"}.
//
// The program reads lines of at most 65,535 bytes; a longer one ends its
// reading as the end of input does, so memory stays bounded whatever the
// app writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::tray {

// The fixed action ids of the menu rows.
enum Act : std::int64_t {
  kInfo = 0,            // an information row or a separator
  kAvailable = 1,       // "Available for remote work" (toggle)
  kSignIn = 2,          // "Sign in with Microsoft"
  kSignOut = 3,         // "Sign out"
  kReconnect = 4,       // "Reconnect"
  kLink = 5,            // "Link this bench to Quenlo..."
  kOpenLauncher = 6,    // "Open launcher"
  kOpenLogs = 7,        // "Open logs"
  kStartAtSignIn = 8,   // "Start when I sign in" (toggle)
  kQuit = 9,            // "Quit", handled by the server itself
};

// One row of the menu.
struct Item {
  std::int64_t ID = 0;
  std::string Label;
  bool Checked = false;
  bool Disabled = false;
  bool Separator = false;

  bool operator==(const Item&) const = default;
};

// The complete menu, as sent.
struct MenuMessage {
  std::string Type = "menu";
  std::string Tooltip;
  std::vector<Item> Items;

  bool operator==(const MenuMessage&) const = default;
};

// The quit line, line feed included (16 bytes).
inline constexpr std::string_view kQuitLine = "{\"type\":\"quit\"}\n";

// The longest line the program reads, before its line feed.
inline constexpr std::size_t kMaxLine = 65535;

// The menu line, line feed included. Invalid UTF-8 is written as U+FFFD.
std::string EncodeMenu(const MenuMessage& menu);

// One line from the app. A non-empty Shutdown wins over Act.
struct Inbound {
  std::optional<std::int64_t> Act;
  std::string Shutdown;
};

// Decodes one line (without its line feed). None for a line that is to be
// skipped whole: not JSON (invalid UTF-8 included), not an object, "act"
// not an integer, "shutdown" not a text, or neither key present.
std::optional<Inbound> Decode(std::string_view line);

// Reads lines from a descriptor with the line limit. A carriage return just
// before the line feed is dropped (and counts towards the limit); a last
// line without a line feed at the end of input is read too.
class LineReader {
 public:
  enum class Got { kLine, kEnd, kTooLong };

  explicit LineReader(int fd, std::size_t limit = kMaxLine) : fd_(fd), limit_(limit) {}

  // The next line into `line`; kEnd at the end of input or a read error,
  // kTooLong for a line over the limit (nothing after it is read). When
  // `wake` is a descriptor, its becoming readable ends the wait as kEnd.
  Got Next(std::string& line, int wake = -1);

 private:
  // Takes a complete line out of the buffer when there is one.
  std::optional<Got> take(std::string& line);

  int fd_;
  std::size_t limit_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace trelvik::tray
