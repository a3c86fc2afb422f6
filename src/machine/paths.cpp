/*
 * Platform and text helpers for setup. They cover separators and path joins per Os; the home
 * folder and per-user folders, with TRELVIK_HOME overriding the system variables; %NAME% and $NAME
 * expansion; comparable forms of folders for PATH checks; file replacement; and small parsers for
 * record lines and yes answers. Each helper takes the Os as a parameter, so every platform's
 * branch can run on any machine.
 */
#include "machine/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <re2/re2.h>

#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"

namespace trelvik::machine {
namespace {

// A variable that counts as set only with a value.
std::string setVar(const char* name) { return core::Getenv(name); }

}  // namespace

std::string_view PlatformWord(Os os) {
  switch (os) {
    case Os::Darwin:
      return "darwin";
    case Os::Linux:
      return "linux";
    case Os::Windows:
      return "windows";
  }
  // Reached only for a value outside the enum's three names.
  return "darwin";
}

char PathSep(Os os) { return os == Os::Windows ? '\\' : '/'; }
char ListSep(Os os) { return os == Os::Windows ? ';' : ':'; }

// The first part is taken as it is. On Windows, trailing slashes of the text so far are dropped
// before a backslash is added, so {"C:\\x\\", "y"} gives "C:\\x\\y"; other systems use core::Join.
std::string JoinFor(Os os, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (out.empty()) {
      out = std::string(p);
    } else if (os == Os::Windows) {
      while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
      out += "\\" + std::string(p);
    } else {
      out = core::Join(out, p);
    }
  }
  return out;
}

std::string HomeDir(Os os) {
  // TRELVIK_HOME takes precedence over HOME or USERPROFILE; the result is empty when neither is
  // set.
  if (std::string home = setVar("TRELVIK_HOME"); !home.empty()) return home;
  return setVar(os == Os::Windows ? "USERPROFILE" : "HOME");
}

// The per-user folders below the home folder are joined with "/" on every
// platform, as the rest of the bench joins its own paths.
std::string LocalAppData(Os os) {
  // LOCALAPPDATA is used only while TRELVIK_HOME is unset, so a redirected home also redirects
  // this folder.
  if (setVar("TRELVIK_HOME").empty())
    if (std::string v = setVar("LOCALAPPDATA"); !v.empty()) return v;
  return core::Join(HomeDir(os), "AppData", "Local");
}

std::string RoamingAppData(Os os) {
  if (setVar("TRELVIK_HOME").empty())
    if (std::string v = setVar("APPDATA"); !v.empty()) return v;
  return core::Join(HomeDir(os), "AppData", "Roaming");
}

std::string LocalBin(Os os) { return core::Join(HomeDir(os), ".local", "bin"); }

std::string NpmGlobalBin(Os os) {
  // On Windows, npm's prefix is itself the folder for global programs; elsewhere that folder is
  // prefix/bin. Without the variable, only Windows has a default.
  if (std::string prefix = setVar("npm_config_prefix"); !prefix.empty())
    return os == Os::Windows ? prefix : core::Join(prefix, "bin");
  return os == Os::Windows ? core::Join(RoamingAppData(os), "npm") : std::string();
}

std::string SelfExe(Os os) {
  // TRELVIK_EXE wins, then the executable's own path, then core::SelfPath, and last the bare
  // program name.
  if (std::string exe = setVar("TRELVIK_EXE"); !exe.empty()) return exe;
  if (std::optional<std::string> path = core::ExecutablePath(); path && !path->empty()) return *path;
  if (std::string self = core::SelfPath(); !self.empty()) return self;
  return os == Os::Windows ? "trelvik.exe" : "trelvik";
}

