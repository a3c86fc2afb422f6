// App-bundle installs: choosing the asset, staging an installer package,
// swapping bundle contents in place, and the tree helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

namespace fs = std::filesystem;

// Deletes a whole tree and ignores every error, a missing path included, so cleanup on a failure
// path never replaces the status the caller is about to return.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The entries of a folder in byte order of their names.
std::vector<std::string> sortedNames(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  // Stops at the first iteration error and leaves it in ec, so the caller gets a partial list and
  // must check ec itself; std::string ordering makes the sort a byte-order sort, so
  // "Perchwick.app" comes before "Trelvik.app".
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Declared ahead because copyFolder and copyEntry call each other, one per level of the tree.
Status copyEntry(const std::string& src, const std::string& dst);

Status copyFolder(const std::string& src, const std::string& dst, mode_t mode) {
  // Owner read, write and search bits are added to the source's permission bits so the copy can be
  // filled even when the source folder is read-only (0555 becomes 0755 under a 022 umask); EEXIST
  // is accepted so CopyTree can create the folder first.
  if (::mkdir(dst.c_str(), (mode & 0777) | 0700) != 0 && errno != EEXIST) return Fail(Error::Errno("mkdir " + dst));
  std::error_code ec;
  const auto names = sortedNames(src, ec);
  if (ec) return Fail(Error(src + ": " + ec.message(), ec.value()));
  // TRY returns at the first failing entry and leaves the entries already copied; callers remove
  // the partial destination.
  for (const std::string& n : names) TRY(copyEntry(core::Join(src, n), core::Join(dst, n)));
  return {};
}

Status copyEntry(const std::string& src, const std::string& dst) {
  struct stat st{};
  // lstat, not stat, so a symbolic link is copied as a link instead of being followed.
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::Errno("stat " + src));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::read_symlink(src, ec);
    if (ec) return Fail(Error(src + ": " + ec.message(), ec.value()));
    // The link is recreated with its target text unchanged, so a relative link stays relative
    // inside the copy.
    if (::symlink(target.c_str(), dst.c_str()) != 0) return Fail(Error::Errno("symlink " + dst));
    return {};
  }
  if (S_ISDIR(st.st_mode)) return copyFolder(src, dst, st.st_mode);
  // Everything that is neither a link nor a folder goes through CopyFile with only the 0777 bits,
  // so set-user-id, set-group-id and sticky bits are dropped (04755 becomes 0755).
  return CopyFile(src, dst, static_cast<int>(st.st_mode & 0777));
}

// Marks a failed signature check as Refused, which callers treat as a rejection of the release
// rather than an error worth retrying.
Status verifyRefused(const Values& v, const std::string& path) {
  if (auto st = v.verifyApp(path); !st) return Fail(Refused(st.error()));
  return {};
}

}  // namespace

// Climbs three levels from the program and accepts only the exact, case-sensitive layout
// <name>.app/Contents/MacOS. For example, /Applications/Trelvik.app/Contents/MacOS/trelvik gives
// /Applications/Trelvik.app, while ".app" alone or "Trelvik.APP" gives "".
std::string AppBundleOf(const std::string& exe) {
  const std::string macos = core::Dir(exe);
  const std::string contents = core::Dir(macos);
  const std::string app = core::Dir(contents);
  if (core::Base(macos) != "MacOS" || core::Base(contents) != "Contents") return "";
  const std::string name = core::Base(app);
  if (!name.ends_with(".app") || name.size() <= 4) return "";
  return app;
}

// Chosen at compile time: any non-Apple build counts as linux and any non-ARM build as amd64, so
// an Apple-silicon build asks for "trelvik-darwin-arm64".
std::string AssetName() {
#if defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__)
  const char* arch = "arm64";
#else
  const char* arch = "amd64";
#endif
  return std::string("trelvik-") + os + "-" + arch;
}

std::string UpdateAsset(const Values& v) {
  auto exe = v.exePath();
  // When the program's own path is unknown, the bare-program asset is used, as for a program
  // outside any bundle.
  if (!exe) return AssetName();
  return v.bundleOf(*exe).empty() ? AssetName() : std::string(kPkgAsset);
}

bool ValidAppName(std::string_view name) {
  // Rejecting '/', '\\' and ':' keeps a staged name from reaching outside the stage's apps folder
  // or the install folder once it is joined to them; "../Trelvik.app" fails on the '/'.
  return name.ends_with(".app") && name.size() > 4 && name.find_first_of("/\\:") == std::string_view::npos;
}

bool CanWrite(const std::string& dir) {
  // The probe file goes away with the TempFile.
  return core::TempFile::Create(core::Join(dir, ".trelvik-write-")).has_value();
}

Status CopyTree(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::Errno("stat " + src));
  // Only when the parent chain is missing (ENOENT) does MakeDirs build it. copyFolder's own mkdir
  // then meets EEXIST and goes on, so a destination such as dst/deeper/copy works from nothing.
  if (S_ISDIR(st.st_mode) && ::mkdir(dst.c_str(), (st.st_mode & 0777) | 0700) != 0 && errno == ENOENT)
    TRY(core::MakeDirs(dst, (st.st_mode & 0777) | 0700));
  return copyEntry(src, dst);
}

