/*
 * Makes the coding folder and ~/.local/bin reachable from new terminals in one of three ways
 * chosen by pathMode: appending to the user PATH value, writing a marked block into the login
 * profiles, or linking shims into ~/.local/bin and adding a block to ~/.profile. pathMissing
 * reports what the chosen way still lacks, and addPath does that way's work, collecting notes and
 * stopping at the first failure. Before any of that, addPath puts the folders in front of this
 * process's own PATH. fileLines, hasBlock and writeBlock treat a file as lines and keep one block
 * between kBlockStart and kBlockEnd, leaving the person's other lines where they were.
 */
#include "machine/terminalpath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/userpath.hpp"
#include "machine/paths.hpp"
#include "machine/shims.hpp"

namespace trelvik::machine {
namespace {

// Trailing spaces and tabs are ignored wherever file lines are compared with markers or block
// lines, so "# >>> Trel-Vik >>>  " still counts as a start line.
std::string_view rightTrimmed(std::string_view line) { return core::TrimRight(line, " \t"); }

// A line of only white space counts as blank, so writeBlock adds no second empty line before an
// appended block.
bool blank(std::string_view line) { return core::TrimSpace(line).empty(); }

std::string dotProfile(Os os) { return core::Join(HomeDir(os), ".profile"); }

std::vector<std::string> valueFolders(std::string_view codingFolder, Os os) {
  if (os == Os::Windows) {
    // The Windows entries are literal %USERPROFILE% and %APPDATA% text, appended to the user PATH
    // value as written; the coding folder comes first for every OS.
    return {std::string(codingFolder), "%USERPROFILE%\\.local\\bin", "%APPDATA%\\npm"};
  }
  // Outside Windows only two folders are wanted; appended in this order they give
  // "<coding>:<home>/.local/bin".
  return {std::string(codingFolder), LocalBin(os)};
}

// Whether something, a link included, stands at the path.
bool present(const std::string& path) {
  struct stat st{};
  // lstat rather than stat, so a link whose target is gone still counts as present and addPath
  // removes it before linking anew.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string pathMode(Os os) {
  // A non-empty UserPathStandIn() selects value mode on every OS, Darwin included; Windows always
  // uses value mode.
  if (!effects::UserPathStandIn().empty() || os == Os::Windows) return "value";
  // Any OS that is neither Windows nor Darwin uses link mode.
  return os == Os::Darwin ? "profile" : "link";
}

std::vector<std::string> readPathValue() {
  std::vector<std::string> out;
  auto value = effects::ReadUserPath();
  // An unreadable value and an empty one both give no entries, so pathMissing then reports every
  // wanted folder.
  if (!value || value->empty()) return out;
  const std::string sep = effects::UserPathSeparator();
  // Splitting uses only the separator's first character; addPath appends with the whole separator
  // string.
  for (std::string_view part : core::Split(*value, sep.front())) out.emplace_back(part);
  return out;
}

// hasBlock compares these lines verbatim, so changing any of them makes existing profiles look as
// if they lack the block, and writeBlock then replaces the old block in place.
std::vector<std::string> profileBlock(std::string_view codingFolder) {
  return {std::string(kBlockStart),
          "# Added by trelvik setup so `launch`, `bench` and the tools it installs work from any prompt.",
          "# Delete this block to take it out.",
          // Single-quoted so that no character of the folder's name reaches
          // the shell as anything but text.
          "export PATH=" + core::ShellQuote(codingFolder) + "\":$HOME/.local/bin:$PATH\"",
          std::string(kBlockEnd)};
}

// Unlike profileBlock, this block names no coding folder, because in link mode the coding folder's
// tools are reached through links in ~/.local/bin.
std::vector<std::string> dotProfileBlock() {
  return {std::string(kBlockStart),
          "# Added by trelvik setup so `launch`, `bench`, Claude Code and npm's tools work from any prompt.",
          "# Delete this block to take it out.", "export PATH=\"$HOME/.local/bin:$PATH\"", std::string(kBlockEnd)};
}

std::vector<std::string> profileTargets(bool forWriting, Os os) {
  std::vector<std::string> out;
  const std::string z = core::Join(HomeDir(os), ".zprofile");
  const std::string b = core::Join(HomeDir(os), ".bash_profile");
  if (forWriting || IsFile(z)) out.push_back(z);
  if (IsFile(b)) out.push_back(b);
  return out;
}

// A missing or unreadable file yields no lines, the same as an empty one. Trailing line feeds are
// dropped so the final "\n" leaves no empty last line, while blank lines inside stay; "a\r\nb\r\n"
// becomes {"a", "b"}.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  auto data = core::ReadFile(path);
  if (!data) return out;
  std::string text = core::CrLfToLf(*data);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return out;
  for (std::string_view l : core::Split(text, '\n')) out.emplace_back(l);
  return out;
}

bool hasBlock(const std::string& path, const std::vector<std::string>& block) {
  if (block.empty()) return false;
  const auto lines = fileLines(path);
  if (lines.size() < block.size()) return false;
  // Tries every start position; file lines are right-trimmed but block lines are not, and leading
  // white space is never trimmed, so "  # >>> Trel-Vik >>>" does not match.
  for (size_t at = 0; at + block.size() <= lines.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < block.size() && same; ++i) same = rightTrimmed(lines[at + i]) == block[i];
    if (same) return true;
  }
  return false;
}

