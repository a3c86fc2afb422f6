#pragma once
// The machine check's one line about the bench's portal: whether the bench
// has one, whether it answers a signed request from this bench, whether
// the link process runs and how many moments wait to be sent.

#include <string>

#include "benchfile/bench.hpp"

namespace trelvik::portal {

struct Reachability {
  bool HasPortal = false;
  bool Passed = false;
  std::string Line;
};

// The check for the bench at `bench_path` with its configuration.
Reachability Reach(const std::string& bench_path, const benchfile::Config& cfg, const std::string& coding_folder);

namespace detail {
// Whether the portal's public face answers, and a short text.
std::pair<bool, std::string> Public(const std::string& url);
}  // namespace detail

}  // namespace trelvik::portal
