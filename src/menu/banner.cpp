#include "menu/banner.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/text.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

// The picture, one character per cell: "." is empty, a letter a colour.
constexpr std::array<std::string_view, 18> kLogo = {
    "..................",  //
    "..................",  //
    "..................",  //
    "...........BBBB...",  //
    "...........BBBB...",  //
    "...........BBBB...",  //
    "...........BBBB...",  //
    "..................",  //
    ".BBBBBBBBBBBBBBBB.",  //
    ".BBBBBBBBBBBBBBBB.",  //
    ".BBBBBBBBBBBBBBBB.",  //
    ".RRRRRRRRRRRRRRRR.",  //
    "..OOOOOOOOOOOOOO..",  //
    "...AAAAAAAAAAAA...",  //
    "...BBB......BBB...",  //
    "...BBB......BBB...",  //
    "...BBB......BBB...",  //
    "..................",  //
};

constexpr std::string_view kUpperHalf = "\u2580";  // ▀
constexpr std::string_view kLowerHalf = "\u2584";  // ▄
constexpr std::string_view kFull = "\u2588";       // █

// A colour of the picture: its true-colour triple and the console role it
// falls back to on a terminal without true colour.
struct Ink {
  std::string_view triple;
  std::string_view role;
};

const std::map<char, Ink>& Inks() {
  static const std::map<char, Ink> inks = {
      {'B', {"29;155;209", "blue"}},
      {'R', {"240;100;69", "orange"}},
      {'O', {"245;139;68", "orange"}},
      {'A', {"247;188;89", "orange"}},
  };
  return inks;
}

// The foreground code of a letter's fallback role (the console palette is
// decided at start-up, so it is read when the logo is drawn).
std::string ForegroundCode(char letter) { return ui::Palette(Inks().at(letter).role); }

// The background code of a letter's fallback role.
std::string BackgroundCode(char letter) {
  if (Inks().at(letter).role == "blue") return "46";
  const std::string code = ForegroundCode(letter);
  if (code.starts_with("38;")) return "48;" + code.substr(3);
  if (code == "33") return "43";
  return code;
}

// Whether the console paints: the painters hand text back unchanged when
// colour is off.
bool ColorOn() { return ui::LogoSpan("x", "0;0;0", "", "0", "") != "x"; }

std::string Cell(char top, char bottom, bool color) {
  if (top == '.' && bottom == '.') return " ";
  auto paint = [&](std::string_view glyph, char fg, char bg) {
    if (!color) return std::string(glyph);
    const Ink& ink = Inks().at(fg);
    if (bg == 0) return ui::LogoSpan(glyph, ink.triple, "", ForegroundCode(fg), "");
    return ui::LogoSpan(glyph, ink.triple, Inks().at(bg).triple, ForegroundCode(fg), BackgroundCode(bg));
  };
  if (top == '.') return paint(kLowerHalf, bottom, 0);
  if (bottom == '.') return paint(kUpperHalf, top, 0);
  if (top == bottom) return paint(kFull, top, 0);
  // Two colours in one cell: the upper one on the lower one as background;
  // without colour the cell is simply full.
  return color ? paint(kUpperHalf, top, bottom) : std::string(kFull);
}

std::string TrimRightBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> LogoLines() {
  const bool color = ColorOn();
  std::vector<std::string> lines;
  for (size_t row = 0; row + 1 < kLogo.size(); row += 2) {
    std::string line;
    for (size_t col = 0; col < kLogo[row].size(); ++col) line += Cell(kLogo[row][col], kLogo[row + 1][col], color);
    lines.push_back(std::move(line));
  }
  return lines;
}

void Banner(std::string_view version, std::string_view bench, std::string_view devRoot, int activeProjects,
            std::string_view channel, const std::vector<std::string>& extra) {
  std::string title = "Kelmora Trelvik · trelvik " + std::string(version);
  if (channel == "beta") title += " · beta channel";
  std::string benchLine = "bench " + std::string(bench) + " · " + std::string(devRoot) + " · " +
                          std::to_string(activeProjects) + " active project" + (activeProjects == 1 ? "" : "s");

  std::vector<std::string> text = {
      ui::Blue(title),
      ui::Blue(benchLine),
      ui::Act("help") + "  for replies · " + ui::Act("docs") + "  for how it works",
  };
  text.insert(text.end(), extra.begin(), extra.end());

  const std::vector<std::string> logo = LogoLines();
  const size_t top = logo.size() > text.size() ? (logo.size() - text.size()) / 2 : 0;
  size_t next = 0;  // the next text line to place
  for (size_t i = 0; i < logo.size(); ++i) {
    std::string line = logo[i];
    if (i >= top && next < text.size()) line += "   " + text[next++];
    ui::Println(TrimRightBlanks(std::move(line)));
  }
  for (; next < text.size(); ++next) ui::Println(std::string(21, ' ') + text[next]);
  ui::Println();
}

}  // namespace trelvik::menu
