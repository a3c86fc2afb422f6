#pragma once
// The six outside tools setup looks after (git, gh, Node.js, Claude Code,
// Codex, wrangler): the catalogue, how a tool is found and how it was
// installed, which version it reports, how versions are ordered, and the
// commands that install, update and ask for the newest version of each.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.hpp"

namespace trelvik::machine {

// One row of the catalogue.
struct Spec {
  std::string_view Name;
  std::string_view Why;
  std::string_view Winget;
  std::vector<std::string_view> Brew;
  std::string_view Apt;
  std::string_view Dnf;
  std::string_view Npm;
  std::string_view NativeSh;
  std::string_view NativeCmd;
  std::vector<std::string_view> SignIn;
  std::string_view SignWhy;
};

// The catalogue in its fixed order.
std::span<const Spec> Catalogue();
// The row named exactly `name`; null for any other name.
const Spec* SpecOf(std::string_view name);
// The catalogue's names, in order.
std::vector<std::string> CatalogueNames();

// GitHub's public host name, for gh's sign-in and hosts file.
inline constexpr std::string_view kGitHubHost = "github.com";

// One tool as discovered.
struct Found {
  const Spec* spec = nullptr;  // null for a name outside the catalogue
  std::string Path;            // the first runnable file on the search path
  std::string Broken;          // the first dangling link met
  std::string ScriptOnly;      // Windows: a lone .ps1 named after the tool
  std::string Method;          // "native", "npm", "brew", "apt", "dnf", "winget", "store" or empty
  std::string Version;         // filled only by ProbeVersions
};

// This process's PATH folders, then ~/.local/bin.
std::vector<std::string> PathDirs(Os os = kOs);
Found Locate(std::string_view name, Os os = kOs);
// Every catalogue tool, by name; versions are not probed.
std::map<std::string, Found> LocateAll(Os os = kOs);
// "apt", "dnf" or empty (only on Linux).
std::string LinuxPM(Os os = kOs);
// How the file at `path` was installed.
std::string MethodOf(std::string_view name, const std::string& path, Os os = kOs);

// The first dotted version number of a text, or empty.
std::string VersionIn(std::string_view text);
// The first three numbers of a version, as digit strings without leading
// zeros ("" for 0 or a missing part), so that numbers of any length compare
// exactly.
struct VersionParts {
  std::string major, minor, patch;
};
std::optional<VersionParts> VersionPartsOf(std::string_view text);
// -1, 0 or 1; 0 when either text holds no version.
int CompareVersions(std::string_view a, std::string_view b);
// The version the file reports for "--version" (exit status 0 only).
std::string VersionText(const std::string& path);
// Probes every located tool's version side by side.
void ProbeVersions(std::map<std::string, Found>& found);

std::string NpmExe(Os os = kOs);
// npm's global prefix folder as "npm prefix -g" names it; none when npm
// fails or names none.
std::optional<std::string> NpmGlobalPrefix();
std::string WingetExe(Os os = kOs);
std::string BrewExe(Os os = kOs);

// ---- Commands ----

// One planned outside command.
struct Command {
  std::string Exe;
  std::vector<std::string> Args;
  std::string Download;  // an installer script fetched first; it runs as the last argument

  // How messages name it.
  std::string Text() const;
  bool operator==(const Command&) const = default;
};

// The command line with administrator rights: itself for root, "sudo" when
// questions may be asked, "sudo -n" otherwise.
Command Sudo(bool ask, std::vector<std::string> line, bool root);
Command Sudo(bool ask, std::vector<std::string> line);

// The commands that install a tool, in order, or why it cannot be installed
// here (exactly one of the two is not empty).
struct InstallPlan {
  std::vector<Command> commands;
  std::string refusal;
};
InstallPlan InstallPlanFor(const Spec& row, bool ask, Os os = kOs);
// The one command that updates a found tool; none for a tool setup does not
// update.
std::optional<Command> UpdatePlan(const Found& f, Os os = kOs);
// The newest version the tool's installer offers, or empty.
std::string LatestVersion(const Found& f, Os os = kOs);
// The version in brew's "info --json=v2" answer, or empty.
std::string BrewVersion(std::string_view json);
// Runs one install command attached to the terminal; an installer script is
// fetched first into a fresh private folder and exactly that file runs.
int RunCommand(const Command& c);

}  // namespace trelvik::machine
