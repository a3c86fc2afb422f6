#pragma once
// The files setup puts onto the machine, carried inside the program byte
// for byte (built from src/machine/assets by cmake/embed.cmake). They are
// made by the generators in test_assets.hpp, whose tests check that they
// reproduce these files.

#include <string_view>

namespace trelvik::machine::assets {

// Terminal's settings file for the profile "Kelmora".
extern const std::string_view kKelmoraTerminal;

}  // namespace trelvik::machine::assets
