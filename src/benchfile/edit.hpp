#pragma once
// Single-purpose edits of BENCH.md. Each changes only what it must and leaves
// every other byte of the file as it was. The three edits exclude each other
// across processes through one lock file per bench file, and each replaces
// the file whole (through a symbolic link, keeping the file's mode).

#include <string>

#include "core/error.hpp"

namespace trelvik::benchfile {

// Sets the line of `key` to "key: value", replacing the key's first line in
// whatever spelling the reader accepts, or inserting one after the last key
// line of the file's head.
Status SetKey(const std::string& benchPath, const std::string& key, const std::string& value);

// Adds "| project | repo | path |" to the Repos table. Returns a note for the
// person: "" when the repository is already listed, otherwise what happened.
std::string AddRepoRow(const std::string& benchPath, const std::string& project,
                       const std::string& repo, const std::string& path,
                       const std::string& codingFolder);

// Replaces the UserIdentity and UserProfile lines with the given binding at
// the end of the file.
Status SetBinding(const std::string& benchPath, const std::string& identity,
                  const std::string& profile);

namespace detail {
// The lock file the edits of `benchPath` hold while they read, change and
// write: "<name>.lock" in the folder ".bench/locks" beside the file that
// `benchPath` leads to (through symbolic links), so every path to one file
// shares one lock.
std::string EditLockPath(const std::string& benchPath);
}  // namespace detail

}  // namespace trelvik::benchfile