// Home /h and path /h/a/b give "~/a/b". The path /h itself does not start with "/h/" and is
// returned unchanged. A home of "/" is not given a second slash.
std::string Tilde(const std::string& path) {
  const std::string home = HomeDir();
  if (home.empty()) return path;
  if (!benchfile::PathInside(path, home)) return path;
  std::string base = core::Clean(home);
  const std::string clean = core::Clean(path);
  if (base != "/") base += "/";
  if (!clean.starts_with(base)) return path;
  return "~/" + clean.substr(base.size());
}

// stat follows links, so a dead link is neither a file nor a folder.
bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status WriteText(const std::string& path, std::string_view text, int mode) {
  // The real file behind a link is what gets replaced; its folder is the one
  // that must exist.
  const std::string target = core::ResolveLinks(path);
  TRY(core::MakeDirs(core::Dir(target), 0755));
  core::ReplaceOptions opts;
  // Only permission bits pass through; keep_mode is set only when the mode has no execute bit.
  opts.mode = mode & 07777;
  opts.sync = true;
  opts.keep_mode = (mode & 0111) == 0;
  return core::ReplaceFile(target, text, opts);
}

// APPDATA, USERPROFILE and LOCALAPPDATA match without case and go through this file's helpers, so
// TRELVIK_HOME applies to them. Other names come from the environment. An unknown name, including
// the empty name of "%%", is kept as written. A % with no closing % is kept together with the rest
// of the text.
std::string ExpandPercent(std::string_view text, Os os) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const size_t open = rest.find('%');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    const size_t close = rest.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    const std::string name(rest.substr(open + 1, close - open - 1));
    const std::string upper = core::AsciiUpper(name);
    if (upper == "APPDATA") {
      out += RoamingAppData(os);
    } else if (upper == "USERPROFILE") {
      out += HomeDir(os);
    } else if (upper == "LOCALAPPDATA") {
      out += LocalAppData(os);
    } else if (const char* value = name.empty() ? nullptr : std::getenv(name.c_str())) {
      out += value;
    } else {
      out += "%" + name + "%";
    }
    rest = rest.substr(close + 1);
  }
}

// Percent forms are expanded first, then $ forms. $HOME goes through HomeDir; other names go
// through core::Getenv. A lone $ at the end, or a $ followed by a character that is not part of a
// name, is kept.
std::string ExpandVars(std::string_view text, Os os) {
  std::string s(text);
  if (s.find('%') != std::string::npos) s = ExpandPercent(s, os);
  if (s.find('$') == std::string::npos) return s;
  auto value = [&](const std::string& name) { return name == "HOME" ? HomeDir(os) : core::Getenv(name.c_str()); };
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char next = s[i + 1];
    if (next == '{') {
      const size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        i += 2;  // "${" without its end is dropped, the rest kept
        continue;
      }
      const std::string name = s.substr(i + 2, close - i - 2);
      if (!name.empty()) out += value(name);
      i = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(next)) != 0 ||
               std::string_view("@*#$!?-").find(next) != std::string_view::npos) {
      out += value(std::string(1, next));
      i += 2;
    } else if (isName(next)) {
      size_t end = i + 1;
      while (end < s.size() && isName(s[end])) ++end;
      out += value(s.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += s[i++];
    }
  }
  return out;
}

namespace {

// A folder text with variables expanded and blanks and quotes trimmed; empty
// for a blank or quoted-empty text.
std::string typedFolder(std::string_view dir, Os os) {
  const std::string s = ExpandVars(dir, os);
  return std::string(core::Trim(core::TrimSpace(s), "\""));
}

// The comparable form of a folder text typedFolder has trimmed.
std::string comparableTyped(const std::string& trimmed, Os os) {
  // Off Windows the text is made absolute. Trailing separators are dropped, a bare root becomes
  // empty, and case is dropped except on Linux, so on Darwin "/Users/A/" and "/users/a" compare
  // equal.
  if (trimmed.empty()) return {};
  std::string abs = trimmed;
  if (os != Os::Windows) {
    abs = core::Absolute(trimmed);
    if (abs.empty()) abs = trimmed;
  }
  abs = WithoutTrailingSeparators(std::move(abs));
  if (abs == "/" || abs == "\\") abs.clear();
  if (os != Os::Linux) abs = core::AsciiLower(abs);
  return abs;
}

}  // namespace

