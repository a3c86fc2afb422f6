// The `restart` reply and the `--project-action` switch: acts on the
// machine and on the person's project selection, never on rows.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/text.hpp"
#include "effects/repo.hpp"
#include "launcher/replies.hpp"
#include "projects/context.hpp"
#include "projects/definitions.hpp"
#include "projects/identity.hpp"
#include "projects/selection.hpp"
#include "state/keys.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher::detail {
namespace {

// Prints the line as an action line and returns exit status 1, which every refusal in this file
// answers with.
int refused(const std::string& line) {
  ui::Println(ui::Act(line));
  return 1;
}

}  // namespace

// Refuses while any session on the board is running, queued, stalled or waiting and its record
// names this bench, compared without regard to case; otherwise it asks the system to restart.
// Answer's second field is true only when the restart was accepted, which ends the launcher.
Answer restartReply(L& l, const Reply&) {
  std::vector<std::string> busy;
  // With no board loaded, no session counts as busy.
  if (l.Board) {
    for (const board::SessionPtr& row : l.Board->Sessions) {
      const std::string& s = row->State;
      if (s != "running" && s != "queued" && s != "stalled" && s != "waiting") continue;
      // A row without a record cannot be tied to a bench, so it is not counted.
      if (row->Record && core::EqualFold(row->Record->Get(state::key::kBench), l.Bench->Name))
        busy.push_back(row->Name);
    }
  }
  if (!busy.empty())
    return {refused(fmt::format(
                "restart refused: {} running or waiting on this bench - {}. Let them finish, or close them first.",
                busy.size(), core::JoinWords(busy, ", "))),
            false};
  // Checked after the busy check, so a dry run still reports busy sessions, but before any system
  // call.
  if (l.Opt.DryRun) {
    ui::Println("DRY RUN - would restart this machine now.");
    return {0, false};
  }
  // A refused restart does not end the launcher: the answer carries status 1 and keeps it running.
  if (!effects::Restart()) return {refused("the restart was refused by the system; nothing was started."), false};
  ui::Println(ui::Act(
      "restarting in 5 seconds. Rows this bench had running reopen at your logon when setup has added the resume "
      "task."));
  // The machine is going down: the launcher ends here with success.
  return {0, true};
}

// Matches the action word without regard to case. list needs no binding. Every other word first
// needs a bound bench and a signed-in identity equal to the bound one, so an unknown word on an
// unbound bench reports the missing binding, not the bad word.
Answer projectActionReply(L& l, const Reply&) {
  const std::string action = core::Lower(l.Opt.ProjectAct);
  const benchfile::Config& bench = *l.Bench;
  if (action == "list") {
    const Result<std::vector<projects::Project>> found = projects::Discover(bench.PlanningFolder);
    if (!found) return {refused("The planning folder could not be read: " + found.error().message), false};
    for (const projects::Project& p : *found)
      if (p.Status == "Active" || l.Opt.AllStatuses) ui::Println(fmt::format("{} [{}] ({})", p.Name, p.Status, p.ID));
    return {0, false};
  }

  if (bench.UserIdentity.empty() || bench.UserProfile.empty())
    return {refused("This bench is not bound to your personal profile yet - reply setup to bind it, then choose your "
                    "projects."),
            false};
  // A known identity is used as it stands; otherwise the pending call is verified, and any error
  // message from that becomes the refusal.
  const projects::IdentityStart start = projects::IdentityCall(bench.DevRoot, l.Context.clock);
  std::string identity = start.Known;
  if (identity.empty()) {
    const Result<std::string> verified = projects::VerifiedIdentity(start.Pending);
    if (!verified) return {refused(verified.error().message), false};
    identity = *verified;
  }
  if (identity != bench.UserIdentity)
    return {refused("Personal identity binding does not match the signed-in account. Reply setup to bind this bench "
                    "for this user."),
            false};

  if (action == "mine") {
    // Prints the selected active projects, then the names of projects that could not be loaded,
    // then a hint when a selection exists but holds no projects.
    const Result<projects::Context> ctx = projects::Initialize(*l.Bench, identity, std::nullopt, l.Context.clock);
    if (!ctx) return {refused(ctx.error().message), false};
    ui::Println("Your active projects");
    for (const projects::Project& p : ctx->Projects) ui::Println(fmt::format("  {} [{}]", p.Name, p.Status));
    for (const std::string& name : ctx->Unavailable) ui::Println(fmt::format("  {}: unavailable", name));
    if (ctx->Selection && ctx->Selection->Projects.empty()) ui::Println("  None selected. Add a Dev Project.");
    return {0, false};
  }
  if (action == "add" || action == "work" || action == "active" || action == "inactive") {
    if (l.Opt.Project.empty()) return {refused("Name the project: --project <name>."), false};
    // add, work and active all select the project; only inactive clears it.
    const bool select = action != "inactive";
    const Result<projects::Project> changed =
        projects::SetActive(bench.PlanningFolder, bench.UserProfile, bench.UserIdentity, l.Opt.Project, select);
    if (!changed) return {refused(changed.error().message), false};
    ui::Println(fmt::format("{}: {} for you.", changed->Name, select ? "active" : "inactive"));
    // work also points to the project's definition file under /Shared/Dev.
    if (action == "work") ui::Println("Read /Shared/Dev/" + changed->Definition + " before project work.");
    return {0, false};
  }
  return {refused("--project-action is List, Mine, Add, Work, Active or Inactive."), false};
}

}  // namespace trelvik::launcher::detail
