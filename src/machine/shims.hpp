#pragma once
// The `launch` and `bench` command files in the coding folder: their texts
// for POSIX shells and for cmd.exe, their state, their writing, and the
// test that tells this system's shims from a person's own files.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

// "launch" then "bench".
const std::vector<std::string>& shimNames();

// The folder joined with the name (".cmd" appended on Windows).
std::string shimFile(std::string_view folder, std::string_view name, Os os = kOs);
std::vector<std::string> launchShim(std::string_view program, Os os = kOs);
std::vector<std::string> benchShim(std::string_view program, Os os = kOs);
// The lines of the named shim joined with the platform's line end, with one
// more at the end.
std::string shimText(std::string_view name, std::string_view program, Os os = kOs);

// "missing", "present" or "stale".
std::string shimState(std::string_view folder, std::string_view name, Os os = kOs);
// Writes the shim for the current program path; the path in every case.
struct ShimWrite {
  std::string path;
  Status status;
};
ShimWrite writeShim(std::string_view folder, std::string_view name, Os os = kOs);

// Whether the file at `path` was written by this system or the older
// PowerShell setup (a file above 64 KiB never is; any error means no).
bool isOurShim(const std::string& path);

// A caret in front of each of ( ) < > | & ^ so that cmd's echo prints them.
std::string batchEscape(std::string_view text);

}  // namespace trelvik::machine
