#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
WaitOutcome R::wait() { return {0, true}; }

}  // namespace trelvik::runner
