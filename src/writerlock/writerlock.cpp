#include "writerlock/writerlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"

namespace trelvik::writerlock {
namespace {

constexpr ErrorKind kHeld{"the worktree's writer lock is held"};
constexpr ErrorKind kBusy{"the bench lock stayed busy"};

constexpr std::string_view kHeldPrefix = "another writer holds the worktree: ";
constexpr std::string_view kBusyText = "the bench lock stayed busy";

// A lock record is small; more than this is not a record.
constexpr size_t kRecordLimit = 65536;

constexpr auto kMutexPoll = std::chrono::milliseconds(25);

std::string Encode(const Holder& h) {
  core::json::Node j = core::json::Node::Object();
  j.Set("pid", h.Pid).Set("start", h.Start).Set("owner", h.Owner).Set("worktree", h.Worktree);
  if (h.ToolPid != 0) j.Set("tool_pid", h.ToolPid);
  if (!h.ToolStart.empty()) j.Set("tool_start", h.ToolStart);
  // Invalid UTF-8 in a path becomes U+FFFD rather than failing the write.
  return j.Dump() + "\n";
}

// A field of the wrong type spoils the record.
std::optional<Holder> Decode(std::string_view text) {
  if (core::TrimSpace(text).empty()) return std::nullopt;
  const auto doc = core::json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  const core::json::Value j = doc->Root();
  Holder h;
  if (!j.Read("pid", h.Pid) || !j.Read("start", h.Start) || !j.Read("owner", h.Owner) ||
      !j.Read("worktree", h.Worktree) || !j.Read("tool_pid", h.ToolPid) || !j.Read("tool_start", h.ToolStart))
    return std::nullopt;
  return h;
}

// The record in an open lock file, read from offset 0 without moving the
// file's own position. Anything unreadable is no record.
std::optional<Holder> ReadHolder(int fd) {
  std::string data(kRecordLimit, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return Decode(data);
}

void Unflock(const core::FileLock& file) {
  // Unlocking explicitly also frees the lock when a forked child still
  // shares the open file.
  if (file.fd() >= 0) ::flock(file.fd(), LOCK_UN);
}

}  // namespace

std::string Holder::Describe() const { return Owner + " (pid " + std::to_string(Pid) + ")"; }

std::string Describe(const std::optional<Holder>& holder) {
  return holder ? holder->Describe() : "another writer";
}

Error ErrHeld(const std::optional<Holder>& holder) {
  return Error(kHeld, std::string(kHeldPrefix) + Describe(holder));
}

bool IsHeld(const Error& error) { return error.Is(kHeld); }

Error ErrBusy() { return Error(kBusy, std::string(kBusyText)); }

bool IsBusy(const Error& error) { return error.Is(kBusy); }

std::string Path(const std::string& coding_folder, const std::string& worktree) {
  return benchfile::Layout(coding_folder).Lock(core::Sha256Hex(benchfile::ComparablePath(worktree), 16));
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, std::nullopt);
    path_ = std::move(other.path_);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

void Lock::Release() {
  if (!file_) return;
  Unflock(*file_);
  file_.reset();
}

Status Lock::SetTool(int tool_pid, const std::string& tool_start) {
  if (!file_) return Fail("the writer lock of " + holder_.Worktree + " is not held");
  holder_.ToolPid = tool_pid;
  holder_.ToolStart = tool_start;
  return write();
}

// The record is written into the open file itself, never replaced by a new
// file: the lock belongs to this file, and a renamed-in copy would carry none.
Status Lock::write() {
  const int fd = file_->fd();
  const std::string record = Encode(holder_);
  // Write over the old record first and cut what is left of it after, so a
  // contender reading the holder never finds the file empty.
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("write " + path_));
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(record.size())) != 0) return Fail(Error::Errno("truncate " + path_));
  if (::fsync(fd) != 0) return Fail(Error::Errno("sync " + path_));
  return {};
}

Result<Lock> Acquire(const std::string& coding_folder, const std::string& worktree, const std::string& owner,
                     std::optional<Holder>* held_by) {
  const std::string path = Path(coding_folder, worktree);
  const auto refuse = [&](const std::optional<Holder>& holder) {
    if (held_by) *held_by = holder;
    return Fail(ErrHeld(holder));
  };

  auto file = core::FileLock::TryAcquire(path);
  if (!file) {
    if (file.error().code != EWOULDBLOCK) return Fail(file.error());
    return refuse(Read(coding_folder, worktree));
  }

  // The lock is ours, but the previous run's coding tool may still work in
  // the worktree after its runner ended.
  if (const auto previous = ReadHolder(file->fd()); previous && previous->ToolPid > 0) {
    if (const auto tool = proc::Alive(std::to_string(previous->ToolPid), previous->ToolStart);
        tool.alive && tool.known) {
      Unflock(*file);
      return refuse(previous);
    }
  }

  const proc::Identity self = proc::Self();
  Holder holder;
  holder.Pid = self.pid;
  holder.Start = self.start;
  holder.Owner = owner;
  holder.Worktree = worktree;
  Lock lock(std::move(*file), path, std::move(holder));
  if (auto written = lock.write(); !written) {
    lock.Release();
    return Fail(written.error());
  }
  return lock;
}

ProbeResult Probe(const std::string& coding_folder, const std::string& worktree) {
  std::optional<Holder> held_by;
  auto lock = Acquire(coding_folder, worktree, "probe", &held_by);
  if (lock) {
    ProbeResult free{true, lock->holder()};
    lock->Release();
    return free;
  }
  if (IsHeld(lock.error())) return {false, held_by};
  return {false, std::nullopt};
}

std::optional<Holder> Read(const std::string& coding_folder, const std::string& worktree) {
  auto fd = core::Open(Path(coding_folder, worktree), O_RDONLY);
  if (!fd) return std::nullopt;
  return ReadHolder(fd->get());
}

Unlock& Unlock::operator=(Unlock&& other) noexcept {
  if (this != &other) {
    (*this)();
    file_ = std::exchange(other.file_, std::nullopt);
  }
  return *this;
}

void Unlock::operator()() {
  if (!file_) return;
  Unflock(*file_);
  file_.reset();
}

Result<Unlock> Mutex(const std::string& path, std::chrono::milliseconds wait) {
  auto file = core::FileLock::AcquireFor(path, wait, kMutexPoll);
  if (!file) {
    if (file.error().code == EWOULDBLOCK) return Fail(ErrBusy());
    return Fail(file.error());
  }
  return Unlock(std::move(*file));
}

}  // namespace trelvik::writerlock
