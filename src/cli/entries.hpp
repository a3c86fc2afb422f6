#pragma once
// The program's table of entry points (see launcher/entries.hpp): every
// subcommand, launcher reply, launcher switch and background step, built
// once per process the first time it is asked for; and the launcher's hooks
// of this build.

#include <memory>
#include <vector>

#include "context/context.hpp"
#include "launcher/entries.hpp"

namespace trelvik::selfupdate {
struct Values;
}

namespace trelvik::cli::detail {

// The rows, in table order. Tests build tables of their own from them.
std::vector<launcher::Entry> Rows();

// The table of this build.
const launcher::Table& Entries();

// Self-update's values for a command run in `ctx`, built once by the row
// that needs them and shared with the hooks.
std::shared_ptr<const selfupdate::Values> UpdateValues(const context::Context& ctx);

// The launcher's hooks of this build, built afresh for the row that needs
// them: the `launch` row hands them to the launcher run, the background
// job's maintenance step to its pass. Self-update's hooks use `update`.
launcher::Callbacks Hooks(std::shared_ptr<const selfupdate::Values> update);

}  // namespace trelvik::cli::detail
