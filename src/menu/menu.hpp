#pragma once
// The menu package: the screens of the sessions board (rows, legend and help,
// recently finished work) and the text layout helpers they share.

#include "menu/banner.hpp"    // IWYU pragma: export
#include "menu/finished.hpp"  // IWYU pragma: export
#include "menu/layout.hpp"    // IWYU pragma: export
#include "menu/legend.hpp"    // IWYU pragma: export
#include "menu/rows.hpp"      // IWYU pragma: export
