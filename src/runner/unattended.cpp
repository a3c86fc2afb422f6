#include "runner/runner.hpp"

namespace trelvik::runner {

// Skeleton: being written.
int R::unattended() { return 1; }
std::pair<std::string, std::string> R::readPrompt() { return {}; }
void R::recordTool(pid_t) {}
std::string briefLauncher(std::string_view, std::string_view) { return {}; }
int runInteractive(const std::string&, const std::vector<std::string>&, const std::string&,
                   const std::vector<std::string>&, const Started&) { return 1; }
std::vector<std::string> argsFor(std::string_view, std::vector<std::string> args) { return args; }

}  // namespace trelvik::runner
