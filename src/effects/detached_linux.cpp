// This process's arguments on Linux, read back from the kernel.

#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"

namespace trelvik::effects::detail {

std::vector<std::string> currentArgs() {
  const auto raw = core::ReadFile("/proc/self/cmdline");
  if (!raw || raw->empty()) return {};
  // NUL-separated, each argument (the last one too) ending in a NUL.
  std::string_view text(*raw);
  if (text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> args;
  for (std::string_view piece : core::Split(text, '\0')) args.emplace_back(piece);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace trelvik::effects::detail
