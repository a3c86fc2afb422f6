// The `drop` reply: removes the session file and state record of briefs
// nobody works on, never a branch or worktree.

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ghfacts/ghfacts.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/replies.hpp"
#include "pick/pick.hpp"
#include "runner/worktree.hpp"
#include "state/keys.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher::detail {
namespace {

constexpr std::string_view kTidyIt = "reply tidy to clear it";

// The session file and the state record, when set and present.
std::vector<std::string> existing(const board::Session& row) {
  std::vector<std::string> files;
  for (const std::string* path : {&row.Path, &row.StatePath})
    if (!path->empty() && (core::Exists(*path) || core::IsSymlink(*path))) files.push_back(*path);
  return files;
}

// Removes the files of a row; each failure is printed. True when all went.
bool removeAll(const board::Session& row, const std::vector<std::string>& files) {
  bool all = true;
  for (const std::string& path : files) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    ui::Println(ui::Act(fmt::format("{}: could not remove {} - {}", row.Name, path, std::strerror(errno))));
    all = false;
  }
  return all;
}

// The first of `files` outside the planning folder (the state record's when
// both are), or "" when all lie inside.
std::string outside(const std::vector<std::string>& files, const std::string& planning) {
  std::string found;
  for (const std::string& path : files)
    if (!benchfile::PathInside(path, planning)) found = path;
  return found;
}

// Removes the row's files, or in a dry run lists them, once they are known
// to lie inside the planning folder. False when the row counts as refused
// (its lines printed): a file outside, or one that could not be removed.
bool takeAway(const L& l, const board::Session& row, const std::vector<std::string>& files) {
  const std::string& planning = l.Bench->PlanningFolder;
  if (const std::string away = outside(files, planning); !away.empty()) {
    ui::Println(ui::Act(fmt::format("{}: {} is not under {} - nothing was dropped", row.Name, away, planning)));
    return false;
  }
  if (!l.Opt.DryRun) return removeAll(row, files);
  for (const std::string& path : files) ui::Println("would remove " + path);
  ui::Println("would drop " + row.Name);
  return true;
}

}  // namespace

std::string dropRefusal(const L& l, const board::Session& row) {
  const board::Board& b = *l.Board;
  const std::string& s = row.State;
  if (s == "pr-open") return row.Name + " has an open pull request — decide it on GitHub; nothing was dropped";
  if (s == "merged") return fmt::format("{} has merged — {}", row.Name, kTidyIt);
  if (s == "finished" || b.Finished.contains(core::Lower(row.Name)))
    return fmt::format("{} has finished — {}", row.Name, kTidyIt);
  if (s == "running" || s == "queued" || s == "waiting")
    return fmt::format("{} is {} — a row with a live heartbeat is not dropped", row.Name, row.Label);
  if (s == "stalled") return fmt::format("{} is {} — close its tab first, then drop it", row.Name, row.Label);
  if (row.RepoCfg) {
    const auto facts = b.Facts.find(row.RepoCfg->Repo);
    if (facts == b.Facts.end() || !facts->second.Readable)
      return fmt::format("{}: GitHub could not confirm it has no pull request in {} — nothing was dropped", row.Name,
                         row.RepoCfg->Repo);
  }
  return "";
}

std::vector<std::string> dropKept(const L& l, const board::Session& row) {
  std::vector<std::string> kept;
  if (row.RepoCfg) {
    const auto branches = l.Board->Branches.find(row.RepoCfg->Repo);
    const bool on_origin = branches != l.Board->Branches.end() && branches->second.contains(row.Name);
    if (on_origin || runner::LocalBranch(row.RepoCfg->AbsPath, row.Name))
      kept.push_back("branch " + row.Name + " kept");
  }
  std::string worktree = row.Record ? row.Record->Get(state::key::kWorktree) : "";
  if (worktree.empty() || !core::IsDir(worktree)) worktree = core::Join(l.Bench->DevRoot, "wt-" + row.Name);
  if (core::IsDir(worktree)) kept.push_back("worktree " + worktree + " kept");
  return kept;
}

int drop(L& l, const std::string& words) {
  if (words.empty()) {
    ui::Println(ui::Act("drop needs rows - drop 3, drop 3,4 or drop 2-5, or a session name. Nothing was dropped."));
    return 1;
  }
  if (!l.Board) return 1;
  const pick::Resolution resolved = resolver(l, {}).Resolve(pick::Tokens(words));
  if (!resolved) {
    stale(l, resolved.error());
    if (resolved.error().Kind != "stale") ui::Println("Nothing was dropped.");
    return 1;
  }
  const board::Board& b = *l.Board;
  std::vector<board::SessionPtr> rows;
  for (const pick::Row& named : *resolved)
    if (auto found = b.ByName.find(named.Name); found != b.ByName.end()) rows.push_back(found->second);

  // GitHub is asked once, for the rows that look finished.
  std::vector<ghfacts::Ask> asks;
  for (const board::SessionPtr& row : rows) {
    const bool done = row->State == "finished" || row->State == "merged" || b.Finished.contains(core::Lower(row->Name));
    if (!done || !row->RepoCfg) continue;
    const auto facts = b.Facts.find(row->RepoCfg->Repo);
    if (facts != b.Facts.end() && facts->second.Readable) asks.push_back({row->Name, facts->second.Slug});
  }
  const std::set<std::string> on_main = asks.empty() ? std::set<std::string>{} : ghfacts::FinishedOnMain(asks);

  bool refused = false;
  std::vector<std::string> dropped;
  for (const board::SessionPtr& row : rows) {
    const std::vector<std::string> files = existing(*row);
    if (on_main.contains(core::Lower(row->Name))) {
      // Its Result is on main: nothing to ask, but the same guards on what
      // may be removed as for any other row.
      if (!takeAway(l, *row, files)) {
        refused = true;
        continue;
      }
      if (!l.Opt.DryRun) ui::Println(fmt::format("dropped {} - it had finished: its Result is on main", row->Name));
      dropped.push_back(row->Name);
      continue;
    }
    if (const std::string why = dropRefusal(l, *row); !why.empty()) {
      ui::Println(ui::Act(why));
      refused = true;
      continue;
    }
    const std::vector<std::string> kept = dropKept(l, *row);
    if (!takeAway(l, *row, files)) {
      refused = true;
      continue;
    }
    if (!l.Opt.DryRun) ui::Println("dropped " + row->Name);
    for (const std::string& line : kept) ui::Println("    " + line);
    dropped.push_back(row->Name);
  }

  // Rows that still name a dropped session as a prerequisite.
  const std::set<std::string> gone(dropped.begin(), dropped.end());
  for (const std::string& name : dropped) {
    for (const board::SessionPtr& row : b.Sessions) {
      if (row->State == "merged" || gone.contains(row->Name)) continue;
      if (std::find(row->AfterNames.begin(), row->AfterNames.end(), name) == row->AfterNames.end()) continue;
      ui::Println(ui::Act(fmt::format("{} {} lists {} in After: — edit that header, or drop it too (drop {})",
                                      row->Number, row->Name, name, row->Number)));
    }
  }
  return refused ? 1 : 0;
}

Answer dropReply(L& l, const Reply& reply) { return {drop(l, std::string(core::TrimSpace(reply.Group(0)))), false}; }

}  // namespace trelvik::launcher::detail
