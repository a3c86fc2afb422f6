/*
 * Runs the update command. It gathers each tool's installed and latest version, then either lists
 * what would happen or updates each behind tool through the command its install method gives.
 * UpdateScene carries the coding folder, the optional single target, the tool rows, the plan, the
 * busy tools and the settings into both paths, and holdOf turns them into a hold for each row. A
 * real pass records a history line before each update, rewrites the version record at the end, and
 * writes held tools that ask for it to the staged list. Update also routes "rollback <tool>" and
 * refuses an unknown single word before anything is gathered.
 */
#include "machine/update.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/pkg.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/policy.hpp"
#include "maintain/settings.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// What the pass and the listing share.
struct UpdateScene {
  std::string coding;
  std::string target;  // empty: every tool
  ToolRows tools;
  require::Plan plan;
  // Passed to HoldOf; the tests show a tool that a session uses held this way.
  std::map<std::string, std::string> busy;
  maintain::Settings settings;

  // Tools that were not located get a shared static empty Found, so callers can read Path and
  // Method without a check; an empty Path then means not installed.
  const Found& foundOf(const std::string& tool) const {
    static const Found none;
    auto it = tools.found.find(tool);
    return it == tools.found.end() ? none : it->second;
  }
  Hold holdOf(const VersionRow& row) const {
    // The last argument says whether this row is the named target; the tests show a major version
    // change is taken only then.
    return HoldOf(row.Tool, row.Installed, row.Latest, plan, settings, busy, row.Tool == target);
  }
};

// Every row is listed even when a target is set, since the target only changes what holdOf
// decides. The version record is still written, so a dry run refreshes it while installing
// nothing.
void listUpdates(const UpdateScene& s, core::Time now) {
  for (const VersionRow& row : s.tools.rows) {
    std::string line = UpdateLine(row, s.foundOf(row.Tool));
    // Only a row that would update can be held; the held form keeps the versions but drops the
    // command.
    if (line.starts_with("would update")) {
      if (const Hold hold = s.holdOf(row); !hold.reason.empty())
        line = fmt::format("{}, {} is out - held: {}", row.Installed, row.Latest, hold.reason);
    }
    ui::Println(fmt::format("{:<9} {}", row.Tool, line));
  }
  ui::Println("That was a dry run: nothing was changed.");
  WriteVersions(s.coding, s.tools.rows, now);
}

int updatePass(UpdateScene& s, core::Time now) {
  // Taken over all rows before the target filter, so a named current tool still reads "Nothing was
  // updated" when other tools are behind.
  const bool anyBehind = !Behind(s.tools.rows).empty();
  std::vector<std::string> staged;
  int updated = 0;
  int failed = 0;
  for (VersionRow& row : s.tools.rows) {
    if (!s.target.empty() && row.Tool != s.target) continue;
    // A one-row Behind keeps the row only if its method and both versions are known and installed
    // sorts below latest.
    if (Behind({row}).empty()) continue;
    const Found& f = s.foundOf(row.Tool);
    const std::optional<Command> plan = UpdatePlan(f);
    // A method with no command here is skipped without a line; the dry-run listing says it cannot
    // be run.
    if (!plan) continue;
    if (const Hold hold = s.holdOf(row); !hold.reason.empty()) {
      ui::Println(fmt::format("{:<9} {} -> {} held: {}", row.Tool, row.Installed, row.Latest, hold.reason));
      // Only holds that ask for it are staged: the tests stage a busy tool but not a major change
      // or a kept tool.
      if (hold.stage) staged.push_back(row.Tool);
      continue;
    }
    // The history line comes first, so a rollback knows the version before
    // even when the update dies half-way.
    RecordChange(s.coding, row.Tool, row.Installed, row.Latest, row.Method, now);
    ui::Println(fmt::format("{:<9} updating {} -> {}: {}", row.Tool, row.Installed, row.Latest, plan->Text()));
    const effects::Captured got = effects::Package(plan->Exe, plan->Args);
    if (got.code != 0) {
      ui::Println(ui::Warn(fmt::format("{:<9} update failed ({} exited {}): {}", row.Tool, plan->Text(), got.code,
                                       LastNonEmpty(got.output))));
      ++failed;
      continue;
    }
    // In test mode the new version is taken to be the latest; otherwise the tool is asked, and an
    // empty answer keeps the latest.
    std::string now_installed = row.Latest;
    if (!effects::TestMode()) {
      if (std::string v = VersionText(f.Path); !v.empty()) now_installed = std::move(v);
    }
    ui::Println(fmt::format("{:<9} {} -> {}", row.Tool, row.Installed, now_installed));
    row.Installed = std::move(now_installed);
    ++updated;
  }
  // Written even when updates failed; a failed row keeps its old installed version, so the record
  // shows it still behind.
  WriteVersions(s.coding, s.tools.rows, now);
  if (!staged.empty()) {
    Stage(s.coding, staged);
    const char* them = staged.size() == 1 ? "it" : "them";
    ui::Println(fmt::format("Staged: {} - the background job applies {} once no session is using {}.",
                            core::JoinWords(staged, ", "), them, them));
  }
  // Any failure gives 1 even if other updates worked, and the summary and missing list then stay
  // unprinted.
  if (failed > 0) return 1;
  if (updated > 0) return 0;
  std::string line = anyBehind ? "Nothing was updated." : "Every installed tool is current.";
  // Only tools in the plan's required set with no path are listed as missing, in catalogue order.
  const std::set<std::string> required = RequiredSet(s.plan);
  std::vector<std::string> missing;
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    if (required.contains(name) && s.foundOf(name).Path.empty()) missing.push_back(name);
  }
  if (!missing.empty())
    line += " Not installed, and needed: " + core::JoinWords(missing, ", ") + " - reply " + ui::Act("setup") +
            " to install them.";
  ui::Println(line);
  return 0;
}

}  // namespace

