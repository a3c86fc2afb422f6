#include "menu/layout.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

// The white space that folding turns into one blank.
bool isFoldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// White space in the Unicode sense, as UTF-8: what is trimmed from the ends
// of collapsed text (vertical tab, next line, no-break space and the
// separators of category Z besides the five folded characters).
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    " ",            "\t",           "\n",           "\v",           "\f",
    "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The length of the white-space character `s` starts (or ends) with, 0 when none.
size_t leadingSpace(std::string_view s) {
  for (std::string_view sp : kUnicodeSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}
size_t trailingSpace(std::string_view s) {
  for (std::string_view sp : kUnicodeSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

size_t chars(std::string_view s) { return core::RuneCount(s); }

}  // namespace

namespace detail {

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (isFoldSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return std::string(trimUnicodeSpace(out));
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string padRight(std::string_view text, int n) {
  std::string out(text);
  const size_t have = chars(text);
  if (n > 0 && have < static_cast<size_t>(n)) out.append(static_cast<size_t>(n) - have, ' ');
  return out;
}

std::string padLeft(std::string_view text, int n) {
  const size_t have = chars(text);
  if (n <= 0 || have >= static_cast<size_t>(n)) return std::string(text);
  return std::string(static_cast<size_t>(n) - have, ' ') + std::string(text);
}

}  // namespace detail

std::vector<std::string> Wrap(std::string_view text, int indent, int width) {
  const std::string flat = detail::collapse(text);
  if (flat.empty()) return {};

  const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
  const size_t room = static_cast<size_t>(std::max(width - indent, 20));

  std::vector<std::string> lines;
  std::string line;
  size_t lineChars = 0;
  auto emit = [&] {
    lines.push_back(pad + line);
    line.clear();
    lineChars = 0;
  };

  for (std::string_view word : core::Split(flat, ' ')) {
    const size_t n = chars(word);
    if (n > room) {
      // Too long for any line: cut it into full lines; the rest stays open
      // for the words that follow. The characters left are counted down, not
      // counted again, so a word of any length is cut in one pass.
      if (!line.empty()) emit();
      std::string_view rest = word;
      size_t left = n;
      while (left > room) {
        const std::string_view head = core::FirstRunes(rest, room);
        line = core::ToValidUtf8(head);
        emit();
        rest.remove_prefix(head.size());
        left -= room;
      }
      line = core::ToValidUtf8(rest);
      lineChars = left;
    } else if (line.empty()) {
      line = word;
      lineChars = n;
    } else if (lineChars + 1 + n <= room) {
      line += ' ';
      line += word;
      lineChars += 1 + n;
    } else {
      emit();
      line = word;
      lineChars = n;
    }
  }
  if (!line.empty()) emit();
  return lines;
}

void Field(std::string_view label, std::string_view value, int indent, int width) {
  const int valueIndent = indent + 11;
  std::vector<std::string> lines = Wrap(value, valueIndent, width);
  if (lines.empty()) return;
  const size_t skip = static_cast<size_t>(std::max(valueIndent, 0));
  lines.front() = std::string(static_cast<size_t>(std::max(indent, 0)), ' ') + detail::padRight(label, 10) + " " +
                  lines.front().substr(skip);
  for (const std::string& line : lines) ui::Println(line);
}

std::string Shorten(std::string_view text, int n) {
  if (text.empty()) return {};
  const std::string flat = detail::collapse(text);
  if (n >= 0 && chars(flat) <= static_cast<size_t>(n)) return flat;
  if (n <= 0) return {};
  if (n == 1) return core::ToValidUtf8(core::FirstRunes(flat, 1));
  return core::ToValidUtf8(core::FirstRunes(flat, static_cast<size_t>(n - 1))) + "\u2026";
}

}  // namespace trelvik::menu
