#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
int R::attended() { return 1; }
std::function<void()> keepConsole() { return [] {}; }

}  // namespace trelvik::runner