Status MoveTree(const std::string& src, const std::string& dst) {
  // A rename is tried first. If it fails for any reason, for example a move across file systems,
  // the tree is copied and the source is removed.
  if (std::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (auto st = CopyTree(src, dst); !st) {
    // A failed copy removes dst so no half tree remains, and src is left as it was.
    removeTree(dst);
    return st;
  }
  std::error_code ec;
  fs::remove_all(src, ec);
  // If removing the source fails, dst already holds the full copy, yet the error is still
  // returned.
  if (ec) return Fail(Error(src + ": " + ec.message(), ec.value()));
  return {};
}

// Adds st_size for each non-folder entry seen through lstat, so a link counts as the length of its
// target text. Unreadable folders are skipped, iteration stops at the first error, and a missing
// folder yields 0.
std::int64_t TreeSize(const std::string& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += st.st_size;
  }
  return total;
}

Result<std::map<std::string, std::string>> PayloadApps(const std::string& root) {
  std::map<std::string, std::string> apps;
  // Depth-first, each folder's entries in byte order.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    std::error_code ec;
    for (const std::string& n : sortedNames(dir, ec)) {
      const std::string p = core::Join(dir, n);
      struct stat st{};
      // lstat keeps links from counting as folders, so the walk never follows them; plain files
      // named *.app are skipped here too.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (n.ends_with(".app")) {
        // A *.app folder counts only when it sits directly in an Applications folder below a
        // /Payload/ component. It is never descended into, so helper bundles inside an app are not
        // listed. A later duplicate name would replace an earlier one in the map.
        if (core::Base(dir) == "Applications" && p.find("/Payload/") != std::string::npos) apps[n] = p;
        continue;
      }
      walk(p);
    }
  };
  walk(root);
  // The walk ignores unreadable folders, so this check is the only failure it reports.
  if (!apps.contains("Trelvik.app")) return Fail("the pkg does not carry Trelvik.app");
  return apps;
}

Status StageBundle(const Values& v, const Source& src, const std::string& dir, const Release& r, const Asset& pkg, const Asset& sums) {
  const std::string pkgFile = core::Join(dir, "pkg.download");
  const std::string expand = core::Join(dir, "expand.tmp");
  struct Cleanup {
    std::string expand, pkg;
    // Runs on every return. After a successful stage, pkg.download has already been renamed away,
    // so the unlink finds nothing, and the apps have been moved out of expand.tmp before it is
    // removed.
    ~Cleanup() {
      removeTree(expand);
      ::unlink(pkg.c_str());
    }
  } cleanup{expand, pkgFile};
  const std::string got = TRY(detail::DownloadChecked(src, r, pkg, sums, pkgFile));
  // The package signature is checked before expansion, and a failure is refused with the asset
  // name in front, as in "trelvik-macos.pkg: it is not signed".
  if (auto st = v.verifyPkg(pkgFile); !st) return Fail(Refused(Error(pkg.Name + ": " + st.error().message)));
  // Clears leftovers of an interrupted run so that they cannot mix into this payload.
  removeTree(expand);
  // A failed expansion is returned without Refused, so the same release may be tried again.
  TRY(v.expandPkg(pkgFile, expand));
  auto apps = PayloadApps(expand);
  if (!apps) return Fail(Refused(apps.error()));
  for (const auto& [name, path] : *apps)
    if (auto st = v.verifyApp(path); !st)
      return Fail(Refused(Error(name + " in " + pkg.Name + ": " + st.error().message)));
  // The previous stage is cleared only after the download, the package and every app have passed,
  // so a refused package leaves an earlier waiting release in place.
  ClearStage(dir);
  TRY(detail::Rename(pkgFile, core::Join(dir, pkg.Name)));
  const std::string appsDir = core::Join(dir, "apps");
  TRY(core::MakeDirs(appsDir, 0755));
  // got is the digest DownloadChecked computed, kept as the staged SHA.
  Staged s{.Version = r.Tag, .SHA = got, .Asset = pkg.Name};
  for (const auto& [name, path] : *apps) {
    TRY(detail::Rename(path, core::Join(appsDir, name)));
    s.Apps.push_back(name);
  }
  // The staged record is written last, after the package and apps sit under their final names.
  return WriteStaged(v, dir, s);
}

Status PlaceBundle(const Values& v, const std::string& src, const std::string& dst) {
  const std::string parent = core::Dir(dst);
  if (!v.writable(parent))
    return Fail(parent + " is not writable; the next trelvik-macos.pkg install adds it");
  // The bundle is built and checked beside its final place, and only the final rename makes it
  // appear.
  const std::string tmp = dst + ".new";
  removeTree(tmp);
  if (auto st = CopyTree(src, tmp); !st) {
    removeTree(tmp);
    return st;
  }
  // The check runs on the copy where it will live, so what is verified is exactly what the rename
  // installs.
  if (auto st = verifyRefused(v, tmp); !st) {
    removeTree(tmp);
    return st;
  }
  return detail::Rename(tmp, dst);
}

