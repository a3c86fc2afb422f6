#pragma once
// The banner above the launcher's menu: a small block-character picture
// with the program, the bench and where help is written beside it.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::menu {

// The logo as 9 text lines of 18 cells (two picture rows per line, drawn
// with half blocks), painted when colour is on.
std::vector<std::string> LogoLines();

// Prints the banner to the console: the logo with the title line, the
// bench line, the help line and any further lines beside it, then one
// empty line. `channel` "beta" marks the title.
void Banner(std::string_view version, std::string_view bench, std::string_view devRoot, int activeProjects,
            std::string_view channel, const std::vector<std::string>& extra = {});

}  // namespace trelvik::menu
