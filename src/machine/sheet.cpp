/*
 * Prints the check report row by row, each row passing through line, which paints it in the warn
 * colour unless it is fine or empty. needSetup and needFix only collect item names. summary reads
 * both lists once, so it belongs after every row has been printed, and firstSeen keeps each name
 * once in the closing lines.
 */
#include "machine/sheet.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {

// The set's insert reports true only for a name not seen before, so {"a", "b", "a"} gives {"a",
// "b"}, kept in first-seen order.
std::vector<std::string> firstSeen(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

std::string setupLine(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  return "setup needed: " + core::JoinWords(firstSeen(items), ", ") + " — reply setup";
}

void sheet::line(std::string text, bool fine) const {
  ui::Println(fine || text.empty() ? text : ui::Warn(text));
}

void sheet::status(std::string_view label, std::string_view word, std::string_view detail, bool fine) const {
  const std::string text = fmt::format("  {:<20} {:<14} {}", label, word, detail);
  line(std::string(core::TrimRight(text, " ")), fine);
}

void sheet::plain(std::string_view label, std::string_view detail, bool fine) const {
  line(fmt::format("  {:<20} {}", label, detail), fine);
}

void sheet::heading(std::string_view text, std::string_view rest) const { ui::Println(ui::Blue(text) + std::string(rest)); }

void sheet::blank() const { ui::Println(); }

void sheet::summary() const {
  if (setup_.empty() && fix_.empty()) {
    ui::Println(ui::Good("Everything is in place. check changes nothing."));
    return;
  }
  if (!setup_.empty()) ui::Println(ui::Act(setupLine(setup_)));
  if (!fix_.empty()) ui::Println(ui::Act("to fix: " + core::JoinWords(firstSeen(fix_), ", ") + " — reply fix"));
}

}  // namespace trelvik::machine
