/*
 * Works out the numeric GitHub account id of whoever is signed in to gh, as "github:<id>". The
 * login is read fresh from gh's hosts.yml on every call, so switching gh accounts makes an
 * existing cache entry stop matching. A cache file per coding folder holds login, id and check
 * time; it is used only while its login matches and its stamp is at most seven days old.
 * IdentityCall either returns that cached id or starts `gh api user` in the background.
 * VerifiedIdentity then waits for that answer and checks it; RememberIdentity writes the cache.
 */
#include "projects/identity.hpp"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace trelvik::projects {

namespace {

// GitHub's web host; it names GitHub's block in gh's hosts.yml.
constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kRfc3339 = "2006-01-02T15:04:05Z07:00";
constexpr auto kCacheLifetime = std::chrono::seconds(604800);  // 7 days
constexpr std::string_view kUnverified =
    "Cannot verify current GitHub identity. Restore gh access; no other user selection or cache will be used.";

// One argument list shared by the background start and the synchronous run, so both ask gh the
// same question.
const nativecall::Args& GhUserIdArgs() {
  static const nativecall::Args args = {"api", "user", "--jq", ".id"};
  return args;
}

// gh's configuration folder, found the way gh itself finds it.
std::string GhConfigDir() {
  // An empty variable counts as unset, so the search falls through to the next place.
  if (std::string dir = core::Getenv("GH_CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = core::Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return core::Join(xdg, "gh");
  return core::Join(core::Home(), ".config", "gh");
}

std::string WithoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped; "a\r\nb" becomes "a\nb",
    // while a lone '\r' is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The login of the "user:" line inside GitHub's host block of hosts.yml.
std::string LoginFromHosts(const std::string& hosts) {
  // Two to four whitespace characters before "user:"; a single tab is one character, so it fails,
  // and six blanks put "user" too deep. The capture stops at the first blank, so "user:ada
  // trailing" yields "ada".
  static const re2::RE2 user_line(R"(^\s{2,4}user:\s*(\S+))");
  const std::string host_key = std::string(kGitHubHost) + ":";
  bool in_host = false;
  const std::string text = WithoutCarriageReturns(hosts);
  for (std::string_view line : core::Split(text, '\n')) {
    // Any unindented line, an empty one included, closes the current block. It opens GitHub's
    // block only when its trimmed text starts with "github.com:", so "github.company.com:" never
    // matches.
    if (!line.starts_with(' ') && !line.starts_with('\t')) {
      in_host = core::TrimSpace(line).starts_with(host_key);
      continue;
    }
    std::string login;
    // The first matching user line inside GitHub's block wins.
    if (in_host && re2::RE2::PartialMatch(line, user_line, &login)) return login;
  }
  return "";
}

}  // namespace

namespace detail {
std::string identityFile(const std::string& codingFolder) {
  return benchfile::Layout(codingFolder).Identity();
}
}  // namespace detail

std::string GhLogin() {
  // A missing or unreadable hosts.yml means no login.
  const auto hosts = core::ReadFile(core::Join(GhConfigDir(), "hosts.yml"));
  return hosts ? LoginFromHosts(*hosts) : "";
}

std::string CachedIdentity(const std::string& codingFolder, const context::Clock& clock) {
  const std::string login = GhLogin();
  if (login.empty() || codingFolder.empty()) return "";
  const auto read = core::ReadFile(detail::identityFile(codingFolder));
  if (!read) return "";
  const std::string text = WithoutCarriageReturns(*read);

  // Key, colon, then the value with trailing blanks left out; "ID:" with nothing after it stores
  // an empty value.
  static const re2::RE2 key_line(R"(^(\w+):\s*(.*?)\s*$)");
  std::map<std::string, std::string> keys;
  std::string key, value;
  for (std::string_view line : core::Split(text, '\n')) {
    // A later line with the same key overwrites an earlier one, so keys from different groups of
    // lines merge.
    if (re2::RE2::FullMatch(line, key_line, &key, &value)) keys[key] = std::string(core::TrimSpace(value));
  }

  // The login comparison is case-sensitive, so "Ada" does not match "ada".
  if (keys["Login"] != login || keys["ID"].empty()) return "";
  // A stamp that does not fit the layout, such as one with no zone, rejects the cache.
  const auto checked = core::Parse(kRfc3339, keys["Checked"]);
  if (!checked) return "";
  // A time in the future still counts: only age ends the cache.
  if (clock.Now() - *checked > kCacheLifetime) return "";
  // The comparison is strict, so a stamp exactly 604800 seconds old is still accepted and one a
  // second older is not.
  return keys["ID"];
}

void RememberIdentity(const std::string& codingFolder, const std::string& accountId, const context::Clock& clock) {
  const std::string login = GhLogin();
  if (login.empty() || codingFolder.empty() || accountId.empty()) return;
  const std::string file = detail::identityFile(codingFolder);
  (void)core::MakeDirs(core::Dir(file), 0755);
  // The same layout that CachedIdentity parses, so a fresh entry reads back as valid.
  const std::string checked = core::Format(clock.Now(), kRfc3339);
  // Other processes of this bench read the cache at any moment, so it is
  // replaced whole, never rewritten in place.
  (void)core::ReplaceFile(file, "Login: " + login + "\nID: " + accountId + "\nChecked: " + checked + "\n");
}

IdentityStart IdentityCall(const std::string& codingFolder, const context::Clock& clock) {
  if (std::string cached = CachedIdentity(codingFolder, clock); !cached.empty()) {
    return {.Known = std::string(kIdentityPrefix) + cached, .Pending = std::nullopt};
  }
  // No gh process starts when the cache hits; otherwise Known stays empty.
  return {.Known = "", .Pending = nativecall::Start("gh", GhUserIdArgs())};
}

Result<std::string> VerifiedIdentity(const std::optional<nativecall::Call>& call) {
  // Without a pending call, gh is run now and waited for.
  const nativecall::Result answer = call ? call->Wait() : nativecall::Run("", {}, "gh", GhUserIdArgs());
  std::string joined;
  // Output lines are joined with no separator, so "47" and "11" give "4711".
  for (const std::string& line : answer.Lines) joined += line;
  const std::string id(core::TrimSpace(joined));
  static const re2::RE2 digits(R"(^\d+$)");
  // Both a nonzero exit and any output that is not all digits (a minus sign, an error text,
  // nothing) give the same failure message.
  if (answer.Code != 0 || !re2::RE2::FullMatch(id, digits)) return Fail(std::string(kUnverified));
  return std::string(kIdentityPrefix) + id;
}

}  // namespace trelvik::projects
