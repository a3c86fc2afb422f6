// Trust entries: the project entries of Claude Code's .claude.json and the
// project tables of Codex's config.toml that let a tool start in a session's
// worktree without asking the person whether to trust the folder.
//
// Several runners started together edit these files at the same moment, so
// every read-change-replace holds a lock file beside the target and reads
// the file again under it; without that, one runner's rename drops the entry
// another has just written, and that session stalls at the trust question.

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "toolcfg/detail.hpp"
#include "toolcfg/toolcfg.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::toolcfg {
namespace {

using detail::JsonValue;

constexpr std::string_view kTrustKey = "hasTrustDialogAccepted";
constexpr std::string_view kNotWritten = "not written: ";

bool TrustedIn(const JsonValue& doc, const std::vector<std::string>& keys) {
  const auto projects = doc.members.find("projects");
  if (projects == doc.members.end() || !projects->second.IsObject()) return false;
  for (const std::string& key : keys) {
    const auto entry = projects->second.members.find(key);
    if (entry == projects->second.members.end() || !entry->second.IsObject()) continue;
    const auto trusted = entry->second.members.find(std::string(kTrustKey));
    if (trusted != entry->second.members.end() && trusted->second.IsTrue()) return true;
  }
  return false;
}

// Takes the lock that serialises the bench's edits of `path` (creating the
// lock file, and the folder it shares with the target, when missing).
Result<writerlock::Unlock> LockForEdit(const std::string& path) {
  return writerlock::Mutex(detail::editLock(path), detail::kEditWait);
}

// A trust key is stale when it names a worktree folder ("wt-...") that can
// no longer be examined. Other folders are never touched.
bool Stale(const std::string& key) {
  std::string slashed = key;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const size_t slash = slashed.rfind('/');
  const std::string_view last = std::string_view(slashed).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!last.starts_with("wt-")) return false;
  struct stat st;
  return ::stat(key.c_str(), &st) != 0;
}

std::vector<std::string> StaleKeys(const JsonValue& doc) {
  std::vector<std::string> stale;
  const auto projects = doc.members.find("projects");
  if (projects == doc.members.end() || !projects->second.IsObject()) return stale;
  for (const auto& [key, entry] : projects->second.members)
    if (Stale(key)) stale.push_back(key);
  return stale;
}

// ---- config.toml ------------------------------------------------------------

// The header of a trust table with the key as a TOML literal string.
std::string LiteralHeader(const std::string& key) { return "[projects.'" + key + "']"; }

// The header with the key as a TOML basic string: backslashes and double
// quotes escaped, and control characters (other than tab) as escapes.
std::string BasicHeader(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "[projects.\"";
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"]";
}

// A literal string can hold neither a single quote nor a control character
// other than tab; such a key is written in basic-string form instead, so one
// odd folder name cannot make the whole file unreadable to Codex.
bool LiteralFits(const std::string& key) {
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool CodexTrustPresent(std::string_view text, const std::string& key) {
  return text.find(LiteralHeader(key)) != std::string_view::npos ||
         text.find(BasicHeader(key)) != std::string_view::npos;
}

// config.toml's text; a missing file is empty.
Result<std::string> ReadCodexConfig(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text && text.error().code == ENOENT) return std::string();
  return text;
}

std::string WithTrustTable(const std::string& text, const std::string& key) {
  const std::string_view br = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out = text;
  if (!text.empty()) {
    if (!text.ends_with('\n')) out += br;
    out += br;  // a blank line before the new table
  }
  out += LiteralFits(key) ? LiteralHeader(key) : BasicHeader(key);
  out += br;
  out += "trust_level = \"trusted\"";
  out += br;
  return out;
}

}  // namespace

