// Board completion: the repository facts a loaded board is filled with, and
// the re-derivation of every row from the board's current facts.

#include <optional>
#include <unordered_map>

#include "benchfile/gitfacts.hpp"
#include "board/board.hpp"
#include "core/text.hpp"

namespace trelvik::board {

gate::Need Board::GateInputs() const {
  gate::Need need;
  if (!Bench) return need;
  // The repositories to look in for one name: its own row's repository
  // when the row is known and says which, else every clone of the bench.
  // Making them reads each clone's git files, and a thousand prerequisites
  // share a handful of repositories: each set is made once per call.
  std::unordered_map<const benchfile::Repo*, std::vector<gate::Repo>> ofRepo;
  std::optional<std::vector<gate::Repo>> everyClone;
  auto add = [&](const std::string& name, const Session* row) {
    if (need.contains(name)) return;
    gate::Target target;
    const bool known = row != nullptr && row->Unreadable.empty() && !(row->Superseded && row->RepoToken.empty());
    if (!known) {
      if (!everyClone) everyClone = gate::Clones(*Bench, nullptr);
      need.emplace(name, *everyClone);
      return;
    }
    target.RepoToken = row->RepoToken;
    target.RepoCfg = row->RepoCfg;
    if (!target.RepoCfg) {
      need.emplace(name, gate::Clones(*Bench, &target));  // no files read for these
      return;
    }
    auto made = ofRepo.find(target.RepoCfg.get());
    if (made == ofRepo.end()) made = ofRepo.emplace(target.RepoCfg.get(), gate::Clones(*Bench, &target)).first;
    need.emplace(name, made->second);
  };
  auto row_of = [&](const std::string& name) -> const Session* {
    auto found = ByName.find(name);
    return found == ByName.end() ? nullptr : found->second.get();
  };

  for (const auto& row : Sessions) {
    for (const auto& name : row->AfterNames) {
      if (need.contains(name)) continue;
      const Session* prereq = row_of(name);
      add(name, prereq);
      if (prereq && prereq->Superseded && !prereq->Replacement.empty())
        add(prereq->Replacement, row_of(prereq->Replacement));
    }
  }
  return need;
}

void Board::Resolve(ghfacts::Pending* prs, ghfacts::Deadline deadline, std::optional<gate::Reads> reads,
                    const gate::Fetches& fetches, const gate::Need& inputs) {
  const std::vector<ghfacts::RepoRef> refs = Bench ? QueryRepos(*Bench) : std::vector<ghfacts::RepoRef>();

  Branches.clear();
  for (const auto& ref : refs) Branches[ref.Repo] = benchfile::OriginBranches(ref.Path);

  gate::Checked checked = gate::Evaluate(inputs, fetches, std::move(reads));

  Facts.clear();
  if (GhAvailable && prs != nullptr && Bench) {
    std::set<std::string> asked;
    for (const auto& ref : refs) asked.insert(ref.Repo + "|" + ref.Slug);
    for (auto& [repo, facts] : prs->CompleteBy(Bench->DevRoot, deadline)) {
      if (asked.contains(repo + "|" + facts.Slug)) Facts.emplace(repo, std::move(facts));
    }
  }

  Gate = std::move(checked.Verdicts);
  Finished.insert(checked.Finished.begin(), checked.Finished.end());
  Rederive();
}

void Board::Rederive() {
  for (const auto& row : Sessions) {
    if (row->Record && row->Record->State() == state::kFinished) Finished.insert(core::Lower(row->Name));
  }
  for (const auto& row : Sessions) deriveState(*row);
  for (const auto& row : Sessions) {
    row->Unmet.clear();
    for (const auto& name : row->AfterNames) {
      const gate::Outcome outcome = Prerequisite(*row, name);
      if (outcome.Kind == "completed") continue;
      row->Unmet.push_back({name, 0, outcome.Why, outcome.Short, outcome.Kind});
    }
  }
  Number();
  hints();
}

}  // namespace trelvik::board
