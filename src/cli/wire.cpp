#include "cli/wire.hpp"

#include "portal/outbox.hpp"

namespace trelvik::cli::detail {

void wire(context::Context& ctx) {
  // Every stored state record is offered to the portal link's outbox.
  ctx.on_record = &portal::Noted;
}

}  // namespace trelvik::cli::detail
