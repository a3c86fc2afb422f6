#include "portal/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "core/text.hpp"

namespace trelvik::portal {
namespace {

// A private key's begin or end marker in PEM form, of any kind of key
// (PKCS#8, RSA, EC, DSA, OPENSSH, ENCRYPTED, PGP's "PRIVATE KEY BLOCK"): the
// marker's key-type words are upper-case letters and blanks. The group tells
// which of the two it is.
constexpr const char* kKeyMarker = R"re(-----(BEGIN|END) [A-Z ]*PRIVATE KEY[A-Z ]*-----)re";

// One entry of the redaction table: a pattern and what replaces each of its
// matches ("\1" is the pattern's first group).
struct Rule {
  const char* pattern;
  const char* rewrite;
};

// The ordered table after its first entry, the private-key blocks, which
// keyBlocks finds with the open or closed state a block needs. Later entries
// see what earlier ones wrote, so a value that an earlier entry replaced
// stays "[redacted]".
constexpr std::array<Rule, 9> kRules = {{
    // GitHub: classic tokens (ghp_, gho_, ghu_, ghs_, ghr_) and fine-grained
    // personal access tokens (github_pat_).
    {R"re(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))re", "[redacted]"},
    // Secret API keys of AI providers ("sk-", including "sk-proj-" and
    // "sk-ant-").
    {R"re(\bsk-[A-Za-z0-9_-]{20,})re", "[redacted]"},
    // Slack (xoxb-, xoxa-, xoxp-, xoxr-, xoxs-, xoxe-), AWS access key ids,
    // Google API keys, GitLab personal access tokens and npm tokens.
    {R"re(\b(?:xox[abeprs]-[A-Za-z0-9-]{10,}|AKIA[0-9A-Z]{16}|AIza[0-9A-Za-z_-]{35}|glpat-[0-9A-Za-z_-]{20,}|npm_[A-Za-z0-9]{36}))re",
     "[redacted]"},
    // JSON Web Tokens: header and payload are JSON objects, so both begin
    // with the base64url form of `{"` ("ey" and one of I, J, K, L).
    {R"re(\bey[IJKL][A-Za-z0-9_-]{5,}\.ey[IJKL][A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,})re", "[redacted]"},
    // Authorization values.
    {R"re((?i)\b((?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]{12,})re", "\\1[redacted]"},
    // Secrets in connection strings.
    {R"re((?i)\b((?:AccountKey|SharedAccessSignature|SharedAccessKey|Password|Pwd)=)[^;\s"']+)re",
     "\\1[redacted]"},
    // A password in the user part of a URL.
    {R"re(([a-z][a-z0-9+.-]*://[^/\s:@]+:)[^@\s/]+@)re", "\\1[redacted]@"},
    // Values of secret-like keys written with ":" or "=".
    {R"re((?i)([A-Za-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|credential)[A-Za-z0-9_.-]*["']?\s*[:=]\s*["']?)([^\s"',;&\[]{6,}))re",
     "\\1[redacted]"},
    // Values of secret-like command-line switches.
    {R"re((?i)((?:^|\s)--?(?:password|passwd|secret|token|api-key|apikey|access-key|client-secret)[ =]["']?)([^\s"']{6,}))re",
     "\\1[redacted]"},
}};

using Compiled = std::array<std::unique_ptr<const re2::RE2>, kRules.size()>;

// The table's patterns, compiled once and read-only from then on.
const Compiled& table() {
  static const Compiled compiled = [] {
    Compiled out;
    for (size_t i = 0; i < kRules.size(); ++i) {
      out[i] = std::make_unique<const re2::RE2>(kRules[i].pattern);
    }
    return out;
  }();
  return compiled;
}

const re2::RE2& keyMarker() {
  static const re2::RE2 pattern(kKeyMarker);
  return pattern;
}

// A control sequence as JSON writes it, ESC escaped as the six characters
// "\u001b": a log of JSON records keeps a coloured marker in this form, and
// making it plain does not take it out.
const re2::RE2& escapedControl() {
  static const re2::RE2 pattern(R"re(\\u001[bB]\[[0-9;?]*[ -/]*[@-~])re");
  return pattern;
}

