// Row hints and retry sets: which reply deals with each numbered row, and
// which rows the `retry` reply applies to.

#include <map>
#include <tuple>

#include "board/board.hpp"
#include "core/text.hpp"
#include "models/models.hpp"

namespace trelvik::board {
namespace {

// The hint of the first rule of the table that applies; "" when none does,
// or when the row is failed or interrupted but `retry` does not apply to it
// (which ends the table without a hint).
std::string TableHint(const Board& board, const Session& row) {
  const std::string n = std::to_string(row.Number);
  if (row.OutOfCredits) return "add credits, then reply retry " + n;
  if (row.State == "unreadable") return "add a ## Brief heading, or reply drop " + n;
  if (row.State == "superseded") {
    if (!row.Replacement.empty()) return "start " + row.Replacement + " instead, or reply drop " + n;
    return "reply drop " + n;
  }
  if (row.PRNoResult) return "reply retry " + n + " to carry on";
  if (row.State == "failed" || row.State == "no-heartbeat" || row.Interrupted) {
    return board.Retryable(row) ? "reply retry " + n : std::string();
  }
  if (row.State == "stalled") return "answer it in its tab, or close it and reply retry " + n;
  if (row.State == "idle") return "answer it in its tab";
  if (row.State == "finished") return "reply tidy";
  if (row.State == "attended") return "reply " + n + " to hand it over again";
  return "";
}

// Whether a row's Model value is refused, asked once per value, effort and
// tool within one round of hints (many rows share them, and a Codex answer
// reads the tool's model cache file).
class ModelCheck {
 public:
  bool Refused(const Session& row) {
    auto key = std::make_tuple(row.ModelRaw, row.EffortRaw, row.Tool);
    auto found = answers_.find(key);
    if (found == answers_.end()) {
      const bool refused = !models::Resolve(row.ModelRaw, row.EffortRaw, row.Tool, "", true).Refusal.empty();
      found = answers_.emplace(std::move(key), refused).first;
    }
    return found->second;
  }

 private:
  std::map<std::tuple<std::string, std::string, std::string>, bool> answers_;
};

// The hint for a Model value the row's tool does not take.
std::string ModelHint(const Session& row, ModelCheck& check) {
  if (row.ModelRaw.empty() && row.EffortRaw.empty()) return "";
  if (!check.Refused(row)) return "";
  return "fix its Model: line - reply detail " + std::to_string(row.Number) + " for the names it takes";
}

}  // namespace

bool Board::Retryable(const Session& row) const {
  if (Finished.contains(core::Lower(row.Name))) return false;
  if (row.State == "failed" || row.State == "stopped" || row.State == "attended" || row.State == "no-heartbeat")
    return true;
  if (row.State == "pr-open") return row.PRNoResult;
  if (row.State == "stalled") return row.Interrupted;
  return false;
}

std::vector<SessionPtr> Board::RetryableRows() const {
  std::vector<SessionPtr> out;
  for (const auto& row : Rows)
    if (Retryable(*row)) out.push_back(row);
  return out;
}

std::vector<SessionPtr> Board::InterruptedRows() const {
  std::vector<SessionPtr> out;
  for (const auto& row : Rows) {
    const bool marked = row->Interrupted || row->OutOfCredits || row->PRNoResult || row->State == "no-heartbeat";
    if (marked && Retryable(*row)) out.push_back(row);
  }
  return out;
}

void Board::hints() {
  ModelCheck models;
  for (const auto& row : Sessions) {
    row->Hint.clear();
    if (row->Number == 0) continue;
    row->Hint = TableHint(*this, *row);
    if (row->Hint.empty()) row->Hint = ModelHint(*row, models);
  }

  for (const auto& row : Sessions) {
    if (row->Number == 0 || !row->Hint.empty()) continue;
    if (row->State != "queued" && row->State != "staged" && row->State != "attended") continue;
    for (const Unmet& unmet : row->Unmet) {
      auto named = ByName.find(unmet.Name);
      if (named == ByName.end() || named->second->Number == 0 || !Retryable(*named->second)) continue;
      const std::string n = std::to_string(named->second->Number);
      row->Hint = "after " + n + ", which stopped — reply retry " + n;
      break;
    }
    if (!row->Hint.empty()) continue;
    for (const Unmet& unmet : row->Unmet) {
      if (unmet.Kind == "needs-person" || unmet.Kind == "missing") {
        row->Hint = "blocked: " + unmet.Why;
        break;
      }
    }
  }
}

}  // namespace trelvik::board
