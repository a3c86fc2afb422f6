#pragma once
// What setup writes of BENCH.md: the template of a new bench and the one-key
// edit of an existing one; the default coding folder; and the checks, the
// suggestion and the question that settle the planning folder.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

// The template as the program carries it (66 lines), with the default
// portal's address that the portal link uses.
std::string BenchTemplate();

// A new BENCH.md for the coding and planning folders: the host name, the
// two folders and, outside test-fixture mode, the pwsh found on PATH.
std::string BenchText(const std::string& codingFolder, const std::string& planningFolder);

// Sets `key` in the BENCH.md at `path` when its line is empty or UNKNOWN;
// otherwise appends a line (readers keep the first). Keeps the file's line
// ends; the read or write error is returned.
Status SetBenchLine(const std::string& path, const std::string& key, const std::string& value);

// The parent of the product's own clone when the program runs from inside
// it (at most four folders up), else ~/dev.
std::string DefaultCodingFolder();

// Why `candidate` cannot be the planning folder beside `codingFolder`; empty
// when it can.
std::string PlanningRefusal(std::string_view candidate, const std::string& codingFolder, Os os = kOs);
// Whether a direct sub-folder (not a link) holds PROJECT-INSTRUCTIONS.md.
bool HasDefinitions(const std::string& folder);
// A planning folder to offer, or empty.
std::string SuggestPlanning(Os os = kOs);
// Puts back a network path's lost leading backslash (Windows only).
std::string FixUNC(const std::string& path, Os os = kOs);
// A planning folder as typed, the way setup keeps it: blanks and quotes
// trimmed, trailing separators dropped and FixUNC applied. A root stays a
// root, so that it is judged as a folder rather than read as no answer.
std::string CleanPlanning(std::string_view typed, Os os = kOs);

using Reader = std::function<std::pair<std::string, bool>(std::string_view prompt)>;
// Asks for the planning folder, at most six times; empty when none came.
std::string AskPlanning(const Reader& read, const std::string& codingFolder);

// BENCH.md of a coding folder as it now stands, with its DevRoot defaulted
// to the folder and repository paths resolved; null and an empty path when
// it cannot be read.
struct BenchRead {
  std::shared_ptr<benchfile::Config> config;
  std::string path;
};
BenchRead BenchFor(const std::string& codingFolder);

}  // namespace trelvik::machine
