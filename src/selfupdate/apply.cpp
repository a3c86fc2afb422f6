// Applying a staged release at launcher start, the banner line about one,
// and the file operations of the bare-program swap.
//
// Several launchers may start at once (two terminals, the portal's one-shot
// launchers, the tray's "Open launcher"), so the apply holds the staging
// folder's "apply.lock" and reads the stage again under it: the second
// launcher finds the stage already taken and leaves the kept copy alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "benchfile/find.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/flock.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "effects/detached.hpp"
#include "launcher/launcher.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
using namespace std::chrono_literals;

Result<std::string> detail::UniqueBeside(const std::string& base, std::string_view tag) {
  auto file = core::TempFile::Create(base + std::string(tag) + "-");
  if (!file) return Fail(Error::FromErrno("create " + base + std::string(tag), file.error().code));
  file->Keep();
  return file->path();
}

Status detail::Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::Errno("rename " + from));
  return {};
}

namespace detail {

Result<std::optional<core::FileLock>> HoldStage(const std::string& dir) {
  if (dir.empty()) return std::optional<core::FileLock>();
  auto lock = core::FileLock::AcquireFor(core::Join(dir, "apply.lock"), 60s);
  if (!lock && lock.error().code == EWOULDBLOCK)
    return Fail("another trelvik is updating or rolling back this install; try again in a minute");
  if (!lock) return Fail(lock.error());
  return std::optional<core::FileLock>(std::move(*lock));
}

}  // namespace detail

Status MoveAside(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::error_code ec;
  if (S_ISDIR(st.st_mode) ? std::filesystem::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec
                          : ::unlink(path.c_str()) == 0)
    return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return detail::Rename(path, core::Join(core::Dir(path), ".trelvik-trash-" + std::to_string(ns)));
}

void SweepTrash(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".trelvik-trash-")) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

namespace {

// Whether `name` is `base` + `tag` + six letters or digits, the shape of
// UniqueBeside's names.
bool uniqueBesideName(std::string_view name, std::string_view base, std::string_view tag) {
  if (!name.starts_with(base) || name.substr(base.size()).substr(0, tag.size()) != tag) return false;
  const std::string_view rest = name.substr(base.size() + tag.size());
  return rest.size() == 6 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void detail::SweepLeftovers(const std::string& exe) {
  const std::string dir = core::Dir(exe);
  const std::string base = core::Base(exe);
  const std::string previous = PreviousPath(exe);
  std::vector<std::string> holds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool fresh = uniqueBesideName(name, base, ".new-");
    const bool hold = uniqueBesideName(name, base, ".rollback-");
    if (!fresh && !hold && name != base + ".rollback") continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (hold && st.st_size > 0) {
      holds.push_back(it->path().string());
    } else {
      ::unlink(it->path().c_str());
    }
  }
  for (const std::string& hold : holds) {
    if (!core::Exists(previous) && detail::Rename(hold, previous)) continue;
    ::unlink(hold.c_str());
  }
}

Status CopyFile(const std::string& src, const std::string& dst, int mode) {
  auto in = core::Open(src, O_RDONLY);
  if (!in) return Fail(Error::FromErrno("open " + src, in.error().code));
  auto out = core::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return Fail(Error::FromErrno("create " + dst, out.error().code));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("read " + src));
    if (n == 0) break;
    TRY(core::WriteAll(out->get(), std::string_view(buf, static_cast<size_t>(n))));
  }
  return out->Close();
}

Status SwapIn(const Values& v, const std::string& exe, const Staged& s) {
  SweepTrash(core::Dir(exe));
  detail::SweepLeftovers(exe);
  const std::string fresh = TRY(detail::UniqueBeside(exe, ".new"));
  const auto drop = [&] { ::unlink(fresh.c_str()); };
  if (auto st = CopyFile(s.Path, fresh); !st) {
    drop();
    return st;
  }
  ::chmod(fresh.c_str(), 0755);
  auto sha = core::FileSha256Hex(fresh);
  if (!sha) {
    drop();
    return Fail(sha.error());
  }
  if (*sha != s.SHA) {
    drop();
    return Fail(Refused(Error("its checksum changed after it was downloaded")));
  }
  if (auto st = v.verifyExe(fresh); !st) {
    drop();
    return Fail(Refused(st.error()));
  }
  const std::string old = PreviousPath(exe);
  if (auto st = MoveAside(old); !st) {
    drop();
    return st;
  }
  if (auto st = detail::Rename(exe, old); !st) {
    drop();
    return st;
  }
  if (auto st = detail::Rename(fresh, exe); !st) {
    (void)detail::Rename(old, exe);
    drop();
    return st;
  }
  return {};
}

