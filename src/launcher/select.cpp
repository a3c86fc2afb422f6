// Row selection and `go`: the replies that hand menu rows to the start step.

#include "launcher/select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/retry.hpp"
#include "launcher/start.hpp"
#include "pick/pick.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher::detail {
namespace {

// A row `go` considers: staged, attended, or a waiter that stopped before
// its prerequisite finished.
bool goCandidate(const board::Session& row) {
  // Filters by state alone; goReply still drops foreign rows and rows with unmet prerequisites, so
  // a running, failed or otherwise settled row is never taken by `go`.
  return row.State == "staged" || row.State == "attended" || row.StoppedWait();
}

// The first row one target names, or null.
board::SessionPtr rowOf(const L& l, const pick::Resolver& r, const std::string& target) {
  // Resolves this one target on its own; only the first resolved row is used, and an empty
  // resolution or a name absent from ByName answers null, which selection skips.
  const pick::Resolution resolved = r.Resolve(std::vector<std::string>{target});
  if (!resolved || resolved->empty()) return nullptr;
  auto found = l.Board->ByName.find(resolved->front().Name);
  return found == l.Board->ByName.end() ? nullptr : found->second;
}

// The checks of a named row that is started afresh; prints the refusal and
// answers false when the row cannot be taken.
bool acceptFresh(const L& l, const board::Session& row, const pick::Modifiers& part) {
  // The refusal shows the row's Label and then the instead() hint, e.g. "4 (name) is running on
  // studio. Reply status 4 to see what it is doing. Skipped."
  if (!row.Startable()) {
    ui::Println(ui::Act(fmt::format("{} ({}) is {}.{} Skipped.", row.Number, row.Name, row.Label, instead(row))));
    return false;
  }
  // A row written for another tool is refused unless its part carries Anyway.
  if (l.Board->Foreign(row) && !part.Anyway) {
    ui::Println(ui::Act(fmt::format("{} ({}) was written for {}. Reply {} anyway to run it with {}. Skipped.",
                                    row.Number, row.Name, row.Tool, row.Number, l.Opt.Tool)));
    return false;
  }
  return true;
}

// What `go` says when it found nothing to start: the rows that wait on a
// prerequisite and the rows that stopped before finishing.
void nothingToStart(const L& l) {
  const board::Board& b = *l.Board;
  std::string line = "Nothing to start: no staged row";
  // The tool is named only when one is set: "Nothing to start: no staged row for claude has its
  // prerequisites met."
  if (!l.Opt.Tool.empty()) line += " for " + l.Opt.Tool;
  ui::Println(ui::Act(line + " has its prerequisites met."));

  // Only staged or attended rows of this tool that still have unmet prerequisites are listed; a
  // foreign waiter is left out.
  std::vector<board::SessionPtr> waiting;
  for (const board::SessionPtr& row : b.Rows)
    if ((row->State == "staged" || row->State == "attended") && !b.Foreign(*row) && !row->Unmet.empty())
      waiting.push_back(row);
  if (!waiting.empty()) {
    std::vector<std::string> numbers;
    for (const board::SessionPtr& row : waiting) numbers.push_back(std::to_string(row->Number));
    // The numbers are joined in board row order with plain commas, not compressed into ranges as
    // numberList would.
    ui::Println(fmt::format("{} row(s) wait on a prerequisite. Reply {} to queue them behind it:", waiting.size(),
                            ui::Act(core::JoinWords(numbers, ","))));
    for (const board::SessionPtr& row : waiting) ui::Println(fmt::format("    {}  {}", row->Number, row->Name));
  }

  std::vector<board::SessionPtr> stopped;
  // The retryable rows whose recorded state is past queued and attended, the same rows selection
  // would carry on rather than start afresh.
  for (const board::SessionPtr& row : b.RetryableRows())
    if (carriesOn(b, *row)) stopped.push_back(row);
  if (!stopped.empty())
    ui::Println(fmt::format("{} row(s) stopped before finishing; reply {} to carry them on.", stopped.size(),
                            ui::Act("retry " + numberList(stopped))));
}

}  // namespace

Answer selection(L& l, const std::string& reply) {
  // Without a board nothing can be named: status 1 and the launcher goes on.
  if (!l.Board) return {1, false};
  const std::vector<pick::Modifiers> parts = pick::Parts(reply);

  // Every target must resolve before anything is done.
  std::vector<std::string> targets;
  for (const pick::Modifiers& part : parts) targets.push_back(part.Target);
  // All targets are resolved together so one bad target stops the whole reply before any row is
  // taken; "There is no row 9." then "Nothing was started."
  if (const pick::Resolution all = resolver(l, {}).Resolve(targets); !all) {
    stale(l, all.error());
    // A stale menu is reported by stale() alone, which draws the menu again, so the closing line
    // is left out for that kind.
    if (all.error().Kind != "stale") ui::Println("Nothing was started.");
    return {1, false};
  }

  const pick::Resolver r = resolver(l, {});
  // Keyed by row name so a row named twice is taken once, with the modifiers of its first mention:
  // "2 anyway, 2" keeps Anyway, "2, 2 anyway" does not.
  std::set<std::string> taken;
  std::vector<Pick> picks;
  std::vector<board::SessionPtr> carried;
  bool refused = false;
  for (const pick::Modifiers& part : parts) {
    const board::SessionPtr row = rowOf(l, r, part.Target);
    if (!row || !taken.insert(row->Name).second) continue;
    // A stopped row is carried on only when no model or tool is named; with one it goes through
    // the fresh checks and starts a new run.
    if (carriesOn(*l.Board, *row) && part.Model.empty() && part.RunTool.empty()) {
      carried.push_back(row);
    } else if (acceptFresh(l, *row, part)) {
      picks.push_back({row, part.Anyway, part.Model, part.RunTool, std::nullopt});
    } else {
      refused = true;
    }
  }

  // Carried rows are added after every fresh pick, so fresh rows reach the start step first
  // whatever order the reply named them in.
  if (!carried.empty()) {
    std::vector<std::string> names;
    for (const board::SessionPtr& row : carried) names.push_back(row->Name);
    // Called once with every carried name, before any carried row is checked on its own.
    FreshGate(*l.Board, l.Bench->DevRoot, names);
    for (const board::SessionPtr& row : carried) {
      // A non-empty reason refuses only this row; the other carried rows are still checked.
      if (const std::string why = retryRefusal(l, *row); !why.empty()) {
        ui::Println(ui::Act(fmt::format("{}: {} {} Skipped.", row->Number, row->Name, why)));
        refused = true;
        continue;
      }
      // The recovery ledger is set aside by the start step, only when the
      // row's new run really begins.
      picks.push_back({row, true, "", "", retryOf(l, *row)});
    }
  }

  if (picks.empty()) {
    // Every named row was refused: nothing was carried out.
    ui::Println("Nothing was started.");
    // Status 1 only when some row was refused; 0 when the named rows simply yielded no row.
    return {refused ? 1 : 0, false};
  }
  // A selection adds no words to the first messages, unlike `go`.
  return start(l, std::move(picks), "");
}

