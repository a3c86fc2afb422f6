// Redaction of everything a problem report carries off the bench, and the
// signature that finds a repeat.

#include <re2/re2.h>

#include <algorithm>

#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "portal/redact.hpp"
#include "report/report.hpp"

namespace trelvik::report {
namespace {

struct Rule {
  Rule(const char* pattern, const char* replacement) : re(pattern), with(replacement) {}
  RE2 re;
  std::string with;
};

std::vector<std::unique_ptr<Rule>> rules(const std::vector<std::pair<const char*, const char*>>& table) {
  std::vector<std::unique_ptr<Rule>> made;
  for (const auto& [pattern, with] : table) made.push_back(std::make_unique<Rule>(pattern, with));
  return made;
}

// What a report redacts beyond the credential table every text that leaves
// the bench goes through (portal::Redact): shorter tokens and any
// Authorization value.
const std::vector<std::unique_ptr<Rule>>& redactions() {
  static const auto r = rules({
      {R"((?i)(authorization\s*[:=]\s*)[^\r\n]+)", R"(\1[redacted])"},
      {R"((?i)\bbearer\s+[A-Za-z0-9\-._~+/]+=*)", "Bearer [redacted]"},
      {R"(\bgh[pousr]_[A-Za-z0-9]{16,})", "[redacted]"},
      {R"(\bsk-ant-[A-Za-z0-9_-]{8,})", "[redacted]"},
      {R"(\bsk-[A-Za-z0-9_-]{16,})", "[redacted]"},
      {R"(\bxox[bpar]-[A-Za-z0-9-]+)", "[redacted]"},
      {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[redacted]"},
      {R"((?i)\b([A-Za-z_-]*(?:password|passwd|token|secret|api[_-]?key)[A-Za-z_-]*)(\s*[=:]\s*)(?:"[^"]*"|'[^']*'|[^\s&;,]+))",
       R"(\1\2[redacted])"},
  });
  return r;
}

const std::vector<std::unique_ptr<Rule>>& folds() {
  static const auto r = rules({
      {R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", "<id>"},
      {R"(\\\\[^\s"'<>|]+)", "<path>"},
      {R"(\b[A-Za-z]:[\\/][^\s"'<>|]*)", "<path>"},
      {R"(~[\\/][^\s"'<>|]*)", "<path>"},
      {R"((^|[\s"'(=:])/[^\s"'<>)]+)", R"(\1<path>)"},
      {R"((?i)\b0x[0-9a-f]+\b)", "<hex>"},
      {R"((?i)\b[0-9a-f]{7,}\b)", "<hex>"},
      {R"(\d+)", "N"},
      {R"(\s+)", " "},
  });
  return r;
}

std::string apply(std::string_view text, const std::vector<std::unique_ptr<Rule>>& table) {
  std::string out(text);
  for (const auto& rule : table) RE2::GlobalReplace(&out, rule->re, rule->with);
  return out;
}

bool secretName(std::string_view name) {
  static const RE2 re("(?i)TOKEN|SECRET|KEY|PASSWORD|PASSWD");
  return RE2::PartialMatch(name, re);
}

// The values of secret-looking environment variables, longest first.
std::vector<std::string> secretEnvValues() {
  std::vector<std::string> values;
  for (const std::string& entry : core::CurrentEnviron()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = entry.substr(eq + 1);
    if (secretName(std::string_view(entry).substr(0, eq)) && value.size() >= 6) values.push_back(std::move(value));
  }
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string ShortenHome(std::string_view text) {
  const std::string home = core::Home();
  std::string out(text);
  if (home.size() < 3) return out;
  std::string slashed = home, doubled;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (char c : home) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  for (const std::string& form : {home, slashed, doubled}) {
    const RE2 re("(?i)" + RE2::QuoteMeta(form) + R"(\b)");
    RE2::GlobalReplace(&out, re, "~");
  }
  return out;
}

std::string Redact(std::string_view text) {
  const std::string shared = portal::Redact(text);
  std::string out = apply(std::string_view(shared), redactions());
  for (const std::string& value : secretEnvValues()) replaceAll(out, value, "[redacted]");
  return ShortenHome(out);
}

std::string Normalise(std::string_view text) { return apply(core::TrimSpace(text), folds()); }

std::string Signature(std::string_view place, std::string_view error) {
  const std::string text = std::string(core::TrimSpace(place)) + "\n" + Normalise(error);
  return core::Sha256Hex(text).substr(0, 8);
}

}  // namespace trelvik::report
