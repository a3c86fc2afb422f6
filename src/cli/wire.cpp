#include "cli/wire.hpp"

namespace trelvik::cli::detail {

void wire() {
  // None of the packages that provide the callbacks is part of the program
  // yet, so every callback stays empty and its users say so.
}

}  // namespace trelvik::cli::detail
