#pragma once
// Two cross-process locks built on advisory file locks (flock):
//
// - the writer lock of a worktree: at most one process works in a session's
//   worktree at a time. The lock file lives in the coding folder's
//   ".bench/locks" and keeps a record of its holder, so others can tell who
//   works there;
// - a plain file mutex on any path, taken with a deadline.
//
// The operating system holds a lock for as long as its file stays open in
// the holding process, so the lock disappears when that process ends,
// however it ends. Each acquisition opens the file anew, so two openings
// within one process exclude each other just as two processes do.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/flock.hpp"

namespace trelvik::writerlock {

// The record written into a held lock file, as one JSON line with the keys
// "pid", "start", "owner", "worktree", "tool_pid" and "tool_start" (the last
// two left out while no coding tool is recorded).
struct Holder {
  int Pid = 0;
  std::string Start;     // the holder's start stamp
  std::string Owner;     // the holder's label: "maintenance", "probe", a runner's
  std::string Worktree;  // the worktree exactly as the holder passed it
  int ToolPid = 0;       // the coding tool run in the worktree, 0 when none
  std::string ToolStart;

  // "<owner> (pid <pid>)".
  std::string Describe() const;

  bool operator==(const Holder&) const = default;
};

// The holder's description, or "another writer" when there is no record.
std::string Describe(const std::optional<Holder>& holder);

// The error of a busy worktree: "another writer holds the worktree: " and the
// holder's description. Recognised with IsHeld.
Error ErrHeld(const std::optional<Holder>& holder);
bool IsHeld(const Error& error);

// The error of a file mutex that stayed taken until its deadline: "the bench
// lock stayed busy". Recognised with IsBusy.
Error ErrBusy();
bool IsBusy(const Error& error);

// A held writer lock. Released by Release or when the object goes away; the
// lock file and its last record stay.
class Lock {
 public:
  Lock(Lock&& other) noexcept
      : file_(std::exchange(other.file_, std::nullopt)),
        path_(std::move(other.path_)),
        holder_(std::move(other.holder_)) {}
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Unlocks and closes the lock file. A second call does nothing.
  void Release();
  // Records the coding tool now running in the worktree and rewrites the
  // record. The holder keeps working whether or not the rewrite worked.
  Status SetTool(int tool_pid, const std::string& tool_start);

  const std::string& path() const { return path_; }
  const Holder& holder() const { return holder_; }
  bool held() const { return file_.has_value(); }

 private:
  friend Result<Lock> Acquire(const std::string&, const std::string&, const std::string&,
                              std::optional<Holder>*);
  Lock(core::FileLock file, std::string path, Holder holder)
      : file_(std::move(file)), path_(std::move(path)), holder_(std::move(holder)) {}
  // Writes the holder record into the open lock file.
  Status write();

  std::optional<core::FileLock> file_;
  std::string path_;
  Holder holder_;
};

// The lock file of a worktree: <coding folder>/.bench/locks/<32 hex digits>.lock,
// named after the SHA-256 of the worktree's comparable path.
std::string Path(const std::string& coding_folder, const std::string& worktree);

// Takes the writer lock of `worktree` without waiting. Fails with ErrHeld
// when another opening holds it, or when the previous holder's coding tool
// still runs in the worktree; `held_by`, when given, then receives the
// record read (nullopt when the file held nothing readable). Other failures
// (folder, file, lock, record) are returned unchanged.
Result<Lock> Acquire(const std::string& coding_folder, const std::string& worktree,
                     const std::string& owner, std::optional<Holder>* held_by = nullptr);

// Whether the worktree's writer lock is free right now, taking and at once
// releasing it as owner "probe". Free: the probe's own record. Held: the
// holder, when the file names one. Any other failure: not free, no holder.
struct ProbeResult {
  bool free = false;
  std::optional<Holder> holder;
};
ProbeResult Probe(const std::string& coding_folder, const std::string& worktree);

// The record in the worktree's lock file, read without locking: the present
// holder's, or the last one's when nobody holds the lock now. nullopt when
// the file is missing or holds nothing readable.
std::optional<Holder> Read(const std::string& coding_folder, const std::string& worktree);

// A taken file mutex. Calling it (or dropping it) unlocks and closes the
// file; calling it again does nothing.
class Unlock {
 public:
  explicit Unlock(core::FileLock file) : file_(std::move(file)) {}
  Unlock(Unlock&& other) noexcept : file_(std::exchange(other.file_, std::nullopt)) {}
  Unlock& operator=(Unlock&& other) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { (*this)(); }
  void operator()();

 private:
  std::optional<core::FileLock> file_;
};

// Takes a file mutex on `path` (creating the file and its folder), trying at
// once and then every 25 ms until `wait` has passed; ErrBusy after that. A
// wait of 0 is exactly one try.
Result<Unlock> Mutex(const std::string& path, std::chrono::milliseconds wait);

}  // namespace trelvik::writerlock
