#include "runner/runner.hpp"
#include "benchfile/bench.hpp"

namespace trelvik::runner {

// Skeleton: being written.
std::string R::devRoot() const { return {}; }
int R::run() { return 1; }
void R::fillIn() {}
std::string R::resolveModel() { return {}; }
std::optional<benchfile::Repo> R::gateRepo() { return std::nullopt; }
std::string R::cloneSource() { return {}; }
std::string R::resolveTool() { return {}; }
int Run(Args) { return 1; }
void cleanEnv() {}

}  // namespace trelvik::runner
