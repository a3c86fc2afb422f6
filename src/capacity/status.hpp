#pragma once
// The bench's capacity at a glance: the Summary record, the launcher's
// one-line status and the capacity board. Only reads: no lock, nothing
// removed, no new health sample, so it is cheap enough for every menu.

#include <string>
#include <vector>

#include "capacity/entry.hpp"
#include "capacity/health.hpp"
#include "capacity/machine.hpp"

namespace trelvik::capacity {

struct Summary {
  int SessionLimit = 0;       // session-slot limit in force, at least 1
  int HeavyLimit = 0;         // heavy checks that may run at once
  std::string LimitWhy;       // "your setting" or "auto, <memory text>"
  std::vector<Entry> Active;  // live slot entries at work, file-name order
  std::vector<Entry> Idle;    // live slot entries idle, file-name order
  std::vector<Entry> Waiting;       // live slot entries waiting, oldest request first
  std::vector<Entry> Heavy;         // live heavy entries running, file-name order
  std::vector<Entry> HeavyWaiting;  // every other live heavy entry, oldest first
  capacity::Health Health;          // the health file as last written

  // The launcher's status line ("sessions 2 of 2 · 1 waiting for a slot ·
  // ..."); empty when nothing is at work, waiting or under pressure.
  std::string Line() const;
};

// Reads the settings, the health file and both entry folders of the bench.
// (Inside namespace capacity this function hides the type trelvik::Status
// wherever this header is seen; write that type out in full there.)
// Entries dead on `machine` are left out (and left on disk). Reports no
// error.
Summary Status(const Machine& machine, const std::string& coding_folder);

// The capacity board: one text per line, without line ends. Clock times are
// shown in the process's local zone.
std::vector<std::string> Explain(const Machine& machine, const std::string& coding_folder);

}  // namespace trelvik::capacity
