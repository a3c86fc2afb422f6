#include "portal/conversation.hpp"

#include "core/paths.hpp"
#include "effects/effects.hpp"

namespace trelvik::portal {
namespace {

// The session name as a safe file name: every byte outside the plain set
// becomes "_", so the name can never leave the log folder or hide a path.
std::string safeName(std::string_view session) {
  std::string out(session);
  for (char& c : out) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

}  // namespace

std::string ConversationNote(std::string_view session) {
  auto dir = effects::LogDir();
  if (!dir) return {};
  return core::Join(*dir, safeName(session) + ".conversation");
}

}  // namespace trelvik::portal
