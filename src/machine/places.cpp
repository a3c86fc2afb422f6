/*
 * Resolves the per-user folders setup writes into, reading the environment on every call, with
 * TRELVIK_HOME taking precedence over HOME, USERPROFILE and the AppData variables. The same home
 * and AppData rules feed the text helpers. ComparableDir expands %NAME% and $NAME references
 * through them before trimming, making paths absolute and folding case, and the PATH helpers
 * compare entries in that form. WriteText, ReadRecord and Fingerprint wrap core file and hash
 * routines. HostName trims the machine name to its first label.
 */
#include "machine/places.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"

namespace trelvik::machine::places {
// An empty TRELVIK_HOME counts as unset; with neither variable set, the result is empty.
std::string HomeDir(Os os) {
  std::string h = core::Getenv("TRELVIK_HOME");
  if (!h.empty()) return h;
  return core::Getenv(os == Os::Windows ? "USERPROFILE" : "HOME");
}

std::string LocalBin(Os os) { return core::Join(HomeDir(os), ".local", "bin"); }

std::string NpmGlobalBin(Os os) {
  const std::string prefix = core::Getenv("npm_config_prefix");
  if (!prefix.empty()) return os == Os::Windows ? prefix : core::Join(prefix, "bin");
  if (os != Os::Windows) return "";
  return core::Join(RoamingAppData(os), "npm");
}

// LOCALAPPDATA or APPDATA is consulted only when TRELVIK_HOME is unset. A substitute home
// therefore redirects both AppData folders to home/AppData/Local or Roaming even when those
// variables exist.
static std::string appData(bool local, Os os) {
  if (core::Getenv("TRELVIK_HOME").empty()) {
    if (std::string set = core::Getenv(local ? "LOCALAPPDATA" : "APPDATA"); !set.empty()) return set;
  }
  return core::Join(HomeDir(os), "AppData", local ? "Local" : "Roaming");
}

std::string LocalAppData(Os os) { return appData(true, os); }
std::string RoamingAppData(Os os) { return appData(false, os); }

std::string SelfExe(Os os) {
  std::string exe = core::Getenv("TRELVIK_EXE");
  if (!exe.empty()) return exe;
  // When core::ExecutablePath yields nothing or an empty text, the bare program name is used, with
  // .exe on Windows.
  if (auto p = core::ExecutablePath(); p && !p->empty()) return *p;
  return os == Os::Windows ? "trelvik.exe" : "trelvik";
}

std::string Tilde(const std::string& path) {
  const std::string h = HomeDir();
  if (h.empty()) return std::string(path);
  const std::string hc = core::Clean(h);
  const std::string pc = core::Clean(path);
  // The path must be longer than home plus a separator and continue with '/' right after the home
  // text. With home "/home/ann", both "/home/ann" itself and a sibling such as "/home/annex" are
  // left alone.
  if (pc.size() > hc.size() + 1 && pc.compare(0, hc.size(), hc) == 0 && pc[hc.size()] == '/') {
    return "~/" + pc.substr(hc.size() + 1);
  }
  return std::string(path);
}

// stat follows links, so a link to a folder counts as a folder and a dangling link is neither;
// anything that is not a folder, devices included, counts as a file.
bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status WriteText(const std::string& path, std::string_view text, int mode) {
  // Folders are made for the path as given, which for a link is the link's own folder.
  TRY(core::MakeDirs(core::Dir(path), 0755));
  core::ReplaceOptions opts;
  opts.mode = mode;
  opts.sync = true;
  opts.through_link = true;
  opts.keep_mode = true;
  TRY(core::ReplaceFile(path, text, opts));
  // ReplaceFile keeps an existing mode, so an execute mode is applied again here. chmod follows a
  // link to its target, and its result is not checked.
  if ((mode & 0111) != 0) (void)::chmod(path.c_str(), static_cast<mode_t>(mode));
  return {};
}

// Scans pairs of percent signs and looks up the text between them as a name. When nothing matches,
// the pair and the name are copied back and scanning resumes after the closing sign. A lone
// trailing sign stops the scan and the rest is copied, so "%NOSUCHVAR%\\x%" comes back whole.
static std::string expandPercent(std::string_view text, Os os) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const std::string upper = core::AsciiUpper(name);
    if (upper == "USERPROFILE") {
      out += HomeDir(os);
    } else if (upper == "APPDATA" || upper == "LOCALAPPDATA") {
      out += appData(upper == "LOCALAPPDATA", os);
    } else if (const char* v = name.empty() ? nullptr : std::getenv(name.c_str()); v != nullptr) {
      out += v;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

std::string ComparableDir(std::string_view folder, Os os) {
  std::string text = folder.find('%') != std::string_view::npos ? expandPercent(folder, os) : std::string(folder);
  if (text.find('$') != std::string::npos) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '$' || i + 1 >= text.size()) {
        out += text[i++];
        continue;
      }
      size_t j = i + 1;
      std::string name;
      if (text[j] == '{') {
        const size_t close = text.find('}', j);
        // An unclosed "${" drops just those two characters and scanning carries on, so "a${Vb"
        // becomes "aVb".
        if (close == std::string::npos) {
          i = j + 1;
          continue;
        }
        name = text.substr(j + 1, close - j - 1);
        i = close + 1;
        if (name.empty()) continue;
      } else {
        while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
        // A dollar not followed by a letter, digit or underscore is kept, as in "a$/b".
        if (j == i + 1) {
          out += text[i++];
          continue;
        }
        name = text.substr(i + 1, j - i - 1);
        i = j;
      }
      // HOME goes through HomeDir so a substitute home applies; other names become empty when
      // unset.
      out += name == "HOME" ? HomeDir(os) : core::Getenv(name.c_str());
    }
    text = out;
  }
  std::string_view t = core::TrimSpace(text);
  t = core::Trim(t, "\"");
  if (t.empty()) return "";
  std::string abs = core::Absolute(t);
  while (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\')) abs.pop_back();
  if (abs == "/") abs.clear();
  if (os != Os::Linux) abs = core::AsciiLower(abs);
  return abs;
}

