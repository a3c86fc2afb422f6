/*
 * Log owns one append-mode descriptor. Open creates the folder, removes a log larger than
 * kLogLimit so it starts afresh, and opens it. Note then writes each message as one UTC-stamped
 * line with the process id in a single write, and does nothing while the descriptor is -1.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace perchwick {

std::string LogFolder(const std::string& home) { return home + "/Library/Logs/Trelvik"; }

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

bool Log::Open(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/perchwick.log";
  struct stat st {};
  // A file of 1048577 bytes is unlinked; one of exactly 1048576 bytes is kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) ::unlink(path.c_str());
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void Log::Note(std::string_view message) const {
  if (fd_ < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(stamp) + " perchwick[" + std::to_string(::getpid()) + "]: ";
  line.append(message);
  line += '\n';
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace perchwick
