#pragma once
// Texts of the tray menu that more than one part of the tray needs.

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvik::tray {

// `text` with its white space collapsed to single blanks (ends trimmed);
// when longer than `n` characters, its first n-1 characters and "…".
std::string Clip(std::string_view text, std::size_t n);

}  // namespace trelvik::tray
