#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
ReopenPlan R::planFor(const limits::Event&, int, Time) { return {}; }
void R::waitLimit(Time, std::string_view) {}
void R::switchModel(const std::string&, const limits::Event&) {}
void R::raise(std::string_view, std::string_view, std::string_view, std::string_view) {}

}  // namespace trelvik::runner
