/*
 * Handles the command-line modes that run instead of the app. --version prints the given version.
 * --render reads a file, repairs invalid UTF-8, trims surrounding whitespace, parses the whole
 * text as one child message and prints its tooltip and describe's lines. With no arguments, or any
 * other first argument, no status is returned and the caller starts the app.
 */
#include "core/cli.hpp"

#include <fstream>
#include <sstream>

#include "core/menu.hpp"

namespace perchwick {
namespace {

// Invalid UTF-8 as U+FFFD, one per byte that starts no valid sequence.
std::string validUtf8(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte: 0xC3 has top bits 110, so its length is 2; a
    // continuation byte such as 0x82 gets 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    // Leads 0xC0 and 0xC1 could only encode overlong two-byte forms, so they are refused.
    if (ok && len == 2) ok = c >= 0xC2;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Advancing by one byte lets the next byte be tried as a lead, so a lone 0xE2 0x82 at the
      // end becomes two replacement characters.
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::optional<int> Command(const std::vector<std::string>& args, const std::string& version, std::ostream& out,
                           std::ostream& err) {
  const auto fail = [&](const std::string& message) {
    err << "Perchwick: " << message << "\n";
    return 2;
  };
  if (args.empty()) return std::nullopt;
  // Only the first argument decides, so {"--version","--render"} prints the version.
  if (args[0] == "--version") {
    out << version << "\n";
    return 0;
  }
  if (args[0] != "--render") return std::nullopt;
  if (args.size() != 2) return fail("usage: Perchwick --render FILE");
  std::ifstream in(args[1], std::ios::binary);
  if (!in) return fail("cannot read " + args[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + args[1]);
  // The whole file is parsed as a single line, so a file with two menu lines fails to parse, and a
  // quit line is refused below.
  const std::optional<ChildMessage> msg = parseMessage(trim(validUtf8(text.str())));
  if (!msg || msg->kind != ChildMessage::Kind::kMenu)
    return fail(args[1] + " does not hold one {\"type\":\"menu\",...} line");
  out << "tooltip: " << msg->menu.tooltip << "\n";
  for (const std::string& line : describe(Rows(msg->menu))) out << line << "\n";
  return 0;
}

}  // namespace perchwick
