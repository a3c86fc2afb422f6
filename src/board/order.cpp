// Run order and numbering: which rows get a number, and in which order the
// numbered rows stand (the order in which they are meant to run).

#include <algorithm>
#include <climits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "board/board.hpp"
#include "brief/brief.hpp"

namespace trelvik::board {
namespace {

constexpr int kUnlisted = INT_MAX;          // a project or a row without a repository
constexpr int kRepoNotListed = INT_MAX - 1;  // a repository its project does not list

// Orders names by month and day (the year plays no part), names without a
// date first, then by the whole name.
struct NameKey {
  std::string date;  // the date part left-padded with "0" to six characters
  std::string name;

  explicit NameKey(const std::string& n) : name(n) {
    date = brief::SplitName(n).Date;
    if (date.size() < 6) date.insert(0, 6 - date.size(), '0');
  }
  auto operator<=>(const NameKey&) const = default;
};

// The ordering of one run group.
class GroupOrder {
 public:
  explicit GroupOrder(std::vector<Session*> rows) : rows_(std::move(rows)) {
    for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i]->Name, i);
    prereqs_.resize(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      for (const Unmet& unmet : rows_[i]->Unmet) {
        auto found = index_.find(unmet.Name);
        if (found == index_.end() || unmet.Name == rows_[i]->Name) continue;
        auto& list = prereqs_[i];
        if (std::find(list.begin(), list.end(), found->second) == list.end()) list.push_back(found->second);
      }
    }
  }

  // Places every row; writes positions into `out` by name.
  void Place(std::map<std::string, int>& out) {
    std::vector<int> position(rows_.size(), -1);
    std::vector<size_t> waiting(rows_.size());
    std::vector<std::vector<size_t>> dependants(rows_.size());
    std::vector<NameKey> keys;
    keys.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      keys.emplace_back(rows_[i]->Name);
      waiting[i] = prereqs_[i].size();
      for (size_t p : prereqs_[i]) dependants[p].push_back(i);
    }

    // Ready rows by score, then name key, then group order. A row's score
    // is fixed once it is ready: 1 without prerequisites, else minus the
    // position of its latest-placed prerequisite, so a chain stays together.
    using Ready = std::tuple<int, const NameKey*, size_t>;
    auto less = [](const Ready& a, const Ready& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      if (*std::get<1>(a) != *std::get<1>(b)) return *std::get<1>(a) < *std::get<1>(b);
      return std::get<2>(a) < std::get<2>(b);
    };
    std::set<Ready, decltype(less)> ready(less);
    for (size_t i = 0; i < rows_.size(); ++i)
      if (waiting[i] == 0) ready.emplace(1, &keys[i], i);

    int next = 0;
    while (!ready.empty()) {
      const size_t i = std::get<2>(*ready.begin());
      ready.erase(ready.begin());
      position[i] = next++;
      rows_[i]->InCycle = false;
      for (size_t d : dependants[i]) {
        if (--waiting[d] == 0) ready.emplace(-position[i], &keys[d], d);
      }
    }

    // What is left waits on a circle or is part of one.
    std::vector<size_t> left;
    for (size_t i = 0; i < rows_.size(); ++i)
      if (position[i] < 0) left.push_back(i);
    std::stable_sort(left.begin(), left.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t i : left) {
      position[i] = next++;
      rows_[i]->InCycle = ReachesItself(i);
    }

    for (size_t i = 0; i < rows_.size(); ++i) out[rows_[i]->Name] = position[i];
  }

 private:
  // Whether following prerequisites from the row's own leads back to it.
  bool ReachesItself(size_t start) const {
    std::vector<bool> seen(rows_.size(), false);
    std::vector<size_t> stack(prereqs_[start].rbegin(), prereqs_[start].rend());
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      if (i == start) return true;
      if (seen[i]) continue;
      seen[i] = true;
      for (auto p = prereqs_[i].rbegin(); p != prereqs_[i].rend(); ++p) stack.push_back(*p);
    }
    return false;
  }

  std::vector<Session*> rows_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::vector<size_t>> prereqs_;
};

}  // namespace

std::string RepoGroup(const Session& row) { return row.RepoCfg ? row.RepoCfg->Repo : std::string("no repo"); }

bool Board::Foreign(const Session& row) const { return !Tool.empty() && row.Tool != "either" && row.Tool != Tool; }

std::map<std::string, int> runOrder(const std::vector<SessionPtr>& rows,
                                    const std::function<std::string(const Session&)>& group) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<Session*>> groups;
  for (const auto& row : rows) {
    std::string key = group(*row);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(std::move(key));
    it->second.push_back(row.get());
  }
  std::map<std::string, int> positions;
  for (const auto& key : order) GroupOrder(std::move(groups[key])).Place(positions);
  return positions;
}

void Board::Number() {
  for (const auto& row : Sessions) row->Number = 0;

  std::vector<SessionPtr> rows;
  for (const auto& row : Sessions) {
    if (row->State == "merged") continue;
    if (HereRepo && (!row->RepoCfg || row->RepoCfg->Repo != HereRepo->Repo)) continue;
    rows.push_back(row);
  }

  // Project and repository indexes in the order the bench lists them.
  std::unordered_map<std::string, int> project_index;
  std::unordered_map<std::string, int> repo_index;  // project NUL repository -> ordinal
  if (Bench) {
    for (size_t i = 0; i < Bench->Projects.size(); ++i)
      project_index.try_emplace(Bench->Projects[i].Name, static_cast<int>(i));
    std::unordered_map<std::string, int> per_project;
    for (const auto& repo : Bench->Repos) {
      if (!repo) continue;
      std::string key = repo->Project + '\0' + repo->Repo;
      if (repo_index.contains(key)) continue;
      repo_index.emplace(std::move(key), per_project[repo->Project]++);
    }
  }

  auto foreign_digit = [&](const Session& row) { return Foreign(row) ? "1" : "0"; };
  auto run_group = [&](const Session& row) {
    return row.Project + '\0' + RepoGroup(row) + '\0' + foreign_digit(row) + '\0' + row.Tool;
  };
  const std::map<std::string, int> positions = runOrder(rows, run_group);

  // The sort keys of each row, worked out once.
  struct Keyed {
    int project;
    int repo;
    std::string group;
    bool foreign;
    int position;
    SessionPtr row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    Keyed k;
    auto p = project_index.find(row->Project);
    k.project = p == project_index.end() ? kUnlisted : p->second;
    if (!row->RepoCfg) {
      k.repo = kUnlisted;
    } else {
      auto r = repo_index.find(row->Project + '\0' + row->RepoCfg->Repo);
      k.repo = r == repo_index.end() ? kRepoNotListed : r->second;
    }
    k.group = RepoGroup(*row);
    k.foreign = Foreign(*row);
    k.position = positions.at(row->Name);
    k.row = std::move(row);
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(x.project, x.row->Project, x.repo, x.group, x.foreign, x.row->Tool, x.position) <
           std::tie(y.project, y.row->Project, y.repo, y.group, y.foreign, y.row->Tool, y.position);
  });
  rows.clear();
  for (auto& k : keyed) rows.push_back(std::move(k.row));

  for (size_t i = 0; i < rows.size(); ++i) rows[i]->Number = static_cast<int>(i) + 1;
  Rows = std::move(rows);

  for (const auto& row : Sessions) {
    for (Unmet& unmet : row->Unmet) {
      unmet.Row = 0;
      if (auto named = ByName.find(unmet.Name); named != ByName.end() && named->second->Number > 0)
        unmet.Row = named->second->Number;
    }
  }
}

}  // namespace trelvik::board
