#pragma once
// The person's profile in the planning folder and the bench's binding to
// it: the proposed folder, the first revision made from the repositories
// this bench already has, and the BENCH.md lines.

#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/error.hpp"
#include "projects/selection.hpp"

namespace trelvik::machine {

// "1 project", "0 projects", "3 projects".
std::string plural(long count, std::string_view word);

// The GitHub account of an identity: the text after "github:" (the identity
// itself without that prefix).
std::string accountOf(std::string_view identity);

// planning/Trelvik/Profiles/github-<id>.
std::string proposedProfile(const std::string& planning, const std::string& identity);

// The refusal of a profile folder that already holds something, before the
// folder's path.
inline constexpr std::string_view kProfileNotEmpty = "existing profile folder is not empty, so it was not overwritten: ";

// Writes the profile's first revision (projects::WriteSelection, with <, >
// and & as they are), selecting the projects whose repositories the bench
// has; the number selected. A folder that holds anything but leftovers of a
// cut-short revision write is refused (kProfileNotEmpty); the leftovers are
// removed.
Result<int> writeProfile(const std::string& folder, const std::string& identity, const std::string& planning,
                         const benchfile::Config* bench);

// Checks or makes the profile, then writes the binding; lines to report
// (kept also when the binding failed part-way).
struct Binding {
  std::vector<std::string> lines;
  Status status;
};
Binding bindProfile(const std::string& benchPath, const std::string& coding, const std::string& planning,
                    const std::string& identity, const std::string& folder);

}  // namespace trelvik::machine
