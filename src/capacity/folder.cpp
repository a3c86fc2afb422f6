/*
 * Turns a coding folder into the capacity paths under its bench layout, and runs changes only
 * while holding the capacity file lock, which lockFor takes through writerlock::Mutex.
 */
#include "capacity/folder.hpp"

#include "benchfile/layout.hpp"
#include "core/paths.hpp"

namespace trelvik::capacity {

std::string Dir(const std::string& coding_folder) {
  // Every other capacity path hangs off this folder, so changing the layout moves all of them.
  return benchfile::Layout(coding_folder).Capacity();
}

namespace detail {

std::string slotsDir(const std::string& coding_folder) {
  return core::Join(Dir(coding_folder), "slots");
}

std::string heavyDir(const std::string& coding_folder) {
  return core::Join(Dir(coding_folder), "heavy");
}

std::string lockPath(const std::string& coding_folder) {
  return core::Join(Dir(coding_folder), "capacity.lock");
}

Result<writerlock::Unlock> lockFor(const std::string& coding_folder,
                                   std::chrono::milliseconds wait) {
  return writerlock::Mutex(lockPath(coding_folder), wait);
}

trelvik::Status withLockWait(const std::string& coding_folder, std::chrono::milliseconds wait,
                    const std::function<trelvik::Status()>& change) {
  auto unlock = lockFor(coding_folder, wait);
  if (!unlock) return Fail(std::move(unlock).error());
  // `unlock` releases the lock when it goes out of scope, also on a throw.
  return change();
}

trelvik::Status withLock(const std::string& coding_folder, const std::function<trelvik::Status()>& change) {
  // Entry changes go through here to share kLockWait; callers that need a shorter wait, such as
  // the health sampler, call withLockWait directly.
  return withLockWait(coding_folder, kLockWait, change);
}

}  // namespace detail
}  // namespace trelvik::capacity
