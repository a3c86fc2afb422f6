// The `retry` reply: refusals, carry-on plans, the continuation note and the
// recovery ledger.

#include "launcher/retry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/select.hpp"
#include "pick/pick.hpp"
#include "runner/worktree.hpp"
#include "state/state.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {
namespace detail {
namespace {

// Whether the clone has the branch, locally or as origin's remote-tracking
// branch (nothing is fetched).
bool hasBranch(const std::string& clone, const std::string& branch) {
  return runner::LocalBranch(clone, branch) || runner::RemoteBranch(clone, branch, false);
}

// The first of the record's Ended and Updated that reads as a stamp, for
// the person; empty when neither does.
std::string stoppedWhen(const state::Record& record) {
  for (std::string_view key : {state::key::kEnded, state::key::kUpdated})
    if (const auto when = benchfile::ParseStamp(record.Get(key))) return benchfile::FormatWhen(*when);
  return "";
}

// Why the last run stopped, for the continuation note.
std::string stoppedWhy(const board::Session& row, const state::Record& record) {
  if (const std::string& reason = record.Get(state::key::kReason); !reason.empty()) return reason;
  if (row.State == "no-heartbeat") return "its record stopped beating";
  if (row.State == "attended") return "it was handed to a person and not finished";
  return "its runner and tool are gone";
}

// The conversation a run of this bench resumes: the id its Attempt names,
// else the session name for Claude Code (whose conversations are named
// after the session), else none.
std::string resumeID(const board::Session& row, const state::Record& record, const std::string& tool) {
  const std::string& attempt = record.Get(state::key::kAttempt);
  if (const std::optional<tool::Tool> t = state::AttemptTool(attempt)) return state::AttemptID(attempt, *t);
  if (tool::IsClaude(tool) || (tool.empty() && !tool::IsCodex(row.Tool))) return row.Name;
  return "";
}

// The refusal when a process of this bench's record still lives.
std::string liveHere(const board::Session& row, const std::string& process) {
  const int n = row.Number;
  if (row.State == "waiting")
    return fmt::format("is waiting out a usage limit on this bench ({}) and resumes by itself. Reply status {} to see it.",
                       process, n);
  if (row.State == "queued")
    return fmt::format("is queued on this bench ({}) and starts by itself when its prerequisite finishes.", process);
  if (row.State == "stalled")
    return fmt::format(
        "is stalled, but {} is still open on this bench - answer it in its tab, or close that tab and reply retry {}.",
        process, n);
  return fmt::format("is running on this bench ({}). Reply status {} to see what it is doing.", process, n);
}

// The named rows, checked and handed to the start step.
Answer carryOn(L& l, const std::vector<board::SessionPtr>& rows) {
  std::vector<std::string> names;
  for (const board::SessionPtr& row : rows) names.push_back(row->Name);
  // A Result that reached main since the board was loaded refuses the row.
  FreshGate(*l.Board, l.Bench->DevRoot, names);

  const std::string& instruction = l.Opt.Instruction;
  bool refused = false;
  std::vector<Pick> picks;
  for (const board::SessionPtr& row : rows) {
    const int n = row->Number;
    if (const std::string why = retryRefusal(l, *row); !why.empty()) {
      ui::Println(ui::Act(fmt::format("retry {}: {} {} Nothing was started for it.", n, row->Name, why)));
      refused = true;
    } else if (row->State == "staged" && !instruction.empty()) {
      ui::Println(ui::Act(fmt::format("retry {}: {} has not run yet: there is no conversation to carry the "
                                      "instruction to. Nothing was started for it.",
                                      n, row->Name)));
      refused = true;
    } else if (row->State == "staged") {
      ui::Println(fmt::format("retry {}: {} has not run yet - starting it.", n, row->Name));
      picks.push_back({row, false, "", "", std::nullopt});
    } else {
      Retry plan = retryOf(l, *row);
      if (!instruction.empty()) {
        plan.Note += "\n\n" + instruction;
        ui::Println(fmt::format("    with the owner's instruction ({} characters) as part of its first message",
                                core::RuneCount(instruction)));
      }
      // The recovery ledger is set aside by the start step, only when the
      // row's new run really begins.
      picks.push_back({row, true, "", "", std::move(plan)});
    }
  }
  if (picks.empty()) return {refused ? 1 : 0, false};
  return start(l, std::move(picks), "");
}

// `retry` alone: the rows that can be carried on, offered.
Answer offer(L& l) {
  const std::vector<board::SessionPtr> rows = l.Board->RetryableRows();
  if (rows.empty()) {
    ui::Println(ui::Act("retry: no row has stopped before finishing. Nothing was started."));
    return {1, false};
  }
  if (rows.size() == 1) return carryOn(l, rows);

  ui::Println(fmt::format("{} rows stopped before finishing:", rows.size()));
  for (const board::SessionPtr& row : rows)
    ui::Println(fmt::format("    {}  {}  [{}]", row->Number, row->Name, row->Label));
  const std::string list = numberList(rows);
  if (l.Opt.HasSelect || !ui::Interactive()) {
    ui::Println("Reply " + ui::Act("retry " + list) + " for all of them, or name the ones you want. Nothing was started.");
    return {1, false};
  }
  const std::optional<std::string> answer = readLine(l, "Which? Enter for all (" + list + "), or numbers");
  if (!answer) return {1, false};
  const std::string words(core::TrimSpace(*answer));
  return retry(l, words.empty() ? list : words);
}

}  // namespace

Answer retry(L& l, const std::string& words) {
  if (!l.Board) return {1, false};
  if (words.empty()) return offer(l);

  const pick::Resolution resolved = resolver(l, {}).Resolve(pick::Tokens(words));
  if (!resolved) {
    stale(l, resolved.error());
    if (resolved.error().Kind != "stale") ui::Println("Nothing was started.");
    return {1, false};
  }
  std::vector<board::SessionPtr> rows;
  for (const pick::Row& named : *resolved)
    if (auto found = l.Board->ByName.find(named.Name); found != l.Board->ByName.end()) rows.push_back(found->second);
  return carryOn(l, rows);
}

std::string retryRefusal(const L& l, const board::Session& row) {
  const board::Board& b = *l.Board;
  const std::string& here = l.Bench->Name;
  const int n = row.Number;
  const state::Record* record = row.RecordPtr();
  const std::string recorded = record ? record->State() : std::string();

  if (b.Finished.contains(core::Lower(row.Name)) || row.State == "merged" || row.State == "finished")
    return "is already finished - its Result is on main. Reply tidy to clear it.";
  if (row.State == "unreadable")
    return fmt::format("cannot run: its file has no ## Brief heading. Fix the file, or reply drop {}.", n);
  if (row.State == "superseded") return "is " + row.Label + ", so it is not run again." + instead(row);
  if (record && recorded == state::kPROpen)
    return "awaits explicit review: " + record->Get(state::key::kReason) + " — " + record->Get(state::key::kPR);
  if (record && core::EqualFold(record->Get(state::key::kBench), here)) {
    if (const std::optional<std::string> process = state::AnyProcessAlive(record, here)) return liveHere(row, *process);
  }
  if (record && !core::EqualFold(record->Get(state::key::kBench), here) && !state::Stale(record, l.Context.clock) &&
      (recorded == state::kQueued || recorded == state::kRunning || recorded == state::kStalled))
    return fmt::format("is {} on {}, which beat {} - it is live there. Reply status {} to see it.", recorded,
                       record->Get(state::key::kBench),
                       benchfile::FormatAgo(record->Get(state::key::kUpdated), l.Context.clock), n);
  if (row.State == "pr-open" && !row.PRNoResult && !record)
    return "has an open pull request and no record of a run here - decide the pull request on GitHub.";
  return "";
}

Retry retryOf(const L& l, const board::Session& row) {
  Retry plan;
  const state::Record* record = row.RecordPtr();
  std::string why = "its runner and tool are gone";
  std::string when;
  if (record) {
    const std::string& tool = record->Get(state::key::kTool);
    if (tool::Parse(tool)) plan.Tool = tool;
    plan.Model = record->Get(state::key::kModel);
    if (record->Get(state::key::kEffortSource) == "header") plan.Effort = record->Get(state::key::kEffort);
    why = stoppedWhy(row, *record);
    when = stoppedWhen(*record);
    const std::string& bench = record->Get(state::key::kBench);
    if (core::EqualFold(bench, l.Bench->Name)) {
      plan.ResumeID = resumeID(row, *record, plan.Tool);
    } else if (!bench.empty()) {
      // The conversation lives on the other bench; the run carries on from
      // the pushed branch.
      plan.FromBench = bench;
    }
  }

  const std::string worktree = core::Join(l.Bench->DevRoot, "wt-" + row.Name);
  std::string pr = row.PRURL;
  if (pr.empty() && record) pr = record->Get(state::key::kPR);
  plan.Note = ContinuationNote(row.Name, why, when, worktree, pr);

  const bool branch = row.RepoCfg && hasBranch(row.RepoCfg->AbsPath, row.Name);
  ui::Println(fmt::format("retry {} {}: branch {}, worktree {} {}, conversation {}", row.Number, row.Name,
                          branch ? "exists (reused)" : "new", worktree,
                          core::IsDir(worktree) ? "exists (reused)" : "will be made",
                          plan.ResumeID.empty() ? "a fresh conversation, told where the last run stopped"
                                                : "resumed (" + plan.ResumeID + ")"));
  if (!plan.FromBench.empty())
    ui::Println(ui::Act(fmt::format(
        "    it last ran on {}; carrying on here from its pushed branch - anything uncommitted on {} stays there",
        plan.FromBench, plan.FromBench)));
  return plan;
}

void archiveLedger(const std::string& coding, const std::string& name, const context::Clock& clock) {
  if (coding.empty()) return;
  const std::string ledger = benchfile::Layout(coding).RecoveryLedger(name);
  struct stat st {};
  if (::stat(ledger.c_str(), &st) != 0) return;
  const std::string kept = core::Join(
      core::Dir(ledger), "retried-" + core::Format(clock.Now(), "20060102-150405", core::Zone::Utc()) + ".json");
  if (std::rename(ledger.c_str(), kept.c_str()) != 0) return;
  ui::Println("    its earlier recovery ledger is kept as " + kept);
}

}  // namespace detail

std::string ContinuationNote(const std::string& name, const std::string& why, const std::string& when,
                             const std::string& worktree, const std::string& pr) {
  return fmt::format(
      "Bench retry: this session stopped before finishing - {}{}. The branch {}, the worktree {}, its uncommitted "
      "changes, .bench-checkpoint-{}.md and {} are this session's own work in progress. Read `git status`, `git log` "
      "and the checkpoint, keep that work and continue to the brief's end state. Before repeating any push, merge, "
      "tag, deploy or issue close, read back what already exists or is live and skip what is done.",
      why, when.empty() ? "" : " at " + when, name, worktree, name,
      pr.empty() ? "any open pull request" : "the open pull request " + pr);
}

}  // namespace trelvik::launcher
