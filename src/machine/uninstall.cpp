/*
 * Carries out "trelvik uninstall": it parses the flags, and without --integrations only prints how
 * to remove the program itself. With --integrations, removeIntegrations removes what setup added
 * for this account on each platform (the resume launch agent, logon task or autostart entry, and
 * on Windows the shortcut, terminal fragment, icons, note and startup value) plus whatever an
 * optional tray callback removes. Each step adds a line to Removals: done, left with a reason, or
 * a note for the person. What-if fills done without touching anything, and Uninstall prints the
 * lists and returns 1 whenever anything was left.
 */
#include "machine/uninstall.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "benchfile/layout.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "machine/paths.hpp"
#include "machine/resume.hpp"
#include "machine/wterminal.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

constexpr std::string_view kHelpLine =
    "  trelvik uninstall --integrations    remove only what this bench's setup added for this account";

// Removes the file at `path` when it is one; its line goes to done, or to
// left with the reason.
void removeFile(Removals& r, const std::string& path, const std::string& what, bool whatIf) {
  // A missing path or something other than a file adds no line at all, so nothing is reported for
  // it; in what-if mode the line counts as done without unlinking.
  if (path.empty() || !IsFile(path)) return;
  const std::string line = what + " (" + path + ")";
  if (whatIf) {
    r.done.push_back(line);
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    r.left.push_back(line + ": " + std::strerror(errno));
    return;
  }
  r.done.push_back(line);
}

// Removes the folder when it can be listed and is empty; failures are not
// reported.
void removeIfEmpty(const std::string& folder) {
  std::error_code ec;
  // The error_code form never throws; a missing or unlistable folder sets ec and is kept, and a
  // failed rmdir is ignored.
  if (std::filesystem::is_empty(folder, ec) && !ec) (void)::rmdir(folder.c_str());
}

// An empty callback skips tray removal; otherwise its done and left lines are appended after those
// already gathered.
void addTray(Removals& r, const TrayRemover& tray, const std::string& coding, bool whatIf, Os os) {
  if (!tray) return;
  TrayRemoval t = tray(SelfExe(os), coding, whatIf);
  r.done.insert(r.done.end(), t.done.begin(), t.done.end());
  r.left.insert(r.left.end(), t.left.begin(), t.left.end());
}

}  // namespace

// Dashes are stripped and case folded, so "--What-If", "-q" and "whatif" all match; the first
// unknown word stops parsing with a refusal.
ParsedUninstall ParseUninstallFlags(const std::vector<std::string>& words) {
  ParsedUninstall p;
  for (const auto& word : words) {
    const std::string w = core::AsciiLower(core::TrimLeft(word, "-"));
    if (w == "integrations") {
      p.flags.integrations = true;
    } else if (w == "quiet" || w == "q" || w == "non-interactive") {
      p.flags.quiet = true;
    } else if (w == "what-if" || w == "whatif" || w == "dry-run" || w == "dryrun") {
      p.flags.whatIf = true;
    } else {
      p.refused = Error("trelvik uninstall takes --integrations, --quiet and --what-if, not " + core::Quote(word));
      return p;
    }
  }
  return p;
}

