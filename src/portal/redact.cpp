#include "portal/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "core/text.hpp"

namespace trelvik::portal {
namespace {

// A private key's begin or end marker in PEM form, with the marker words of
// the table's first entry; the group tells which of the two it is.
constexpr const char* kKeyMarker = R"re(-----(BEGIN|END) [A-Z ]*PRIVATE KEY[A-Z ]*-----)re";

// One entry of the redaction table: a pattern and what replaces each of its
// matches ("\1" is the pattern's first group).
struct Rule {
  const char* pattern;
  const char* rewrite;
};

// The ordered table. Later entries see what earlier ones wrote, so a value
// that an earlier entry replaced stays "[redacted]".
constexpr std::array<Rule, 10> kRules = {{
    // A PEM private-key block of any kind (PKCS#8, RSA, EC, DSA, OPENSSH,
    // ENCRYPTED, PGP's "PRIVATE KEY BLOCK"), shortest stretch from the begin
    // marker through an end marker, or through the end of the text when the
    // end marker is missing.
    {R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY[A-Z ]*-----.*?(?:-----END [A-Z ]*PRIVATE KEY[A-Z ]*-----|\z))re",
     "[redacted]"},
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

// A text read from inside a key block (the tail of a file, a window of a
// longer output) starts with the block's rest: an end marker with no begin
// marker above it. Everything from the start of the text through the last
// such marker goes (a text can hold the same rest twice, as a report holds
// an error); the table's first entry takes the blocks that follow.
void redactFromInsideABlock(std::string& text) {
  re2::StringPiece rest(text);
  re2::StringPiece kind;
  size_t through = 0;
  while (re2::RE2::FindAndConsume(&rest, keyMarker(), &kind) && kind == "END") {
    through = static_cast<size_t>(rest.data() - text.data());
  }
  if (through > 0) text.replace(0, through, "[redacted]");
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
  // RE2 does not match across invalid UTF-8, so a single bad byte inside a
  // key block or a token would let it through; repair first.
  std::string out = core::ToValidUtf8(text);
  redactFromInsideABlock(out);
  const Compiled& patterns = table();
  for (size_t i = 0; i < kRules.size(); ++i) {
    re2::RE2::GlobalReplace(&out, *patterns[i], kRules[i].rewrite);
  }
  return out;
}

std::vector<std::string> RedactAll(const std::vector<std::string>& lines) {
  // A key block spans lines: redacted one line at a time, only its begin
  // marker would go and its body would pass, so the lines are redacted as one
  // text and cut into lines again.
  std::vector<std::string> out;
  if (lines.empty()) return out;
  const std::string text = Redact(core::JoinWords(lines, "\n"));
  for (std::string_view line : core::Split(text, '\n')) out.emplace_back(line);
  return out;
}

std::string PlainRedacted(std::string_view text, size_t limit) { return Plain(Redact(Plain(text, kNoClip)), limit); }

std::vector<std::string> PlainRedactedLines(const std::vector<std::string>& lines, size_t limit) {
  std::vector<std::string> plain;
  plain.reserve(lines.size());
  for (const std::string& line : lines) plain.push_back(Plain(line, kNoClip));
  std::vector<std::string> out = RedactAll(plain);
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
