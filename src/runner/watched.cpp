#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
LimitWatch::Reopen LimitWatch::takeReopen() { return {}; }
void LimitWatch::requestReopen(std::string, limits::Event) {}
int R::watched(const std::string&, const std::string&, Time) { return 1; }
Status R::writeHookContext(const std::string&) { return {}; }
void R::watchClaudeLimits(LimitWatch&, pid_t, std::stop_token) {}
Status writeSettings(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace trelvik::runner