// Hands each key marker of `text` to `marker`, in order: whether it is a
// begin marker, and where it starts and ends, in bytes. The markers are
// looked for in the text without its control sequences as JSON writes
// them, which making a text plain leaves in and which would hide a coloured
// marker; a marker found so runs over the sequences inside it.
template <typename Marker>
void forEachMarker(std::string_view text, Marker&& marker) {
  // The text searched, and where each of its stretches lies in `text`:
  // (where it starts in `searched`, where it starts in `text`).
  std::string_view searched = text;
  std::string stripped;
  std::vector<std::pair<size_t, size_t>> kept = {{0, 0}};
  if (text.find("\\u001") != std::string_view::npos) {
    const re2::StringPiece piece(text.data(), text.size());
    re2::StringPiece found;
    size_t copied = 0;
    kept.clear();
    while (copied < piece.size() &&
           escapedControl().Match(piece, copied, piece.size(), re2::RE2::UNANCHORED, &found, 1)) {
      const size_t at = static_cast<size_t>(found.data() - piece.data());
      kept.emplace_back(stripped.size(), copied);
      stripped.append(text.substr(copied, at - copied));
      copied = at + found.size();
    }
    kept.emplace_back(stripped.size(), copied);
    stripped.append(text.substr(copied));
    searched = stripped;
  }
  // Where the byte `at` of `searched` lies in `text`: the markers come in
  // order, so the stretch holding it is never before the last one used.
  size_t stretch = 0;
  auto inText = [&](size_t at) {
    while (stretch + 1 < kept.size() && kept[stretch + 1].first <= at) ++stretch;
    return kept[stretch].second + (at - kept[stretch].first);
  };
  const re2::StringPiece piece(searched.data(), searched.size());
  re2::StringPiece found[2];
  size_t from = 0;
  while (from < piece.size() && keyMarker().Match(piece, from, piece.size(), re2::RE2::UNANCHORED, found, 2)) {
    const size_t at = static_cast<size_t>(found[0].data() - piece.data());
    from = at + found[0].size();
    const size_t first = inText(at);  // before its end: inText only moves on
    marker(found[1] == "BEGIN", first, inText(from - 1) + 1);
  }
}

// A place in a list of texts: which text, and a byte in it.
struct Place {
  size_t piece = 0;
  size_t at = 0;
  bool operator==(const Place&) const = default;
};

// A stretch of the texts, read as one text in order, that a key block covers.
struct Stretch {
  Place from, to;
};

// The key blocks of the texts, in order and apart, found in one pass over
// the markers. A begin marker opens a block unless one is open (a block is
// the shortest stretch from its begin marker through an end marker); an end
// marker closes the open block. An end marker with none open was read from
// inside a block whose begin marker lies before what was read: its block
// goes back to where the last block ended, or to the start of the first
// text. Texts that start inside a block have it open from their start. A
// block still open at the end runs through the end of the last text.
std::vector<Stretch> keyBlocks(const std::vector<std::string>& pieces, Start start) {
  std::vector<Stretch> blocks;
  std::optional<Place> open;
  if (start == Start::kInsideKeyBlock) open = Place{};
  Place closed;
  for (size_t i = 0; i < pieces.size(); ++i) {
    forEachMarker(pieces[i], [&](bool begin, size_t at, size_t past) {
      if (begin) {
        if (!open) open = Place{i, at};
        return;
      }
      const Place first = open.value_or(closed), end{i, past};
      // A block that begins where the one before it ended is one with it.
      if (!blocks.empty() && blocks.back().to == first) {
        blocks.back().to = end;
      } else {
        blocks.push_back({first, end});
      }
      closed = end;
      open.reset();
    });
  }
  if (open && !pieces.empty()) blocks.push_back({*open, {pieces.size() - 1, pieces.back().size()}});
  return blocks;
}

