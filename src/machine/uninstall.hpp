#pragma once
// `uninstall`: without a switch, how the program is removed on this system;
// with --integrations, removing what setup added for this account (the
// program itself, the shims, the PATH block and the bench's files stay).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

struct UninstallFlags {
  bool integrations = false;
  bool quiet = false;
  bool whatIf = false;
};

// The switches; a word it does not know is an error carrying the flags read
// before it.
struct ParsedUninstall {
  UninstallFlags flags;
  std::optional<Error> refused;
};
ParsedUninstall ParseUninstallFlags(const std::vector<std::string>& words);

// The menu-bar app's share: quits it and removes its start at sign-in (its
// done and left lines). Handed in by the command line, which owns the tray.
struct TrayRemoval {
  std::vector<std::string> done;
  std::vector<std::string> left;
};
using TrayRemover = std::function<TrayRemoval(const std::string& self, const std::string& coding, bool whatIf)>;

struct Removals {
  std::vector<std::string> done;
  std::vector<std::string> notes;
  std::vector<std::string> left;
};
Removals removeIntegrations(const std::string& coding, bool whatIf, const TrayRemover& tray, Os os = kOs);

// Prints the guidance or the removals; 1 when something was left.
int Uninstall(const std::string& coding, const UninstallFlags& flags, const TrayRemover& tray, Os os = kOs);

}  // namespace trelvik::machine