// The first matching case wins: not located, dead link, store, unknown method, unknown latest,
// current, no runnable command, then behind. An empty installed version shows as "version
// unknown". Installed 0.7.0 against latest 0.6.0 compares at least equal, so it reads as current.
std::string UpdateLine(const VersionRow& row, const Found& f, Os os) {
  const std::string installed = row.Installed.empty() ? "version unknown" : row.Installed;
  if (f.Path.empty()) {
    if (f.Broken.empty()) return "not installed - reply setup to install it";
    return "its link " + f.Broken + " points at a missing file - reply fix to reinstall it";
  }
  if (f.Method == "store")
    return installed + ", from the Microsoft Store at " + f.Path + ", which keeps it current - update leaves it";
  if (f.Method.empty())
    return "installed at " + f.Path +
           ", not by a method update knows (winget, Homebrew, npm, apt, its own installer) - update leaves it";
  if (row.Latest.empty()) return installed + " - could not ask " + f.Method + " for the latest version";
  if (CompareVersions(row.Installed, row.Latest) >= 0) return installed + ", current";
  const std::optional<Command> plan = UpdatePlan(f, os);
  if (!plan) return fmt::format("{}, {} is out ({} cannot be run here)", row.Installed, row.Latest, f.Method);
  return fmt::format("would update {} -> {}: {}", row.Installed, row.Latest, plan->Text());
}

// Args are lowered before splitting, so case never matters. Two words starting with rollback go to
// Rollback, dry if either the environment or the flag says so. One word must name a catalogue
// tool, or 1 is returned before anything is gathered or written. Every other word count leaves the
// target empty and updates every tool.
int Update(const Env& e, bool dryRun, core::Time now) {
  UpdateScene s;
  s.coding = DevRootOf(e);
  const std::string lowered = core::Lower(e.Args);
  std::vector<std::string> words;
  for (std::string_view w : core::Fields(lowered)) words.emplace_back(w);

  if (words.size() == 2 && words[0] == "rollback") {
    Env rolling = e;
    rolling.DryRun = e.DryRun || dryRun;
    return Rollback(words[1], rolling, now);
  }
  if (words.size() == 1) {
    if (SpecOf(words[0]) == nullptr) {
      ui::Println(ui::Act("update takes a tool setup knows - git, gh, node, claude, codex or wrangler - or rollback "
                          "<tool>. Nothing was changed."));
      return 1;
    }
    s.target = words[0];
  }

  s.tools = GatherToolRows(false);
  s.plan = PlanOf(e);
  s.busy = BusyTools(e);
  // With no coding folder the default settings apply.
  s.settings = s.coding.empty() ? maintain::DefaultSettings() : maintain::ReadSettings(s.coding);
  if (dryRun) {
    listUpdates(s, now);
    return 0;
  }
  return updatePass(s, now);
}

}  // namespace trelvik::machine
