#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
int R::codexWatched(const std::string&, const std::string&, Time) { return 1; }

}  // namespace trelvik::runner
