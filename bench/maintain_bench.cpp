// A maintenance pass over a coding folder of 100,000 files in 20 worktrees,
// beside a plain find of the same tree in the same run: the /usr/bin/find
// program itself (listing names, and reading every file's size as the pass
// does, or every entry's size and modification time as the walk reads them),
// and the walk it makes (fts, entries read without following links) done in
// this process; BM_WalkOverFind gives the walks' time over find's. The
// pass's own cost is its CPU time; its wall time adds the git commands it
// waits for (up to five per worktree).
//
// Each worktree is a real linked worktree of one clone, detached at main,
// whose 5,000 files are rebuildable ignored output (node_modules), so every
// rule passes and each worktree is walked whole. The pass is an explicit dry
// run: it judges and measures everything and removes nothing, so every
// iteration sees the same tree.
#include <benchmark/benchmark.h>
#include <fts.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"
#include "nativecall/nativecall.hpp"
#include "state/state.hpp"

namespace {

using namespace trelvik;

constexpr int kWorktrees = 20;
constexpr int kFolders = 50;          // per worktree
constexpr int kFilesPerFolder = 100;  // 50 x 100 = 5,000 per worktree

void git(const nativecall::Args& args) {
  const nativecall::Result r = nativecall::Run("", {}, "git", args);
  if (r.Code != 0) {
    std::fprintf(stderr, "git failed: %s\n", r.Err.c_str());
    std::exit(1);
  }
}

// The coding folder, made once per process.
const std::string& CodingFolder() {
  static core::TempDir dir = *core::TempDir::Create("trelvik-bench-");
  static bool made = [] {
    const std::string root = dir.path();
    (void)::setenv("HOME", root.c_str(), 1);
    (void)::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) (void)::setenv(key, "Bench", 1);
    for (const char* key : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) (void)::setenv(key, "bench@example.com", 1);
    const std::string origin = core::Join(root, "origin.git");
    const std::string dev = core::Join(root, "dev");
    const std::string clone = core::Join(dev, "app");
    git({"init", "--quiet", "--bare", "--initial-branch=main", origin});
    git({"clone", "--quiet", origin, clone});
    (void)core::ReplaceFile(core::Join(clone, "README.md"), "app\n");
    git({"-C", clone, "add", "README.md"});
    git({"-C", clone, "commit", "--quiet", "-m", "first"});
    git({"-C", clone, "push", "--quiet", "origin", "main"});
    git({"-C", clone, "fetch", "--quiet"});
    (void)core::ReplaceFile(core::Join(clone, ".git/info/exclude"), "node_modules/\n");
    for (int w = 0; w < kWorktrees; ++w) {
      const std::string wt = core::Join(dev, fmt::format("wt-2601_ab_session-{:02}", w));
      git({"-C", clone, "worktree", "add", "--quiet", "--detach", wt, "origin/main"});
      for (int f = 0; f < kFolders; ++f) {
        const std::string folder = core::Join(wt, fmt::format("node_modules/pkg-{:02}", f));
        (void)core::MakeDirs(folder);
        for (int i = 0; i < kFilesPerFolder; ++i)
          (void)core::ReplaceFile(core::Join(folder, fmt::format("file-{:03}.js", i)), "module.exports = 1;\n");
      }
    }
    return true;
  }();
  (void)made;
  static const std::string dev = core::Join(dir.path(), "dev");
  return dev;
}

maintain::Bench TheBench() {
  maintain::Bench b;
  b.DevRoot = CodingFolder();
  b.Name = "bench";
  b.Repos = {core::Join(b.DevRoot, "app")};
  b.Records.emplace();
  for (int w = 0; w < kWorktrees; ++w) {
    state::Record r;
    r.Set("State", "finished");
    (*b.Records)[fmt::format("2601_ab_session-{:02}", w)] = r;
  }
  return b;
}