bool OnProcessPath(std::string_view folder, Os os) {
  const std::string want = ComparableDir(folder, os);
  const std::string path = core::Getenv("PATH");
  if (path.empty()) return false;
  // Each entry goes through the same ComparableDir form, so quoting, trailing separators and, off
  // Linux, case never hide a match.
  for (std::string_view entry : core::Split(path, os == Os::Windows ? ';' : ':')) {
    if (ComparableDir(entry, os) == want) return true;
  }
  return false;
}

void PrependProcessPath(const std::string& folder, Os os) {
  if (folder.empty() || OnProcessPath(folder, os)) return;
  const std::string old = core::Getenv("PATH");
  std::string value(folder);
  // With PATH empty, the folder is used alone, so no empty list entry is created.
  if (!old.empty()) value += std::string(os == Os::Windows ? ";" : ":") + old;
  (void)::setenv("PATH", value.c_str(), 1);
}

std::string Fingerprint(const std::vector<std::string>& parts) {
  return core::AsciiUpper(core::Sha256Hex(core::JoinWords(parts, "\n"), 8));
}

std::string ReadRecord(const std::string& path, std::string_view key) {
  auto data = core::ReadFile(path);
  if (!data) return "";
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Lines(text)) {
    std::string_view rest = core::TrimLeft(line, " \t");
    // The key must start the line after leading blanks, in exactly this case. Blanks and a colon
    // must follow it, so "channelx:" is refused for key "channel".
    if (rest.substr(0, key.size()) != key) continue;
    rest = core::TrimLeft(rest.substr(key.size()), " \t");
    if (rest.empty() || rest.front() != ':') continue;
    rest = core::TrimLeft(rest.substr(1), " \t\r\n\v\f");
    // A key with an empty value does not end the search; a later line can still supply it.
    if (rest.empty()) continue;
    return std::string(core::TrimRight(rest, " \t\r\n\v\f"));
  }
  return "";
}

}  // namespace trelvik::machine::places

namespace trelvik::machine::places {
std::string HostName() {
  std::string name = core::HostName();
  // An empty host name gives "this-bench". Otherwise only the part before the first dot is kept,
  // unless the name starts with a dot, in which case it stays whole.
  if (name.empty()) return "this-bench";
  const size_t dot = name.find('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}
}  // namespace trelvik::machine::places
