#pragma once
// The bench's side of the execution life cycle of the development
// interface: presence, reconciling the journals an earlier process left,
// answering brief checks, polling for approved work, taking one execution at
// a time (verify, claim, begin, start a headless runner), supervising it
// (lease renewal, cancellation, the runner's end) and reporting its end.
//
// The dispatcher has no task or timer of its own: its owner calls
// SetPresence, Step and Status, and all timing is measured on Now between
// steps. One lock guards all state; each of the three calls holds it
// throughout, network requests and child processes included. Every stage of
// an execution is saved in its journal before the request that depends on it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devwork/client.hpp"
#include "devwork/journal.hpp"
#include "devwork/local.hpp"
#include "devwork/starter.hpp"

namespace trelvik::devwork {

// A check record: one brief check and its answer.
struct CheckRecord {
  std::string CheckID;
  std::string Repository;
  std::string SourceRevision;
  std::string BriefPath;
  Time Deadline{};
  BriefCheckRequest Request;
  std::int64_t Sent = 0;
  std::string State;
  Time Updated{};

  // State is something other than empty, "verified" or "refused".
  bool Dropped() const;
  trelvik::Status save(const std::string& dev_root, Time now);
  std::string Text() const;
};

std::string checksDir(const std::string& dev_root);
std::string checkPath(const std::string& dev_root, std::string_view check_id);
std::optional<CheckRecord> loadCheck(const std::string& path);
// Every readable record, oldest Updated first.
std::vector<CheckRecord> CheckRecords(const std::string& dev_root);

// A refusal reason fit to leave the bench: local paths and secrets gone,
// white space collapsed, ending in ".", at most 240 characters.
std::string PublicReason(std::string_view text, std::vector<std::string> local_paths);
// `text` with control characters made spaces and trimmed, cut to `limit`
// characters with "..." when longer.
std::string Clip(std::string_view text, size_t limit);

// The snapshot the owner shows.
struct Status {
  bool Linked = false;
  std::string Presence;
  std::string Want;
  std::optional<Journal> Running;
  std::vector<Journal> Open;
  std::vector<std::string> Refused;
  std::string LastError;
  std::vector<std::string> Recent;
  std::string AttestError;
};

class Dispatcher {
 public:
  // Configuration, set before the first call and never changed.
  std::string DevRoot;
  std::string BenchID;
  std::shared_ptr<devwork::API> API;
  std::shared_ptr<Preparer> Local;
  std::shared_ptr<devwork::Starter> Starter;
  std::function<Time()> Now;
  std::function<void(const std::string& line)> Logf;  // may be empty
  std::chrono::seconds HeartbeatEvery{30};
  std::chrono::seconds RenewEvery{10};
  std::chrono::seconds LeaseMargin{5};

  void SetPresence(const std::string& word);
  void Step();
  devwork::Status Status();

 private:
  // Presence and the order of a step.
  void announce(const Config& cfg);
  void logf(const std::string& line);
  void fail(const std::string& message);
  void clearFail() { lastErr_.clear(); }
  void refuse(const std::string& key, const std::string& what, const std::string& why, bool permanent);
  void save(Journal& j);
  bool saveChecked(Journal& j);

  // Taking work.
  void poll(const Config& cfg);
  void take(const Config& cfg, const Dispatch& d, std::int64_t server_time);
  void claimAndBegin(const Config& cfg, const Execution& x, const Work& w, std::optional<Journal> j);
  void begin(Journal j, const Prepared& p);

  // Supervision and reporting.
  void supervise();
  void renew();
  void setLease(Journal& j, const Execution& answer);
  Reply<Execution> send(Journal& j, const std::string& state, const std::optional<Evidence>& evidence);
  void toStopped(Journal& j, std::string state, Evidence evidence);
  void deliverTerminal(Journal& j);
  void finish(Journal& j, const std::string& result);
  void stopForPresence(const std::string& word);

  // Reconciliation.
  bool reconcileAll(const Config& cfg);
  bool reconcileOne(const Config& cfg, Journal j);

  // Brief checks.
  void attest(const Config& cfg);
  void answer(Attester& attester, const BriefCheck& c, std::int64_t server_time);
  trelvik::Result<Brief> checkOne(Attester& attester, const BriefCheck& c);
  void sendCheck(CheckRecord& r);
  void attestFail(const std::string& message);
  std::vector<std::string> localPaths() const;

  Time now() const { return Now ? Now() : Time(std::chrono::system_clock::now()); }

  std::mutex mu_;
  std::string want_ = "paused";
  std::string sent_;
  Time sentAt_{};
  bool reconciled_ = false;
  std::optional<Journal> active_;
  Time lastRenew_{};
  Time leaseUntil_{};
  std::map<std::string, std::string> refused_;
  std::map<std::string, Time> refusedAt_;
  std::map<std::string, bool> permanent_;
  std::string lastErr_;
  std::vector<std::string> resume_;
  std::vector<std::string> recent_;
  std::string attestErr_;
  Time attestAfter_{};
};

// Whether two evidence records are the same: both absent, or both present
// with equal fields.
bool sameEvidence(const std::optional<Evidence>& a, const std::optional<Evidence>& b);
// Whether the session of the journal waits out a usage limit.
bool paused(const Journal& j);

}  // namespace trelvik::devwork
