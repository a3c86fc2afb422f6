/*
 * Percent-encodes form fields. QueryEscape and QueryUnescape convert single texts. FormEncode
 * joins escaped name=value pairs with "&", and ParseQuery splits a query back into unescaped
 * pairs.
 */
#include "core/query.hpp"

namespace trelvik::core {
namespace {

// The value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes of 0x80 and above positive, so the shift and mask index
  // kHex within its sixteen digits; the byte 0xC3 gives "%C3".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // hi is read only when two characters follow the '%', and lo only when hi was valid. So a
      // trailing "%4" fails instead of reading past the end.
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid escape in a query");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Using <= lets the text after the last '&' be handled; start = end + 1 then passes the size and
  // ends the loop. An empty query makes one empty piece and yields no pairs.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      // With no '=', eq is npos, so the whole piece becomes the name and the value stays empty.
      std::string name = TRY(QueryUnescape(piece.substr(0, eq)));
      std::string value = eq == std::string_view::npos ? std::string() : TRY(QueryUnescape(piece.substr(eq + 1)));
      out.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace trelvik::core
