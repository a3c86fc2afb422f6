/*
 * Produces canonical JSON text from a parsed generic Wire value. Write walks the value recursively
 * and appends to one output string: no white space, each object's members sorted with LessUtf16,
 * strings escaped by the JSON node writer, and numbers refused unless they are integers within
 * kMaxSafe. CanonicalJSON parses text into a Wire and hands it to CanonicalWire. A failure from
 * either step is returned in place of text. hexSHA256 wraps the core SHA-256 hex helper.
 */
#include "devwork/canonical.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/hash.hpp"

namespace trelvik::devwork {

namespace {

// Decodes the next code point of valid UTF-8 at `i` (the reader hands over
// valid text only), advancing `i`.
std::uint32_t NextRune(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte sets the length: 0xF0 and above is four bytes, 0xE0 and above is three, anything
  // else is two. The mask keeps the 3, 4 or 5 payload bits. For "é" (C3 A9), 0xC3 & 0x1F = 3, then
  // (3 << 6) | 0x29 = 0xE9.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  std::uint32_t r = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (int k = 1; k < len && i + k < s.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return r;
}

// Compares two keys by their UTF-16 code units, made on the fly.
bool LessUtf16(std::string_view a, std::string_view b) {
  // pa and pb hold the current code point's one or two UTF-16 units, na and nb count them, and ia
  // and ib point at the next unit to compare. A new code point is decoded only once the previous
  // units are used up.
  size_t i = 0, j = 0;
  std::uint16_t pa[2], pb[2];
  int na = 0, nb = 0, ia = 0, ib = 0;
  auto units = [](std::uint32_t r, std::uint16_t* out) {
    if (r < 0x10000) {
      out[0] = static_cast<std::uint16_t>(r);
      return 1;
    }
    // Code points above U+FFFF become a surrogate pair. For U+1F600, 0xF600 gives 0xD83D and
    // 0xDE00, so such keys sort below U+E000 to U+FFFF, unlike in byte order.
    r -= 0x10000;
    out[0] = static_cast<std::uint16_t>(0xD800 + (r >> 10));
    out[1] = static_cast<std::uint16_t>(0xDC00 + (r & 0x3FF));
    return 2;
  };
  for (;;) {
    if (ia == na) {
      if (i >= a.size()) {
        na = 0;
      } else {
        na = units(NextRune(a, i), pa);
      }
      ia = 0;
    }
    if (ib == nb) {
      if (j >= b.size()) {
        nb = 0;
      } else {
        nb = units(NextRune(b, j), pb);
      }
      ib = 0;
    }
    const bool end_a = na == 0, end_b = nb == 0;
    // A key that runs out first is the lesser one; keys that end together are equal, so the result
    // is false.
    if (end_a || end_b) return end_a && !end_b;
    if (pa[ia] != pb[ib]) return pa[ia] < pb[ib];
    ++ia;
    ++ib;
  }
}

// Minimal escaping is the JSON writer's own: quote, backslash, the short
// escapes and \u00xx for other control characters; everything else as it is.
// The reader hands over valid UTF-8 only, so nothing is replaced.
void WriteString(std::string& out, std::string_view s) { out += core::json::Node(s).Dump(); }

trelvik::Status Write(std::string& out, const Wire& v) {
  switch (v.kind) {
    case Wire::Kind::kNull: out += "null"; return {};
    case Wire::Kind::kBool: out += v.boolean ? "true" : "false"; return {};
    case Wire::Kind::kString: WriteString(out, v.text); return {};
    case Wire::Kind::kNumber: {
      // The number is kept as its source text; spellings that are not integers are refused before
      // the range is checked.
      if (!IsInteger(v.text)) return Fail("canonical JSON takes integers only, not " + v.text);
      const auto n = WholeOf(v);
      if (!n || *n > kMaxSafe || *n < -kMaxSafe) {
        return Fail("canonical JSON integer " + v.text + " is outside the safe range");
      }
      out += std::to_string(*n);
      return {};
    }
    case Wire::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        TRY(Write(out, v.items[i]));
      }
      out += ']';
      return {};
    }
    case Wire::Kind::kObject: {
      std::vector<const WireMember*> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      // Sorting pointers avoids copying members, and stable_sort keeps duplicate keys in their
      // input order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* x, const auto* y) { return LessUtf16(x->first, y->first); });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        WriteString(out, members[i]->first);
        out += ':';
        TRY(Write(out, members[i]->second));
      }
      out += '}';
      return {};
    }
  }
  // Reached only for a kind outside the cases above.
  return Fail("canonical JSON: unsupported value");
}

}  // namespace

std::string hexSHA256(std::string_view bytes) { return core::Sha256Hex(bytes); }

trelvik::Result<std::string> CanonicalWire(const Wire& v) {
  std::string out;
  TRY(Write(out, v));
  return out;
}

trelvik::Result<std::string> CanonicalJSON(std::string_view json) {
  const Wire v = TRY(ParseWire(json));
  return CanonicalWire(v);
}

}  // namespace trelvik::devwork
