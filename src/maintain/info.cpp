// Informational entries: what else takes space on the bench but is never
// maintenance's to remove (the shared package caches and the folders of the
// coding folder that nothing on the bench accounts for). Measured and shown,
// never removed.

#include <sys/stat.h>

#include <algorithm>

#include "benchfile/find.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"

namespace trelvik::maintain::detail {
namespace {

// Starts an entry with zero size. measureInfo fills in its size, partial flag and last use.
Item info(std::string kind, std::string path, std::string why) {
  Item item;
  item.Kind = std::move(kind);
  item.Path = std::move(path);
  item.Why = std::move(why);
  return item;
}

}  // namespace

// Lists the three shared caches, each at the place its environment variable names, else at the
// usual default under home or the user cache folder. A cache whose path cannot be formed is left
// out. Existence is not checked here; measureInfo drops what is missing.
std::vector<Item> cacheDirs() {
  const std::string home = core::Home();
  const std::string cache = benchfile::UserCacheDir();
  std::vector<Item> items;

  std::string npm = core::Getenv("npm_config_cache");
  if (npm.empty() && !home.empty()) npm = core::Join(home, ".npm");
  if (!npm.empty())
    items.push_back(info("cache", npm, "npm's package cache, shared by every repo; npm manages it, and it is never cleaned here"));

  std::string build = core::Getenv("GOCACHE");
  if (build.empty() && !cache.empty()) build = core::Join(cache, "go-build");
  if (!build.empty()) items.push_back(info("cache", build, "Go's build cache; Go trims entries unused for five days itself"));

  std::string mod = core::Getenv("GOMODCACHE");
  if (mod.empty()) {
    std::string gopath = core::Getenv("GOPATH");
    if (gopath.empty() && !home.empty()) gopath = core::Join(home, "go");
    if (!gopath.empty()) {
      // GOPATH may list several folders separated by ':'. Only the first is used, and a leading
      // ':' leaves none.
      const std::string first(core::Split(gopath, ':').front());
      if (!first.empty()) mod = core::Join(first, "pkg", "mod");
    }
  }
  if (!mod.empty())
    items.push_back(info("cache", mod, "Go's module cache, shared by every Go repo; kept so builds need no download"));
  return items;
}

// Returns the folders directly in the coding folder that no listed repo accounts for. An
// unreadable coding folder gives none. Names are sorted so that the view's order is stable.
std::vector<Item> strangers(const Bench& b) {
  auto folder = core::Folder::Open(b.DevRoot);
  if (!folder) return {};
  std::vector<std::string> known;
  // Repos and candidates are compared by lowercased comparable path, so differences in spelling or
  // case do not make a repo look unknown.
  for (const std::string& repo : b.Repos) known.push_back(core::Lower(benchfile::ComparablePath(repo)));
  std::vector<std::string> names;
  for (const core::Folder::Entry& e : folder->Entries())
    if (e.is_dir) names.push_back(e.name);
  std::sort(names.begin(), names.end());

  std::vector<Item> items;
  for (const std::string& name : names) {
    // Skipped: wt- folders, which the inventory judges, hidden folders, and the named folder in
    // any letter case.
    if (name.starts_with("wt-") || name.starts_with(".") || core::EqualFold(name, "Trel-Vik")) continue;
    const std::string path = core::Join(b.DevRoot, name);
    if (std::find(known.begin(), known.end(), core::Lower(benchfile::ComparablePath(path))) != known.end()) continue;
    items.push_back(info("unknown", path, "not a repo BENCH.md lists, nor Trelvik's; left alone"));
  }
  return items;
}

// Measures each entry that exists and drops the rest. lstat is used, so a link counts as existing.
// Each entry gets its own budget of 400000 entries and four seconds, so one large cache cannot use
// up the others' time.
std::vector<Item> measureInfo(std::vector<Item> entries) {
  std::vector<Item> measured;
  for (Item& item : entries) {
    struct stat st;
    if (::lstat(item.Path.c_str(), &st) != 0) continue;
    budget b{.Entries = 400000,
             .Deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                         std::chrono::seconds(4)};
    const tally t = walk(item.Path, b);
    item.Bytes = t.Bytes;
    item.Partial = t.Partial;
    item.LastUsed = t.Newest;
    measured.push_back(std::move(item));
  }
  return measured;
}

}  // namespace trelvik::maintain::detail
