#pragma once
// The session's state record as its runner writes it. The writer owns the
// base record that every write starts from, the prerequisites the session
// still waits for, and the record lock, which every writer of the record
// holds: the run itself, the heartbeat and the limit follower each write
// from a thread of their own.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runner/args.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"

namespace trelvik::benchfile {
struct Config;
}  // namespace trelvik::benchfile

namespace trelvik::runner {

class RecordWriter {
 public:
  // `args` and `bench` are the runner's own and are read at every write: the
  // run completes the switches and reads the bench after the writer is made.
  // Every write is stamped by the context's clock and offered to its record
  // observer; the context outlives the writer.
  RecordWriter(const Args& args, const std::shared_ptr<benchfile::Config>& bench, const context::Context& ctx)
      : args_(args), bench_(bench), clock_(ctx.clock), on_record_(ctx.on_record) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // ---- The base record
  // Starts the run's records from `base`: reads the record stored now (the
  // one this start found: the launcher's record of it, or an earlier run's),
  // carries its PR and Attempt into the base, and keeps it as the record the
  // run found (Found). While nobody else has written it, that record is the
  // run's to write and to end (state::OwnerOf): the run's own first write
  // may have failed on a full disk.
  void Begin(state::Record base);
  // The record the run found when it began; none when it found none.
  std::optional<state::Record> Found() const;
  void Set(std::string_view key, std::string value);
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::map<std::string, std::string> Fields() const;

  // ---- The prerequisites still awaited
  // Replaces them; true when they changed.
  bool SetOutstanding(std::vector<std::string> names);
  std::vector<std::string> Outstanding() const;

  // Stores `state` with `reason` over a copy of the base record, `extra`
  // on top: Updated now, Ended unless the state is open (running, queued),
  // Mirror for finished and failed, Waiting (the outstanding prerequisites)
  // for queued and stopped. The machine's keep-awake hold follows the state
  // even when the record has no path. The run's first store goes over
  // whatever it finds (the launcher's record of the start); every later one
  // first asks whose the stored record is (state::OwnerOf), like every
  // other writer below. False when the record is another's (Elsewhere):
  // then nothing is stored, now or later.
  bool Write(std::string_view state, std::string_view reason, const std::map<std::string, std::string>& extra = {});

  // The stored record that one of this run's writes found another's: the
  // session was carried on at another bench, started again or taken over.
  // From then on the writer stores nothing and the run ends. None while
  // every write found the record the run's.
  std::optional<state::Record> Elsewhere() const;
  // Stopped the moment a write finds the record another's: what runs for
  // the session on this bench (a headless tool) can end at once.
  std::stop_token ElsewhereToken() const { return elsewhere_stop_.get_token(); }

  // Reads the stored record and asks whose it is; false when it is another's
  // (and from then on Elsewhere). A record that does not read is the run's.
  bool StillTheRuns();

  // Holds the machine awake for the session while `state` is one that
  // works, and lets it sleep otherwise.
  void SyncAwake(std::string_view state);

  // Stores the ending `end` over the base record with `pr` (when set) and
  // the mirrored commit, unless the stored record is another's
  // (state::OwnerOf). The lock is held across the stored record's check
  // and the write, so a heartbeat that read "running" before the ending
  // cannot store it again after. A write that fails is tried again for a
  // while (state::WriteEndingPatiently), which says what became of it.
  state::EndingWrite WriteEnding(const std::string& pr, const state::Ending& end);

  // The writers below serve a run that has left the queue (its tool has
  // started, or its heartbeat beats). Each reads the stored record and
  // stores over it only while it is the run's (state::OwnerOf). One from
  // before the run's "running" write, which failed (the record the run
  // found, or its own queued record), is taken as the record that write
  // meant to store, so the store makes up for it.

  // Copies `keys` of the base record into the stored record while that
  // says running; a record that moved on keeps what it says.
  void CopyToRunning(std::initializer_list<std::string_view> keys);

  // The stored record while it is the run's to write, with the base's
  // Attempt, ToolPid and ToolStart copied into it where the base has them.
  // None otherwise, or when it does not read.
  std::optional<state::Record> Mine();

  // Hands the record Mine gives to `change` under the record lock; stores
  // it and lets the keep-awake hold follow its state when `change` returns
  // true. A record that is not this runner's is left alone.
  void AmendMine(const std::function<bool(state::Record&)>& change);

  // Stores the ending `end` over the record Mine gives, with `pr` (when
  // set) and the mirrored commit; true when it was written (see
  // state::WriteEnding). A failed write is not waited on: the caller asks
  // again on its next turn.
  bool EndMine(const std::string& pr, const state::Ending& end);

  // Reads the stored record and hands it to `amend` under the record lock;
  // stores it when `amend` returns true, then lets the keep-awake hold
  // follow its state. Nothing happens when the record does not read or is
  // not the run's.
  void Amend(const std::function<bool(state::Record&)>& amend);

 private:
  // The coding folder of the bench that was read ("" without a bench).
  std::string devRoot() const;
  void syncAwakeLocked(std::string_view state);
  std::optional<state::Record> mineLocked();
  // What Write stores for `state`, `reason` and `extra`.
  state::Record recordLocked(std::string_view state, std::string_view reason,
                             const std::map<std::string, std::string>& extra) const;
  // Whether `stored` is the run's to store over (state::OwnerOf); one from
  // before the run's failed "running" write is replaced by the record that
  // write meant to store. Another's is kept as Elsewhere.
  bool claimLocked(state::Record& stored);
  // Keeps `stored` as the record that showed the session is another's, and
  // lets the machine sleep as far as this session is concerned.
  void elsewhereLocked(state::Record stored);

  const Args& args_;
  const std::shared_ptr<benchfile::Config>& bench_;
  const context::Clock& clock_;
  const state::Observer& on_record_;
  mutable std::mutex mu_;
  state::Record base_;
  // The stored record the run found when it began; none when it found none.
  std::optional<state::Record> found_;
  std::vector<std::string> outstanding_;
  // Whether the run has written its record (or tried: a full disk leaves
  // the record it found, which the owner test takes as the run's).
  bool wrote_ = false;
  // The other's record a write found; the writer stores nothing more.
  std::optional<state::Record> elsewhere_;
  std::stop_source elsewhere_stop_;
};

}  // namespace trelvik::runner
