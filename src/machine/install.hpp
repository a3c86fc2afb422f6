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

// Linux: points npm's global prefix at ~/.local unless npm names a prefix
// this process can write or ~/.local already (also when npm cannot name
// one), so global installs need no sudo; the change made, or empty.
std::string NpmUserPrefix();

}  // namespace trelvik::machine
