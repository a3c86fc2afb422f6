#pragma once
// The `development` subcommand: the command-line face of the bench's link
// to the development platform. `setup` writes the link's settings, `link`
// registers the bench, `status` shows the link and the executions the bench
// knows, `signin` and `signout` sign the person in to or out of Microsoft on
// this bench. Everything is printed on standard output, errors included.

#include <span>
#include <string>

#include "context/context.hpp"

namespace trelvik::cli::detail {

// The words after "development"; 0, 1 on a failure, 2 for an unknown word.
int developmentCommand(const context::Context& ctx, std::span<const std::string> words);

}  // namespace trelvik::cli::detail
