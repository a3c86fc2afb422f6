/*
 * Works out where the Mac launcher bundle lives, judges whether it still matches what setup would
 * write now, and builds or refreshes it; it also holds the setup steps for the launcher and the
 * tray. A packaged app in the system folder takes precedence: appBundle returns it, appState only
 * checks for stale self-built bundles beside it, and buildApp only removes those. Otherwise the
 * bundle goes into appFolder, and appState compares its start script and Info.plist byte for byte
 * with appExecutable and appInfoPlist. A change in program path, coding folder or version
 * therefore reads as "out of date". launcherStep asks each state function before building, so a
 * run with everything in place reports nothing.
 */
#include "machine/appbundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "machine/assets.hpp"
#include "machine/paths.hpp"
#include "machine/terminalprofile.hpp"
#include "machine/wterminal.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "version.hpp"

namespace trelvik::machine {
namespace {

// The bundle name setup builds; packagedApp, appBundle and staleBundles all look for a bundle
// under this name.
constexpr std::string_view kAppName = "Perchwick.app";
// An older bundle name: buildApp renames a self-built bundle of this name to kAppName, and
// staleBundles lists any that remain.
constexpr std::string_view kOlderAppName = "Trel-Vik.app";
// The prefix of the product's release tags ("trelvik-v1.2.3").
constexpr std::string_view kReleaseTagPrefix = "trelvik-";

// A missing folder gives false, so appFolder falls back to the home Applications folder; access
// checks permission for the real user id.
bool writableDir(const std::string& path) { return IsDir(path) && ::access(path.c_str(), W_OK) == 0; }

// Removes the bundle and everything in it; false when that failed.
bool removeBundle(const std::string& path) {
  // The error_code overload keeps remove_all from throwing; the Exists check afterwards treats a
  // bundle that is only partly removed as a failure.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec && !core::Exists(path);
}

// A bundle that could not be removed gets no line and stays stale, so the next appState still
// reports "out of date".
void removeStale(std::vector<std::string>& lines) {
  for (const auto& stale : staleBundles()) {
    if (removeBundle(stale)) lines.push_back("removed the older " + stale);
  }
}

// The run of ASCII digits at `at`.
size_t digitsAt(std::string_view s, size_t at) {
  // Returns 0 when `at` is at or past the end or not on a digit; for example, digitsAt("10.20x",
  // 3) is 2.
  size_t n = 0;
  while (at + n < s.size() && std::isdigit(static_cast<unsigned char>(s[at + n])) != 0) ++n;
  return n;
}

}  // namespace

std::string systemApplications() {
  const std::string set = core::Getenv("TRELVIK_APPLICATIONS");
  return set.empty() ? "/Applications" : set;
}

std::string userApplications() { return core::Join(HomeDir(), "Applications"); }

std::string appFolder() {
  const std::string system = systemApplications();
  return writableDir(system) ? system : userApplications();
}

// Only the system folder is checked. The bundle counts as packaged when its Info.plist holds the
// packaged identifier as a whole <string> element; a missing or unreadable Info.plist gives "".
std::string packagedApp() {
  const std::string app = core::Join(systemApplications(), kAppName);
  auto info = core::ReadFile(core::Join(app, "Contents", "Info.plist"));
  if (!info) return "";
  return info->find("<string>" + std::string(kPackagedAppID) + "</string>") != std::string::npos ? app : "";
}

std::string appBundle() {
  std::string packaged = packagedApp();
  return packaged.empty() ? core::Join(appFolder(), kAppName) : packaged;
}

// A substring search rather than a plist parse. A bundle that does not exist reads as not ours, so
// callers may pass paths that are absent.
bool isOurBundle(const std::string& bundle) {
  auto info = core::ReadFile(core::Join(bundle, "Contents", "Info.plist"));
  return info && info->find("<string>" + std::string(kSelfBuiltAppID) + "</string>") != std::string::npos;
}

// With the packaged app present, `current` is empty, so every self-built bundle under either name
// in either folder is stale; otherwise only the bundle appBundle picks is spared.
std::vector<std::string> staleBundles() {
  const std::string current = packagedApp().empty() ? appBundle() : "";
  std::vector<std::string> out;
  for (const std::string& folder : {systemApplications(), userApplications()}) {
    for (std::string_view name : {kAppName, kOlderAppName}) {
      const std::string path = core::Join(folder, name);
      if (path != current && isOurBundle(path)) out.push_back(path);
    }
  }
  return out;
}

// Trace for "trelvik-v2.0.0-rc1": the prefix and "v" go, leaving "2.0.0-rc1". At index 0 the major
// run is 1 digit, '.' follows with 1 minor digit, then '.' and 1 patch digit, giving "2.0.0".
std::string appVersionOf(std::string_view version) {
  if (version.starts_with(kReleaseTagPrefix)) version.remove_prefix(kReleaseTagPrefix.size());
  if (version.starts_with("v")) version.remove_prefix(1);
  for (size_t i = 0; i < version.size(); ++i) {
    const size_t major = digitsAt(version, i);
    if (major == 0) continue;
    size_t end = i + major;
    size_t minor = end < version.size() && version[end] == '.' ? digitsAt(version, end + 1) : 0;
    if (minor == 0) {
      // Moves past the rest of this digit run, since starting inside it would fail the same way;
      // "7.x 3.1" thus goes on to find "3.1".
      i = end - 1;
      continue;
    }
    end += 1 + minor;
    if (end < version.size() && version[end] == '.') {
      if (const size_t patch = digitsAt(version, end + 1); patch > 0) end += 1 + patch;
    }
    return std::string(version.substr(i, end - i));
  }
  // Reached when no major.minor pair exists anywhere, as in "dev", "7" or "".
  return "0";
}

std::string appVersion() { return appVersionOf(kVersion); }

// appState compares a bundle's Info.plist with this text exactly, so any change here or in
// appVersion makes existing bundles "out of date" and brings a rebuild. The identifier is
// kSelfBuiltAppID, which isOurBundle looks for.
std::string appInfoPlist() {
  const std::string version = appVersion();
  auto entry = [](std::string_view key, std::string_view value) {
    return "\t<key>" + std::string(key) + "</key><string>" + std::string(value) + "</string>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entry("CFBundleDevelopmentRegion", "en") + entry("CFBundleDisplayName", "Perchwick") +
         entry("CFBundleExecutable", "Perchwick") + entry("CFBundleIconFile", "Trelvik") +
         entry("CFBundleIdentifier", kSelfBuiltAppID) + entry("CFBundleInfoDictionaryVersion", "6.0") +
         entry("CFBundleName", "Perchwick") + entry("CFBundlePackageType", "APPL") +
         entry("CFBundleShortVersionString", version) + entry("CFBundleVersion", version) +
         entry("LSMinimumSystemVersion", "12.0") + "\t<key>NSHighResolutionCapable</key><true/>\n</dict>\n</plist>\n";
}

// Backslash and double quote are escaped so the command fits inside an AppleScript string literal;
// `a "b" \c` becomes `a \"b\" \\c`. The try block lets the tab open even when the settings set is
// missing.
std::string terminalScript(std::string_view command) {
  std::string quoted;
  for (char c : command) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "tell application \"Terminal\"\n"
         "  set trelvikTab to do script \"" +
         quoted +
         "\"\n"
         "  try\n"
         "    set current settings of trelvikTab to settings set \"Kelmora\"\n"
         "  end try\n"
         "  activate\n"
         "end tell";
}

// Three layers of quoting: ShellQuote keeps each path one word for the shell in the Terminal tab,
// terminalScript escapes that command for AppleScript, and ShellQuote makes the whole script a
// single -e argument. exec replaces this shell with osascript.
std::string appExecutable(const std::string& coding) {
  const std::string command = "cd " + core::ShellQuote(coding) + " && " + core::ShellQuote(SelfExe());
  return "#!/bin/sh\n# Written by trelvik setup. Rebuilt by setup; edits are overwritten.\nexec /usr/bin/osascript "
         "-e " +
         core::ShellQuote(terminalScript(command)) + "\n";
}

// Order matters. A stale bundle makes the state "out of date" even beside the packaged app, so
// buildApp runs and removes it. A packaged app is then never inspected further. A self-built
// bundle must match both generated files exactly and still have its icon.
std::string appState(const std::string& coding) {
  if (!staleBundles().empty()) return "out of date";
  if (!packagedApp().empty()) return "present";
  const std::string bundle = appBundle();
  if (!IsDir(bundle)) return "missing";
  auto script = core::ReadFile(core::Join(bundle, "Contents", "MacOS", "Perchwick"));
  auto info = core::ReadFile(core::Join(bundle, "Contents", "Info.plist"));
  if (!script || *script != appExecutable(coding) || !info || *info != appInfoPlist()) return "out of date";
  if (!IsFile(core::Join(bundle, "Contents", "Resources", "Trelvik.icns"))) return "out of date";
  return "present";
}

AppBuild buildApp(const std::string& coding) {
  AppBuild b;
  if (const std::string packaged = packagedApp(); !packaged.empty()) {
    b.lines.push_back(packaged +
                      " is installed by trelvik-macos.pkg (signed, with the menu bar); setup leaves it alone");
    removeStale(b.lines);
    return b;
  }
  const std::string folder = appFolder();
  const std::string bundle = core::Join(folder, kAppName);
  // Only a folder that exists yet is not writable stops the build here; a missing folder passes
  // this check.
  if (IsDir(folder) && ::access(folder.c_str(), W_OK) != 0) {
    b.status = Fail(folder + " is not writable by you - something installed as root owns it, so Perchwick.app was " +
                    "not built there");
    return b;
  }
  // Takes over an older self-built bundle by renaming it, which keeps its other contents. This
  // happens only while nothing has the new name. Its old executable is unlinked because the new
  // Info.plist names a different one. If the rename fails, a fresh bundle is built, and
  // removeStale then removes the old one.
  if (!core::Exists(bundle)) {
    const std::string older = core::Join(folder, kOlderAppName);
    if (isOurBundle(older) && ::rename(older.c_str(), bundle.c_str()) == 0) {
      (void)::unlink(core::Join(bundle, "Contents", "MacOS", "Trel-Vik").c_str());
      b.lines.push_back("renamed " + older + " to " + bundle);
    }
  }
  // Another app of this name is the person's: setup writes only into a
  // bundle it built itself.
  if (core::Exists(bundle) && !isOurBundle(bundle)) {
    b.status = Fail(bundle + " is another app, not one setup built, so it was left alone and Perchwick.app was not " +
                    "built");
    return b;
  }
  auto write = [&](const std::string& rel, std::string_view text, int mode) {
    return WriteText(core::Join(bundle, rel), text, mode);
  };
  // Each write stops the build on failure and keeps the lines gathered so far. Writing Info.plist
  // first means a half-built bundle still carries the self-built identifier, so a later run may
  // write into it again.
  if (auto s = write("Contents/Info.plist", appInfoPlist(), 0644); !s) {
    b.status = s;
    return b;
  }
  if (auto s = write("Contents/MacOS/Perchwick", appExecutable(coding), 0755); !s) {
    b.status = s;
    return b;
  }
  (void)core::MakeDirs(core::Join(bundle, "Contents", "Resources"), 0755);
  if (auto s = write("Contents/Resources/Trelvik.icns", assets::kTrelvikIcns, 0644); !s) {
    b.status = s;
    return b;
  }
  // A failed signing does not fail the build: it only changes the wording of the line, and the
  // status stays successful.
  const Status signed_ = effects::AdHocSign(bundle);
  b.lines.push_back("built " + bundle + " (" + (signed_ ? "signed ad hoc" : "not signed: " + signed_.error().message) +
                    "; nothing was added to the Dock)");
  // Runs after the build, so the new bundle is the current one and is not counted as stale.
  removeStale(b.lines);
  return b;
}

// Each part is checked first and built only when not present. A failure adds one to failed and
// names the part in unfinished. Lines from buildApp are kept even when it fails.
StepReport launcherStep(const std::string& coding, core::Time now, Os os) {
  StepReport r;
  if (os == Os::Darwin) {
    if (terminalProfileState(coding) != "present") {
      if (auto note = importTerminalProfile(coding)) {
        r.outside.push_back(*note);
      } else {
        ++r.failed;
        r.unfinished.push_back("Terminal profile");
        ui::Println(ui::Warn("could not import the Terminal profile: " + note.error().message));
      }
    }
    if (appState(coding) != "present") {
      AppBuild b = buildApp(coding);
      r.outside.insert(r.outside.end(), b.lines.begin(), b.lines.end());
      if (!b.status) {
        ++r.failed;
        r.unfinished.push_back("Perchwick.app");
        ui::Println(ui::Warn(b.status.error().message));
      } else {
        // The note is given only after a build that succeeded, so a second run with the app
        // present stays silent.
        r.notes.push_back("Perchwick is in " + appFolder() + "; drag it to the Dock to keep it there.");
      }
    }
    return r;
  }
  if (os != Os::Windows) return r;
  bool fragment_written = false;
  // The Windows Terminal profile is tried only when wtExe finds the terminal; the Start menu entry
  // is tried either way.
  if (!wtExe(os).empty() && fragmentState(coding, os) != "present") {
    WtWrite w = writeFragment(coding, os);
    r.outside.insert(r.outside.end(), w.lines.begin(), w.lines.end());
    if (!w.status) {
      ++r.failed;
      r.unfinished.push_back("Terminal profile");
    } else {
      fragment_written = true;
    }
  }
  if (shortcutState(coding, os) != "present") {
    WtWrite w = writeShortcut(coding, os);
    r.outside.insert(r.outside.end(), w.lines.begin(), w.lines.end());
    if (!w.status) {
      ++r.failed;
      r.unfinished.push_back("Start menu entry");
      ui::Println(ui::Warn("could not write the Start menu entry: " + w.status.error().message));
    }
  }
  // Asks for the restart advice both when the fragment was just written and when it was already
  // present; an empty note adds nothing.
  if (fragment_written || fragmentState(coding, os) == "present") {
    if (std::string note = restartNote(coding, now, os); !note.empty()) r.notes.push_back(note);
  }
  return r;
}

// A null `apply` is treated like `no_tray`. Lines that `apply` reports as done, and its notes, are
// moved in unchanged; an error counts one failure under "tray" and is printed.
StepReport trayStep(bool no_tray, const std::string& bench_path, const std::string& coding, const TrayApplier& apply) {
  StepReport r;
  if (no_tray || !apply) return r;
  TrayApplied t = apply(SelfExe(), bench_path, coding);
  r.outside = std::move(t.done);
  r.notes = std::move(t.notes);
  if (t.error) {
    ++r.failed;
    r.unfinished.push_back("tray");
    ui::Println(ui::Warn(t.error->message));
  }
  return r;
}

}  // namespace trelvik::machine
