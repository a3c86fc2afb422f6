#pragma once
// Running package managers, probes, installers and sign-ins. Package and
// Probe capture what the command prints, bounded by a time-out; Attached
// hands the person's terminal to the command. In test-fixture mode nothing
// runs: the command's display form is recorded, and Package and Probe answer
// from the canned answers of TRELVIK_TEST_PKG.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::effects {

// What a captured command gave back.
struct Captured {
  // 0 on success; the exit status; -1 when a signal ended it (also the kill
  // at the time-out); 1 when it could not be run at all.
  int code = 1;
  // Standard output and standard error together, in the order written, with
  // CR LF turned into LF. When the command could not be run, the reason.
  std::string output;

  bool operator==(const Captured&) const = default;
};

// A package-manager command (brew, npm, ...), killed after 20 minutes.
Captured Package(std::string_view program, const std::vector<std::string>& args);

// A short query such as a version probe, killed after 60 seconds.
Captured Probe(std::string_view program, const std::vector<std::string>& args);

// Runs a command on this process's terminal (standard input, output and
// error), without a time-out, for installers and sign-ins that may ask the
// person something. `kind` names the action in the test record and in the
// forced failures ("install", "signin"). Returns the exit status, -1 for a
// signal, 127 when the command did not start (for example not on PATH).
int Attached(std::string_view kind, std::string_view program, const std::vector<std::string>& args);

namespace detail {

// The package time-out and the probe time-out.
inline constexpr std::chrono::seconds kPackageTimeout{1200};
inline constexpr std::chrono::seconds kProbeTimeout{60};

// This process's environment with the entries that keep captured output
// plain: no update notices, no colours, no git credential prompts.
std::vector<std::string> quietEnv();

// The captured runner under Package and Probe, for other effects with their
// own time-out: runs `program` (looked up on PATH unless it holds a "/") with
// empty input and the quiet environment; past `timeout` its process group is
// killed.
Captured capture(std::chrono::milliseconds timeout, std::string_view program,
                 const std::vector<std::string>& args);

}  // namespace detail
}  // namespace trelvik::effects