std::optional<Waiting> StagedRelease(const Values& v) {
  const auto s = ReadStaged(v.stageDir);
  if (!s || !Newer(s->Version, v.running)) return std::nullopt;
  return Waiting{s->Version, s->Path};
}

std::string BannerLine(const Values& v) {
  const auto waiting = StagedRelease(v);
  if (!waiting) return "";
  auto exe = v.exePath();
  if (!exe) return "";
  const std::string bundle = v.bundleOf(*exe);
  const std::string target = bundle.empty() ? core::Dir(*exe) : bundle;
  if (v.writable(target)) return "trelvik " + waiting->Version + " is ready; it takes over at your next launch";
  return "trelvik " + waiting->Version +
         " is ready, but this account cannot replace the installed copy — reply update; the installer asks for an "
         "administrator once";
}

std::string ApplyStaged(const Values& v) {
  if (const char* note = std::getenv("TRELVIK_UPDATED_NOTE"); note != nullptr && *note != '\0') {
    std::string text = note;
    ::unsetenv("TRELVIK_UPDATED_NOTE");
    return text;
  }
  const std::string dir = v.stageDir;
  if (!ReadStaged(dir)) return "";
  if (!ParseVersion(v.running)) return "";
  const std::string root = benchfile::ReadPointer();
  // Another launcher may be applying this very stage: wait for it, then
  // look again.
  const auto held = detail::HoldStage(dir);
  if (!held || !*held) return "";
  const auto staged = ReadStaged(dir);
  if (!staged) return "";
  if (!Newer(staged->Version, v.running)) {
    ClearStage(dir);
    return "";
  }
  auto exe = v.exePath();
  if (!exe) {
    launcher::Log(root, "update: cannot find the running program: " + exe.error().message);
    return "";
  }
  const std::string bundle = v.bundleOf(*exe);
  const bool bundleSwap = !bundle.empty() && staged->Asset == kPkgAsset;
  const std::string target = bundleSwap ? bundle : core::Dir(*exe);
  if (!v.writable(target)) return "";
  Status st;
  if (bundleSwap) {
    st = ApplyBundles(v, *exe, dir, *staged, [&root](const std::string& line) { launcher::Log(root, line); });
  } else if (!bundle.empty() || staged->Asset == kPkgAsset) {
    st = Fail(Refused(Error(staged->Asset + " does not fit this install")));
  } else {
    st = SwapIn(v, *exe, *staged);
  }
  if (!st) {
    if (IsRefused(st.error())) {
      ClearStage(dir);
      launcher::Log(root, "update: " + staged->Version + " refused in " + target + ": " + st.error().message);
      return "A downloaded trelvik " + staged->Version + " failed its check (" + st.error().message +
             ") and was removed; this bench stays on " + v.running + ".";
    }
    launcher::Log(root, "update: " + staged->Version + " could not be swapped in: " + st.error().message);
    return "";
  }
  ClearStage(dir);
  (void)WriteRecord(RecordPath(root), {{"Skip", ""}, {"Current", staged->Version}, {"Previous", v.running}});
  launcher::Log(root, "update: " + staged->Version + " swapped in (was " + v.running + ")");
  const std::string note = "trelvik updated to " + staged->Version + " (was " + v.running + ") — reply rollback to go back";
  auto re = effects::Reexec(*exe, {"TRELVIK_UPDATED_NOTE=" + note});
  if (re) return note;
  launcher::Log(root, "update: could not start the new program now: " + re.error().message);
  return "trelvik " + staged->Version + " is installed and takes over at your next launch (this one is still " +
         v.running + ") — reply rollback to go back";
}

}  // namespace trelvik::selfupdate
