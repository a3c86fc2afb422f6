// Watching a child's end on macOS: a kqueue holding the process's exit
// event, readable once the process has ended.

#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include "core/subprocess.hpp"

namespace trelvik::core {

Result<UniqueFd> WatchExit(pid_t pid) {
  UniqueFd queue(::kqueue());
  if (!queue) return Fail(Error::Errno("kqueue"));
  (void)::fcntl(queue.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return Fail(Error::Errno("kevent"));
  return queue;
}

}  // namespace trelvik::core
