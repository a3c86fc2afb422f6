#pragma once
// The check report: where the bench's folders are, the tools and their
// sign-ins, the integrations setup puts on this machine, repositories not
// cloned yet, and records and worktrees fix would repair. It changes
// nothing; the portal probe alone rewrites its health record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/machine.hpp"

namespace trelvik::benchfile {
struct Config;
}

namespace trelvik::machine {

// What the report says of the menu-bar app, which the command line owns.
struct TrayFacts {
  bool Current = false;  // start at sign-in is in place as this program sets it up
  std::string Where;     // the sign-in agent's file
  bool Running = false;  // a tray server runs for the coding folder
  std::string Choice;    // "on", "off" or "" as the person chose
};
// The facts for a coding folder; none when this machine has no way to start
// the menu-bar app at sign-in.
using TrayLook = std::function<std::optional<TrayFacts>(const std::string& coding)>;

// What the report reads, settled by its caller.
struct CheckInput {
  std::string BenchPath;
  const benchfile::Config* Bench = nullptr;  // none when no BENCH.md was read
  // The bench CheckInputOf read from the coding folder's BENCH.md when the
  // environment had none; Bench then points to it.
  std::shared_ptr<const benchfile::Config> Found;
  std::string Coding;                        // the coding folder; may be empty
  TrayLook Tray;
  // The caller's environment: the selected work behind the toolchain plan,
  // and whether a person at the prompt may be asked (fix's sign-ins).
  Env Work;
};

// Prints the report; always 0.
int checkReport(const CheckInput& in, Os os = kOs);

// The report's input for an environment: its BENCH.md, its bench and its
// coding folder (DevRootOf), with the menu bar's facts from `tray` when given.
// Without a bench in the environment, the coding folder's BENCH.md (when it
// has one) says where the bench's records and worktrees are.
CheckInput CheckInputOf(const Env& e, const TrayLook& tray = {});
// The report for that input.
int Check(const Env& e, const TrayLook& tray = {});

}  // namespace trelvik::machine
