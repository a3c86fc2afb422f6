#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
void R::heartbeat(std::stop_token, std::vector<std::string>) {}
bool StallWatch::Update(const std::string&, double, Time) { return false; }
std::string ActivityMark(const std::string&, const std::vector<std::string>&) { return {}; }

}  // namespace trelvik::runner