std::string ComparableDir(std::string_view dir, Os os) { return comparableTyped(typedFolder(dir, os), os); }

// The comparison stops at separators: folder /a contains /a/b but not /ab. Either separator counts
// after the folder.
bool Within(std::string_view folder, std::string_view path, Os os) {
  // The root's comparable form is empty too, so a blank folder is told apart
  // before the comparison.
  const std::string folderText = typedFolder(folder, os);
  const std::string pathText = typedFolder(path, os);
  if (folderText.empty() || pathText.empty()) return false;
  const std::string p = comparableTyped(pathText, os);
  const std::string f = comparableTyped(folderText, os);
  return p == f || p.starts_with(f + PathSep(os)) || p.starts_with(f + "/");
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

bool OnProcessPath(std::string_view dir, Os os) {
  // Each PATH entry is brought to the same comparable form before the comparison, so case and
  // trailing-slash differences do not matter.
  const std::string want = ComparableDir(dir, os);
  const std::string path = core::Getenv("PATH");
  if (path.empty()) return false;
  for (std::string_view entry : core::Split(path, ListSep(os)))
    if (ComparableDir(entry, os) == want) return true;
  return false;
}

void PrependProcessPath(const std::string& dir, Os os) {
  // An empty folder, or one already listed, changes nothing. The folder goes first, so it is
  // searched before the old entries; only this process and the programs it starts see the change.
  if (dir.empty() || OnProcessPath(dir, os)) return;
  const std::string old = core::Getenv("PATH");
  const std::string value = old.empty() ? dir : dir + ListSep(os) + old;
  (void)::setenv("PATH", value.c_str(), 1);
}

std::string Fingerprint(const std::vector<std::string>& texts) {
  // The result is the first 16 upper-case hex digits of the SHA-256 of the texts joined by
  // newlines.
  return core::AsciiUpper(core::Sha256Hex(core::JoinWords(texts, "\n"))).substr(0, 16);
}

// The value comes from the first "key: value" line whose value is not blank, allowing blanks
// around the key and the colon. "Toolx: v" does not match key "Tool", because a colon must follow
// the key. A missing file gives "".
std::string ReadRecord(const std::string& path, std::string_view key) {
  auto data = core::ReadFile(path);
  if (!data) return {};
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    std::string_view s = core::TrimLeft(line, " \t\v\f\r");
    if (!s.starts_with(key)) continue;
    s.remove_prefix(key.size());
    s = core::TrimLeft(s, " \t\v\f\r");
    if (!s.starts_with(':')) continue;
    s.remove_prefix(1);
    s = core::TrimSpace(s);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

std::string FirstNonEmpty(std::string_view text) {
  // The line found is returned as it is, with its blanks.
  for (std::string_view line : core::Split(text, '\n'))
    if (!core::TrimSpace(line).empty()) return std::string(line);
  return {};
}

std::string LastNonEmpty(std::string_view text) {
  // The text is trimmed first, so trailing blank lines are ignored, and the last line is returned
  // trimmed.
  const std::string_view trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return {};
  const std::vector<std::string_view> lines = core::Split(trimmed, '\n');
  return std::string(core::TrimSpace(lines.back()));
}

std::string TrimQuotes(std::string_view text) {
  // Double quotes are trimmed before single ones, so "\"x\"" gives x.
  return std::string(core::Trim(core::Trim(core::TrimSpace(text), "\""), "'"));
}

bool IsYes(std::string_view answer) {
  // The whole trimmed answer must be y or yes, in any case; "yeah" is not a yes.
  static const RE2 yes("(?i)y(es)?");
  const std::string_view trimmed = core::TrimSpace(answer);
  return RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), yes);
}

}  // namespace trelvik::machine
