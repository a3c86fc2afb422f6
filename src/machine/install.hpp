#pragma once
// Installing one catalogue tool (the tools step of setup, and the fix flow's
// repair of a missing tool).

#include <string>
#include <vector>

#include "machine/signin.hpp"
#include "machine/tools.hpp"

namespace trelvik::machine {

// Installs the tool with its plan, saying each command's label; the new tool
// is made findable in this run. `changes`, when given, gets "installed <tool>
// (<last command>)". True when every command succeeded.
bool Install(const Spec& row, bool ask, const Say& say, std::vector<std::string>* changes, Os os = kOs);

// Linux: points npm's global prefix at ~/.local when its own is not
// writable, so global installs need no sudo; the change made, or empty.
// Nothing changes when npm does not name its prefix.
std::string NpmUserPrefix();

}  // namespace trelvik::machine
