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

// planning/Trelvik/Profiles/github-<id>.
std::string proposedProfile(const std::string& planning, const std::string& identity);

// A new revision name: 32 lower-case hexadecimal digits made from 16 bytes
// of the cryptographic random source.
Result<std::string> newRevision();

// The text of a profile's first revision: no parents, the projects in byte
// order of their IDs.
std::string profileText(const std::string& identity, const std::string& revision,
                        const std::vector<projects::Selected>& selected);

// Writes the profile's first revision, selecting the projects whose
// repositories the bench has; the number selected. Only a folder that does
// not exist or holds nothing gets one, and the revision file is created
// exclusively: nothing already there is ever replaced.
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
