/*
 * Reads the TRELVIK_TEST_* switches from the environment at every call and builds the test-fixture
 * ground on them. Record appends one folded line per effect to a per-kind log, and Fails looks a
 * kind up in a list split at commas and blanks. detail::answer turns a command into its display
 * form, records it and looks it up in the rule file named by TRELVIK_TEST_PKG. LogDir picks and
 * creates the log folder, then accepts it only when CheckPrivateDir does; CreateNew writes files
 * with an exclusive, no-follow open. Nothing is kept between calls.
 */
#include "effects/effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::effects {
namespace {

// Whether `path` is a folder this user may trust with files that steer a
// coding tool; the error says why not.
Status CheckPrivateDir(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a link at the path is judged as a link and not by its target; a
  // missing path fails here with the errno text.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("log folder " + path));
  if (S_ISLNK(st.st_mode))
    return Fail("The log folder " + path + " is a symbolic link; trelvik does not use it.");
  if (!S_ISDIR(st.st_mode)) return Fail("The log folder " + path + " is not a folder.");
  // Compared with the effective user id, the id that new files are created under.
  if (st.st_uid != ::geteuid())
    return Fail("The log folder " + path + " belongs to another user; trelvik does not use it.");
  // Only write bits for group and others count, so a 0755 folder passes while 0777 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Fail("The log folder " + path + " is writable by other users; trelvik does not use it.");
  return {};
}

}  // namespace

bool TestMode() { return core::Getenv("TRELVIK_TEST") == "1"; }

std::optional<std::string> Switch(std::string_view name) {
  const std::string variable = "TRELVIK_TEST_" + std::string(name);
  // std::getenv directly, so an unset variable (null) stays apart from one set to an empty string.
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string SwitchText(std::string_view name) { return Switch(name).value_or(""); }

std::string TempRoot() {
  std::string tmp = core::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string RecordDir() {
  std::string dir = SwitchText("RECORD");
  return dir.empty() ? core::Join(TempRoot(), "trel-vik-test-effects") : dir;
}

void Record(std::string_view kind, std::string_view detail) {
  const std::string dir = RecordDir();
  (void)core::MakeDirs(dir);
  std::string line;
  line.reserve(detail.size() + 1);
  for (size_t i = 0; i < detail.size(); ++i) {
    // A run of CR and LF in any mix becomes one blank: "a\r\n\r\nb" gives "a b", and a trailing
    // break still leaves a trailing blank.
    if (detail[i] == '\r' || detail[i] == '\n') {
      while (i + 1 < detail.size() && (detail[i + 1] == '\r' || detail[i + 1] == '\n')) ++i;
      line += ' ';
    } else {
      line += detail[i];
    }
  }
  // An empty detail still writes an empty line, so each call adds exactly one line.
  line += '\n';
  (void)core::AppendFile(core::Join(dir, std::string(kind) + ".log"), line);
}

bool Fails(std::string_view kind) {
  const std::string list = SwitchText("FAIL");
  size_t i = 0;
  // Each turn skips separators, then takes the next whole piece; "fetch, issue-auth" yields
  // "fetch" and "issue-auth", so "issue" matches neither.
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || core::IsSpace(list[i]))) ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ',' && !core::IsSpace(list[j])) ++j;
    // The j > i guard skips the empty piece left by trailing separators, so an empty kind never
    // matches.
    if (j > i && std::string_view(list).substr(i, j - i) == kind) return true;
    i = j;
  }
  return false;
}

Result<std::string> LogDir() {
  std::string dir = core::Getenv("TRELVIK_LOG_DIR");
  // 0755 still passes CheckPrivateDir, since only write bits for group and others are refused.
  int mode = 0755;
  if (dir.empty()) {
    const std::string tmp = core::Getenv("TMPDIR");
    dir = core::Join(tmp.empty() ? "/tmp" : tmp, "trel-vik-launch");
#ifndef __APPLE__
    if (tmp.empty()) {
      // A shared /tmp: the folder is this user's own.
      dir += "-" + std::to_string(::geteuid());
      mode = 0700;
    }
#endif
  }
  // A path that is a link is not created through; it goes straight to the check, which refuses it.
  if (!core::IsSymlink(dir)) {
    if (auto made = core::MakeDirs(core::Dir(dir)); !made) return Fail(made.error());
    // Parents come from MakeDirs; the last step calls mkdir itself so the chosen mode applies, as
    // reduced by the umask. EEXIST is accepted so a folder from an earlier run is reused once it
    // passes the check.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(Error::Errno("create log folder " + dir));
  }
  // The check runs after creation, so a folder found already there is held to the same rules.
  TRY(CheckPrivateDir(dir));
  return dir;
}

