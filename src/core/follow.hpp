#pragma once
// Following a log that another program appends lines to: each read takes
// only what the file gained since the one before, so a check that runs
// again and again costs what was appended, not the length of the log.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::core {

// The reading position in one log, with the unfinished line it ends in.
class LineFollower {
 public:
  // Lines longer than `max_line` bytes (without their line feed) are passed
  // over without being kept whole.
  explicit LineFollower(std::size_t max_line) : max_line_(max_line) {}

  // Reads what the regular file at `path` gained since the last read and
  // hands each complete line, without its line feed, to `line`, in file
  // order. A last line without its line feed is kept back until a later
  // read completes it. A file shorter than what was read, or another file
  // at the path, is read again from its start. A file that cannot be
  // opened gives nothing and leaves the position as it was.
  void Read(const std::string& path, const std::function<void(std::string_view)>& line);

  // Takes what the regular file at `path` holds now as read, so that the
  // next read starts at its present end. Fails, leaving the position as it
  // was, when the file cannot be opened.
  Status StartAtEnd(const std::string& path);

  // The bytes of the file read so far, the unfinished line's included.
  std::int64_t Offset() const { return offset_; }

 private:
  void restart();

  std::size_t max_line_;
  std::int64_t offset_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string partial_;    // the unfinished last line so far
  bool skipping_ = false;  // inside a line longer than max_line_
};

}  // namespace trelvik::core
