/*
 * Keeps the Perchwick desktop entries on Windows: a Windows Terminal fragment with the profile and
 * Kelmora scheme, a Start-menu shortcut, and the icon files both point at. Each state check
 * compares the disk with what would be written now: the fragment by exact text, the shortcut by a
 * fingerprint kept in the bench's Perchwick record, the icons by their bytes. Both writers write
 * the icons first. RefreshDesktop rewrites only entries that exist and are out of date.
 */
#include "machine/wterminal.hpp"

#include <unistd.h>

#include <algorithm>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "machine/assets.hpp"
#include "machine/paths.hpp"
#include "machine/terminalpath.hpp"

namespace trelvik::machine {
namespace {

// Heads the Perchwick record; writeShortcut always rewrites it, and restartNote adds it with a
// blank line after when the record is empty or missing.
constexpr char kRecordHeader[] = "# The Perchwick Start menu entry this bench wrote. `bench setup` rewrites it.";

// The colour table of the scheme, in the order its members are written.
const std::vector<std::pair<std::string, std::string>>& schemeColours() {
  // Written into the scheme in this order; fragmentState compares the text exactly, so any change
  // here makes existing fragments out of date until rewritten.
  static const std::vector<std::pair<std::string, std::string>> colours = {
      {"background", "#1A1D21"},  {"foreground", "#D8DEE6"},
      {"cursorColor", "#F77D26"}, {"selectionBackground", "#F77D26"},
      {"black", "#868E99"},       {"red", "#FF6B63"},
      {"green", "#5FD97A"},       {"yellow", "#F77D26"},
      {"blue", "#27ACD8"},        {"purple", "#E08BE0"},
      {"cyan", "#27ACD8"},        {"white", "#D8DEE6"},
      {"brightBlack", "#99A2AC"}, {"brightRed", "#FF938C"},
      {"brightGreen", "#8AE89E"}, {"brightYellow", "#F77D26"},
      {"brightBlue", "#27ACD8"},  {"brightPurple", "#F0AFF0"},
      {"brightCyan", "#27ACD8"},  {"brightWhite", "#F2F5F8"},
  };
  return colours;
}

// The first 8 characters of the fingerprint of both carried icons, lowercased; a changed icon
// gives new file names, which lets writeIcons tell the current pair from earlier ones.
std::string iconTag() {
  return core::AsciiLower(
      Fingerprint({std::string(assets::kPerchwickIco), std::string(assets::kPerchwickPng)}).substr(0, 8));
}

bool holds(const std::string& path, std::string_view bytes) {
  auto data = core::ReadFile(path);
  return data && *data == bytes;
}

// Covers every field shortcutSpec sets except Description, so a changed description alone never
// makes the entry out of date.
std::string shortcutFingerprint(const effects::Shortcut& s) {
  return Fingerprint({s.Path, s.Target, s.Arguments, s.WorkingDir, s.Icon, s.AppID});
}

// The entries of `folder` that are not folders, in listing order; none
// when it cannot be listed.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  const auto dir = core::Folder::Open(folder);
  if (!dir) return out;
  for (const core::Folder::Entry& e : dir->Entries())
    if (!e.is_dir) out.push_back(e.name);
  return out;
}

}  // namespace

std::string wtExe(Os os) {
  // Checked before the platform, so the variable decides on any Os; "none" yields "" even where
  // wt.exe exists.
  if (std::string set = core::Getenv("TRELVIK_WT"); !set.empty()) return set == "none" ? "" : set;
  if (os != Os::Windows) return "";
  const std::string apps = core::Join(LocalAppData(os), "Microsoft", "WindowsApps", "wt.exe");
  if (IsFile(apps)) return apps;
  return core::LookPath("wt").value_or("");
}

std::string fragmentFile(Os os) {
  return core::Join(LocalAppData(os), "Microsoft", "Windows Terminal", "Fragments", "Trel-Vik", "perchwick.json");
}

std::string iconDir(Os os) { return core::Join(LocalAppData(os), "Trel-Vik"); }

std::string shortcutFile(Os os) {
  return core::Join(RoamingAppData(os), "Microsoft", "Windows", "Start Menu", "Programs", "Perchwick.lnk");
}

std::pair<std::string, std::string> iconFiles(Os os) {
  const std::string base = core::Join(iconDir(os), "perchwick-" + iconTag());
  return {base + ".png", base + ".ico"};
}

