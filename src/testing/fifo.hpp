#pragma once
// Tests only: a FIFO for tests of transcript readers, which must never wait
// for a writer, and a time limit that keeps such a test from hanging when
// the reader does wait.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace trelvik::testing {

// Makes a FIFO at `path` (mode 0644); false when it cannot.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Runs `task` on a thread of its own and answers whether it ended within
// `limit`. When it did not, each of `fifos` is opened for writing and closed
// again, over and over until the task ends: a reader waiting in open or read
// goes on at the end of input, so the test fails instead of hanging.
template <class Task>
bool EndsWithin(std::chrono::milliseconds limit, const std::vector<std::string>& fifos, Task&& task) {
  std::future<void> done = std::async(std::launch::async, std::forward<Task>(task));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::string& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  done.get();
  return false;
}

}  // namespace trelvik::testing
