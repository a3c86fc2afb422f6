/*
 * Turns the child's output into menus. LineSplitter cuts a byte stream into lines, parseMessage
 * reads each line as a JSON object into a menu or quit message, Rows maps a menu to rows with
 * their enable rule, and describe renders rows as text. The app's own starting, not-installed and
 * stopped menus are built through the local helper, and PickLine forms the line sent back for a
 * picked id.
 */
#include "core/menu.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace perchwick {

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    // Searching from scanned_ skips bytes already known to hold no line feed, so a long line fed
    // in small chunks is not rescanned each time.
    const std::size_t lf = buffer_.find('\n', std::max(start, scanned_));
    if (lf == std::string::npos) break;
    std::string line = buffer_.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = lf + 1;
    scanned_ = start;
  }
  buffer_.erase(0, start);
  // After the erase, the whole remainder lacks a line feed.
  scanned_ = buffer_.size();
  // With limit 8, feeding "12345" then "6789" leaves 9 bytes, so they are dropped and a later
  // "tail\n" comes out as "tail".
  if (buffer_.size() > limit_) {
    buffer_.clear();
    scanned_ = 0;
  }
  return lines;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> out;
  if (!buffer_.empty()) {
    std::string line = std::move(buffer_);
    if (line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  buffer_.clear();
  scanned_ = 0;
  return out;
}

std::optional<ChildMessage> parseMessage(std::string_view line) {
  // Parsing without exceptions marks bad input as discarded instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const std::string& word = type->get_ref<const std::string&>();
  if (word == "quit") return ChildMessage{ChildMessage::Kind::kQuit, {}};
  if (word != "menu") return std::nullopt;
  const auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  ChildMessage msg;
  const auto tooltip = doc.find("tooltip");
  if (tooltip != doc.end() && tooltip->is_string()) msg.menu.tooltip = tooltip->get<std::string>();
  for (const nlohmann::json& it : *items) {
    if (!it.is_object()) continue;
    MenuEntry e;
    if (const auto id = it.find("id"); id != it.end() && id->is_number()) {
      if (id->is_number_float()) {
        // Fractional ids are truncated toward zero, so 2.9 becomes 2; ids outside the 64-bit range
        // become 0, which Rows treats as no action.
        const double d = std::trunc(id->get<double>());
        // A number beyond the range of an id is no id.
        e.id = d >= -9.2e18 && d <= 9.2e18 ? static_cast<std::int64_t>(d) : 0;
      } else if (id->is_number_unsigned()) {
        const std::uint64_t u = id->get<std::uint64_t>();
        e.id = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
      } else {
        e.id = id->get<std::int64_t>();
      }
    }
    if (const auto label = it.find("label"); label != it.end() && label->is_string()) e.label = label->get<std::string>();
    const auto flag = [&](const char* key) {
      const auto v = it.find(key);
      // Only a JSON true sets a flag; "checked":1 leaves it false.
      return v != it.end() && v->is_boolean() && v->get<bool>();
    };
    e.checked = flag("checked");
    e.disabled = flag("disabled");
    e.separator = flag("separator");
    msg.menu.items.push_back(std::move(e));
  }
  return msg;
}

std::vector<Row> Rows(const MenuModel& model) {
  std::vector<Row> rows;
  rows.reserve(model.items.size());
  for (const MenuEntry& e : model.items) {
    if (e.separator) {
      rows.push_back({.separator = true});
      continue;
    }
    rows.push_back({.title = e.label,
                    .tag = e.id,
                    .local = e.local,
                    .on = e.checked,
                    .enabled = (e.id != 0 || e.local.has_value()) && !e.disabled});
  }
  return rows;
}

std::vector<std::string> describe(const std::vector<Row>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const Row& r : rows) {
    if (r.separator) {
      lines.emplace_back("---");
      continue;
    }
    lines.push_back((r.on ? "[x] " : "[ ] ") + r.title + (r.enabled ? "" : " (disabled)"));
  }
  return lines;
}

namespace {

MenuModel local(std::string info, std::string tooltip, bool restart) {
  MenuModel m;
  m.tooltip = std::move(tooltip);
  // Each local menu is a disabled info row, a separator, an optional Restart carrying only the
  // local word, and Quit with kActQuit and the word "quit".
  m.items.push_back({.id = 0, .label = std::move(info), .disabled = true});
  m.items.push_back({.separator = true});
  if (restart) m.items.push_back({.id = 0, .label = "Restart", .local = "restart"});
  m.items.push_back({.id = kActQuit, .label = "Quit", .local = "quit"});
  return m;
}

}  // namespace

MenuModel StartingMenu() { return local("Starting Trelvik...", "Trelvik - starting", false); }
MenuModel NotInstalledMenu() {
  return local("trelvik is not installed - install trelvik-macos.pkg", "Trelvik - not installed", false);
}
MenuModel StoppedMenu() { return local("Trelvik stopped - see ~/Library/Logs/Trelvik", "Trelvik - stopped", true); }

std::string PickLine(std::int64_t id) { return "{\"act\":" + std::to_string(id) + "}"; }

}  // namespace perchwick