Removals removeIntegrations(const std::string& coding, bool whatIf, const TrayRemover& tray, Os os) {
  Removals r;
  // The launch agent is removed only when resumeState reports it as "registered"; "missing" needs
  // nothing, and any other state is left alone and reported.
  if (os == Os::Darwin) {
    addTray(r, tray, coding, whatIf, os);
    const std::string state = resumeState(os);
    const std::string what = "the launch agent that resumes this bench";
    if (state == "registered") {
      if (whatIf) {
        r.done.push_back(what);
      } else {
        (void)effects::UnloadLaunchAgent(resumeAgentFile(os));
        removeFile(r, resumeAgentFile(os), what, false);
      }
    } else if (state != "missing") {
      r.left.push_back("the launch agent runs something else, so it was left alone");
    }
    r.notes.push_back(
        "the Kelmora profile in Terminal, and Trelvik.app and Perchwick.app in /Applications, are yours to "
        "remove");
    return r;
  }
  if (os == Os::Windows) {
    removeFile(r, shortcutFile(os), "the Perchwick Start menu entry", whatIf);
    removeFile(r, fragmentFile(os), "the Perchwick Windows Terminal profile", whatIf);
    // Each folder is removed after its files and only if empty; what-if skips this because the
    // files are still there.
    if (!whatIf) removeIfEmpty(core::Dir(fragmentFile(os)));
    for (const auto& icon : ownIcons(os)) removeFile(r, icon, "the Perchwick icon", whatIf);
    if (!whatIf) removeIfEmpty(iconDir(os));
    if (!coding.empty()) {
      removeFile(r, benchfile::Layout(coding).PerchwickNote(), "this bench's note of what it wrote for the Perchwick",
                 whatIf);
    }
    const std::string state = resumeState(os);
    const std::string what = "the Trel-Vik Resume task at your sign-in";
    if (state == "registered") {
      if (whatIf) {
        r.done.push_back(what);
      } else if (auto removed = effects::RemoveLogonTask(std::string(kResumeTask)); !removed) {
        r.left.push_back("the " + std::string(kResumeTask) + " task: " + removed.error().message);
      } else {
        r.done.push_back(what);
      }
    } else if (state != "missing") {
      r.left.push_back("the Trel-Vik Resume task runs something else, so it was left alone");
    }
    addTray(r, tray, coding, whatIf, os);
    // The startup value is checked only outside what-if, so a what-if run never lists it.
    if (!whatIf && effects::StartupValue()) {
      if (auto removed = effects::RemoveStartupValue("Trelvik Tray"); !removed) {
        r.left.push_back("start at sign-in (Trelvik Tray): " + removed.error().message);
      } else {
        r.done.push_back("start at sign-in for the tray (Trelvik Tray)");
      }
    }
    return r;
  }
  // Linux and other systems have only the autostart entry to consider.
  const std::string state = resumeState(os);
  if (state == "registered") {
    removeFile(r, resumeAutostartFile(os), "the autostart entry that resumes this bench", whatIf);
  } else if (state != "missing") {
    r.left.push_back("the autostart entry runs something else, so it was left alone");
  }
  return r;
}

int Uninstall(const std::string& coding, const UninstallFlags& flags, const TrayRemover& tray, Os os) {
  // Without --integrations nothing is removed and the exit status is 0.
  if (!flags.integrations) {
    if (os == Os::Darwin) {
      ui::Println(
          "Trelvik is uninstalled by moving /Applications/Trelvik.app and /Applications/Perchwick.app to the "
          "Bin.");
    } else if (os == Os::Windows) {
      ui::Println(
          "Trelvik is uninstalled from Settings > Installed apps, or by running Trelvik-Uninstall.exe in its "
          "program folder.");
      ui::Println(
          "That removes the program, its Start menu and Installed apps entries, this account's PATH entry, and "
          "what this reply removes.");
    } else {
      ui::Println("Trelvik is uninstalled by removing ~/.local/bin/trelvik.");
    }
    ui::Println("");
    ui::Println(kHelpLine);
    return 0;
  }
  const Removals r = removeIntegrations(coding, flags.whatIf, tray, os);
  if (!flags.quiet) {
    const std::string verb = flags.whatIf ? "Would remove" : "Removed";
    // This line appears whenever done is empty, even if left has lines.
    if (r.done.empty()) ui::Println("Nothing this bench's setup added for this account is still here.");
    for (const auto& d : r.done) ui::Println("  " + verb + " " + d);
    for (const auto& n : r.notes) ui::Println("  " + n);
    for (const auto& l : r.left) ui::Println(ui::Warn("  left: " + l));
    ui::Println(
        "Your coding folder, planning folder, repositories, worktrees, session records, bench file, profile, "
        "sign-ins and separately installed tools were not touched.");
  }
  // Notes never affect the status; anything left makes it 1, even in quiet mode.
  return r.left.empty() ? 0 : 1;
}

}  // namespace trelvik::machine
