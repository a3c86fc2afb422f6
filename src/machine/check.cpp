/*
 * Prints a read-only health sheet for this machine and bench in a fixed order: the folders and
 * profile binding, the tools and their pins, the tool defaults, this bench's integrations,
 * uncloned repos, then leftover records and worktrees, followed by the summary. Each helper adds
 * rows to one shared sheet and, for each problem, labels it with needSetup or needFix so summary()
 * runs after all the rows. Sections whose inputs are absent are skipped: no coding folder skips
 * the bench section, and no bench skips repos and leftovers. checkReport returns 0 whatever it
 * finds.
 */
#include "machine/check.hpp"

#include <fmt/format.h>

#include <map>

#include "benchfile/bench.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/clones.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/profile.hpp"
#include "machine/records.hpp"
#include "machine/resume.hpp"
#include "machine/sheet.hpp"
#include "machine/shims.hpp"
#include "machine/signin.hpp"
#include "machine/skill.hpp"
#include "machine/terminalpath.hpp"
#include "machine/terminalprofile.hpp"
#include "machine/tools.hpp"
#include "machine/wterminal.hpp"
#include "machine/appbundle.hpp"
#include "machine/banner.hpp"
#include "portal/reach.hpp"
#include "toolcfg/ready.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::machine {
namespace {

// A missing BENCH.md and an empty coding path give the same "not set up" row. The profile counts
// as bound only when both UserIdentity and UserProfile are set, which is the same rule BindStep
// uses to skip binding.
void folders(sheet& s, const CheckInput& in) {
  if (in.Coding.empty() || in.Bench == nullptr) {
    s.plain("coding folder", "not set up: there is no BENCH.md yet", false);
    s.needSetup("BENCH.md");
  } else if (IsDir(in.Coding)) {
    s.plain("coding folder", in.Coding, true);
  } else {
    s.plain("coding folder", in.Coding + "   (does not exist yet)", false);
  }
  const std::string planning = in.Bench != nullptr ? in.Bench->PlanningFolder : "";
  // The literal "UNKNOWN" planning folder is treated like an empty one and sent to setup, not
  // reported as unreachable.
  if (planning.empty() || planning == "UNKNOWN") {
    s.plain("planning folder", "unknown - setup asks for it", false);
    s.needSetup("planning folder");
  } else if (IsDir(planning)) {
    s.plain("planning folder", planning, true);
  } else {
    s.plain("planning folder", planning + "   (not reachable from here)", false);
  }
  if (in.Bench == nullptr) return;
  if (!in.Bench->UserIdentity.empty() && !in.Bench->UserProfile.empty()) {
    s.status("personal profile", "bound", in.Bench->UserProfile, true);
  } else {
    s.status("personal profile", "not bound", "setup binds it once gh is signed in", false);
    s.needSetup("profile");
  }
  const portal::Reachability r = portal::Reach(in.BenchPath, *in.Bench, in.Coding);
  // The portal row appears only when the bench has a portal. Its pass or fail comes straight from
  // the reachability probe.
  if (r.HasPortal) s.status("portal", r.Passed ? "reachable" : "unreachable", r.Line, r.Passed);
}

// The row of one catalogue tool, with the sign-in of a tool that has one.
void catalogueRow(sheet& s, const Spec& spec, const Found& f, const require::Plan& plan, bool required,
                  const std::string& coding) {
  // The checks run in order, and the first failing one decides the row. First, a tool that is not
  // required and not found is fine as "not needed". Then come a dangling link, a missing tool, and
  // a tool that cannot start. Only a tool that starts reaches the version and sign-in checks.
  const std::string name(spec.Name);
  if (!required && f.Path.empty()) {
    s.status(name, "not needed", "nothing you have selected requires it; setup installs it when something does", true);
    return;
  }
  if (f.Path.empty() && !f.Broken.empty()) {
    s.status(name, "broken link", f.Broken + " points at a missing file", false);
    s.needFix(name);
    return;
  }
  if (f.Path.empty()) {
    const std::string who = "required by " + plan.Why(name);
    s.status(name, "missing", f.ScriptOnly.empty() ? who : "only " + f.ScriptOnly + ", which is never started - " + who,
             false);
    s.needSetup(name);
    return;
  }
  if (const Status start = toolcfg::CanStart(name, f.Path); !start) {
    s.status(name, "broken", start.error().message, false);
    s.needFix(name);
    return;
  }
  std::string detail = f.Method.empty() ? f.Path : f.Path + "  (" + f.Method + ")";
  bool fine = true;
  const bool signs = !spec.SignIn.empty();
  // gh's account is always checked, required or not, because binding a profile depends on it.
  // Other tools' sign-ins are only judged when something required needs them.
  if (signs && name == "gh") {
    if (const std::string account = GhAccount(f.Path); !account.empty()) {
      detail = "signed in as " + account + " - " + detail;
    } else {
      detail = "NOT signed in - " + detail;
      fine = false;
      s.needSetup("gh sign-in");
    }
  } else if (signs && required && !SignInProblem(name, coding, false).empty()) {
    detail = "probably not signed in - " + detail;
    fine = false;
    s.needSetup(name + " sign-in");
  }
  // An empty version prints as "?" without making the row fail.
  s.status(name, f.Version.empty() ? "?" : f.Version, detail, fine);
}

// The catalogue's tools, the needs of tools outside it, the pins projects
// hold by themselves, unmet needs and pins that disagree.
void toolRows(sheet& s, const std::map<std::string, Found>& found, const require::Plan& plan,
              const std::string& coding) {
  // versionOf returns an empty string for a tool that was not located, and the unmet-pin loop
  // below skips such tools.
  const std::set<std::string> required = RequiredSet(plan);
  const auto versionOf = [&](const std::string& tool) {
    auto it = found.find(tool);
    return it == found.end() ? std::string() : it->second.Version;
  };
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    auto it = found.find(name);
    // A catalogue tool absent from `found` gets a Found holding only its spec. Its empty Path then
    // gives "not needed" or "missing".
    catalogueRow(s, spec, it == found.end() ? Found{.spec = &spec} : it->second, plan, required.contains(name), coding);
  }
  // Tools outside the catalogue are located one by one here. Setup never installs them, so a
  // missing one points to its project's instructions.
  for (const require::Need& n : plan.Unlisted) {
    const std::string pin = n.Constraint.empty() ? "" : " " + n.Constraint;
    if (const Found f = Locate(n.Tool); !f.Path.empty()) {
      s.status(n.Tool, "", f.Path + "  (needed by " + n.Source + pin + ")", true);
    } else {
      s.status(n.Tool, "missing",
               "needed by " + n.Source + pin + " - not one setup installs; its project's instructions say how", false);
    }
  }
  for (const require::Need& n : plan.Local) s.status(n.Tool, "project-pinned", n.Constraint + " in " + n.Source, true);
  // Pins are compared only with a known installed version. A mismatch is reported, never acted on.
  for (const std::string& tool : plan.Tools) {
    const std::string installed = versionOf(tool);
    if (installed.empty()) continue;
    for (const require::Need& n : plan.Unmet(tool, installed))
      s.status(tool, installed,
               "does not meet " + n.Source + " (" + n.Constraint + "); the installed one is left as it is", false);
  }
  for (const require::Conflict& c : plan.Conflicts) {
    std::vector<std::string> wants;
    for (const require::Need& n : c.Needs) wants.push_back(n.Source + " " + n.Constraint);
    s.status(c.Tool, "pins disagree", core::JoinWords(wants, "; "), false);
  }
}

