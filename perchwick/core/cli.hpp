#pragma once
// Perchwick's command line before the app starts: --version and --render.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace perchwick {

// Handles "--version" and "--render FILE" (the first argument decides) and
// returns the exit status; none when the app is to start. `version` is the
// bundle's short version ("dev" when it has none).
std::optional<int> Command(const std::vector<std::string>& args, const std::string& version, std::ostream& out,
                           std::ostream& err);

}  // namespace perchwick
