#include "cli/dispatch.hpp"

#include <cstdio>

#include "version.hpp"

namespace trelvik::cli {
int Main(int, char**) {
  std::printf("trelvik %s (%s)\n", kVersion, kRevision);
  return 0;
}
}  // namespace trelvik::cli