Status CreateNew(const std::string& path, std::string_view data, int mode) {
  // O_EXCL fails on any existing name, a dangling link included, so nothing is ever written
  // through a link or over an old file.
  core::UniqueFd fd = TRY(core::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  TRY(core::WriteAll(fd.get(), data));
  // The close's result is returned, so a failed close still fails the call.
  return fd.Close();
}

std::string Joined(std::string_view program, const std::vector<std::string>& args) {
  // Both slash kinds are cut, so "C:\\tools\\winget.exe" gives "winget.exe" before its extension
  // goes.
  const size_t slash = program.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // dot != 0 keeps a leading-dot name whole (".profile"), and only the last extension goes
  // ("a.b.c" gives "a.b").
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  std::string out(name);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return std::string(core::TrimSpace(out));
}

Error ErrStartup(std::string text) { return Error(std::move(text)); }

namespace detail {

namespace {

// The first rule separator on a line: " => " (code 0) or " =<code>> " with a
// code of 0 to 255. Sets `at` to its start and `size` to its length.
bool ruleSeparator(std::string_view line, size_t& at, size_t& size, int& code) {
  // Each " =" is tried in turn: up to three digits are read, then "> " must follow. " => " has no
  // digits and gives code 0; " =256> " is over 255 and " =-1> " has '-' where '>' should be, so
  // both are passed over.
  for (size_t i = line.find(" ="); i != std::string_view::npos; i = line.find(" =", i + 1)) {
    size_t j = i + 2;
    int value = 0;
    while (j < line.size() && j - i - 2 < 3 && line[j] >= '0' && line[j] <= '9') value = value * 10 + (line[j++] - '0');
    // j + 1 < size requires the trailing blank, so "git status =255>" at the end of a line is no
    // separator.
    if (j + 1 >= line.size() || line[j] != '>' || line[j + 1] != ' ' || value > 255) continue;
    at = i;
    // For " =12> " at i = 0, j stops on '>' at 4, so size is 6.
    size = j + 2 - i;
    code = value;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Answer> fixture(std::string_view display) {
  const std::string file = SwitchText("PKG");
  // An unset or empty switch, or a file that cannot be read below, answers like a rule that does
  // not match.
  if (file.empty()) return std::nullopt;
  auto data = core::ReadFile(file);
  if (!data) return std::nullopt;
  for (std::string_view line : core::Split(*data, '\n')) {
    // Strips the CR of CRLF files before the separator and answer are taken.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sep = 0;
    size_t size = 0;
    int code = 0;
    // sep == 0 means nothing comes before the separator, so a rule like " => never" is skipped.
    if (!ruleSeparator(line, sep, size, code) || sep == 0) continue;
    // Only the left side is trimmed; the first line whose trimmed left side equals the display
    // form wins.
    if (core::TrimSpace(line.substr(0, sep)) != display) continue;
    Answer answer{code, ""};
    const std::string_view raw = line.substr(sep + size);
    for (size_t i = 0; i < raw.size(); ++i) {
      // Only a backslash followed by 'n' becomes a newline; every other backslash is kept as
      // written.
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        answer.output += '\n';
        ++i;
      } else {
        answer.output += raw[i];
      }
    }
    return answer;
  }
  return std::nullopt;
}

Answer answer(std::string_view kind, std::string_view program, const std::vector<std::string>& args) {
  const std::string display = Joined(program, args);
  // Recorded before the lookup, so every call leaves a line whether a rule matches or not.
  Record(kind, display);
  if (auto canned = fixture(display)) return std::move(*canned);
  return {1, ""};
}

}  // namespace detail
}  // namespace trelvik::effects
