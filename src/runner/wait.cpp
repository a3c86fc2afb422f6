// The queued waiter: before anything of the session happens, poll the
// sessions it waits for until all of them have finished, keep the record
// current meanwhile, and then let the run go on. A prerequisite that has
// vanished ends the run; a stop signal (or the test stop) stops it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "gate/gate.hpp"
#include "projects/context.hpp"
#include "runner/interrupt.hpp"
#include "runner/runner.hpp"
#include "state/state.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {

namespace {

// A record is rewritten at least this often while nothing changes.
constexpr auto kKeepAlive = std::chrono::seconds(300);
// Polls in a row without any trace of a prerequisite before it counts as gone.
constexpr int kVanishedPolls = 3;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text of the file `name` in `folder`, found by listing the folder and
// comparing names literally; nullopt when it is not there or does not read.
std::optional<std::string> ReadListed(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty()) return std::nullopt;
  auto open = core::Folder::Open(folder);
  if (!open) return std::nullopt;
  for (const core::Folder::Entry& entry : open->Entries()) {
    if (entry.is_dir || entry.name != name) continue;
    auto text = open->ReadFile(name);
    if (text) return std::move(*text);
    return std::nullopt;
  }
  return std::nullopt;
}

// The repository word of a brief: its Repo field, else its Repos field.
std::string RepoTokenOf(const brief::Fields& header) { return brief::RepoToken(header.Get("repo", "repos")); }

// A prerequisite as the wait sees it.
struct Peer {
  std::string name;
  std::string repoToken;
  std::string folder;  // the sessions folder its session file was found in
  std::shared_ptr<benchfile::Repo> cfg;
  std::optional<state::Record> record;
  bool superseded = false;
  std::string replacement;

  // Whether its run ended without finishing.
  bool stopped(std::string_view bench, const context::Clock& clock) const {
    if (!record) return false;
    const std::string st = record->State();
    if (st == state::kFailed || st == state::kStopped) return true;
    if (st == state::kQueued || st == state::kRunning || st == state::kStalled)
      return state::ProcessesGone(record, bench) || state::Stale(record, clock);
    return false;
  }
};

// The peer of `name` in the first folder that holds its session file.
std::optional<Peer> FindPeer(const benchfile::Config& bench, const std::vector<std::string>& folders,
                             const std::string& name) {
  for (const std::string& folder : folders) {
    const std::optional<std::string> text = ReadListed(folder, name + ".md");
    if (!text) continue;
    const brief::Fields header = brief::ReadHeader(*text);
    Peer peer;
    peer.name = name;
    peer.folder = folder;
    peer.repoToken = RepoTokenOf(header);
    if (!peer.repoToken.empty()) peer.cfg = bench.FindRepo(peer.repoToken);
    const brief::Supersession sup = brief::Superseded(header);
    peer.superseded = sup.Superseded;
    peer.replacement = sup.Replacement;
    if (const std::string path = state::PathFor(folder, name); !path.empty()) peer.record = state::Read(path);
    return peer;
  }
  return std::nullopt;
}

// Whether a queued session stops waiting for an earlier session that only
// shares its repository: that session failed, stalled or stopped, or its
// "running" record is stale or its processes are gone.
bool ReleasesSameRepo(const std::optional<state::Record>& record, std::string_view bench, const context::Clock& clock) {
  if (!record) return false;
  const std::string st = record->State();
  if (st == state::kFailed || st == state::kStalled || st == state::kStopped) return true;
  if (st != state::kRunning) return false;
  return state::Stale(record, clock) || state::ProcessesGone(record, bench);
}

// What one poll learnt of one prerequisite.
struct Look {
  std::optional<Peer> peer;
  gate::Verdict verdict;
  gate::Outcome outcome;
};

