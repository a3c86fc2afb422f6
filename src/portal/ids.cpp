/*
 * Checks a portal-given id character by character: 1 to 128 ASCII letters, digits, "_" or "-".
 */
#include "portal/ids.hpp"

namespace trelvik::portal {

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace trelvik::portal
