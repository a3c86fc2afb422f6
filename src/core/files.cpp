/*
 * Whole-file reads and writes and folder creation over POSIX calls. ReplaceFile writes to a
 * uniquely named TempFile beside the target, sets its mode, writes, optionally syncs, closes it
 * and calls the test hook. It then renames the temporary over the target, or with exclusive links
 * it in under the target's name. The TempFile removes the temporary unless it was kept. The hook
 * is a process-wide atomic pointer.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/fd.hpp"
#include "core/files_detail.hpp"
#include "core/paths.hpp"

namespace trelvik::core {
namespace {

// Null unless a test sets it; atomic so that a store and a load on different threads do not race.
std::atomic<detail::BeforeReplace> before_replace{nullptr};

// Syncing the folder makes the new name itself durable, not just the file's bytes.
Status SyncDir(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->get()) != 0) return Fail(Error::Errno("sync " + dir));
  return {};
}

}  // namespace

void detail::SetBeforeReplace(BeforeReplace hook) { before_replace.store(hook); }

// Each link's target is resolved against the link's folder.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  // Forty hops at most, so a loop of links ends at whatever path the last hop reached.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    // readlink fails on a missing path or on one that is no link, which ends the chain there.
    if (n < 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    current = IsAbs(target) ? Clean(target) : Join(Dir(current), target);
  }
  return current;
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  const std::string target = opts.through_link ? ResolveLinks(path) : path;
  int mode = opts.mode;
  if (opts.keep_mode || opts.through_link) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      // A link that led elsewhere gives the pointed-to file's mode even without keep_mode.
      if (opts.keep_mode || target != path) mode = static_cast<int>(st.st_mode & 07777);
    }
  }
  // The name is target + suffix + "." + six unique characters, in the target's folder, so the
  // rename stays on one file system.
  TempFile tmp = TRY(TempFile::Create(target + opts.temp_suffix + "."));
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) return Fail(Error::Errno("chmod " + tmp.path()));
  if (auto w = WriteAll(tmp.fd(), data); !w) return Fail(Error(w.error().message + " " + tmp.path(), w.error().code));
  if (opts.sync && ::fsync(tmp.fd()) != 0) return Fail(Error::Errno("sync " + tmp.path()));
  // Closing before the swap reports delayed write errors while the target is still untouched.
  if (auto c = tmp.descriptor().Close(); !c) return Fail(c.error());
  if (const detail::BeforeReplace hook = before_replace.load()) hook(tmp.path());
  if (opts.exclusive) {
    // The temporary file goes when `tmp` does; the target keeps its link.
    if (::link(tmp.path().c_str(), target.c_str()) != 0) return Fail(Error::Errno("create " + target));
    if (opts.sync) return SyncDir(Dir(target));
    return {};
  }
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return Fail(Error::Errno("replace " + target));
  tmp.Keep();  // renamed: nothing left to remove
  if (opts.sync) return SyncDir(Dir(target));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = TRY(Open(path, O_RDONLY));
  auto data = ReadAll(fd.get());
  // Rebuilt from the code so that the message names the path and NotFound() still holds.
  if (!data) return Fail(Error::FromErrno(path, data.error().code));
  return data;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueFd fd = TRY(Open(path, O_RDONLY));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append: a file of exactly limit bytes passes, and the buffer may exceed
    // limit by up to one read before failing.
    if (out.size() > limit) return Fail(Error::FromErrno(path, EFBIG));
  }
}

Status AppendFile(const std::string& path, std::string_view data, int mode) {
  UniqueFd fd = TRY(Open(path, O_WRONLY | O_APPEND | O_CREAT, mode));
  if (auto w = WriteAll(fd.get(), data); !w) return Fail(Error(w.error().message + " " + path, w.error().code));
  return fd.Close();
}

Status MakeDirs(const std::string& path, int mode) {
  if (path.empty() || path == "." || path == "/") return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(path, ENOTDIR));
  }
  const std::string parent = Dir(path);
  if (parent != path) TRY(MakeDirs(parent, mode));
  // EEXIST is accepted since another process may create the folder between the stat and the mkdir.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Fail(Error::Errno("create folder " + path));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace trelvik::core