// Drops every old block while copying the other lines, then puts the new block where the first old
// one began, or appends it when there was none.
Status writeBlock(const std::string& path, const std::vector<std::string>& block) {
  const auto lines = fileLines(path);
  std::vector<std::string> kept;
  std::optional<size_t> first;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (rightTrimmed(lines[i]) != kBlockStart) {
      kept.push_back(lines[i]);
      continue;
    }
    // first is an index into kept, so it stays correct after earlier lines are copied; later old
    // blocks are dropped and not replaced.
    if (!first) first = kept.size();
    size_t end = i + 1;
    while (end < lines.size() && rightTrimmed(lines[end]) != kBlockEnd) ++end;
    // A start line with no end line after it is a block of that one line,
    // so that the person's lines below it stay.
    if (end < lines.size()) i = end;
  }
  std::vector<std::string> out;
  if (first) {
    // Splicing at first: for "a", old block, "z" the result is "a", new block, "z".
    out.assign(kept.begin(), kept.begin() + static_cast<long>(*first));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), kept.begin() + static_cast<long>(*first), kept.end());
  } else {
    out = kept;
    // With no old block, the new block goes at the end after one blank line unless the last line
    // is already blank: "export A=1" becomes "export A=1\n\n" followed by the block.
    if (!out.empty() && !blank(out.back())) out.emplace_back();
    out.insert(out.end(), block.begin(), block.end());
  }
  // The file is rewritten whole, always ending in exactly one line feed, with mode 0644.
  return WriteText(path, core::JoinWords(out, "\n") + "\n", 0644);
}

bool mentionsLocalBin(const std::string& path) {
  auto data = core::ReadFile(path);
  // A plain substring search, so a comment that mentions .local/bin counts as well as an actual
  // PATH line.
  return data && data->find(".local/bin") != std::string::npos;
}

bool linksTo(const std::string& link, const std::string& target) {
  char buf[4096];
  // readlink does not end the text with a NUL. A result that fills the buffer may be cut short, so
  // it counts as no match, and so does any error.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  std::string to(buf, static_cast<size_t>(n));
  // A relative link target is resolved against the link's own folder before both sides go through
  // ComparableDir.
  if (!core::IsAbs(to)) to = core::Join(core::Dir(link), to);
  return ComparableDir(to) == ComparableDir(target);
}

bool isBrokenLink(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // The link itself exists (lstat) but following it fails (stat), so its target is gone.
  return ::stat(path.c_str(), &st) != 0;
}

// Any mode other than "link" or "profile" gets the value-mode advice.
std::string pathNextStep(std::string_view mode) {
  if (mode == "link") return "Open a new terminal (or sign out and back in) for ~/.local/bin to be on PATH there.";
  if (mode == "profile") return "Open a new Terminal window for the PATH change to take effect there.";
  return "Terminals opened from now on see the new PATH; one already open keeps its old one.";
}

std::vector<std::string> pathMissing(std::string_view codingFolder, Os os) {
  std::vector<std::string> missing;
  const std::string mode = pathMode(os);
  if (mode == "profile") {
    const auto block = profileBlock(codingFolder);
    const auto targets = profileTargets(false, os);
    // With no profile at all the folders are missing; otherwise they are missing when any existing
    // profile lacks the block.
    bool lacking = targets.empty();
    for (const auto& t : targets) lacking = lacking || !hasBlock(t, block);
    // Both folders are reported together because profileBlock puts both on one export line.
    if (lacking) missing = {std::string(codingFolder), Tilde(LocalBin(os))};
    return missing;
  }
  if (mode == "link") {
    for (const auto& name : shimNames()) {
      const std::string link = core::Join(LocalBin(os), name);
      // Each shim name is reported unless its link already points at the shim, so an absent name,
      // a foreign file and a broken link are all reported the same way.
      if (!linksTo(link, shimFile(codingFolder, name, os))) missing.push_back(Tilde(link));
    }
    const std::string profile = dotProfile(os);
    // ~/.local/bin is reported only when it is not on this process's PATH and ~/.profile neither
    // holds the block nor mentions .local/bin.
    if (!OnProcessPath(LocalBin(os), os) && !hasBlock(profile, dotProfileBlock()) && !mentionsLocalBin(profile)) {
      missing.push_back(Tilde(LocalBin(os)));
    }
    return missing;
  }
  std::vector<std::string> have;
  // Both sides go through ComparableDir, so an entry "<coding>/" in the user PATH matches the
  // wanted "<coding>".
  for (const auto& f : readPathValue()) have.push_back(ComparableDir(f, os));
  for (const auto& want : valueFolders(codingFolder, os)) {
    if (want.empty()) continue;
    const std::string c = ComparableDir(want, os);
    if (std::find(have.begin(), have.end(), c) == have.end()) missing.push_back(want);
  }
  return missing;
}

