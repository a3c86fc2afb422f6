#include "cli/wire.hpp"

#include "portal/outbox.hpp"

namespace trelvik::cli::detail {

void wire() {
  // Every stored state record is offered to the portal link's outbox.
  portal::Wire();
}

}  // namespace trelvik::cli::detail
