#include "core/follow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.hpp"

namespace trelvik::core {

void LineFollower::restart() {
  offset_ = 0;
  partial_.clear();
  skipping_ = false;
}

Status LineFollower::StartAtEnd(const std::string& path) {
  UniqueFd fd = TRY(OpenRegular(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("stat " + path));
  restart();
  offset_ = st.st_size;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

void LineFollower::Read(const std::string& path, const std::function<void(std::string_view)>& line) {
  auto fd = OpenRegular(path);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return;
  // Cut, or replaced by another file: from the start again.
  if (st.st_size < offset_ || st.st_dev != dev_ || st.st_ino != ino_) restart();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd->get(), buf, sizeof buf, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset_ += n;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      const std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (!skipping_ && partial_.size() + piece.size() <= max_line_) {
        if (partial_.empty()) {
          line(piece);
        } else {
          partial_.append(piece);
          line(partial_);
        }
      }
      partial_.clear();
      skipping_ = false;
    }
    // The rest has no line feed yet: kept for the next read, unless the
    // line is already too long to be read at all.
    if (skipping_) continue;
    if (partial_.size() + chunk.size() > max_line_) {
      partial_.clear();
      skipping_ = true;
    } else {
      partial_.append(chunk);
    }
  }
}

}  // namespace trelvik::core
