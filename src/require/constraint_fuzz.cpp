// Feeds arbitrary text to the version and constraint readers: the first line
// is an installed version, the rest constraints, one a line. Every reading
// must answer without crashing, and a plan's conflict test must end quickly
// whatever numbers the pins hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "require/detail.hpp"
#include "require/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelvik::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = trelvik::core::Lines(text);
  if (lines.empty()) return 0;
  const std::string_view installed = lines[0];
  std::vector<Need> needs;
  for (size_t i = 1; i < lines.size(); ++i) {
    (void)Satisfies(installed, lines[i]);
    (void)SameMajor(installed, lines[i]);
    needs.push_back({"node", std::string(lines[i]), "fuzz", false});
  }
  (void)detail::conflictOf("node", needs);
  return 0;
}
