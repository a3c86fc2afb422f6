#pragma once
// Setup's share of the background job, in parts.

#include <string>

#include "core/timefmt.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

// "release" when the bench's channel file says so, else "main".
std::string ChannelOf(const std::string& codingFolder);
// Pulls the product's own clone when it is on its channel's branch; prints
// at most one line.
void PullClone(const std::string& codingFolder);
// Writes the bench's gh sign-in cache.
void WriteGhAuth(const std::string& codingFolder, bool ok, const std::string& detail, core::Time now);

}  // namespace trelvik::machine
