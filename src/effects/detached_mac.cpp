// This process's arguments on macOS, as the C runtime keeps them.

#include <crt_externs.h>

#include "effects/detached.hpp"

namespace trelvik::effects::detail {

std::vector<std::string> currentArgs() {
  const int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace trelvik::effects::detail
