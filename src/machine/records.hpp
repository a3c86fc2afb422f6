#pragma once
// Session records whose runner and coding tool went away without an ending,
// and per-session worktrees in the coding folder that nothing uses any more.

#include <memory>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "context/context.hpp"
#include "state/state.hpp"

namespace trelvik::machine {

// The bench's sessions folders, each an existing folder, each once: those of
// its projects, then each "Code-Sessions" folder of the planning folder.
std::vector<std::string> sessionFolders(const std::string& benchPath, const benchfile::Config* bench);
// Records that say running or stalled although their processes are gone.
std::vector<state::Record> goneRecords(const std::vector<std::string>& folders, const std::string& bench);
// Writes a stopped copy of the record, stamped by the context's clock and
// offered to its record observer; whether it was written.
bool markStopped(const state::Record& record, const context::Context& ctx);

struct leftWorktree {
  std::string Path;
  std::string Repo;  // the clone that owns it; empty for a plain folder
  std::string Why;
};
// The "wt-" folders of the coding folder that no unfinished session uses and
// that hold no work: detached git worktrees with nothing uncommitted, and
// empty folders.
std::vector<leftWorktree> leftWorktrees(const std::string& codingFolder, const std::vector<std::string>& folders);

}  // namespace trelvik::machine