Status SwapContents(const Values& v, const std::string& app, const std::string& staged, const std::string& keep) {
  // keep must be the previous folder's entry for this same bundle name; ApplyBundles passes ""
  // when no previous folder is set, which fails here before anything is touched.
  if (keep.empty() || core::Base(keep) != core::Base(app)) return Fail("no folder to keep the previous version in");
  if (!v.writable(app)) return Fail("this account cannot change " + app);
  const std::string contents = core::Join(app, "Contents");
  const std::string fresh = core::Join(app, "Contents.new");
  const std::string kept = core::Join(keep, "Contents");
  // The copy an earlier swap kept waits here until the new Contents passed
  // its check, so that a refused release leaves rollback its way back.
  const std::string earlier = core::Join(keep, "Contents.earlier");
  // Errors are ignored; when no earlier copy was set aside, the rename simply fails and nothing
  // changes.
  const auto restoreEarlier = [&] { (void)detail::Rename(earlier, kept); };
  removeTree(fresh);
  // The staged Contents is copied, not moved, into the bundle itself, so every later rename of it
  // stays inside one folder.
  if (auto st = CopyTree(core::Join(staged, "Contents"), fresh); !st) {
    removeTree(fresh);
    return st;
  }
  // Leftovers of an interrupted swap are removed first so the rename below into Contents.earlier
  // is not blocked.
  removeTree(earlier);
  if (auto st = core::MakeDirs(keep, 0755); !st) {
    removeTree(fresh);
    return st;
  }
  if (core::Exists(kept)) {
    if (auto st = detail::Rename(kept, earlier); !st) {
      removeTree(fresh);
      return st;
    }
  }
  if (auto st = MoveTree(contents, kept); !st) {
    removeTree(fresh);
    restoreEarlier();
    return st;
  }
  if (auto st = detail::Rename(fresh, contents); !st) {
    // The earlier rollback copy goes back only after the old Contents has left keep/Contents
    // again; otherwise both stay where they are.
    if (MoveTree(kept, contents)) restoreEarlier();
    removeTree(fresh);
    return st;
  }
  auto check = v.verifyApp(app);
  if (check) {
    // The whole bundle is verified with the new Contents in place; on success the copy kept by the
    // update before this one is dropped.
    removeTree(earlier);
    return {};
  }
  const std::string refused = core::Join(app, "Contents.refused");
  // The old Contents returns and the earlier copy is restored only when both moves succeed. Either
  // way, the result is a refusal.
  if (detail::Rename(contents, refused) && MoveTree(kept, contents)) {
    removeTree(refused);
    restoreEarlier();
  }
  return Fail(Refused(check.error()));
}

// Exchanges the installed Contents with the kept one through a third name, Contents.held, so
// running it twice restores the start. If the kept Contents is missing, the second move fails and
// the installed Contents is moved back from the hold.
Status TradeContents(const std::string& app, const std::string& keep) {
  const std::string contents = core::Join(app, "Contents");
  const std::string held = core::Join(keep, "Contents.held");
  const std::string kept = core::Join(keep, "Contents");
  removeTree(held);
  TRY(MoveTree(contents, held));
  if (auto st = MoveTree(kept, contents); !st) {
    (void)MoveTree(held, contents);
    return st;
  }
  return MoveTree(held, kept);
}

Status ApplyBundles(const Values& v, const std::string& exe, const std::string& dir, const Staged& s,
                    const std::function<void(const std::string&)>& log) {
  const std::string own = v.bundleOf(exe);
  const std::string installDir = core::Dir(own);
  const std::string ownName = core::Base(own);
  // The running bundle goes first, so its absence from the stage is refused before any other app
  // moves; a repeat of its name in s.Apps is then skipped as already done.
  std::vector<std::string> names{ownName};
  names.insert(names.end(), s.Apps.begin(), s.Apps.end());
  std::vector<std::string> done;
  const std::string& previous = v.previousDir;
  for (const std::string& name : names) {
    // Duplicates and names that break ValidAppName are skipped silently, without a log line.
    if (std::find(done.begin(), done.end(), name) != done.end() || !ValidAppName(name)) continue;
    done.push_back(name);
    const std::string staged = core::Join(dir, "apps", name);
    if (!core::Exists(staged)) {
      if (name == ownName) return Fail(Refused(Error("the staged update has no " + name)));
      continue;
    }
    const std::string installed = core::Join(installDir, name);
    // An installed app is swapped in place with previousDir/<name> as its keep folder; an app not
    // yet installed is placed beside the running bundle.
    Status st = core::Exists(installed)
                    ? SwapContents(v, installed, staged, previous.empty() ? std::string() : core::Join(previous, name))
                    : PlaceBundle(v, staged, installed);
    if (st) continue;
    // A failure of the running bundle ends the run and is returned, while other apps are only
    // logged and the loop goes on.
    if (name == ownName) return st;
    log("update: " + name + " was not updated: " + st.error().message);
  }
  return {};
}

}  // namespace trelvik::selfupdate
