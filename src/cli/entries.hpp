#pragma once
// The program's table of entry points (see launcher/entries.hpp): every
// subcommand, launcher reply, launcher switch and background step, built
// once per process the first time it is asked for.

#include <vector>

#include "launcher/entries.hpp"

namespace trelvik::cli::detail {

// The rows, in table order. Tests build tables of their own from them.
std::vector<launcher::Entry> Rows();

// The table of this build.
const launcher::Table& Entries();

}  // namespace trelvik::cli::detail