// The columns are left-aligned at widths 24 and 10 so rows line up. For example, an unset model
// prints "(the tool's default)", which is 20 characters padded to 24.
void toolDefaults(const sheet& s) {
  s.blank();
  s.heading("Tool defaults");
  for (const toolcfg::Defaults& d : toolcfg::ToolDefaults()) {
    s.plain(d.Tool,
            fmt::format("model {:<24} effort {:<10} {}", d.Model.empty() ? "(the tool's default)" : d.Model,
                        d.Effort.empty() ? "(not set)" : d.Effort, d.File),
            true);
  }
  s.blank();
}

// The Terminal profile and the launcher app.
void macDesktop(sheet& s, const std::string& coding) {
  // Only the state "present" counts as fine. Any other state is shown as it is and sent to setup.
  const std::string profile = terminalProfileState(coding);
  s.status("Terminal profile", profile, kTerminalProfileName, profile == "present");
  if (profile != "present") s.needSetup("Terminal profile");
  const std::string app = appState(coding);
  s.status("Perchwick.app", app, appBundle(), app == "present");
  if (app != "present") s.needSetup("Perchwick.app");
}

// Windows Terminal's profile and the Start-menu entry.
void windowsDesktop(sheet& s, const std::string& coding, Os os) {
  // A Terminal profile that is present but whose load status is unknown (loaded.known false) is
  // reported as present. A known unloaded profile needs a restart of Windows Terminal, so it goes
  // to fix, not setup.
  if (wtExe(os).empty()) {
    s.status("Terminal profile", "no Terminal", "Windows Terminal is not installed; sessions open in console windows",
             true);
  } else if (const std::string fragment = fragmentState(coding, os); fragment != "present") {
    s.status("Terminal profile", fragment, fragmentFile(os), false);
    s.needSetup("Terminal profile");
  } else if (const ProfileLoaded loaded = profileLoaded(os); loaded.known && !loaded.loaded) {
    s.status("Terminal profile", "not loaded", "close every Windows Terminal window and open it again", false);
    s.needFix("Terminal profile");
  } else {
    s.status("Terminal profile", "present", fragmentFile(os), true);
  }
  const std::string shortcut = shortcutState(coding, os);
  s.status("Start menu", shortcut, shortcutFile(os), shortcut == "present");
  if (shortcut != "present") s.needSetup("Start menu entry");
}

