#pragma once
// The start-up wiring: fills the process-wide callbacks through which the
// lower packages reach the higher ones (the state writes offered to the
// portal outbox). The dispatcher runs it once per process, before it
// chooses a subcommand.

namespace trelvik::cli::detail {

void wire();

}  // namespace trelvik::cli::detail