// Replaces each text's part of every key block with "[redacted]".
void redactKeyBlocks(std::vector<std::string>& pieces, Start start) {
  // The parts of each text, [from, to) in bytes, in order.
  std::vector<std::vector<std::pair<size_t, size_t>>> parts(pieces.size());
  for (const Stretch& block : keyBlocks(pieces, start)) {
    for (size_t i = block.from.piece; i <= block.to.piece; ++i) {
      const size_t from = i == block.from.piece ? block.from.at : 0;
      const size_t to = i == block.to.piece ? block.to.at : pieces[i].size();
      if (from < to) parts[i].emplace_back(from, to);
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (parts[i].empty()) continue;
    std::string out;
    size_t kept = 0;
    for (const auto& [from, to] : parts[i]) {
      out.append(pieces[i], kept, from - kept);
      out += "[redacted]";
      kept = to;
    }
    out.append(pieces[i], kept);
    pieces[i] = std::move(out);
  }
}

// The table's entries after the key blocks, in order.
void redactTokens(std::string& text) {
  const Compiled& patterns = table();
  for (size_t i = 0; i < kRules.size(); ++i) re2::RE2::GlobalReplace(&text, *patterns[i], kRules[i].rewrite);
}

// Control sequences (ESC "[" ... final byte), operating-system commands
// (ESC "]" ... BEL or ESC "\") and carriage returns.
const re2::RE2& terminalPattern() {
  static const re2::RE2 pattern(R"re(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\r)re");
  return pattern;
}

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string Redact(std::string_view text) {
  std::vector<std::string> one;
  one.emplace_back(text);
  return std::move(RedactPieces(one).front());
}

Start StartAfter(const std::vector<std::string>& before) {
  // A begin marker opens a block or leaves the open one open, and an end
  // marker closes it: the last marker tells, as keyBlocks would find it.
  Start start = Start::kOutsideKeyBlock;
  for (const std::string& text : before) {
    forEachMarker(core::ToValidUtf8(text), [&](bool begin, size_t, size_t) {
      start = begin ? Start::kInsideKeyBlock : Start::kOutsideKeyBlock;
    });
  }
  return start;
}

std::vector<std::string> RedactPieces(const std::vector<std::string>& pieces, Start start) {
  // RE2 does not match across invalid UTF-8, so a single bad byte inside a
  // key block or a token would let it through; repair first.
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const std::string& piece : pieces) out.push_back(core::ToValidUtf8(piece));
  redactKeyBlocks(out, start);
  for (std::string& piece : out) redactTokens(piece);
  return out;
}

std::vector<std::string> RedactAll(const std::vector<std::string>& lines, Start start) {
  // A key block spans lines: redacted one line at a time, only its begin
  // marker would go and its body would pass, so the lines are redacted as one
  // text and cut into lines again.
  std::vector<std::string> out;
  if (lines.empty()) return out;
  const std::string text = std::move(RedactPieces({core::JoinWords(lines, "\n")}, start).front());
  for (std::string_view line : core::Split(text, '\n')) out.emplace_back(line);
  return out;
}

std::string PlainRedacted(std::string_view text, size_t limit) { return Plain(Redact(Plain(text, kNoClip)), limit); }

std::vector<std::string> PlainRedactedLines(const std::vector<std::string>& lines, size_t limit, Start start) {
  std::vector<std::string> plain;
  plain.reserve(lines.size());
  for (const std::string& line : lines) plain.push_back(Plain(line, kNoClip));
  std::vector<std::string> out = RedactAll(plain, start);
  if (limit != kNoClip) {
    for (std::string& line : out) line = Plain(line, limit);
  }
  return out;
}

std::string Plain(std::string_view text, size_t limit) {
  std::string out = core::ToValidUtf8(text);
  re2::RE2::GlobalReplace(&out, terminalPattern(), "");
  out.resize(core::TrimRight(out, " \t").size());
  if (core::RuneCount(out) <= limit) return out;
  std::string clipped(core::FirstRunes(out, limit));
  clipped += kEllipsis;
  return clipped;
}

}  // namespace trelvik::portal
