/*
 * Provides string helpers built on std::string_view and utf8proc. Trimming and splitting return
 * views into the caller's buffer, while case mapping, UTF-8 repair and quoting build new strings.
 * Decode reads one code point and returns at least one byte, so every UTF-8 loop here moves
 * forward and passes invalid input through or replaces it instead of failing. AsciiRun skips
 * pure-ASCII stretches eight bytes at a time. ValidUtf8, ToValidUtf8, RuneCount and FirstRunes
 * share it and call Decode only where a byte with the high bit set begins. Quote and the
 * shell-quoting helpers produce text for error messages and command lines.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trelvik::core {
namespace {

// Decodes one code point at s[i]; returns its length (1 for an invalid byte,
// with cp set to -1).
size_t Decode(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  // Bytes below 0x80 are whole code points, so the library call is skipped for them.
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    cp = static_cast<unsigned char>(s[i]);
    return 1;
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  // The length passed is the number of bytes left from i, so a sequence cut off by the end of the
  // text is reported as an error rather than read past the end.
  const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A negative result is a utf8proc error code. Only the lead byte is consumed, so the next call
  // starts again on the following byte.
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

// The length of the run of ASCII bytes at s[i], at most `most` of them, read
// eight bytes at a time: most text is all ASCII, and each of its bytes is
// one valid code point.
size_t AsciiRun(std::string_view s, size_t i, size_t most = std::string_view::npos) {
  // Mask of the top bit of each of the eight bytes; any set bit means a non-ASCII byte somewhere
  // in the word.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const size_t start = i;
  // end is capped at i + most without adding to npos: with the default, the comparison is never
  // true, so the run may reach the end of s.
  const size_t end = s.size() - i > most ? i + most : s.size();
  // Whole words are tested first. A word with a high bit breaks out, and the byte loop below then
  // finds the exact first non-ASCII byte within it; memcpy reads the word without needing
  // alignment.
  for (std::uint64_t word; end - i >= sizeof word; i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < end && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}


// Rebuilds s with f applied to each decoded code point. An invalid byte is copied unchanged, which
// is how Fold and Lower keep malformed input as it was. Results are re-encoded by AppendRune, so a
// mapping that changes a character's UTF-8 length still yields well-formed output.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    const size_t n = Decode(s, i, cp);
    if (cp < 0) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(f(cp)));
    }
    i += n;
  }
  return out;
}

// Simple case folding: the fold of a code point is the lower case of its
// upper case, which matches the one-to-one folds for the scripts in use.
utf8proc_int32_t FoldRune(utf8proc_int32_t cp) {
  // ASCII letters fold by adding 32 ('A' 65 to 'a' 97) without a library call. Going through upper
  // case first makes lower-case variants meet: final sigma U+03C2 uppers to capital sigma and
  // lowers to U+03C3, the same fold as plain sigma.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return utf8proc_tolower(utf8proc_toupper(cp));
}

// There is no trip through upper case here, so a lower-case letter such as final sigma stays as it
// is, unlike in FoldRune.
utf8proc_int32_t LowerRune(utf8proc_int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return utf8proc_tolower(cp);
}

}  // namespace

// A null from getenv (variable unset) and a variable set to the empty string both come back as "",
// so callers cannot tell them apart.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns a narrowed view into s, so the caller's buffer must outlive it; all-blank input yields
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Each byte of cut is a separate character to remove, not a substring: Trim("``a``", "`") drops
// every backquote at both ends.
std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cut) { return TrimRight(TrimLeft(s, cut), cut); }

// Lowers both sides with ASCII rules only, so non-ASCII letters must match byte for byte; the size
// check comes first so the substr takes exactly prefix.size() bytes.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == AsciiLower(prefix);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string Fold(std::string_view s) { return MapRunes(s, FoldRune); }

bool EqualFold(std::string_view a, std::string_view b) { return Fold(a) == Fold(b); }

std::string Lower(std::string_view s) { return MapRunes(s, LowerRune); }

std::string CrLfToLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A CR is dropped only when the next byte is LF. A CR at the very end or before another
    // character is kept, so "b\rc" stays as it is.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string JoinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Each pass skips leading blanks, then takes a maximal non-blank run. The j > i check stops
  // trailing blanks from adding an empty field, so "  a \t b  c " gives three fields.
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Every separator ends a piece, and the text after the last one is always added, so n separators
  // give n + 1 pieces and empty input gives one empty piece.
  while (true) {
    const size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The loop stops once i passes the last newline, so text ending in "\n" yields no empty final
  // line, while an empty line between two newlines is kept. Empty input gives no lines.
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view line = s.substr(i, j - i);
    // Only one CR right before the newline is removed, so CRLF and LF text split the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = j + 1;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  auto cp = static_cast<utf8proc_int32_t>(r);
  // r is compared before the cast value is used, and utf8proc_codepoint_valid rejects surrogates,
  // so both become U+FFFD. After this, utf8proc_encode_char always gets a code point that fits the
  // four-byte buffer.
  if (r > 0x10FFFF || !utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool ValidUtf8(std::string_view s) {
  // Alternates between skipping an ASCII run and decoding one non-ASCII character. The first
  // invalid sequence ends the scan with false, and empty input is valid.
  for (size_t i = AsciiRun(s, 0); i < s.size(); i += AsciiRun(s, i)) {
    utf8proc_int32_t cp;
    i += Decode(s, i, cp);
    if (cp < 0) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are copied with one append instead of byte by byte.
    if (const size_t run = AsciiRun(s, i); run > 0) {
      out.append(s.substr(i, run));
      i += run;
      continue;
    }
    utf8proc_int32_t cp;
    const size_t n = Decode(s, i, cp);
    if (cp < 0) {
      // One U+FFFD is written for each invalid byte, since Decode consumes a single byte on error,
      // so "ok\xC3" becomes "ok" plus one replacement.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // The for's ++count counts the one non-ASCII or invalid character decoded at the bottom of each
  // pass, while ASCII runs add their length directly. For "héllo" that is 1 + 1 + 3 = 5.
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t run = AsciiRun(s, i);
    i += run;
    count += run;
    if (i >= s.size()) break;
    utf8proc_int32_t cp;
    i += Decode(s, i, cp);
  }
  return count;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // k counts code points taken. The ASCII run is capped at n - k so it cannot overshoot n, and the
  // for's ++k counts the character decoded below. For "héllo" and n = 2: the run takes 'h' (k =
  // 1), é is decoded (i = 3), k becomes 2 and the view is "hé".
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    const size_t run = AsciiRun(s, i, n - k);
    i += run;
    k += run;
    if (k >= n || i >= s.size()) break;
    utf8proc_int32_t cp;
    i += Decode(s, i, cp);
  }
  return s.substr(0, i);
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    i += Decode(s, i, cp);
    // An invalid byte counts one column; valid characters take their width from
    // utf8proc_charwidth.
    width += cp < 0 ? 1 : static_cast<size_t>(utf8proc_charwidth(cp));
  }
  return width;
}

// Double-quoted with Go's escapes: quotes and backslashes escaped, control
// characters and invalid bytes written as escapes, other UTF-8 kept.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  char hex[8];
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    // The remaining C0 controls and DEL become two-digit hex escapes, e.g. byte 0x01 as \x01; the
    // eight-byte buffer holds the four characters and the terminator.
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte character: kept when it is valid UTF-8 and not a C1
    // control; a stray byte is shown as \xNN.
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    const std::string_view seq = text.substr(i, len);
    // len is guessed from the lead byte alone, then the whole slice is validated. A continuation
    // byte as lead (len 1), a sequence cut off by the end, or any malformed one escapes just the
    // lead byte and resumes at the next byte.
    if (len == 1 || seq.size() < len || !ValidUtf8(seq)) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(seq[1]));
      out += hex;
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Inside single quotes nothing is special except the quote itself. So each quote closes the
      // string, adds a backslash-escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = ShellQuote(program);
  for (const auto& a : args) {
    line += ' ';
    line += ShellQuote(a);
  }
  return line;
}

std::string PasteWord(std::string_view word) {
  // The empty word must be written as '' or it would vanish from the command line.
  if (word.empty()) return ShellQuote(word);
  for (char c : word) {
    // Only these bytes stay bare. Any other byte, including every non-ASCII byte, sends the whole
    // word through ShellQuote.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    if (!plain) return ShellQuote(word);
  }
  return std::string(word);
}

std::string PasteLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += PasteWord(words[i]);
  }
  return line;
}

}  // namespace trelvik::core
