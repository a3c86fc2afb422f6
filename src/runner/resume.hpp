#pragma once
// Bringing back the sessions a restart of the machine cut off: every record
// of this bench that still says "running" or "queued" while its runner is
// gone gets a fresh runner in retry mode, on the same conversation where one
// is known.

#include <string>

namespace trelvik::runner {

// Restarts (or, with `dry_run`, lists) this bench's cut-off sessions; the
// bench is the BENCH.md at `bench_path`, or the one found when it is empty.
// Prints one line per session on standard output; the status is 0 in every
// case.
int ResumeAfterReboot(const std::string& bench_path, bool dry_run);

// Whether `path` names an existing entry that is not a folder.
bool fileExists(const std::string& path);

}  // namespace trelvik::runner
