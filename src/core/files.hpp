#pragma once
// Whole-file reads and replacements. Every file another process reads is
// written through ReplaceFile: a uniquely named temporary file beside the
// target, fully written and closed, then renamed over it.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::core {

struct ReplaceOptions {
  // Added to the target's name to make the temporary file's name, before a
  // unique suffix: "BENCH.md" + ".tmp" + ".Ab12Cd".
  std::string temp_suffix = ".tmp";
  int mode = 0644;
  // fsync the file before the rename and the folder after it.
  bool sync = false;
  // When the target is a symbolic link, replace the file it points to
  // (keeping that file's mode) instead of the link itself.
  bool through_link = false;
  // Keep the existing file's permission bits when there is one.
  bool keep_mode = false;
  // Never replace an existing file: the finished temporary file is linked
  // in under the target's name instead of renamed over it, so an existing
  // target (even one made a moment ago) fails with EEXIST and stays as it was.
  bool exclusive = false;
};

// The file a chain of symbolic links at `path` ends at (`path` itself when it
// is no link); the last one named when the chain is broken.
std::string ResolveLinks(const std::string& path);

// Replaces `path` with `data`. On any failure the target is untouched and the
// temporary file is removed.
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});

// Reads a whole file. The error keeps errno (NotFound() for a missing file).
Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; fails with EFBIG when the file holds more.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Appends `data` with O_APPEND (one write, so short lines from several
// processes do not interleave). Creates the file with `mode` when missing.
Status AppendFile(const std::string& path, std::string_view data, int mode = 0644);

// mkdir -p with `mode` for the folders it creates.
Status MakeDirs(const std::string& path, int mode = 0755);

bool Exists(const std::string& path);      // follows links
bool IsDir(const std::string& path);       // follows links
bool IsRegular(const std::string& path);   // follows links
bool IsSymlink(const std::string& path);   // does not follow

}  // namespace trelvik::core