Answer goReply(L& l, const std::string& words) {
  if (!l.Board) return {1, false};
  const board::Board& b = *l.Board;
  std::vector<Pick> picks;
  std::vector<board::SessionPtr> held;
  for (const board::SessionPtr& row : b.Rows) {
    if (!goCandidate(*row)) continue;
    // A row blocked for this bench is held whatever its tool or prerequisites, and is reported
    // only after the start or the nothing-to-start lines.
    if (!row->Fit.Blocked.empty()) {
      held.push_back(row);
    } else if (!b.Foreign(*row) && row->Unmet.empty()) {
      picks.push_back({row, false, "", "", std::nullopt});
    }
  }

  // Finding nothing to start is not an error: status 0, and the launcher does not end.
  Answer answer{0, false};
  if (!picks.empty()) {
    answer = start(l, std::move(picks), words);
  } else {
    nothingToStart(l);
  }
  for (const board::SessionPtr& row : held)
    ui::Println(ui::Act(fmt::format("{} ({}) was left for another bench: {}.", row->Number, row->Name,
                                    row->Fit.Blocked)));
  return answer;
}

bool carriesOn(const board::Board& b, const board::Session& row) {
  // A row needs a stored record and must be retryable on the board; one recorded as queued or
  // attended never ran, so it is started afresh, not resumed.
  if (!row.Record || !b.Retryable(row)) return false;
  const std::string recorded = row.Record->State();
  return recorded != state::kQueued && recorded != state::kAttended;
}

std::string instead(const board::Session& row) {
  const int n = row.Number;
  const std::string& state = row.State;
  // Checked in this order; pr-open with PRNoResult must come before plain pr-open, and any state
  // not listed (merged, idle) answers empty.
  if (state == "running" || state == "waiting") return fmt::format(" Reply status {} to see what it is doing.", n);
  if (state == "queued") return " It starts by itself when its prerequisite finishes.";
  if (state == "pr-open" && row.PRNoResult) return fmt::format(" Reply retry {} to carry on its pull request.", n);
  if (state == "pr-open") return " The work is written; decide its pull request on GitHub.";
  if (state == "stalled") return fmt::format(" Answer it in its tab, or close that tab and reply retry {}.", n);
  if (state == "unreadable") return fmt::format(" Add a ## Brief heading to it, or reply drop {}.", n);
  if (state == "superseded" && !row.Replacement.empty())
    return fmt::format(" Start {} instead, or reply drop {}.", row.Replacement, n);
  if (state == "superseded") return fmt::format(" It names no replacement; reply drop {} to clear it.", n);
  return "";
}

std::string numberList(const std::vector<board::SessionPtr>& rows) {
  std::vector<int> numbers;
  for (const board::SessionPtr& row : rows) numbers.push_back(row->Number);
  // Duplicates are kept after sorting and break a run: {1,2,3,3,4,5} gives "1-3,3-5", {4,4} gives
  // "4,4".
  std::sort(numbers.begin(), numbers.end());

  std::vector<std::string> pieces;
  for (size_t i = 0; i < numbers.size();) {
    size_t end = i + 1;  // one past the run of consecutive numbers
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
    // A run of two stays as separate numbers: 5,6 gives "5,6", never "5-6".
    if (end - i >= 3) {
      pieces.push_back(fmt::format("{}-{}", numbers[i], numbers[end - 1]));
    } else {
      for (size_t k = i; k < end; ++k) pieces.push_back(std::to_string(numbers[k]));
    }
    i = end;
  }
  return core::JoinWords(pieces, ",");
}

std::vector<std::string> stoppedBanner(const L& l) {
  if (!l.Board) return {};
  std::vector<board::SessionPtr> credits, others;
  // Splits the interrupted rows by OutOfCredits; each group gets its own line, and an empty group
  // gets none.
  for (const board::SessionPtr& row : l.Board->InterruptedRows()) (row->OutOfCredits ? credits : others).push_back(row);
  std::vector<std::string> lines;
  // The credits line carries no count, only the numbers to retry.
  if (!credits.empty()) lines.push_back("out of credits — add credits, then reply retry " + numberList(credits));
  if (!others.empty())
    lines.push_back(fmt::format("{} session{} stopped before finishing — reply retry {}", others.size(),
                                others.size() == 1 ? "" : "s", numberList(others)));
  return lines;
}

}  // namespace trelvik::launcher::detail
