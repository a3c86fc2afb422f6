/*
 * Decodes JSON by recursive descent over a byte view and encodes the resulting tree back with
 * fixed indentation. A Parser holds the text and one byte position; Value dispatches on the first
 * byte after white space to the object, array, string, number or literal readers, each of which
 * moves the position past what it consumed. Every failure goes through Bad, so its message names
 * the byte position reached. Depth is counted from Value(0), so the top-level container is level
 * 1. DecodeFirst stops after one value, while DecodeRawMembers also requires that only white space
 * follows the object.
 */
#include "toolcfg/rawjson.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/json.hpp"
#include "core/text.hpp"

namespace trelvik::toolcfg::detail {
namespace {

// Deeper nesting than this is refused rather than risking the stack of a
// small thread; the files read here nest a handful of levels.
constexpr int kMaxDepth = 500;

constexpr char32_t kReplacement = 0xFFFD;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Rune {
  char32_t value;
  size_t size;  // bytes taken; an invalid sequence takes one byte
};

// Decodes the UTF-8 sequence at `i` (which must hold a byte of 0x80 or more).
// Overlong forms, surrogates and values past U+10FFFF are invalid.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so this range starts at C2; F5
  // and above, and bare continuation bytes, fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    // Narrowing the first continuation byte's range rejects overlong three-byte forms (E0 needs A0
    // or more) and encoded surrogates (ED allows at most 9F, so ED A0 80 fails).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    // Likewise F0 needs 90 or more to rule out overlong four-byte forms, and F4 allows at most 8F,
    // so nothing passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // i + need is the index of the last continuation byte, which must lie inside the text; a cut-off
  // sequence counts as one invalid byte and decoding resumes at the next byte.
  if (i + need >= s.size()) return {kReplacement, 1};
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // For E2 82 followed by a quote, the quote fails this check, so E2 gives one U+FFFD, and 82,
    // not being a lead byte, gives another.
    if (b < min || b > max) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  void SkipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_])) ++pos_;
  }

  // Callers pass the depth of the container holding this value; ObjectValue and ArrayValue add one
  // and refuse anything past kMaxDepth, so 500 nested brackets decode and 501 do not.
  Result<JsonValue> Value(int depth) {
    SkipSpace();
    if (AtEnd()) return Fail(Bad("unexpected end of input"));
    const char c = s_[pos_];
    if (c == '{') return ObjectValue(depth + 1);
    if (c == '[') return ArrayValue(depth + 1);
    if (c == '"') {
      JsonValue v;
      v.kind = JsonValue::Kind::kString;
      v.text = TRY(String());
      return v;
    }
    if (c == '-' || IsDigit(c)) return NumberValue();
    // Literal compares only a prefix, so "tru" fails here and reaches the error below, while any
    // text after a complete literal is left to the caller.
    if (Literal("true")) return JsonValue::Bool(true);
    if (Literal("false")) return JsonValue::Bool(false);
    if (Literal("null")) return JsonValue{};
    return Fail(Bad("unexpected " + Describe(c)));
  }

  // The members of the object at the current position, each with its raw text.
  Result<std::vector<RawMember>> RawMembers() {
    SkipSpace();
    std::vector<RawMember> members;
    // The literal null counts as an object with no members; any other non-object, an array
    // included, is refused.
    if (Literal("null")) return members;
    if (AtEnd() || s_[pos_] != '{') return Fail(Error("JSON text is not an object"));
    ++pos_;
    SkipSpace();
    if (Take('}')) return members;
    while (true) {
      RawMember m;
      m.key = TRY(Key());
      SkipSpace();
      // The raw text runs from here, after leading white space, to where Value stops, just past
      // the value; in " [1, 2.50] ," it is "[1, 2.50]".
      const size_t start = pos_;
      m.value = TRY(Value(1));
      // Slicing the input rather than re-encoding keeps numbers and escapes exactly as written.
      m.raw = std::string(s_.substr(start, pos_ - start));
      // Unlike ObjectValue, a repeated key is appended again rather than replacing the earlier
      // member.
      members.push_back(std::move(m));
      SkipSpace();
      if (Take('}')) return members;
      if (!Take(',')) return Fail(Bad("expected ',' or '}' after an object member"));
    }
  }

  // The offset is wherever parsing has reached when this is called, usually the byte that broke
  // the grammar.
  Error Bad(std::string_view what) const {
    return Error(fmt::format("invalid JSON at byte {}: {}", pos_, what));
  }

 private:
  static std::string Describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII other than space is quoted as it is; anything else is shown in hex, so the
    // message carries no control bytes or partial UTF-8.
    if (u >= 0x21 && u < 0x7F) return fmt::format("character '{}'", c);
    return fmt::format("byte 0x{:02x}", u);
  }

  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end of the text, so a word cut short by the end compares unequal and
    // nothing is consumed.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A member key and the colon after it; the position is at its opening quote.
  Result<std::string> Key() {
    SkipSpace();
    if (AtEnd() || s_[pos_] != '"') return Fail(Bad("expected a string key"));
    std::string key = TRY(String());
    SkipSpace();
    if (!Take(':')) return Fail(Bad("expected ':' after an object key"));
    return key;
  }

  Result<JsonValue> ObjectValue(int depth) {
    if (depth > kMaxDepth) return Fail(Bad("nested too deeply"));
    ++pos_;  // '{'
    JsonValue obj = JsonValue::Object();
    SkipSpace();
    if (Take('}')) return obj;
    while (true) {
      std::string key = TRY(Key());
      // The map keeps members sorted by key bytes, and insert_or_assign lets a repeated key's last
      // value win.
      obj.members.insert_or_assign(std::move(key), TRY(Value(depth)));
      SkipSpace();
      if (Take('}')) return obj;
      if (!Take(',')) return Fail(Bad("expected ',' or '}' after an object member"));
    }
  }

  Result<JsonValue> ArrayValue(int depth) {
    if (depth > kMaxDepth) return Fail(Bad("nested too deeply"));
    ++pos_;  // '['
    JsonValue arr;
    arr.kind = JsonValue::Kind::kArray;
    SkipSpace();
    if (Take(']')) return arr;
    while (true) {
      arr.items.push_back(TRY(Value(depth)));
      SkipSpace();
      if (Take(']')) return arr;
      if (!Take(',')) return Fail(Bad("expected ',' or ']' after an array element"));
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  Result<JsonValue> NumberValue() {
    const size_t start = pos_;
    Take('-');
    // A leading 0 takes no further digits, so "01" reads as the number 0 and leaves "1" for the
    // caller; inside a container that then fails on the missing ',' or closing bracket.
    if (Take('0')) {
    } else if (pos_ < s_.size() && IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return Fail(Bad("expected a digit in a number"));
    }
    if (Take('.')) {
      if (!Digits()) return Fail(Bad("expected a digit after the decimal point"));
    }
    if (Take('e') || Take('E')) {
      // The exponent's sign is optional: a plus is tried first, then a minus.
      if (!Take('+')) Take('-');
      if (!Digits()) return Fail(Bad("expected a digit in the exponent"));
    }
    JsonValue v;
    v.kind = JsonValue::Kind::kNumber;
    // The text is kept as written, so "-0.0e-00" and a 30-digit integer survive unchanged.
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  // Four hex digits at `at`, or -1.
  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The string literal at the current position, decoded.
  Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (AtEnd()) return Fail(Bad("unterminated string"));
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON requires bytes below 0x20 to be escaped, so an unescaped tab is refused; 0x7F is an
      // ordinary byte and passes through.
      if (c < 0x20) return Fail(Bad("control character in a string"));
      if (c == '\\') {
        TRY(Escape(out));
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const Rune r = DecodeRune(s_, pos_);
      // Only an invalid byte yields the replacement rune with size 1; a correctly encoded U+FFFD
      // spans three bytes, so every valid sequence, that one included, is copied as it stands.
      if (r.value == kReplacement && r.size == 1) {
        core::AppendRune(out, kReplacement);
      } else {
        out.append(s_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  // One escape sequence starting at the backslash.
  Status Escape(std::string& out) {
    // The backslash is the last byte, so the escape has no letter.
    if (pos_ + 1 >= s_.size()) return Fail(Bad("unterminated string"));
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      // Stepping back one byte makes the error point at the letter after the backslash.
      default: pos_ -= 1; return Fail(Bad("invalid escape in a string"));
    }
    const int unit = Hex4(pos_);
    if (unit < 0) return Fail(Bad("invalid \\u escape in a string"));
    pos_ += 4;
    char32_t r = static_cast<char32_t>(unit);
    // Code units from D800 to DFFF are surrogate halves, which cannot be written out on their own.
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate joins with a following low one; anything else is
      // not a character and becomes U+FFFD.
      const int low = (r < 0xDC00 && s_.substr(pos_, 2) == "\\u") ? Hex4(pos_ + 2) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      } else {
        r = kReplacement;
      }
    }
    core::AppendRune(out, r);
    return {};
  }

  // A view only: the text must outlive the Parser, which DecodeFirst and DecodeRawMembers ensure
  // by keeping the Parser local to the call.
  std::string_view s_;
  size_t pos_ = 0;
};

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// level is the indent of the line holding v's closing bracket; children go one level deeper, each
// on its own line.
void Encode(const JsonValue& v, int level, std::string& out) {
  switch (v.kind) {
    case JsonValue::Kind::kNull: out += "null"; return;
    case JsonValue::Kind::kBool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::kNumber: out += v.text; return;
    case JsonValue::Kind::kString: core::json::AppendQuoted(out, v.text); return;
    case JsonValue::Kind::kArray: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t k = 0; k < v.items.size(); ++k) {
        Indent(out, level + 1);
        Encode(v.items[k], level + 1, out);
        // Every element but the last is followed by a comma.
        out += k + 1 < v.items.size() ? ",\n" : "\n";
      }
      Indent(out, level);
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t k = 0;
      // Members come out in map order, sorted by key bytes, so "Z" precedes "z", and a key
      // starting with a multi-byte character follows both.
      for (const auto& [key, member] : v.members) {
        Indent(out, level + 1);
        core::json::AppendQuoted(out, key);
        out += ": ";
        Encode(member, level + 1, out);
        out += ++k < v.members.size() ? ",\n" : "\n";
      }
      Indent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Starting at depth 0 makes a top-level container level 1; text after the first value is never
// examined, so "{} trailing" decodes to an empty object.
Result<JsonValue> DecodeFirst(std::string_view text) {
  Parser p(text);
  return p.Value(0);
}

Result<std::vector<RawMember>> DecodeRawMembers(std::string_view text) {
  Parser p(text);
  auto members = TRY(p.RawMembers());
  p.SkipSpace();
  // Only white space may follow the object, so "{} x" is refused.
  if (!p.AtEnd()) return Fail(p.Bad("unexpected text after the JSON value"));
  return members;
}

std::string EncodeIndented(const JsonValue& value) {
  std::string out;
  Encode(value, 0, out);
  return out;
}

}  // namespace trelvik::toolcfg::detail
