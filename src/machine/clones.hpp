#pragma once
// The repositories the bench uses that are not cloned yet in the coding
// folder, and cloning them one after another.

#include <string>
#include <vector>

#include "benchfile/bench.hpp"

namespace trelvik::machine {

struct pendingRepo {
  std::string Project;
  std::string Repo;
  std::string Slug;
  std::string Path;  // where the clone goes
};

// In the order of the bench's repository list; empty without a bench.
std::vector<pendingRepo> uncloned(const std::string& benchPath, const benchfile::Config* bench);

// Clones each into place and adds it to the Repos table; the lines of what
// was written, and the failures.
struct Cloned {
  std::vector<std::string> written;
  std::vector<std::string> failures;
};
Cloned cloneAll(const std::string& benchPath, const std::string& coding, const std::vector<pendingRepo>& pending);

}  // namespace trelvik::machine
