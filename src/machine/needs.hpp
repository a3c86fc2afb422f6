#pragma once
// What the selected work needs: the toolchain plan gathered from the bench's
// briefs, the selected project definitions and the selected clones; the
// banner's pin lines and the health view's table; and which tools running
// or queued sessions use right now.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "machine/machine.hpp"
#include "require/require.hpp"

namespace trelvik::machine {

require::Plan PlanOf(const Env& e);
std::set<std::string> RequiredSet(const require::Plan& plan);
// The banner's pin lines (unpainted).
std::vector<std::string> PinLines(const require::Plan& plan, const std::string& codingFolder);
// Tool name to the name of one running or queued session that uses it.
std::map<std::string, std::string> BusyTools(const Env& e);

}  // namespace trelvik::machine
