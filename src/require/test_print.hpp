#pragma once
// Readable needs in test failures (tests only).

#include <ostream>

#include "require/require.hpp"

namespace trelvik::require {

inline void PrintTo(const Need& n, std::ostream* os) {
  *os << "{" << n.Tool << ", \"" << n.Constraint << "\", \"" << n.Source << "\"" << (n.Local ? ", local" : "") << "}";
}

}  // namespace trelvik::require
