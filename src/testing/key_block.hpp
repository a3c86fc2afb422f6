#pragma once
// Tests only: credentials as a session's output may print them, in the
// shapes that have let one through a cut (a key over several texts, a key's
// tail after a whole key, a token across a clip), so that a test can look
// for each of their parts where none may arrive.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::testing {

// `n` body lines of a key, 64 base64 characters each, all different; the
// first `m` of KeyBody(n) are KeyBody(m).
inline std::vector<std::string> KeyBody(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string(56, static_cast<char>('A' + i % 26)) + "x" + std::to_string(1000000 + i));
  }
  return out;
}

// The markers of an RSA private key in PEM form.
inline constexpr std::string_view kKeyBegin = "-----BEGIN RSA PRIVATE KEY-----";
inline constexpr std::string_view kKeyEnd = "-----END RSA PRIVATE KEY-----";

// Body lines `from` to `from + n - 1` of KeyBody.
inline std::vector<std::string> BodyLines(int from, int n) {
  std::vector<std::string> all = KeyBody(from + n);
  return std::vector<std::string>(all.begin() + from, all.end());
}

// A whole key: its begin marker, body lines `from` to `from + n - 1` and its
// end marker.
inline std::vector<std::string> WholeKey(int from, int n) {
  std::vector<std::string> out = {std::string(kKeyBegin)};
  for (std::string& line : BodyLines(from, n)) out.push_back(std::move(line));
  out.emplace_back(kKeyEnd);
  return out;
}

// The tail of a key, as `tail` prints it: body lines and the end marker,
// without a begin marker of its own.
inline std::vector<std::string> KeyTail(int from, int n) {
  std::vector<std::string> out = BodyLines(from, n);
  out.emplace_back(kKeyEnd);
  return out;
}

// The lines one after another: `cat a.pem; tail -n 4 b.pem` is
// Lines({WholeKey(0, 2), KeyTail(2, 3)}).
inline std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The lines joined with `separator` (a line feed, or "\\n" inside a JSON
// string).
inline std::string Joined(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

// A GitHub token, 36 characters after its prefix; its prefix and fewer than
// 20 of them are too few for any pattern to know it.
inline constexpr std::string_view kToken = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

// A line of `width` characters and a token that runs across a clip at
// `width`: clipped before it is redacted, the line keeps the token's prefix
// and 15 of its characters.
inline std::string TokenAcross(size_t width) { return std::string(width - 20, 'x') + " " + std::string(kToken); }
// TokenAcross(width) redacted: shorter than `width`, so no clip follows.
inline std::string TokenAcrossRedacted(size_t width) { return std::string(width - 20, 'x') + " [redacted]"; }

// An Authorization value; redacted, it leaves "Bearer [redacted]".
inline constexpr std::string_view kBearerValue = "c2VjcmV0LWJlYXJlci12YWx1ZQ";

// The first part of a credential above found in `text` (a body line of the
// first 2000 of KeyBody, a token's prefix, the Authorization value), or ""
// when none is.
inline std::string Leaked(std::string_view text) {
  for (const std::string& line : KeyBody(2000)) {
    if (text.find(line) != std::string_view::npos) return line;
  }
  if (text.find(kToken.substr(0, 4)) != std::string_view::npos) return std::string(kToken.substr(0, 4));
  if (text.find(kBearerValue) != std::string_view::npos) return std::string(kBearerValue);
  return "";
}

}  // namespace trelvik::testing
