/*
 * Decides what happens to each available tool update, and keeps two plain-text files in the
 * bench's maintenance folder: a tab-separated history of version changes and a list of updates
 * staged until no session uses the tool. HoldOf gives the first reason to hold an update.
 * AutoTools runs only when settings ask for automatic tool updates; it applies free updates
 * through the package runner, records them, adjusts the staged list and installs required npm
 * tools that are missing. Rollback reads the tool's last history line and reinstalls the earlier
 * npm version, then records that change as well.
 */
#include "machine/policy.hpp"

#include <unistd.h>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/pkg.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/tools.hpp"
#include "maintain/maintain.hpp"
#include "maintain/settings.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {

// The checks run in a fixed order and the first match decides: a kept version, a plan pin, a major
// change the user did not name, then a session using the tool. Only the busy case sets stage, so a
// kept or pinned tool is never staged even when busy. Example: gh 2.9 -> 3.0, named and busy, gets
// the busy reason with stage true.
Hold HoldOf(const std::string& tool, const std::string& installed, const std::string& latest,
            const require::Plan& plan, const maintain::Settings& settings,
            const std::map<std::string, std::string>& busy, bool named) {
  if (settings.Kept(tool, tool)) return {"you asked to keep its version (settings unkeep " + tool + " releases it)", false};
  if (std::vector<require::Need> pins = plan.Holds(tool, installed, latest); !pins.empty())
    return {pins[0].Source + " pins it to " + pins[0].Constraint, false};
  // When the verdict is not Known, this check holds nothing and the update goes on to the busy
  // test.
  if (const require::Verdict same = require::SameMajor(installed, latest); same.Known && !same.Holds && !named)
    return {"a major version change; reply update " + tool + " to take it", false};
  if (auto it = busy.find(tool); it != busy.end())
    return {it->second + " is using it; it is applied when no session needs it", true};
  return {};
}

std::string HistoryFile(const std::string& codingFolder) {
  return core::Join(maintain::Dir(codingFolder), "tool-history.md");
}

std::string StagedFile(const std::string& codingFolder) {
  return core::Join(maintain::Dir(codingFolder), "staged-updates.md");
}

void RecordChange(const std::string& codingFolder, const std::string& tool, const std::string& before,
                  const std::string& after, const std::string& method, core::Time now) {
  // A change with an empty before version is not written, since such a line would give Rollback
  // nothing to go back to.
  if (codingFolder.empty() || before.empty()) return;
  // If the folder cannot be created, the change simply goes unrecorded; the caller is not told.
  if (!core::MakeDirs(maintain::Dir(codingFolder), 0755)) return;
  // The line has five tab-separated fields: stamp, tool, before, after and method. PreviousOf
  // depends on exactly this count and order.
  const std::string line =
      benchfile::Stamp(now) + "\t" + tool + "\t" + before + "\t" + after + "\t" + method + "\n";
  (void)core::AppendFile(HistoryFile(codingFolder), line, 0644);
}

Previous PreviousOf(const std::string& codingFolder, const std::string& tool) {
  Previous last;
  auto data = core::ReadFile(HistoryFile(codingFolder));
  // A missing history gives an empty Previous, which Rollback reports as nothing to roll back to.
  if (!data) return last;
  // Line ends are normalised first, so CRLF lines still split into fields without a trailing
  // carriage return on the method.
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    const std::vector<std::string_view> fields = core::Split(line, '\t');
    // Lines without exactly five fields, or for another tool, are skipped, and the tool match is
    // case-sensitive. Each later match overwrites the earlier one, so the last line for the tool
    // wins.
    if (fields.size() != 5 || fields[1] != tool) continue;
    last = {std::string(fields[2]), std::string(fields[4])};
  }
  return last;
}

