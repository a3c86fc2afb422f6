// The launcher's menu screen: banner block, project lines, recently
// finished work, the heading and its GitHub notes, the rows, the status
// lines and the legend; then the numbered rows are saved as the menu the
// person last saw.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "capacity/status.hpp"
#include "launcher/launcher.hpp"
#include "maintain/maintain.hpp"
#include "menu/menu.hpp"
#include "pick/pick.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "version.hpp"

namespace trelvik::launcher::detail {
namespace {

// When there is no projects context, or it is not Modern, every project the bench lists is
// counted; otherwise only projects whose Status is exactly "Active" count. For example, three
// projects with one "Paused" give 2.
int activeProjects(const L& l) {
  if (!l.Ctx || !l.Ctx->Modern) return static_cast<int>(l.Bench->Projects.size());
  return static_cast<int>(std::count_if(l.Ctx->Projects.begin(), l.Ctx->Projects.end(),
                                        [](const projects::Project& p) { return p.Status == "Active"; }));
}

// The banner, then the notes block: the launch note, the projects view's
// notes, the since-last-visit lines and the hooks' lines.
void bannerBlock(L& l) {
  // With no ChannelOf hook set, the banner gets an empty channel.
  const std::string channel = l.Hooks.ChannelOf ? l.Hooks.ChannelOf(l.Bench->DevRoot) : "";
  menu::Banner(kVersion, l.Bench->Name, l.Bench->DevRoot, activeProjects(l), channel, {});

  // Notes are gathered first so that one trailing blank line is printed only when at least one
  // note exists. Their order is: the launch note, the context notes, the lines since the previous
  // launch, then the hooks' lines.
  std::vector<std::string> notes;
  if (!l.Opt.Note.empty()) notes.push_back(ui::Act(l.Opt.Note));
  if (l.Ctx)
    for (const std::string& note : l.Ctx->Notes) notes.push_back(note);
  for (std::string& line : menu::MorningLines(*l.Board, l.prevLaunch)) notes.push_back(std::move(line));
  for (const std::string& line : bannerLines(l)) notes.push_back(ui::Act(line));
  for (const std::string& note : notes) ui::Println(note);
  if (!notes.empty()) ui::Println();
}

bool hasRowOf(const board::Board& b, const std::string& project) {
  return std::any_of(b.Rows.begin(), b.Rows.end(), [&](const board::SessionPtr& s) { return s->Project == project; });
}

void activeProjectLines(const L& l) {
  const projects::Context& ctx = *l.Ctx;
  const board::Board& b = *l.Board;
  ui::Println(ui::Head("Your active projects"));
  for (const projects::Project& p : ctx.Projects) {
    ui::Println("  " + ui::Blue(p.Name) + " [" + p.Status + "]");
    // A project's unreadable planning folder shows in Missing as "<name> unavailable". It is
    // checked first, so such a project reports the read failure rather than "No sessions
    // available".
    if (contains(b.Missing, p.Name + " unavailable")) {
      ui::Println("    Sessions unavailable — the planning folder could not be read");
    } else if (!hasRowOf(b, p.Name)) {
      ui::Println("    No sessions available");
    }
  }
  for (const std::string& name : ctx.Unavailable)
    ui::Println("  " + name + ": unavailable — its definition could not be read");
  // The prompt appears only when a Selection exists and lists no projects. With no Selection at
  // all, nothing is printed.
  if (ctx.Selection && ctx.Selection->Projects.empty())
    ui::Println("  None selected. Reply setup to add a Dev Project.");
}

// A set collapses repeats, so rows from projects A, A and B count as 2.
int distinctProjects(const board::Board& b) {
  std::set<std::string> projects;
  for (const board::SessionPtr& s : b.Rows) projects.insert(s->Project);
  return static_cast<int>(projects.size());
}

void githubLines(const board::Board& b) {
  // Without gh, one line is printed and the function returns, so the per-repo unreadable lines
  // below never appear.
  if (!b.GhAvailable) {
    ui::Println(ui::Act("  gh was not found, so merged and PR open are UNKNOWN - every row below reads as staged. "
                        "Reply setup to install it."));
    return;
  }
  std::vector<std::string> unreadable;
  // Slugs are collected in the iteration order of Facts.
  for (const auto& [repo, facts] : b.Facts)
    if (!facts.Readable) unreadable.push_back(facts.Slug);
  if (unreadable.empty()) return;
  ui::Println(ui::Act("  merged and PR open are UNKNOWN for the repos below, so their sessions all read as staged."));
  ui::Println(ui::Act("  Reply fix to check gh's sign-in, or check the repo names in the project definition."));
  for (const std::string& slug : unreadable) ui::Println(ui::Act("    gh could not read " + slug));
}

// Facts that the cache answered because GitHub was slow, with the oldest
// time they stand for.
void cachedFactsLine(const board::Board& b) {
  std::vector<std::string> repos;
  std::optional<core::Time> oldest;
  // Only cached facts are considered. The empty optional takes the first cached AsOf, then keeps
  // the earliest one. Because repos is non-empty only when oldest was set, the dereference in the
  // message is reached only with a value.
  for (const auto& [name, facts] : b.Facts) {
    if (!facts.FromCache) continue;
    repos.push_back(facts.Repo);
    if (!oldest || facts.AsOf < *oldest) oldest = facts.AsOf;
  }
  if (repos.empty()) return;
  std::sort(repos.begin(), repos.end());
  std::string named;
  // More than three repos are summarised by count, e.g. 4 gives "4 repos". Up to three are named
  // in sorted order joined by ", ", e.g. "a, b".
  if (repos.size() > 3) {
    named = fmt::format("{} repos", repos.size());
  } else {
    for (const std::string& repo : repos) named += (named.empty() ? "" : ", ") + repo;
  }
  ui::Println(fmt::format("  merged and PR open for {} are as of {}; GitHub took longer than a second to answer",
                          named, benchfile::FormatWhen(*oldest)));
}

}  // namespace

void showMenu(L& l, bool full) {
  const board::Board& b = *l.Board;
  // The shown flag limits the banner block to the first call on this L, so later redraws skip it.
  if (!l.shown) {
    l.shown = true;
    bannerBlock(l);
  }
  if (l.Ctx && l.Ctx->Modern) activeProjectLines(l);

  const std::vector<menu::Finished> finished = menu::RecentlyFinished(b, l.lastLooked);
  menu::WriteRecentlyFinished(finished, b.ClearableCount());
  // Only the full view marks finished work as seen, so a short view leaves it to be reported
  // again.
  if (full) markSeen(l, finished);
  ui::Println();

  // The tool label falls back to "all tools" when no tool option was given.
  ui::Println(ui::Head(fmt::format("Bench {} - {} - {} session(s) in {} project(s)", l.Bench->Name,
                                   l.Opt.Tool.empty() ? "all tools" : l.Opt.Tool, b.Rows.size(),
                                   distinctProjects(b))));
  for (const std::string& missing : b.Missing) ui::Println("  sessions folder not reachable: " + missing);
  githubLines(b);
  cachedFactsLine(b);
  if (b.HereRepo)
    ui::Println("  inside " + b.HereRepo->Repo + " - showing only this repo; launch --all shows every selected project");
  ui::Println();
  if (b.Rows.empty()) {
    ui::Println("No staged sessions: every brief has merged, or nothing has been staged yet.");
    ui::Println();
  }
  // The short view stops here, so rows, legends, status lines and remember are skipped, and no
  // numbered menu is saved.
  if (!full) return;

  menu::Rows(b, l.Width, !l.Compact);
  ui::Println(menu::StateLegend());
  if (const std::string line = maintain::HealthLine(l.Bench->DevRoot, l.Context.clock.Now()); !line.empty()) {
    // The health line is highlighted only when it mentions "low disk" or "paused".
    const bool warn = line.find("low disk") != std::string::npos || line.find("paused") != std::string::npos;
    ui::Println(warn ? ui::Act(line) : line);
  }
  if (const std::string line = capacity::Status(l.Machine, l.Bench->DevRoot).Line(); !line.empty())
    ui::Println("capacity: " + line);
  menu::Legend(l.Bench->ModeOf(), !l.Compact);
  remember(l);
}

// The numbers and names of the rows just drawn are kept in l.numbered for this run and saved under
// DevRoot with the clock, so a later launch can resolve the same numbers.
void remember(L& l) {
  pick::Menu shown;
  std::vector<pick::Row> rows;
  for (const board::SessionPtr& s : l.Board->Rows) {
    shown[s->Number] = s->Name;
    rows.push_back({s->Number, s->Name});
  }
  l.numbered = std::move(shown);
  pick::Save(l.Bench->DevRoot, rows, l.Context.clock);
}

pick::Resolver resolver(const L& l, std::vector<std::string> extra) {
  pick::Resolver r;
  // With no Board, Rows stays empty and only Extra and Shown are filled.
  if (l.Board)
    for (const board::SessionPtr& s : l.Board->Rows) r.Rows.push_back({s->Number, s->Name});
  r.Extra = std::move(extra);
  // The shown menu comes from prior if set, then from this run's numbered rows, and only then from
  // the copy saved on disk.
  if (l.prior) {
    r.Shown = l.prior;
  } else if (l.numbered) {
    r.Shown = l.numbered;
  } else {
    r.Shown = pick::Load(l.Bench->DevRoot);
  }
  return r;
}

// An entry matches only when it equals the whole text, not when it merely contains it.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace trelvik::launcher::detail
