#pragma once
// Ids the portal hands the bench (messages, work items) name files in the
// state folder and segments of request paths. Only ids of the one strict
// shape are ever used; anything else is refused before it reaches a file
// name or an address. Escape an accepted id for an address with
// PathSegment (portal/link.hpp).

#include <string_view>

namespace trelvik::portal {

// Whether `id` is 1 to 128 of the letters A-Z and a-z, digits, "_" and "-".
bool ValidID(std::string_view id);

}  // namespace trelvik::portal