std::vector<std::string> ownIcons(Os os) {
  std::vector<std::string> out;
  for (const auto& name : filesIn(iconDir(os))) {
    const std::string lower = core::AsciiLower(name);
    // The match ignores case, so the untagged pair, the current pair and earlier tagged ones in
    // any case are all listed.
    if (lower.starts_with("perchwick") && (lower.ends_with(".png") || lower.ends_with(".ico"))) {
      out.push_back(core::Join(iconDir(os), name));
    }
  }
  return out;
}

bool iconsCurrent(Os os) {
  const auto [png, ico] = iconFiles(os);
  return holds(png, assets::kPerchwickPng) && holds(ico, assets::kPerchwickIco);
}

std::vector<std::string> writeIcons(Os os) {
  // Nothing is written or removed while both files already hold the carried bytes.
  if (iconsCurrent(os)) return {};
  const auto [png, ico] = iconFiles(os);
  (void)core::MakeDirs(iconDir(os), 0755);
  bool ok = WriteText(png, assets::kPerchwickPng, 0644).has_value();
  // The .ico is only tried after the .png succeeded; a failure gives one line and removes nothing.
  ok = ok && WriteText(ico, assets::kPerchwickIco, 0644).has_value();
  if (!ok) return {"could not write the Perchwick icon into " + iconDir(os)};
  std::vector<std::string> lines = {"wrote the Perchwick icon " + png + " and " + ico};
  for (const auto& icon : ownIcons(os)) {
    const std::string lower = core::AsciiLower(core::Base(icon));
    // Keeps the current pair and the untagged perchwick.png and .ico; a removal that fails is
    // skipped without a line.
    if (icon == png || icon == ico || lower == "perchwick.png" || lower == "perchwick.ico") continue;
    if (::unlink(icon.c_str()) == 0) lines.push_back("removed the earlier Perchwick icon " + icon);
  }
  return lines;
}

// Indented JSON with a final newline, the program path quoted for the command line; this exact
// text is what fragmentState compares the file against.
std::string fragmentText(const std::string& coding, const std::string& program, Os os) {
  core::json::Node profile = core::json::Node::Object();
  profile.Set("guid", kWtProfileGuid)
      .Set("name", "Perchwick")
      .Set("commandline", "\"" + program + "\"")
      .Set("startingDirectory", coding)
      .Set("icon", iconFiles(os).first)
      .Set("tabTitle", "Perchwick")
      .Set("suppressApplicationTitle", true)
      .Set("colorScheme", "Kelmora");
  core::json::Node scheme = core::json::Node::Object();
  scheme.Set("name", "Kelmora");
  for (const auto& [key, colour] : schemeColours()) scheme.Set(key, colour);
  core::json::Node root = core::json::Node::Object();
  root.Set("profiles", core::json::Node::Array().Push(std::move(profile)));
  root.Set("schemes", core::json::Node::Array().Push(std::move(scheme)));
  return root.Dump(2) + "\n";
}

std::string fragmentState(const std::string& coding, Os os) {
  auto data = core::ReadFile(fragmentFile(os));
  if (!data) return "missing";
  // Reads as (same text && icons current): a new program path or coding folder, one extra byte in
  // the file, or a changed icon all give "out of date".
  return *data == fragmentText(coding, SelfExe(os), os) && iconsCurrent(os) ? "present" : "out of date";
}

// Icon lines are kept even if the fragment write fails; the status reflects only the fragment
// write, so an icon failure shows only as a line.
WtWrite writeFragment(const std::string& coding, Os os) {
  WtWrite w;
  w.lines = writeIcons(os);
  w.status = WriteText(fragmentFile(os), fragmentText(coding, SelfExe(os), os), 0644);
  if (!w.status) return w;
  w.lines.push_back("wrote the Perchwick Windows Terminal profile and its Kelmora colour scheme: " + fragmentFile(os) +
                    " (Terminal's settings file and default profile are not changed)");
  return w;
}

std::vector<std::string> wtSettingsFiles(Os os) {
  const std::string local = LocalAppData(os);
  return {
      core::Join(local, "Packages", "Microsoft.WindowsTerminal_8wekyb3d8bbwe", "LocalState", "settings.json"),
      core::Join(local, "Packages", "Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe", "LocalState", "settings.json"),
      core::Join(local, "Microsoft", "Windows Terminal", "settings.json"),
  };
}

// A plain case-insensitive search for the GUID in each readable file's text, with no parsing;
// known turns true at the first readable file and the search stops at the first match.
ProfileLoaded profileLoaded(Os os) {
  ProfileLoaded p;
  const std::string guid = core::AsciiLower(kWtProfileGuid);
  for (const auto& file : wtSettingsFiles(os)) {
    auto data = core::ReadFile(file);
    if (!data) continue;
    p.known = true;
    if (core::AsciiLower(*data).find(guid) != std::string::npos) {
      p.loaded = true;
      break;
    }
  }
  return p;
}

