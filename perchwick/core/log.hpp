#pragma once
// Perchwick's log, ~/Library/Logs/Trelvik/perchwick.log: one line per note,
// "2006-01-02T15:04:05Z perchwick[<pid>]: <message>". A log past 1 MiB is
// started afresh. The child's standard error goes to the same file.

#include <string>
#include <string_view>

namespace perchwick {

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Opens `folder`/perchwick.log (creating the folder); false when it
  // cannot be opened, and then notes are not written.
  bool Open(const std::string& folder);
  void Note(std::string_view message) const;
  // The open descriptor, or -1.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr long kLogLimit = 1048576;

// The log folder under `home`: Library/Logs/Trelvik.
std::string LogFolder(const std::string& home);

}  // namespace perchwick
