#pragma once
// The program's table of entry points (see launcher/entries.hpp): every
// subcommand, launcher reply, launcher switch and background step, built
// once per process the first time it is asked for; and the launcher's hooks
// of this build.

#include <vector>

#include "launcher/entries.hpp"

namespace trelvik::cli::detail {

// The rows, in table order. Tests build tables of their own from them.
std::vector<launcher::Entry> Rows();

// The table of this build.
const launcher::Table& Entries();

// The launcher's hooks of this build, built afresh for the row that needs
// them: the `launch` row hands them to the launcher run, the background
// job's maintenance step to its pass.
launcher::Callbacks Hooks();

}  // namespace trelvik::cli::detail
