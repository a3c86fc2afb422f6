#pragma once
// An open folder: list its entries once and read files relative to it, so a
// reader of many small files pays for one path walk instead of one per file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace trelvik::core {

class Folder {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;  // a folder, or a link to one
  };

  static Result<Folder> Open(const std::string& path);

  // Every entry but "." and "..", in the order the file system gives.
  std::vector<Entry> Entries() const;
  // Reads the whole file `name` inside the folder.
  Result<std::string> ReadFile(const std::string& name) const;
  // Removes the file `name` inside the folder (not a folder).
  Status Remove(const std::string& name) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Folder(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Whether `path` is a folder that can be listed and holds at least one entry.
bool HoldsEntries(const std::string& path);

// The path of the newest file in `folder` whose name `wanted` accepts: only
// regular files count (links are followed), newest by modification time, and
// of several equally new the first in name order. "" when none does or the
// folder cannot be read.
std::string NewestFile(const std::string& folder, const std::function<bool(std::string_view name)>& wanted);

}  // namespace trelvik::core