effects::Shortcut shortcutSpec(const std::string& coding, Os os) {
  effects::Shortcut s;
  s.Path = shortcutFile(os);
  const std::string wt = wtExe(os);
  const std::string self = SelfExe(os);
  // Without Windows Terminal the entry starts the program itself with no arguments.
  if (wt.empty()) {
    s.Target = self;
  } else {
    s.Target = wt;
    s.Arguments = "-p \"Perchwick\" --title \"Perchwick\" -d \"" + coding + "\" \"" + self + "\"";
  }
  s.WorkingDir = coding;
  s.Icon = iconFiles(os).second;
  s.AppID = "Kelmora.Perchwick";
  s.Description = "Kelmora Perchwick: the menu of coding sessions on this bench";
  return s;
}

// Apart from the file existing, only the fingerprint recorded at the last successful write is
// compared with the current spec, so a change of terminal, program, folder or icon tag shows.
std::string shortcutState(const std::string& coding, Os os) {
  if (!IsFile(shortcutFile(os))) return "missing";
  const bool same = ReadRecord(benchfile::Layout(coding).PerchwickNote(), "shortcut") ==
                    shortcutFingerprint(shortcutSpec(coding, os));
  return same && iconsCurrent(os) ? "present" : "out of date";
}

WtWrite writeShortcut(const std::string& coding, Os os) {
  WtWrite w;
  w.lines = writeIcons(os);
  const effects::Shortcut s = shortcutSpec(coding, os);
  w.status = effects::WriteShortcut(s);
  // Returning here leaves the old fingerprint in the record, so after a failed write the entry
  // stays out of date.
  if (!w.status) return w;
  const std::string record = benchfile::Layout(coding).PerchwickNote();
  const std::string told = ReadRecord(record, "told");
  // The record is rebuilt from the header, the fingerprint and any told line; other lines are
  // dropped, and a write error is ignored.
  std::string text = std::string(kRecordHeader) + "\n\nshortcut: " + shortcutFingerprint(s) + "\n";
  if (!told.empty()) text += "told: " + told + "\n";
  (void)WriteText(record, text, 0644);
  w.lines.push_back(
      "added Perchwick to the Start menu: " + s.Path + " (opens " +
      (s.Target == SelfExe(os) ? "trelvik" : "Windows Terminal running trelvik in the Perchwick profile") + ")");
  return w;
}

// When no settings file can be read, loaded is false and the note is still given; the told line is
// appended to the record's lines, so a shortcut line there is kept.
std::string restartNote(const std::string& coding, core::Time now, Os os) {
  if (profileLoaded(os).loaded) return "";
  const std::string record = benchfile::Layout(coding).PerchwickNote();
  if (!ReadRecord(record, "told").empty()) return "";
  std::vector<std::string> lines = fileLines(record);
  if (lines.empty()) lines = {kRecordHeader, ""};
  lines.push_back("told: " + benchfile::Stamp(now));
  (void)WriteText(record, core::JoinWords(lines, "\n") + "\n", 0644);
  return "Windows Terminal lists the Perchwick profile once every Terminal window is closed and Terminal is opened "
         "again. The Perchwick entry in the Start menu works now.";
}

std::vector<std::string> RefreshDesktop(const std::string& coding, Os os) {
  std::vector<std::string> lines;
  if (os != Os::Windows || coding.empty()) return lines;
  // Neither entry is created here; the fragment is only rewritten when Windows Terminal is found,
  // and a failed write adds no lines.
  if (IsFile(fragmentFile(os)) && !wtExe(os).empty() && fragmentState(coding, os) == "out of date") {
    WtWrite w = writeFragment(coding, os);
    if (w.status) lines = std::move(w.lines);
  }
  if (IsFile(shortcutFile(os)) && shortcutState(coding, os) == "out of date") {
    WtWrite w = writeShortcut(coding, os);
    if (w.status) lines.insert(lines.end(), w.lines.begin(), w.lines.end());
  }
  // Both writers call writeIcons, so a failing icon write yields the same line twice; this keeps
  // the first copy and the order.
  std::vector<std::string> unique;
  for (auto& l : lines) {
    if (std::find(unique.begin(), unique.end(), l) == unique.end()) unique.push_back(std::move(l));
  }
  return unique;
}

}  // namespace trelvik::machine
