#pragma once
// The link process: one long-lived `trelvik portal` per bench. In a loop of
// cycles it sends the bench's queued session moments with their documents,
// keeps the portal's picture of the bench's projects current and asks for
// the person's requests; between cycles it sleeps what the portal asks for,
// and it hands over to a newer program when its program file is replaced.
//
// One process per bench is kept by the claim file `agent.md` in the portal
// folder (pid, start, when claimed), without a lock: a claim counts only
// while the process it names is alive. The health file `portal.md` in
// .bench records the last contact with the portal.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capacity/machine.hpp"
#include "context/context.hpp"
#include "portal/caps.hpp"
#include "portal/flush.hpp"
#include "portal/link.hpp"
#include "portal/messages.hpp"
#include "portal/requests.hpp"
#include "portal/work.hpp"
#include "state/state.hpp"

namespace trelvik::portal {

// Starts the bench's link process when the bench has a portal link and no
// live process holds the claim. `bench_path` empty: found the usual way.
void Ensure(const std::string& bench_path);

// Runs the link process; with `once` one cycle, without claiming. Prints
// its lines to ctx.out and sleeps on ctx.clock. Returns 1 when the portal
// refused the bench, else 0.
int Agent(const context::Context& ctx, const std::string& bench_path, bool once);

// Writes the health file: when, "ok" or "unreachable", and the detail on
// one line. A failure to write is ignored.
void WriteHealth(const std::string& coding_folder, bool ok, std::string_view detail);

// The pid of the live link process of the bench, or 0.
int Running(const std::string& coding_folder);

namespace detail {

// The claim file's path.
std::string AgentFile(const std::string& coding_folder);
// Writes the claim for this process unless another live process holds it.
bool Claim(const std::string& coding_folder);
// Whether the claim names this process.
bool StillMine(const std::string& coding_folder);
// Removes the claim when it is this process's.
void Release(const std::string& coding_folder);

// The program file as it was at start: its resolved path and facts.
struct ExeID {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;

  // The running program's file, or none when it cannot be had.
  static std::optional<ExeID> Note();
  static std::optional<ExeID> Of(const std::string& path);
  // Replaced: another file, modification time or size at the path. A
  // missing file is not a replacement.
  bool Replaced() const;
};

// The link process's record and its cycle.
class Loop {
 public:
  struct Next {
    std::chrono::seconds sleep{0};
    bool stop = false;
  };

  // Stamps by `clock`; every record the loop stores is offered to `on_record`.
  Loop(Link link, const context::Clock& clock, context::RecordObserver on_record,
       std::function<void(const std::string&)> print);

  // One cycle: events, projects, requests, messages; the sleep that
  // follows.
  Next Cycle();

  Link link;
  // The machine the bench's capacity is read on.
  const capacity::Machine* machine = &capacity::RealMachine();
  core::Time busyUntil{};
  core::Time projectsAt{};
  bool projectsDue = false;
  // When the capabilities, remote-work and messages steps last ran.
  core::Time capsTick{};
  std::string lastFailure;

  // The cycle's sessions view, loaded once per cycle; null when it could
  // not be read (a later call tries again).
  const View* view();
  // Forgets the view, so that the next call loads it again.
  void forget() { sessions_.reset(); }

  // ---- The person's requests
  // Carries out one request; every problem is an answer that is not ok.
  Answer CarryOut(const Request& r);
  // The session's board row, or why there is none.
  std::expected<board::SessionPtr, std::string> Brief(std::string_view name);
  // The session's state record when it belongs to this bench, or why not.
  std::expected<state::Record, std::string> RecordOf(std::string_view name);
  // Runs the one-shot launcher child with `reply` (and the instruction
  // file, when given); ok exactly when it ends with status 0.
  Answer ReplyWith(const std::string& reply, const std::string& instruction_file);
  // Ends the session's tool and runner and records it stopped.
  Answer Stop(const Request& r);

  // ---- Remote work from the portal (work.cpp, claimed.cpp)
  // Before this time the work list is not asked for.
  core::Time workAfter{};
  // One pass over the portal's work list.
  void Work();
  // Acts on one item as its journal's step says.
  void Advance(const WorkItem& item);
  // The checks before a claim; the item waits, is refused or is claimed.
  void BeforeClaim(WorkJournal& journal, const WorkItem& item);
  // Claims the item and, once the portal granted it, starts it.
  void ClaimWork(WorkJournal& journal, const WorkItem& item);
  // Runs the launcher for a claimed item.
  void StartWork(WorkJournal& journal, const WorkItem& item);
  // The passes for the steps "launched", "intent", and "started" or
  // "waiting-claimed".
  void FollowLaunched(WorkJournal& journal, const WorkItem& item);
  void ReconcileIntent(WorkJournal& journal, const WorkItem& item);
  void Follow(WorkJournal& journal, const WorkItem& item);
  // The session's state record when it belongs to the run the journal
  // started, else none.
  std::optional<state::Record> RecordSince(const WorkJournal& journal, const WorkItem& item);
  // Reports what a record of the run says; whether the item was handled
  // (`just_ran` for a record in a state that says nothing).
  bool FromRecord(WorkJournal& journal, const WorkItem& item, bool just_ran);
  // Sends a step unless the journal shows the portal has it; whether it has.
  bool Report(WorkJournal& journal, std::string_view step, const std::string& reason, std::string_view outcome,
              const WorkItem& item);
  // Tells the portal the bench will not take the item.
  void Refuse(WorkJournal& journal, const std::string& reason, const WorkItem& item);
  // One step to the portal; its answer's body.
  LinkResult<std::string> SendStep(std::string_view step, std::string_view key, std::string_view reason,
                                   std::string_view outcome, const WorkItem& item);
  // The name the launcher is given for the item's session: its board row's.
  std::string WorkSessionName(const WorkItem& item);

  // ---- Staged briefs
  core::Time stagingTick{};  // when the staging step last ran
  // One staging pass: the folders proof, then each brief waiting.
  void Staging();

  // ---- Capabilities
  std::string capsSent;  // digest of the record last sent
  core::Time capsAt{};   // when it was sent
  core::Time capsNext{};  // before this nothing is sent
  // The record, from the sessions view when there is one.
  Caps BuildCaps(const View* v);
  // Builds the record and sends it when it changed or is due again.
  void SendCaps();

  // ---- Messages to running sessions
  // Before this the message list is not asked for again.
  core::Time messagesAfter{};
  // One pass: each listed message delivered and answered, each pending one
  // answered once its session read it or ended.
  void Messages();
  // Delivers one message; every problem is an outcome.
  MessageOutcome Instruct(const Message& m);
  // Posts the outcome of message `id`; the journal goes once the portal took
  // a final one.
  void AnswerMessage(const std::string& id, MessageOutcome outcome);
  // Writes the text copy, then creates the journal exclusively: a journal
  // already there (written by this process before, or by another) fails
  // with EEXIST, and the message must not be sent.
  trelvik::Status WriteMessageJournal(std::string_view adapter, const Message& m);
  // Answers a pending message once its outcome is known.
  void Settle(const PendingMessage& p);

 private:
  Next failed(const LinkError& e);
  const context::Clock& clock_;
  context::RecordObserver on_record_;
  std::function<void(const std::string&)> print_;
  std::optional<View> sessions_;
  // The reading of each pending Codex message's session logs, by message id,
  // so that each pass reads only what the logs gained since the last.
  std::map<std::string, CodexMessageWatch> codexWatches_;
};

}  // namespace detail
}  // namespace trelvik::portal
