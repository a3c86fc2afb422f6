// The tools step of setup and the install of one tool.

#include "machine/install.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "benchfile/find.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/pkg.hpp"
#include "effects/userpath.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "ui/color.hpp"

namespace trelvik::machine {

// Returns the note to show, or an empty string when nothing changed: npm's prefix was already
// writable, was already the user's .local folder, or the config command failed.
std::string NpmUserPrefix() {
  // A prefix npm cannot name is set to the user folder as well: global
  // installs then need no sudo whatever npm's default was.
  const std::optional<std::string> prefix = NpmGlobalPrefix();
  if (prefix && ::access(prefix->c_str(), W_OK) == 0) return {};
  const std::string user = core::Join(HomeDir(), ".local");
  if (prefix && benchfile::SamePath(*prefix, user)) return {};
  if (effects::Attached("install", NpmExe(), {"config", "set", "prefix", user}) != 0) return {};
  return "set npm's global prefix to " + user + " in ~/.npmrc, so global installs need no sudo";
}

bool Install(const Spec& row, bool ask, const Say& say, std::vector<std::string>* changes, Os os) {
  const std::string name(row.Name);
  // On Linux, npm-installed tools other than claude get the user prefix before their install runs.
  if (os == Os::Linux && !row.Npm.empty() && name != "claude") {
    if (std::string change = NpmUserPrefix(); !change.empty()) {
      say(change);
      if (changes != nullptr) changes->push_back(change);
    }
  }
  const InstallPlan plan = InstallPlanFor(row, ask, os);
  if (!plan.refusal.empty()) {
    say(ui::Warn(name + " was not installed: " + plan.refusal));
    return false;
  }
  // Commands run in order, and the first non-zero exit stops the install, naming that command and
  // its code.
  for (const Command& c : plan.commands) {
    say(c.Text());
    if (const int status = RunCommand(c); status != 0) {
      say(ui::Warn(fmt::format("{} was not installed: {} exited with code {}", name, c.Text(), status)));
      return false;
    }
  }
  // Refreshes this process's PATH and puts npm's global bin and the local bin first, so Locate can
  // find the new tool without a new terminal.
  effects::RefreshPath([os](std::string_view entry) { return ExpandVars(entry, os); });
  PrependProcessPath(NpmGlobalBin(os), os);
  PrependProcessPath(LocalBin(os), os);
  // Reports the last command of the plan, so reaching this line needs a plan with at least one
  // command.
  if (changes != nullptr) changes->push_back("installed " + name + " (" + plan.commands.back().Text() + ")");
  if (Found f = Locate(row.Name, os); !f.Path.empty()) {
    say(name + " is installed: " + f.Path);
  } else {
    say(name + " is installed; a terminal opened from now on finds it");
  }
  return true;
}

void ToolsStep(Run& r, Os os) {
  const require::Plan plan = PlanOf(r.env);
  const std::set<std::string> needed = RequiredSet(plan);
  std::vector<std::string> skipped;
  for (const Spec& row : Catalogue()) {
    const std::string name(row.Name);
    const Found f = Locate(row.Name, os);
    // Tools already found are left as they are; missing ones that nothing needs are collected into
    // one note.
    if (!f.Path.empty()) continue;
    if (!needed.contains(name)) {
      skipped.push_back(name);
      continue;
    }
    r.step("Installing " + name, row.Why);
    // A dead link is removed before the install and recorded among the outside changes.
    if (!f.Broken.empty() && std::remove(f.Broken.c_str()) == 0) {
      r.say("removed the dead link " + f.Broken);
      r.outside.push_back("removed the dead link " + f.Broken);
    }
    if (!Install(row, r.interactive, [&r](std::string_view t) { r.say(t); }, &r.outside, os)) {
      ++r.failed;
      r.unfinished.push_back(name);
    }
  }
  // The note says "it" for one skipped tool and "them" for two or more.
  if (!skipped.empty())
    r.notes.push_back("Not installed, because nothing you have selected needs " +
                      std::string(skipped.size() == 1 ? "it" : "them") + ": " + core::JoinWords(skipped, ", ") +
                      ". Setup installs one when a brief or project asks for it.");
  // A need the catalogue does not list gets a note only when its tool is missing.
  for (const require::Need& n : plan.Unlisted)
    if (Locate(n.Tool, os).Path.empty())
      r.notes.push_back(n.Tool + " is needed by " + n.Source +
                        " but is not one setup installs; that project's instructions say how to set it up.");
}

}  // namespace trelvik::machine
