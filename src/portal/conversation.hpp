#pragma once
// The conversation note of a session: a small file in the shared log folder
// that names the Claude Code conversation file a session writes, so the
// portal link can report the session's progress from it.

#include <string>
#include <string_view>

namespace trelvik::portal {

// The note's path: the session name with every character other than A-Z,
// a-z, 0-9, "_", "." and "-" made "_", then ".conversation", in the shared
// log folder. Empty when the log folder cannot be had.
std::string ConversationNote(std::string_view session);

}  // namespace trelvik::portal