void BM_MaintenancePass(benchmark::State& st) {
  const maintain::Bench b = TheBench();
  maintain::Options o;
  o.Bench = &b;
  o.Explicit = true;
  o.DryRun = true;
  size_t due = 0;
  for (auto _ : st) {
    auto report = maintain::Run(o);
    if (!report) st.SkipWithError(report.error().message.c_str());
    due = report ? report->Due.size() : 0;
  }
  st.counters["worktrees"] = static_cast<double>(due);
}
BENCHMARK(BM_MaintenancePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worktree folders of the coding folder.
std::vector<std::string> Worktrees() {
  std::vector<std::string> folders;
  for (int w = 0; w < kWorktrees; ++w)
    folders.push_back(core::Join(CodingFolder(), fmt::format("wt-2601_ab_session-{:02}", w)));
  return folders;
}

// Walks every worktree under its own leftover budget; the files counted.
int64_t WalkAll(const std::vector<std::string>& folders) {
  int64_t files = 0;
  for (const std::string& folder : folders) {
    maintain::detail::budget b{.Entries = 500000};
    files += maintain::detail::walk(folder, b).Files;
  }
  return files;
}

// The walks alone: every worktree measured under its own leftover budget.
void BM_MaintenanceWalks(benchmark::State& st) {
  const std::vector<std::string> folders = Worktrees();
  int64_t files = 0;
  for (auto _ : st) files = WalkAll(folders);
  st.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_MaintenanceWalks)->Unit(benchmark::kMillisecond)->UseRealTime();

// find's own walk, in this process: fts without following links, every
// entry's information read.
void BM_PlainFindWalk(benchmark::State& st) {
  const std::string dev = CodingFolder();
  int64_t files = 0;
  for (auto _ : st) {
    files = 0;
    char* paths[] = {const_cast<char*>(dev.c_str()), nullptr};
    FTS* fts = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    while (FTSENT* e = ::fts_read(fts))
      if (e->fts_info == FTS_F) ++files;
    ::fts_close(fts);
  }
  st.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_PlainFindWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The find program itself, as a person would run it.
void BM_FindProgram(benchmark::State& st) {
  const std::string dev = CodingFolder();
  for (auto _ : st) {
    const nativecall::Result r = nativecall::Run("", {}, "find", {dev, "-type", "f", "-printf", "."});
    benchmark::DoNotOptimize(r.Stdout.size());
  }
}
BENCHMARK(BM_FindProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The find program reading every file's size, as the pass's walk does.
void BM_FindProgramSizes(benchmark::State& st) {
  const std::string dev = CodingFolder();
  for (auto _ : st) {
    const nativecall::Result r = nativecall::Run("", {}, "find", {dev, "-type", "f", "-printf", "%s\n"});
    benchmark::DoNotOptimize(r.Stdout.size());
  }
}
BENCHMARK(BM_FindProgramSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The find program reading every entry's size and modification time over
// the worktrees, as the walk does.
nativecall::Args FindSizesAndTimes(const std::vector<std::string>& folders) {
  nativecall::Args args(folders.begin(), folders.end());
  args.insert(args.end(), {"-printf", "%s%T@\n"});
  return args;
}

void BM_FindProgramSizesAndTimes(benchmark::State& st) {
  const nativecall::Args args = FindSizesAndTimes(Worktrees());
  for (auto _ : st) {
    const nativecall::Result r = nativecall::Run("", {}, "find", args);
    benchmark::DoNotOptimize(r.Stdout.size());
  }
}
BENCHMARK(BM_FindProgramSizesAndTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walks against that find, both timed in every iteration so that the
// machine's load weighs on both alike: the counter walk_over_find is the
// walks' time over find's, which is to stay within 2.
void BM_WalkOverFind(benchmark::State& st) {
  const std::vector<std::string> folders = Worktrees();
  const nativecall::Args args = FindSizesAndTimes(folders);
  std::chrono::steady_clock::duration walks{}, finds{};
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(WalkAll(folders));
    const auto walked = std::chrono::steady_clock::now();
    const nativecall::Result r = nativecall::Run("", {}, "find", args);
    benchmark::DoNotOptimize(r.Stdout.size());
    finds += std::chrono::steady_clock::now() - walked;
    walks += walked - start;
  }
  st.counters["walk_over_find"] = std::chrono::duration<double>(walks) / std::chrono::duration<double>(finds);
}
BENCHMARK(BM_WalkOverFind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