PathChange addPath(std::string_view codingFolder, Os os) {
  PathChange change;
  // Taken before the prepends below, which would otherwise make ~/.local/bin always look present
  // and the ~/.profile block never written.
  const bool hadLocalBin = OnProcessPath(LocalBin(os), os);
  PrependProcessPath(LocalBin(os), os);
  PrependProcessPath(NpmGlobalBin(os), os);
  // Each prepend goes in front of the last one, so the coding folder ends up first; the Linux test
  // sees "<coding>:<home>/.local/bin:/usr/bin:/bin".
  PrependProcessPath(std::string(codingFolder), os);
  const std::string mode = pathMode(os);

  if (mode == "value") {
    const auto missing = pathMissing(codingFolder, os);
    if (missing.empty()) return change;
    auto value = effects::ReadUserPath();
    // If the current value can't be read, nothing is written and the read error is returned.
    if (!value) {
      change.status = std::unexpected(value.error());
      return change;
    }
    const std::string sep = effects::UserPathSeparator();
    std::string v = *value;
    while (!v.empty() && v.substr(v.size() - sep.size()) == sep) v.resize(v.size() - sep.size());
    for (const auto& f : missing) {
      if (!v.empty()) v += sep;
      v += f;
    }
    // All missing folders go in with one write, and notes are added only after it succeeds.
    if (auto w = effects::WriteUserPath(v); !w) {
      change.status = std::unexpected(w.error());
      return change;
    }
    for (const auto& f : missing) change.notes.push_back("added " + f + " to the user PATH");
    return change;
  }

  if (mode == "profile") {
    const auto block = profileBlock(codingFolder);
    std::vector<std::string> written;
    for (const auto& t : profileTargets(true, os)) {
      // Profiles that already hold the block are skipped, so only the files actually written are
      // named in the note.
      if (hasBlock(t, block)) continue;
      if (auto w = writeBlock(t, block); !w) {
        change.status = std::unexpected(w.error());
        return change;
      }
      written.push_back(t);
    }
    if (!written.empty()) {
      change.notes.push_back("added " + std::string(codingFolder) + " and " + Tilde(LocalBin(os)) + " to PATH in " +
                             core::JoinWords(written, " and "));
    }
    return change;
  }

  // Link mode makes one link in ~/.local/bin per shim name, each pointing at that name's shim.
  for (const auto& name : shimNames()) {
    const std::string link = core::Join(LocalBin(os), name);
    const std::string shim = shimFile(codingFolder, name, os);
    // A link that already points at the shim gets no note.
    if (linksTo(link, shim)) continue;
    if (present(link)) {
      // Something else at the link's path is replaced only when isOurShim accepts it or it is a
      // broken link; anything else is kept and a note says so.
      if (!isOurShim(link) && !isBrokenLink(link)) {
        change.notes.push_back(link + " is not Trel-Vik's, so it was left alone");
        continue;
      }
      (void)::unlink(link.c_str());
    }
    (void)core::MakeDirs(LocalBin(os), 0755);
    // symlink fails if the path still exists, for example when the unlink above did not succeed;
    // that failure ends addPath with the errno message.
    if (::symlink(shim.c_str(), link.c_str()) != 0) {
      change.status = std::unexpected(Error::Errno("symlink " + shim + " " + link));
      return change;
    }
    change.notes.push_back("linked " + link + " -> " + shim);
  }
  const std::string profile = dotProfile(os);
  // The ~/.profile block is written only when ~/.local/bin was not already on PATH before this run
  // and the profile doesn't yet cover it.
  if (!hadLocalBin && !hasBlock(profile, dotProfileBlock()) && !mentionsLocalBin(profile)) {
    if (auto w = writeBlock(profile, dotProfileBlock()); !w) {
      change.status = std::unexpected(w.error());
      return change;
    }
    change.notes.push_back("added ~/.local/bin to PATH in " + profile);
  }
  return change;
}

}  // namespace trelvik::machine