namespace detail {

Result<ClaudeDoc> readClaudeJSON(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    if (text.error().code == ENOENT) return ClaudeDoc{JsonValue::Object(), false};
    return Fail(text.error());
  }
  if (core::TrimSpace(*text).empty()) return ClaudeDoc{JsonValue::Object(), true};
  auto value = DecodeFirst(*text);
  if (!value) return Fail(Error(path + ": " + value.error().message));
  // A file holding only null carries nothing; it reads as an empty object.
  if (value->kind == JsonValue::Kind::kNull) return ClaudeDoc{JsonValue::Object(), true};
  if (!value->IsObject()) return Fail(Error(path + ": the JSON text is not an object"));
  return ClaudeDoc{std::move(*value), true};
}

Status writeAtomic(const std::string& path, std::string_view bytes) {
  TRY(core::MakeDirs(core::Dir(path), 0755));
  core::ReplaceOptions opts;
  opts.temp_suffix = ".trelvik-";
  opts.mode = 0600;
  return core::ReplaceFile(path, bytes, opts);
}

std::string editLock(const std::string& path) { return path + ".trelvik.lock"; }

}  // namespace detail

std::string TrustText(const Result<Trust>& answer) {
  if (!answer) return std::string(kNotWritten) + answer.error().message;
  return *answer == Trust::kPresent ? "present" : "written";
}

bool ClaudeTrusted(const std::string& folder) {
  auto read = detail::readClaudeJSON(ClaudeJSON());
  return read && TrustedIn(read->doc, detail::claudeKeys(folder));
}

Result<Trust> SetClaudeTrust(const std::string& folder) {
  const std::vector<std::string> keys = detail::claudeKeys(folder);
  if (ClaudeTrusted(folder)) return Trust::kPresent;

  const std::string path = ClaudeJSON();
  auto unlock = LockForEdit(path);
  if (!unlock) return Fail(unlock.error());
  auto read = detail::readClaudeJSON(path);
  if (!read) return Fail(read.error());
  JsonValue& doc = read->doc;
  // Another process may have trusted the folder while we waited.
  if (TrustedIn(doc, keys)) return Trust::kPresent;

  JsonValue& projects = doc.members["projects"];
  if (!projects.IsObject()) projects = JsonValue::Object();
  JsonValue& entry = projects.members[keys.front()];
  if (!entry.IsObject()) entry = JsonValue::Object();
  entry.members[std::string(kTrustKey)] = JsonValue::Bool(true);

  if (auto stored = detail::writeAtomic(path, detail::EncodeIndented(doc)); !stored)
    return Fail(stored.error());
  return Trust::kWritten;
}

Result<std::vector<std::string>> RemoveStaleClaudeTrust(bool dry_run) {
  const std::string path = ClaudeJSON();
  auto read = detail::readClaudeJSON(path);
  if (!read) return std::vector<std::string>{};
  std::vector<std::string> stale = StaleKeys(read->doc);
  if (dry_run || stale.empty()) return stale;

  auto unlock = LockForEdit(path);
  if (!unlock) return Fail(unlock.error());
  auto current = detail::readClaudeJSON(path);
  if (!current) return Fail(current.error());
  // Judge again on what the file holds now.
  stale = StaleKeys(current->doc);
  if (stale.empty()) return stale;
  JsonValue& projects = current->doc.members["projects"];
  for (const std::string& key : stale) projects.members.erase(key);
  TRY(detail::writeAtomic(path, detail::EncodeIndented(current->doc)));
  return stale;
}

Result<Trust> SetCodexTrust(const std::string& folder) {
  const std::string key = detail::claudeKeys(folder).front();
  const std::string path = CodexConfig();
  auto text = ReadCodexConfig(path);
  if (!text) return Fail(text.error());
  if (CodexTrustPresent(*text, key)) return Trust::kPresent;

  auto unlock = LockForEdit(path);
  if (!unlock) return Fail(unlock.error());
  text = ReadCodexConfig(path);
  if (!text) return Fail(text.error());
  if (CodexTrustPresent(*text, key)) return Trust::kPresent;

  if (auto stored = detail::writeAtomic(path, WithTrustTable(*text, key)); !stored)
    return Fail(stored.error());
  return Trust::kWritten;
}

}  // namespace trelvik::toolcfg