void thisBench(sheet& s, const CheckInput& in, const std::map<std::string, std::string>& located, Os os) {
  s.heading("This bench");
  for (const std::string& name : shimNames()) {
    const std::string state = shimState(in.Coding, name, os);
    // The state "stale" is reported as an older version. Any state other than "present" or "stale"
    // is reported as missing.
    const std::string word = state == "present" ? "present" : state == "stale" ? "older version" : "missing";
    s.status(name + " shim", word, shimFile(in.Coding, name, os), state == "present");
    if (state != "present") s.needSetup(name + " shim");
  }
  if (const auto missing = pathMissing(in.Coding, os); !missing.empty()) {
    s.status("PATH", "missing", core::JoinWords(shortPaths(missing), ", "), false);
    s.needFix("PATH");
  } else {
    s.status("PATH", "ok", "", true);
  }
  if (os == Os::Darwin) macDesktop(s, in.Coding);
  if (os == Os::Windows) windowsDesktop(s, in.Coding, os);
  const std::string resume = resumeState(os);
  s.status("resume task", resume, "reopens what a restart cut off", resume == "registered");
  if (resume != "registered") s.needSetup("resume task");
  if (const std::string arso = arsoState(); !arso.empty()) {
    s.status("restart sign-on", arso, "the resume task waits for you to sign in after a restart", true);
  }
  // The tray rows appear only when the caller supplied a look-up and it returned facts. The choice
  // "off" is always fine, running or not.
  if (const std::optional<TrayFacts> tray = in.Tray ? in.Tray(in.Coding) : std::nullopt) {
    if (tray->Choice == "off") {
      s.status("tray", tray->Running ? "running" : "off", "start at sign-in is off, as you chose; its menu turns it on",
               true);
    } else if (tray->Current && tray->Running) {
      s.status("tray", "running", "starts when you sign in (" + tray->Where + ")", true);
    } else if (tray->Current) {
      s.status("tray", "not running", "starts when you sign in; reply setup to start it now", false);
      s.needSetup("tray");
    } else {
      s.status("tray", tray->Running ? "running" : "not running", "start at sign-in is not set up for this program",
               false);
      s.needSetup("tray");
    }
  }
  // skillTools receives only tools that were located, so skills are judged only for tools this
  // machine has.
  for (const skillTarget& t : skillTools(located, os)) {
    const std::string state = skillState(t);
    s.status("skill for " + t.Tool, state, core::Dir(t.File), state == "present");
    if (state != "present") s.needSetup("skill for " + t.Tool);
  }
  s.blank();
}

void repos(const sheet& s, const CheckInput& in) {
  const std::vector<pendingRepo> pending = uncloned(in.BenchPath, in.Bench);
  if (pending.empty()) return;
  std::vector<std::string> names;
  for (const auto& p : pending) names.push_back(p.Repo);
  s.heading("Repos");
  // Uncloned repos are a fine row, because sessions clone on demand. The section only appears when
  // at least one repo is pending.
  s.status("not cloned", plural(static_cast<long>(pending.size()), "repo"),
           core::JoinWords(names, ", ") + " - each is cloned when a session needs it", true);
  s.blank();
}

// Adds its rows after the previous section without a heading of its own, and only when stale
// records or leftover worktrees exist.
void leftovers(sheet& s, const CheckInput& in) {
  const std::vector<std::string> folders = sessionFolders(in.BenchPath, in.Bench);
  if (const auto gone = goneRecords(folders, benchfile::NameOf(in.Bench)); !gone.empty()) {
    s.status("records", plural(static_cast<long>(gone.size()), "row"), "say running, but their runner and tool are gone",
             false);
    s.needFix("records");
  }
  if (const auto left = leftWorktrees(in.Coding, folders); !left.empty()) {
    s.status("worktrees", plural(static_cast<long>(left.size()), "worktree"), "left behind in " + in.Coding, false);
    s.needFix("worktrees");
  }
}

}  // namespace

int checkReport(const CheckInput& in, Os os) {
  sheet s;
  const std::string name = benchfile::NameOf(in.Bench);
  s.heading("trelvik check — " + name);
  s.blank();
  folders(s, in);
  s.blank();
  s.heading("Tools", "   (required: what your selected work needs; the rest is only available)");
  std::map<std::string, Found> found = LocateAll(os);
  // Versions are probed before toolRows, which reads them for the version column and the pin
  // checks.
  ProbeVersions(found);
  toolRows(s, found, PlanOf(in.Work), in.Coding);
  std::map<std::string, std::string> located;
  // Only tools with a path are passed on, so the bench section sees just what was found on this
  // machine.
  for (const auto& [tool, f] : found)
    if (!f.Path.empty()) located[tool] = f.Path;
  toolDefaults(s);
  if (!in.Coding.empty()) thisBench(s, in, located, os);
  if (in.Bench != nullptr && !in.BenchPath.empty()) repos(s, in);
  if (in.Bench != nullptr && !in.BenchPath.empty() && !in.Coding.empty()) leftovers(s, in);
  s.summary();
  return 0;
}

}  // namespace trelvik::machine
