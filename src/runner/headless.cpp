#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
int R::headless(const std::string&, const std::string&, Time) { return 1; }
limits::Event R::headlessEvent(const std::string&, const std::string&, Time) { return {}; }
void R::watchLease(pid_t) {}
std::vector<std::string> readLines(const std::string&) { return {}; }
HeadlessExit runHeadless(const std::string&, const std::vector<std::string>&, const std::string&,
                         const std::string&, const std::vector<std::string>&,
                         const std::function<void(std::string_view)>&,
                         const std::function<void(pid_t)>&) { return {}; }

}  // namespace trelvik::runner
