#pragma once
// The start-up wiring: fills the parts of the command's context through
// which the lower packages reach the higher ones (every stored state record
// offered to the portal outbox). The dispatcher runs it once per process on
// the context it builds, before it chooses a subcommand.

#include "context/context.hpp"

namespace trelvik::cli::detail {

void wire(context::Context& ctx);

}  // namespace trelvik::cli::detail
