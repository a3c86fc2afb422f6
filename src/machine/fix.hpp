#pragma once
// The fix flow: repairs in one pass what can go wrong on a bench after
// setup (tool links to nothing, PATH, lapsed sign-ins, records that say a
// session runs although its processes are gone, worktrees finished
// sessions left behind). Each fault is announced on one line and its repair
// reported beneath it.

#include <string>

#include "context/context.hpp"
#include "machine/check.hpp"
#include "machine/machine.hpp"

namespace trelvik::benchfile {
struct Config;
}

namespace trelvik::machine {

// Counts what the flow announced and what it could not repair.
class fixer {
 public:
  // The fault, unindented in the reply-word colour.
  void announce(std::string_view text);
  // A line beneath the fault.
  static void say(std::string_view text);
  // A line beneath the fault in the warn colour, counted as a failure.
  void failed(std::string_view text);
  void failedQuietly() { ++failures_; }
  // The closing line; 1 when a fault could not be repaired.
  int close() const;

 private:
  int problems_ = 0;
  int failures_ = 0;
};

// Removes a tool's link to a missing file when no working copy is found,
// and installs the tool when it is not found afterwards; the installer may
// ask only with `ask`.
void fixToolLinks(fixer& f, bool ask, Os os = kOs);
// Offers the sign-in of each found tool that is not signed in (gh asked
// live); without someone to ask, says where to run it.
void fixSignIns(fixer& f, const Env& e, const std::string& coding, bool ask, Os os = kOs);
// Adds the coding folder and ~/.local/bin where new terminals look.
void fixPath(fixer& f, const std::string& coding, Os os = kOs);
// On Windows with Windows Terminal: writes a missing profile fragment and
// says how to make Terminal load it.
void fixWindowsTerminal(fixer& f, const std::string& coding, Os os = kOs);
// Marks records whose processes are gone stopped and removes the worktrees
// finished sessions left behind; none that holds work.
void fixLeftovers(fixer& f, const std::string& benchPath, const benchfile::Config* bench, const std::string& coding,
                  const context::Context& ctx);

// The whole flow for the bench `in` names: with `dryRun` the check report
// and nothing changed; otherwise 1 when a fault could not be repaired.
int fixFlow(const CheckInput& in, bool dryRun, const context::Context& ctx, Os os = kOs);

}  // namespace trelvik::machine