std::set<std::string> Staged(const std::string& codingFolder) {
  std::set<std::string> out;
  auto data = core::ReadFile(StagedFile(codingFolder));
  if (!data) return out;
  for (std::string_view line : core::Split(*data, '\n')) {
    const std::string_view t = core::TrimSpace(line);
    // Each remaining trimmed line names one tool. The header WriteStaged writes starts with '#'
    // and is skipped, and duplicate names collapse in the set.
    if (t.empty() || t.starts_with('#')) continue;
    out.emplace(t);
  }
  return out;
}

void WriteStaged(const std::string& codingFolder, const std::set<std::string>& tools) {
  const std::string file = StagedFile(codingFolder);
  std::string text = "# Tool updates waiting until no session uses the tool. Written by trelvik.\n";
  bool any = false;
  // Names are written in catalogue order rather than set order, and names not in the catalogue are
  // dropped. Example: {wrangler, gh, codex} is written as gh, codex, wrangler.
  for (const Spec& s : Catalogue()) {
    if (!tools.contains(std::string(s.Name))) continue;
    text += std::string(s.Name) + "\n";
    any = true;
  }
  // An empty list removes the file instead of leaving only the header.
  if (!any) {
    (void)::unlink(file.c_str());
    return;
  }
  (void)WriteText(file, text, 0644);
}

void Stage(const std::string& codingFolder, const std::vector<std::string>& tools) {
  if (codingFolder.empty()) return;
  // Merges the new tools into what is already staged rather than replacing it.
  std::set<std::string> set = Staged(codingFolder);
  set.insert(tools.begin(), tools.end());
  WriteStaged(codingFolder, set);
}

bool NpmPrefixWritable() {
  const std::optional<std::string> prefix = NpmGlobalPrefix();
  return prefix && ::access(prefix->c_str(), W_OK) == 0;
}

std::vector<std::string> AutoTools(const Env& e, const std::vector<VersionRow>& rows, core::Time now) {
  std::vector<std::string> lines;
  const std::string coding = DevRootOf(e);
  if (coding.empty()) return lines;
  const maintain::Settings settings = maintain::ReadSettings(coding);
  // Notify mode, any value other than "auto", or paused maintenance returns no lines and runs no
  // package command.
  if (settings.Paused || settings.ToolUpdates != "auto") return lines;

  const require::Plan plan = PlanOf(e);
  const std::map<std::string, std::string> busy = BusyTools(e);
  const std::map<std::string, Found> found = LocateAll();
  // The staged set is loaded here and written back once at the end, so entries for skipped or
  // failed tools survive.
  std::set<std::string> staged = Staged(coding);

  for (const VersionRow& row : Behind(rows)) {
    // Only npm, native and brew installs are updated automatically; rows with any other method,
    // such as apt, are left alone.
    if (row.Method != "npm" && row.Method != "native" && row.Method != "brew") continue;
    auto f = found.find(row.Tool);
    if (f == found.end() || f->second.Path.empty()) continue;
    // named is false, so every major version change is held for an explicit update.
    const Hold hold = HoldOf(row.Tool, row.Installed, row.Latest, plan, settings, busy, false);
    if (!hold.reason.empty()) {
      // Only a hold that allows staging (a busy tool) adds the tool to the staged set; kept,
      // pinned and major holds do not.
      if (hold.stage) staged.insert(row.Tool);
      continue;
    }
    const std::optional<Command> update = UpdatePlan(f->second);
    if (!update) continue;
    // The history line is written before the package command runs, whatever its result.
    RecordChange(coding, row.Tool, row.Installed, row.Latest, row.Method, now);
    const effects::Captured got = effects::Package(update->Exe, update->Args);
    if (got.code != 0) {
      lines.push_back("update of " + row.Tool + " failed: " + LastNonEmpty(got.output));
      continue;
    }
    // Only a successful update clears the tool's staged entry.
    staged.erase(row.Tool);
    lines.push_back("updated " + row.Tool + " " + row.Installed + " -> " + row.Latest + " (no session was using it)");
  }

  const std::set<std::string> required = RequiredSet(plan);
  std::optional<bool> canInstall;  // node is there and npm's folder writable, asked once
  for (const Spec& s : Catalogue()) {
    const std::string name(s.Name);
    // Second pass: required tools with an npm package that are not located get installed at
    // latest. claude and any tool a session is using are skipped.
    if (!required.contains(name) || s.Npm.empty() || name == "claude" || busy.contains(name)) continue;
    auto f = found.find(name);
    if (f != found.end() && !f->second.Path.empty()) continue;
    // The node and prefix check runs at most once, and only when some tool needs installing. If it
    // fails, the loop stops for all remaining tools.
    if (!canInstall) canInstall = !Locate("node").Path.empty() && NpmPrefixWritable();
    if (!*canInstall) break;
    const effects::Captured got = effects::Package(NpmExe(), {"install", "-g", std::string(s.Npm) + "@latest"});
    if (got.code == 0) {
      lines.push_back("installed " + name + ", which " + plan.Why(name) + " needs; it may still need its sign-in - reply setup");
    } else {
      lines.push_back("could not install " + name + ": " + LastNonEmpty(got.output));
    }
  }
  WriteStaged(coding, staged);
  return lines;
}

