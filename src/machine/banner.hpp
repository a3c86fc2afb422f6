#pragma once
// The machine's share of the warning lines the launcher shows above each
// menu: what setup would still put in place, the pins of the selected work,
// tools with newer versions and what fix would repair. Only files, the
// environment and the search path are read: nothing is started, nothing is
// asked over the network.

#include <map>
#include <string>
#include <vector>

#include "machine/machine.hpp"

namespace trelvik::machine {

// The paths as shown to the person: cleaned and below the home folder as
// "~/..."; a path with a Windows variable reference ("%") is left as it is.
std::vector<std::string> shortPaths(const std::vector<std::string>& paths);

// What a bench's own integrations lack: the setup items (missing shims and
// skill files) and the fix items (PATH, and on Windows a Terminal that has
// not loaded its profile), added to the lists given.
void benchItems(const std::string& coding, const std::map<std::string, std::string>& located,
                std::vector<std::string>& setup, std::vector<std::string>& fix, Os os = kOs);

// "updates available: <tool> <latest>, ... — reply update" for the tools the
// versions record shows behind; empty without a record or such a tool.
std::string updatesLine(const std::string& coding);

// The machine's lines for the launcher (which paints them as reply words):
// the tools missing, dead or not signed in, the bench's integrations, the
// pins, the updates and what fix would repair.
std::vector<std::string> Banner(const Env& e, Os os = kOs);

// The lines in order: the setup line, the pin lines, the update line, the
// fix line (the items joined with "; ").
std::vector<std::string> bannerText(const std::vector<std::string>& setup, const std::vector<std::string>& pins,
                                    const std::string& updates, const std::vector<std::string>& fix);

}  // namespace trelvik::machine
