#pragma once
// The look of the check report: its rows, headings and the two closing
// lines that name what setup and fix would do. The banner names the same
// items in its own lines.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::machine {

// The names in `items`, each once, at its first place.
std::vector<std::string> firstSeen(const std::vector<std::string>& items);

// "setup needed: <items> — reply setup"; empty without items.
std::string setupLine(const std::vector<std::string>& items);

class sheet {
 public:
  // "  <label:20> <word:14> <detail>" without trailing blanks; the whole
  // line in the warn colour when it is not fine.
  void status(std::string_view label, std::string_view word, std::string_view detail, bool fine) const;
  // "  <label:20> <detail>", trailing blanks kept.
  void plain(std::string_view label, std::string_view detail, bool fine) const;
  // The text in the heading colour, then `rest` unpainted.
  void heading(std::string_view text, std::string_view rest = {}) const;
  void blank() const;

  void needSetup(std::string item) { setup_.push_back(std::move(item)); }
  void needFix(std::string item) { fix_.push_back(std::move(item)); }

  // "Everything is in place ..." when nothing is named; otherwise the setup
  // line and the fix line.
  void summary() const;

 private:
  void line(std::string text, bool fine) const;

  std::vector<std::string> setup_;
  std::vector<std::string> fix_;
};

}  // namespace trelvik::machine
