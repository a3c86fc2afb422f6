#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
void R::write(std::string_view, std::string_view, const std::map<std::string, std::string>&) {}
void R::syncAwake(std::string_view) {}
int R::notStarted(std::string_view) { return 1; }
void R::holdTab() {}
int R::ending(const nativecall::Result*, Time, bool, const Override*) { return 1; }
std::function<void()> R::interrupt(std::function<void()>) { return [] {}; }

}  // namespace trelvik::runner
