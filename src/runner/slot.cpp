#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
capacity::Entry R::slotEntry() { return {}; }
bool R::takeSlot() { return true; }
void R::idle(std::string_view) {}
void R::busy(std::string_view) {}
void R::releaseSlot() {}
void R::capacityTick(std::stop_token) {}
std::string R::purpose() { return {}; }
notices::ChannelList R::channels() { return {}; }

}  // namespace trelvik::runner
