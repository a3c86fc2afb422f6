#pragma once
// Internals of the tool configuration package, shared by its files and tests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "toolcfg/rawjson.hpp"

namespace trelvik::toolcfg::detail {

// The keys a folder goes by in the tools' trust entries (one on this
// platform): the folder made absolute and cleaned, with trailing "/" and
// "\" removed. Symbolic links are not resolved.
std::vector<std::string> claudeKeys(const std::string& folder);

// .claude.json as read: a missing file or blank content is an empty object.
struct ClaudeDoc {
  JsonValue doc;
  bool exists = false;
};
Result<ClaudeDoc> readClaudeJSON(const std::string& path);

// Stores `bytes` at `path` whole: creates the folder (0755) and renames a
// uniquely named temporary file (mode 0600) over the path.
Status writeAtomic(const std::string& path, std::string_view bytes);

// The lock file that serialises the bench's edits of `path`.
std::string editLock(const std::string& path);

// How long an edit waits for another process's edit of the same file.
inline constexpr std::chrono::milliseconds kEditWait{10000};

// What a probe of a program gave: its combined output and exit code (-1
// when it could not start, was ended by a signal or did not answer).
struct ProbeResult {
  std::string output;
  int code = -1;
};
inline constexpr std::chrono::seconds kProbeLimit{30};
ProbeResult probe(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::seconds limit = kProbeLimit);

// The first line of `text`, trimmed.
std::string firstLine(std::string_view text);

// Whether the version major.minor.patch is below the dotted `minimum`.
bool versionLess(std::string_view major, std::string_view minor, std::string_view patch,
                 std::string_view minimum);

}  // namespace trelvik::toolcfg::detail
