#pragma once
// The runner's session slot in the bench's capacity table: taking one
// (waiting while none is free), marking it busy or idle, the capacity
// tick's test for work the tool's children do, and giving it back. Every
// change names this process, so a runner never touches the entry of
// another runner of the same session.

#include <memory>
#include <string_view>

#include "capacity/entry.hpp"
#include "capacity/machine.hpp"
#include "runner/args.hpp"
#include "runner/record_writer.hpp"

namespace trelvik::benchfile {
struct Config;
}  // namespace trelvik::benchfile

namespace trelvik::runner {

class Slot {
 public:
  // `args` and `bench` are the runner's own, read at every use; waits are
  // written to `record`; the other holders' liveness is read on `machine`.
  Slot(const Args& args, const std::shared_ptr<benchfile::Config>& bench, RecordWriter& record,
       const capacity::Machine& machine)
      : args_(args), bench_(bench), record_(record), machine_(machine) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // This runner's entry in the capacity table.
  capacity::Entry Entry() const;

  // Takes a slot, waiting while none is free: each new reason to wait is
  // written to the record (queued) and printed with the time. A capacity
  // table that cannot be used lets the run start without a slot. SIGINT,
  // SIGTERM or SIGHUP during the wait record it as stopped and end the
  // process with status 130. False when the wait was stopped, or when its
  // record was found another's (RecordWriter::Elsewhere).
  bool Take();

  // Marks the slot idle or busy, with the reason the table shows.
  void Idle(std::string_view reason);
  void Busy(std::string_view reason);

  // Gives the slot back. Only this process's entry goes, so a second call,
  // or one after another runner of the session took over, changes nothing.
  void Release();

  // One capacity tick after its CPU sample was taken: marks an idle slot
  // busy ("child work after its turn") when the tool's process tree used
  // at least 15 CPU seconds since `previous`, unless it waits on a limit or
  // a person, and turns back only such a mark when the use fell below
  // that. A sample below 0 (not measured) changes nothing.
  void Tick(double previous, double sample);

 private:
  std::string devRoot() const;

  const Args& args_;
  const std::shared_ptr<benchfile::Config>& bench_;
  RecordWriter& record_;
  const capacity::Machine& machine_;
};

}  // namespace trelvik::runner
