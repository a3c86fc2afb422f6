#pragma once
// The files setup puts onto the machine, carried inside the program byte
// for byte (built from src/machine/assets by cmake/embed.cmake). They are
// made by the generators in test_assets.hpp, whose tests check that they
// reproduce these files.

#include <string_view>

namespace trelvik::machine::assets {

// Terminal's settings file for the profile "Kelmora".
extern const std::string_view kKelmoraTerminal;
// The launcher's icon: an Apple icon file of seven PNG images (16 to 1024
// pixels), a 256 x 256 PNG image, and a Windows icon file of seven PNG
// images (16 to 256 pixels).
extern const std::string_view kTrelvikIcns;
extern const std::string_view kPerchwickPng;
extern const std::string_view kPerchwickIco;

}  // namespace trelvik::machine::assets
