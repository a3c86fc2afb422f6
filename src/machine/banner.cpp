#include "machine/banner.hpp"

#include "core/paths.hpp"
#include "machine/places.hpp"

namespace trelvik::machine {

std::vector<std::string> shortPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(p.find('%') != std::string::npos ? p : Tilde(core::Clean(p)));
  return out;
}

}  // namespace trelvik::machine