// One queued wait: its state across polls.
class Waiter {
 public:
  explicit Waiter(R& r) : r_(r), names_(r.A.WaitFor), last_write_(r.ctx.clock.Now()) {}
  ~Waiter() { Disarm(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  WaitOutcome Run() {
    // Armed before the queued record names this process: whoever stops it
    // from then on finds it ready to record the stop.
    disarm_ = interrupt([this] { Stop(); });
    r_.record.Write(state::kQueued, "");
    ui::Println();
    ui::Println("QUEUED   : " + r_.A.Session);
    ui::Println(ui::Warn("waiting for " + core::JoinWords(r_.A.WaitFor, ", ") + " to finish \u2014 checking every " +
                         std::to_string(r_.A.WaitPoll) + "s"));
    while (true) {
      if (std::optional<WaitOutcome> end = Poll()) return *end;
      r_.ctx.clock.Sleep(std::chrono::seconds(r_.A.WaitPoll));
    }
  }

 private:
  // The stop step: record and report that the waiter stopped, unless the
  // wait is already over.
  void Stop() {
    if (done_ || r_.waitDone) return;
    const std::string names = core::JoinWords(r_.record.Outstanding(), ", ");
    r_.record.Write(state::kStopped, "its waiter stopped before " + names + " finished");
    ui::Println(ui::Warn("stopped  : " + r_.A.Session + " was waiting for " + names + "; reply retry " +
                         r_.A.Session + " in the launcher to queue it again"));
  }

  std::string BenchName() const { return r_.Bench ? r_.Bench->Name : std::string(); }

  void Disarm() {
    if (disarm_) disarm_();
    disarm_ = nullptr;
  }

  // Whether waiting for `name` is waiting for a session of the same
  // repository, which stays waited for even when After: drops it.
  bool SameRepoWait(const std::string& name) const {
    if (name == r_.A.SameRepoAs) return true;
    if (r_.A.SessionFile.empty()) return false;
    const std::optional<std::string> text = ReadListed(core::Dir(r_.A.SessionFile), name + ".md");
    if (!text) return false;
    return core::EqualFold(RepoTokenOf(brief::ReadHeader(*text)), r_.A.Repo);
  }

  // The prerequisite list of this poll: the session file's After: names and
  // the same-repository waits it does not name. An unreadable file keeps
  // the previous list.
  void RefreshNames() {
    if (r_.A.SessionFile.empty()) return;
    auto text = core::ReadFile(r_.A.SessionFile);
    if (!text) return;
    std::vector<std::string> names = brief::AfterNames(brief::ReadHeader(*text).Get("after"));
    for (const std::string& name : r_.A.WaitFor) {
      if (!Contains(names, name) && SameRepoWait(name)) names.push_back(name);
    }
    names_ = std::move(names);
  }

  // The gate's view of every prerequisite (and of the replacements of
  // superseded ones) for this poll.
  std::map<std::string, Look> LookAll() {
    const projects::GateView view = projects::GateBench(r_.BenchPath, r_.Bench);
    std::shared_ptr<benchfile::Config> bench = view.Config ? view.Config : r_.Bench;
    if (!bench) bench = std::make_shared<benchfile::Config>();
    std::vector<std::string> folders;
    if (!r_.A.SessionFile.empty()) folders.push_back(core::Dir(r_.A.SessionFile));
    folders.insert(folders.end(), view.Folders.begin(), view.Folders.end());

    std::optional<std::vector<gate::Repo>> all;
    auto clonesOf = [&](const std::optional<Peer>& peer) {
      if (peer) {
        const gate::Target target{peer->repoToken, peer->cfg};
        return gate::Clones(*bench, &target);
      }
      if (!all) all = gate::Clones(*bench, nullptr);
      return *all;
    };

    std::map<std::string, Look> looks;
    gate::Need need;
    for (const std::string& name : names_) {
      Look& look = looks[name];
      look.peer = FindPeer(*bench, folders, name);
      need[name] = clonesOf(look.peer);
    }
    for (const std::string& name : names_) {
      const std::optional<Peer>& peer = looks[name].peer;
      if (!peer || !peer->superseded || peer->replacement.empty() || need.contains(peer->replacement)) continue;
      need[peer->replacement] = clonesOf(FindPeer(*bench, folders, peer->replacement));
    }

    const gate::Checked checked = gate::Check(need);
    auto verdictOf = [&](const std::string& name) -> std::optional<gate::Verdict> {
      auto it = checked.Verdicts.find(name);
      if (it == checked.Verdicts.end()) return std::nullopt;
      return it->second;
    };
    for (const std::string& name : names_) {
      Look& look = looks[name];
      look.verdict = verdictOf(name).value_or(gate::Verdict{});
      gate::Prereq prereq;
      prereq.Staged = look.peer.has_value();
      prereq.Record = look.peer && look.peer->record ? &*look.peer->record : nullptr;
      prereq.Bench = BenchName();
      prereq.Row = r_.A.Session;
      if (look.peer) {
        prereq.Superseded = look.peer->superseded;
        prereq.Replacement = look.peer->replacement;
        if (!prereq.Replacement.empty()) {
          if (auto v = verdictOf(prereq.Replacement)) {
            prereq.ReplacementGate = *v;
            prereq.ReplacementChecked = true;
          }
        }
      }
      look.outcome = gate::Classify(name, look.verdict, prereq, r_.ctx.clock);
    }
    return looks;
  }

  // The notice that a prerequisite needs the person.
  void RaisePrereq(const std::string& name, const Look& look) {
    const gate::Outcome& outcome = look.outcome;
    const std::optional<Peer>& peer = look.peer;
    const std::string started = peer && peer->record ? peer->record->Get(state::key::kStarted) : std::string();
    const std::string key = "prereq:" + name + ":" + outcome.Kind + ":" + started;
    const std::string text = outcome.Why.empty() ? "waiting for " + name + " stopped before finishing"
                                                 : "waiting for " + outcome.Why;
    std::string action;
    if (outcome.Kind == "missing") {
      action = "drop " + r_.A.Session + ", or fix its After:";
    } else if (peer && peer->superseded) {
      action = "fix " + name + "'s Superseded by: line, or " + r_.A.Session + "'s After:";
    } else if (peer && peer->record && peer->record->State() == state::kStalled) {
      action = "answer " + name + " in its tab";
    } else {
      action = "retry " + name + " in the launcher, and " + r_.A.Session + " follows";
    }
    r_.raise("needs-you", key, text, action);
  }

  std::optional<WaitOutcome> Poll() {
    RefreshNames();
    const std::map<std::string, Look> looks = LookAll();
    const std::string bench = BenchName();

    std::vector<std::string> pending;
    for (const std::string& name : names_) {
      if (looks.at(name).outcome.Kind != "completed") pending.push_back(name);
    }
    const std::string label = benchfile::FormatWhen(r_.ctx.clock.Now(), "15:04:05");

    const std::string& ahead = r_.A.SameRepoAs;
    if (!ahead.empty() && Contains(pending, ahead) && !r_.A.SameRepoState.empty()) {
      const std::optional<state::Record> record = state::Read(r_.A.SameRepoState);
      if (ReleasesSameRepo(record, bench, r_.ctx.clock)) {
        ui::Println(ui::Warn(label + "  " + ahead + " is " + record->Get(state::key::kState) +
                             " - it only shares the repo, so " + r_.A.Session + " does not wait for it"));
        std::erase(pending, ahead);
      }
    }

    const bool changed = r_.record.SetOutstanding(pending);
    if (pending.empty()) return Start(looks, label);

    std::string reason;
    std::vector<std::string> entries;
    for (const std::string& name : pending) {
      const Look& look = looks.at(name);
      const gate::Outcome& outcome = look.outcome;
      int& missing = missing_[name];
      if (!look.peer && look.verdict.Code == "nofile" && outcome.Kind == "missing") {
        ++missing;
      } else {
        missing = 0;
      }
      if (missing >= kVanishedPolls) {
        RaisePrereq(name, look);
        const int status = r_.notStarted("waits for " + name +
                                         ", which no longer exists anywhere - drop this row, or fix its After:");
        Disarm();
        return WaitOutcome{status, false};
      }
      if (look.peer && look.peer->stopped(bench, r_.ctx.clock) && !look.peer->superseded) {
        entries.push_back(name + " (it stopped before finishing \u2014 retry " + name +
                          " in the launcher, and this one follows)");
        reason = "after " + name + ", which stopped \u2014 retry " + name;
        RaisePrereq(name, look);
      } else if (outcome.Kind == "superseded") {
        entries.push_back(name + " (" + outcome.Why + ")");
        if (reason.empty()) reason = "after " + name + ", " + outcome.Short;
      } else if (outcome.Kind == "needs-person") {
        entries.push_back(name + " (blocked: " + outcome.Why + ")");
        reason = "blocked: " + outcome.Why;
        RaisePrereq(name, look);
      } else {
        entries.push_back(name + " (" + (outcome.Why.empty() ? look.verdict.Why : outcome.Why) + ")");
      }
    }
    ui::Println(label + "  still waiting for " + core::JoinWords(entries, ", "));

    const core::Time now = r_.ctx.clock.Now();
    if (changed || reason != last_reason_ || now - last_write_ >= kKeepAlive) {
      if (!r_.record.Write(state::kQueued, reason)) {
        // Another bench or run carries the session on: this wait is over.
        done_ = true;
        Disarm();
        return WaitOutcome{r_.elsewhere(), false};
      }
      last_write_ = now;
      last_reason_ = reason;
    }

    if (effects::StopWaiting()) {
      Stop();
      r_.waitDone = true;
      Disarm();
      return WaitOutcome{130, false};
    }
    return std::nullopt;
  }

  // All prerequisites finished: say which, and let the run go on.
  WaitOutcome Start(const std::map<std::string, Look>& looks, const std::string& label) {
    std::vector<std::string> finished;
    for (const std::string& name : names_) {
      const gate::Outcome& outcome = looks.at(name).outcome;
      if (!outcome.Via.empty()) {
        finished.push_back(name + " (by its replacement " + outcome.Via + ")");
      } else if (outcome.Kind == "completed") {
        finished.push_back(name);
      }
    }
    if (finished.empty()) {
      ui::Println(ui::Good(label + "  starting " + r_.A.Session));
    } else {
      ui::Println(ui::Good(label + "  " + core::JoinWords(finished, ", ") + " finished - starting " + r_.A.Session));
    }
    done_ = true;
    r_.waitDone = true;
    Disarm();
    return WaitOutcome{0, true};
  }

  R& r_;
  std::vector<std::string> names_;  // the prerequisite list of the last poll
  std::map<std::string, int> missing_;
  core::Time last_write_;
  std::string last_reason_;
  std::atomic<bool> done_{false};
  std::function<void()> disarm_;
};

}  // namespace

WaitOutcome R::wait() {
  Waiter waiter(*this);
  return waiter.Run();
}

}  // namespace trelvik::runner
