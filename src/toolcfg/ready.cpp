/*
 * Judges whether a coding tool can be run. Binary finds the program by scanning absolute PATH
 * folders, then the general lookup, then a home fallback for Claude. CanStart follows symbolic
 * links one hop at a time with lstat, so it can say which hop is missing, a folder or not
 * executable. SignedIn only checks environment variables and files and starts nothing.
 * CodexInteractiveReady runs the program twice through detail::probe, first with --version and
 * then with login status, and stops at the first failure. Each failure is a Status whose text
 * names the problem and the reply that mends it.
 */
#include "toolcfg/ready.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "tool/tool.hpp"
#include "toolcfg/detail.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::toolcfg {
namespace {

// The first Codex version verified for an unattended interactive launch.
constexpr std::string_view kCodexMinimum = "0.165.0";
// How many symbolic links CanStart follows before it stops looking.
constexpr int kMaxLinks = 40;

// A variable set to the empty string counts as unset, so a key exported as empty does not pass a
// sign-in check.
bool IsSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Empty entries are dropped, such as the middle of "a::b" or a leading or trailing colon, so they
// never stand for the working folder. An unset PATH gives no folders.
std::vector<std::string_view> PathFolders() {
  const char* path = std::getenv("PATH");
  std::vector<std::string_view> folders;
  for (std::string_view dir : core::Split(path ? path : "", ':'))
    if (!dir.empty()) folders.push_back(dir);
  return folders;
}

// Whether `path` itself (a link not followed) exists and is no folder.
bool EntryNotFolder(const std::string& path) {
  // lstat does not follow links, so a dangling link still counts as an entry. Binary returns it,
  // and CanStart then names the missing target.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so the string is built from the returned length n.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The decimal value of a whole text; anything else counts as 0.
long long Number(std::string_view text) {
  long long v = 0;
  // Only a whole decimal text counts. "12" gives 12, while "12a", "" and an out-of-range value all
  // give 0 through the error code or the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// `leading` is taken by value and extended. For example, {"exec"} with {"--version"} gives
// {"exec", "--version"}.
std::vector<std::string> With(std::vector<std::string> leading, std::initializer_list<const char*> more) {
  for (const char* arg : more) leading.emplace_back(arg);
  return leading;
}

}  // namespace

namespace detail {

// Returns the spawn error text with code -1 when the program cannot start. It returns a fixed
// timeout text with -1 when the program runs past `limit`. Otherwise it returns the combined
// output and the exit status code, which the tests show is -1 for a program killed by a signal.
ProbeResult probe(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::seconds limit) {
  core::RunOptions opts;
  opts.spawn.program = program;
  // A bare name is looked up as a shell would; a path is run as given.
  if (program.find('/') == std::string::npos) {
    // When the lookup finds nothing, the bare name stays and Run reports the failure, which
    // becomes the output.
    if (auto found = core::LookPath(program)) opts.spawn.program = *found;
  }
  opts.spawn.args = args;
  opts.spawn.in = core::StdStream::Null();
  opts.spawn.out = core::StdStream::Pipe();
  // stderr goes into the same pipe, so text a tool writes only to stderr, such as a login status,
  // is still read.
  opts.spawn.err = core::StdStream::ToStdout();
  opts.spawn.group = core::ProcessGroup::kNew;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto ran = core::Run(opts);
  if (!ran) return {ran.error().message, -1};
  if (ran->timed_out) return {fmt::format("did not answer within {}s", limit.count()), -1};
  return {std::move(ran->out), ran->status.Code()};
}

// Trims first so leading blank lines are skipped, then cuts at the first CR or LF. For example, "
// \n  one two \r\nthree" gives "one two". Text with no break is kept whole.
std::string firstLine(std::string_view text) {
  text = core::TrimSpace(text);
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(core::TrimSpace(text));
}

// Compares part by part as numbers, so 0.99.9 is less than 0.165.0. Missing minimum parts count as
// 0, parts after the third are ignored, and non-numeric parts count as 0. For example, against
// "x.1.0", version 0.0.0 is less because 0 < 1 in the minor part.
bool versionLess(std::string_view major, std::string_view minor, std::string_view patch,
                 std::string_view minimum) {
  const std::vector<std::string_view> want = core::Split(minimum, '.');
  const std::string_view have[] = {major, minor, patch};
  for (size_t i = 0; i < 3; ++i) {
    const long long a = Number(have[i]);
    const long long b = i < want.size() ? Number(want[i]) : 0;
    if (a != b) return a < b;
  }
  return false;
}

}  // namespace detail

// The first absolute PATH folder with a non-folder entry wins even when that entry is not
// executable. CanStart judges executability afterwards.
std::string Binary(const std::string& name) {
  // Relative PATH entries are skipped: they would pick a program out of
  // whatever folder the process happens to work in (a session's worktree).
  for (std::string_view dir : PathFolders()) {
    if (!core::IsAbs(dir)) continue;
    const std::string candidate = core::Join(dir, name);
    if (EntryNotFolder(candidate)) return candidate;
  }
  // The general lookup is reached only when no absolute PATH folder held the name, and a result
  // ending in ".ps1" is refused.
  if (auto found = core::LookPath(name); found && !found->ends_with(".ps1")) return *found;
  if (tool::IsClaude(name)) {
    const std::string local = core::Join(core::Home(), ".local", "bin", std::string(name));
    if (core::Exists(local) && !core::IsDir(local)) return local;
  }
  return "";
}

// This scans every non-empty PATH entry, relative ones included, and stops at the first folder
// holding name.ps1.
std::string MissingReason(const std::string& name) {
  std::string only;
  for (std::string_view dir : PathFolders()) {
    if (core::Exists(core::Join(dir, name + ".ps1"))) {
      only = " (only " + name + ".ps1)";
      break;
    }
  }
  return fmt::format("{} not found on PATH{} — reply setup to install it", name, only);
}

// Each entry is examined with lstat. A link's target is checked at once, so the message names both
// the link and where it points. The folder and permission checks apply only to the entry reached
// after the last link.
Status CanStart(const std::string& name, const std::string& path) {
  const std::string hint = "reply fix to reinstall " + name;
  const std::string missing = fmt::format("{} not found: {} — {}", name, path, hint);
  std::string current = path;
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return Fail(missing);
    if (S_ISLNK(st.st_mode)) {
      auto target = ReadLink(current);
      if (!target) return Fail(missing);
      // A relative link target is resolved against the link's own folder, not the working folder.
      // For example, tools/hop1 -> "hop2" becomes tools/hop2.
      if (!core::IsAbs(*target)) *target = core::Join(core::Dir(current), *target);
      struct stat tst;
      if (::lstat(target->c_str(), &tst) != 0)
        return Fail(fmt::format("{} not found: {} -> {} — {}", name, path, *target, hint));
      current = *target;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return Fail(fmt::format("{} not found: {} is a folder — {}", name, current, hint));
    // Any of the owner, group or other execute bits is enough, so mode 0744 passes.
    if ((st.st_mode & 0111) == 0) return Fail(fmt::format("{} is not executable: {} — {}", name, current, hint));
    return {};
  }
  // After kMaxLinks hops, such as a link pointing to itself, the result is success with no
  // verdict.
  return {};
}

// For Codex, this passes on either API key variable, an auth.json in CodexHome, or a config line
// choosing the keychain store. For anything else, it passes on any of six variables, when
// CLAUDE_CONFIG_DIR is unset, or on a credentials file in that folder.
Status SignedIn(const std::string& tool) {
  if (tool::IsCodex(tool)) {
    if (IsSet("OPENAI_API_KEY") || IsSet("CODEX_API_KEY")) return {};
    if (core::Exists(core::Join(CodexHome(), "auth.json"))) return {};
    // Credentials kept in the system keychain leave no file behind.
    static const re2::RE2 keychain("(?m)^\\s*cli_auth_credentials_store\\s*=\\s*\"(keyring|auto)\"");
    // The pattern is multi-line and anchored at a line start after spaces. It needs double quotes,
    // so a commented-out line or a single-quoted value does not count.
    if (auto config = core::ReadFile(CodexConfig()); config && re2::RE2::PartialMatch(*config, keychain))
      return {};
    return Fail("codex probably not signed in — reply setup to sign in");
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    if (IsSet(name)) return {};
  }
  // The default sign-in lives in the keychain, which is not examined.
  if (!IsSet("CLAUDE_CONFIG_DIR")) return {};
  // This is reached only with CLAUDE_CONFIG_DIR set, and ClaudeDir then names that folder.
  if (core::Exists(core::Join(ClaudeDir(), ".credentials.json"))) return {};
  return Fail("claude probably not signed in — reply setup to sign in");
}

// The version pattern ignores case and allows an optional "-cli" and "v". For example, "CODEX
// v0.170.2" captures 0, 170 and 2. Only the first match is used.
Status CodexInteractiveReady(const std::string& program, const std::vector<std::string>& leading) {
  static const re2::RE2 version("(?i)codex(?:-cli)?\\s+v?(\\d+)\\.(\\d+)\\.(\\d+)");
  const detail::ProbeResult named = detail::probe(program, With(leading, {"--version"}));
  std::string major, minor, patch;
  // A non-zero exit fails even when the text names a version. When the program could not start,
  // probe's error text becomes the quoted first line.
  if (named.code != 0 || !re2::RE2::PartialMatch(named.output, version, &major, &minor, &patch))
    return Fail("codex --version did not name a version (" + detail::firstLine(named.output) +
                ") — check the install with bench check");
  if (detail::versionLess(major, minor, patch, kCodexMinimum))
    return Fail(fmt::format(
        "codex-cli {}.{}.{} is older than {}, the first version this bench verified for an unattended "
        "interactive launch — update Codex, then select the row again",
        major, minor, patch, kCodexMinimum));

  const detail::ProbeResult status = detail::probe(program, With(leading, {"login", "status"}));
  // The output is lowercased so "Not Logged In" matches. A non-zero exit fails even when the text
  // says "Logged in".
  const std::string lower = core::Lower(status.output);
  if (status.code != 0 || lower.find("not logged in") != std::string::npos ||
      lower.find("not signed in") != std::string::npos)
    return Fail("codex is not signed in (" + detail::firstLine(status.output) +
                ") — run codex login in a terminal, then select the row again");
  return {};
}

}  // namespace trelvik::toolcfg
