#pragma once
// The machine's share of the warning lines the launcher shows above each
// menu: what setup would still put in place, the pins of the selected work,
// tools with newer versions and what fix would repair. Only files, the
// environment and the search path are read: nothing is started, nothing is
// asked over the network.

#include <string>
#include <vector>

namespace trelvik::machine {

// The paths as shown to the person: cleaned and below the home folder as
// "~/..."; a path with a Windows variable reference ("%") is left as it is.
std::vector<std::string> shortPaths(const std::vector<std::string>& paths);

}  // namespace trelvik::machine
