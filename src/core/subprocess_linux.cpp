// Watching a child's end on Linux: a pidfd, readable once the process has
// ended.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/subprocess.hpp"

namespace trelvik::core {

Result<UniqueFd> WatchExit(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfd_open's descriptors are close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Fail(Error::Errno("pidfd_open"));
  return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
  return Fail("pidfd_open: not offered by this system", ENOSYS);
#endif
}

}  // namespace trelvik::core
