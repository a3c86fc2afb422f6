/*
 * Wraps text in terminal colour escape sequences by role and measures text with those sequences
 * removed. InitColor has to run first: it decides once from the flag, the environment and whether
 * stdout is a terminal, and fills the role table; before it every role code is empty, so Span and
 * the helpers built on it return text unchanged. While the pager captures a render, Blue also
 * collects the texts it paints, and takeBlueTexts hands them over and ends the capture.
 */
#include "ui/color.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "core/text.hpp"
#include "ui/console.hpp"

namespace trelvik::ui {
namespace {

constexpr std::string_view kEsc = "\x1b";
// Default foreground colour: ends every span painted in a role.
constexpr std::string_view kReset = "\x1b[39m";

// Process-wide colour state. InitColor runs at the start of a command, before
// any task paints, so plain variables suffice.
bool color_on = false;
// Each role's colour code, set by InitColor; every code is empty before it.
struct Role {
  std::string_view name;
  std::string_view code;
};
std::array<Role, 5> roles;
// Present only while the pager captures a render.
std::optional<std::set<std::string>> blue_texts;

const re2::RE2& EscapePattern() {
  static const re2::RE2 re("\x1b\\[[0-9;]*m");
  return re;
}

}  // namespace

namespace detail {

bool colorWanted(bool no_color, bool stdout_is_terminal) {
  if (no_color) return false;
  // A non-empty NO_COLOR wins even over an "always" setting, which only skips the terminal and
  // TERM checks.
  if (!core::Getenv("NO_COLOR").empty()) return false;
  if (core::Getenv("TRELVIK_COLOR") == "always") return true;
  if (!stdout_is_terminal) return false;
  if (core::Getenv("TERM") == "dumb") return false;
  return true;
}

bool has256() {
  // Case-insensitive partial matches on either variable.
  static const re2::RE2 colorterm("(?i)truecolor|24bit|256");
  static const re2::RE2 term("(?i)256color|direct|truecolor");
  return re2::RE2::PartialMatch(core::Getenv("COLORTERM"), colorterm) || re2::RE2::PartialMatch(core::Getenv("TERM"), term);
}

void beginBlueTexts() { blue_texts.emplace(); }

std::set<std::string> takeBlueTexts() {
  // Without a capture this yields an empty set; either way the capture ends.
  std::set<std::string> taken = blue_texts ? std::move(*blue_texts) : std::set<std::string>();
  blue_texts.reset();
  return taken;
}

}  // namespace detail

void InitColor(bool no_color) {
  color_on = detail::colorWanted(no_color, StdoutIsTerminal());
  roles = {{
      {"blue", "36"},
      {"warn", "93"},
      {"bad", "91"},
      {"good", "92"},
      {"orange", detail::has256() ? "38;5;208" : "33"},
  }};
}

bool TrueColor() {
  static const re2::RE2 re("(?i)truecolor|24bit");
  return re2::RE2::PartialMatch(core::Getenv("COLORTERM"), re);
}

std::string Palette(std::string_view role) {
  // An unknown role gives "", which Span treats as unpainted.
  for (const Role& r : roles) {
    if (r.name == role) return std::string(r.code);
  }
  return std::string();
}

std::string Span(std::string_view role, std::string_view text) {
  const std::string code = Palette(role);
  if (!color_on || text.empty() || code.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + code.size() + 8);
  out.append(kEsc).append("[").append(code).append("m").append(text).append(kReset);
  return out;
}

std::string Act(std::string_view text) { return Span("orange", text); }
std::string Warn(std::string_view text) { return Span("warn", text); }
std::string Bad(std::string_view text) { return Span("bad", text); }
std::string Good(std::string_view text) { return Span("good", text); }

std::string Blue(std::string_view text) {
  if (blue_texts) {
    const std::string_view trimmed = core::TrimSpace(text);
    // Recorded before Span checks color_on, so the capture works with colour off too; text of only
    // spaces is not recorded.
    if (!trimmed.empty()) blue_texts->emplace(trimmed);
  }
  return Span("blue", text);
}

std::string Head(std::string_view text) { return Blue(text); }

std::string Bold(std::string_view text) {
  if (!color_on || text.empty()) return std::string(text);
  return std::string("\x1b[1m").append(text).append("\x1b[22m");
}

std::string SpanColor(std::string_view line, std::string_view word, std::string_view role, int start) {
  // Only the first match at or after `start` is painted; a start outside the line or a missing
  // word leaves the line as it is.
  if (!color_on || word.empty() || start < 0 || static_cast<size_t>(start) >= line.size())
    return std::string(line);
  const size_t at = line.find(word, static_cast<size_t>(start));
  if (at == std::string_view::npos) return std::string(line);
  // Any role other than "blue" is painted through Act.
  const std::string painted = role == "blue" ? Blue(word) : Act(word);
  std::string out(line.substr(0, at));
  out.append(painted).append(line.substr(at + word.size()));
  return out;
}

std::string LogoSpan(std::string_view text, std::string_view true_fg, std::string_view true_bg,
                     std::string_view fallback_fg, std::string_view fallback_bg) {
  if (!color_on || text.empty()) return std::string(text);
  std::string fg;
  std::string bg;
  if (TrueColor()) {
    fg = std::string("38;2;").append(true_fg);
    if (!true_bg.empty()) bg = std::string("48;2;").append(true_bg);
  } else {
    fg = fallback_fg;
    bg = fallback_bg;
  }
  std::string out(kEsc);
  out.append("[").append(fg);
  if (!bg.empty()) {
    // With a background set, both defaults are restored, where kReset restores only the
    // foreground.
    out.append(";").append(bg).append("m").append(text).append("\x1b[39;49m");
  } else {
    out.append("m").append(text).append(kReset);
  }
  return out;
}

std::string Visible(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, EscapePattern(), "");
  return out;
}

// Counts runes after stripping escapes, so a multibyte character counts once.
size_t TextWidth(std::string_view text) { return core::RuneCount(Visible(text)); }

}  // namespace trelvik::ui
