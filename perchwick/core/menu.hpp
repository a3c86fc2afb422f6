#pragma once
// Perchwick's menus: the lines its child `trelvik tray --stdio` writes, cut
// into lines and read as messages, and the rows of the status item's menu.
// Portable: the AppKit host and the Linux host both build their menus from
// Rows().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace perchwick {

// One row of a menu as the child describes it; `local` is a word of the
// app's own rows ("restart" or "quit") and never read from a line.
struct MenuEntry {
  std::int64_t id = 0;
  std::string label;
  bool checked = false;
  bool disabled = false;
  bool separator = false;
  std::optional<std::string> local;

  bool operator==(const MenuEntry&) const = default;
};

struct MenuModel {
  std::string tooltip;
  std::vector<MenuEntry> items;

  bool operator==(const MenuModel&) const = default;
};

// One message from the child: a menu, or the quit line.
struct ChildMessage {
  enum class Kind { kMenu, kQuit };
  Kind kind = Kind::kMenu;
  MenuModel menu;
};

// Cuts bytes into lines. An unfinished line that grows past `limit` bytes
// is dropped; the rest of it up to its line feed later comes out as a line
// of its own.
class LineSplitter {
 public:
  static constexpr std::size_t kLimit = 4 * 1024 * 1024;

  explicit LineSplitter(std::size_t limit = kLimit) : limit_(limit) {}

  // The lines `chunk` completes, without their line feed and one trailing
  // carriage return.
  std::vector<std::string> feed(std::string_view chunk);
  // The unfinished last line, if any; empties the buffer.
  std::vector<std::string> finish();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t limit_;
};

// One line read as a message; none when it is no message.
std::optional<ChildMessage> parseMessage(std::string_view line);

// A row as a menu shows it: its title, tag (the action id), local word,
// check mark and whether it can be picked.
struct Row {
  bool separator = false;
  std::string title;
  std::int64_t tag = 0;
  std::optional<std::string> local;
  bool on = false;
  bool enabled = false;

  bool operator==(const Row&) const = default;
};

// The rows of a menu for `model`: a row is enabled exactly when it carries
// an action (an id other than 0, or a local word) and is not disabled.
std::vector<Row> Rows(const MenuModel& model);

// One text line per row: "---" for a separator, else "[x] " or "[ ] ", the
// title and " (disabled)" for a row that cannot be picked.
std::vector<std::string> describe(const std::vector<Row>& rows);

// The app's own menus while it has none from a child.
MenuModel StartingMenu();
MenuModel NotInstalledMenu();
MenuModel StoppedMenu();

// The lines the app writes to its child, each without its line feed.
std::string PickLine(std::int64_t id);
inline constexpr std::string_view kShutdownLine = "{\"shutdown\":\"signed_out\"}";

inline constexpr std::int64_t kActQuit = 9;
inline constexpr std::int64_t kActOpenLauncher = 6;

}  // namespace perchwick