// Refusals come in order: an unknown tool, no history, a method other than npm now or at the last
// change, then a session using the tool. Each refusal prints its reason and returns 1 without
// running anything.
int Rollback(const std::string& tool, const Env& e, core::Time now) {
  const std::string coding = DevRootOf(e);
  const Spec* row = SpecOf(tool);
  if (row == nullptr) {
    ui::Println(ui::Act("update rollback takes a tool setup knows: git, gh, node, claude, codex or wrangler. Nothing was changed."));
    return 1;
  }
  const Previous prev = PreviousOf(coding, tool);
  if (prev.version.empty()) {
    ui::Println("No earlier version of " + tool + " is recorded on this bench, so there is nothing to roll back to.");
    return 1;
  }
  const Found f = Locate(tool);
  // Both the recorded method and the current install must be npm, and the spec must name an npm
  // package, because going back is done only with npm install -g package@version.
  if (prev.method != "npm" || f.Method != "npm" || row->Npm.empty()) {
    ui::Println(tool + " was " + prev.version + " before its last update, but " +
                (f.Method.empty() ? std::string("its install method") : f.Method) +
                " cannot install a named version from here; its own installer can. Nothing was changed.");
    return 1;
  }
  const std::map<std::string, std::string> busy = BusyTools(e);
  if (auto it = busy.find(tool); it != busy.end()) {
    ui::Println(it->second + " is using " + tool + " now; reply update rollback " + tool +
                " once it has finished. Nothing was changed.");
    return 1;
  }
  const Command c{.Exe = NpmExe(), .Args = {"install", "-g", std::string(row->Npm) + "@" + prev.version}};
  // A dry run prints the command and returns 0 before any package runs or any history is written.
  if (e.DryRun) {
    ui::Println("would roll " + tool + " back to " + prev.version + ": " + c.Text());
    return 0;
  }
  ui::Println("rolling " + tool + " back to " + prev.version + ": " + c.Text());
  const effects::Captured got = effects::Package(c.Exe, c.Args);
  if (got.code != 0) {
    ui::Println(ui::Warn(tool + " was not rolled back: " + LastNonEmpty(got.output)));
    return 1;
  }
  // The version the record shows (its last row for the tool) is the one
  // rolled back from. The record itself stays as it is until the next
  // refresh: were it to show the older version now, the background job's
  // automatic updates would take the tool straight back.
  std::string from;
  for (const VersionRow& r : ReadVersions(coding).rows) {
    if (r.Tool == tool) from = r.Installed;
  }
  // When the versions record has a row for the tool, the rollback is written with that version as
  // before, so a second rollback returns to it.
  if (!from.empty()) RecordChange(coding, tool, from, prev.version, "npm", now);
  ui::Println(tool + " is " + prev.version + " again.");
  return 0;
}

}  // namespace trelvik::machine
