// The launcher's first menu and its redraw on a bench of 1,000 sessions.
//
// No network: gh is a stand-in script on PATH that never answers in time,
// so the pull-request facts come from the bench's cache, as they do when
// GitHub is slow.
//
// FirstMenuVsLoad runs a whole one-shot launcher (BENCH.md to the menu, then
// the reply "q") and, in the same iteration, a plain board::Load of the same
// bench; its counter menu_over_load should stay below 2.
// Redraw re-reads the board after one state record changed and draws the
// menu again; records_read counts the records read from disk (1 expected),
// against Redraw/EveryRecordForgotten, which forgets what it read before and
// so reads all of them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "benchfile/bench.hpp"
#include "board/board.hpp"
#include "cli/entries.hpp"
#include "context/context.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "ghfacts/ghfacts.hpp"
#include "launcher/launcher.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace {

using namespace trelvik;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;

struct Fixture {
  std::optional<core::TempDir> dir;
  std::string benchPath;
  std::string dev;
};

std::string SessionName(int i) { return fmt::format("{:04}_ab_task{:04}", i, i); }

std::string RecordPath(const std::string& sessions, int i) {
  return core::Join(sessions, SessionName(i) + ".state.md");
}

const Fixture& Bench() {
  static const Fixture f = [] {
    Fixture made;
    Fixture* fx = &made;
    fx->dir.emplace(*core::TempDir::Create("launcher-bench-"));
    const std::string root = fx->dir->path();
    fx->dev = core::Join(root, "dev");
    const std::string plan = core::Join(root, "plan");
    const std::string sessions = core::Join(plan, "web/sessions");
    (void)core::MakeDirs(fx->dev);
    (void)core::MakeDirs(sessions);
    fx->benchPath = core::Join(root, "BENCH.md");
    (void)core::ReplaceFile(fx->benchPath, "# Bench\nName: bench\nCodingFolder: " + fx->dev +
                                               "\nPlanningFolder: " + plan +
                                               "\nGitHubOwner: kelmora\n"
                                               "## Projects\n| Project | Sessions folder |\n|---|---|\n"
                                               "| web | web/sessions |\n"
                                               "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n"
                                               "| web | widgets | widgets |\n");
    for (int i = 1; i <= kSessions; ++i) {
      const std::string name = SessionName(i);
      (void)core::ReplaceFile(core::Join(sessions, name + ".md"),
                              "# Task " + std::to_string(i) + "\n\n## Brief\nSummary: task " + std::to_string(i) +
                                  "\nRepo: widgets\n");
      if (i % 5 == 0)
        (void)core::ReplaceFile(RecordPath(sessions, i), "Session: " + name + "\nState: failed\n");
    }

    // The cache holds live facts from an earlier run: a few merged branches.
    ghfacts::Facts facts;
    facts.Repo = "widgets";
    facts.Slug = "kelmora/widgets";
    facts.Readable = true;
    for (int i = 1; i <= 40; ++i)
      facts.Merged[SessionName(i * 7)] = {"https://github.com/kelmora/widgets/pull/" + std::to_string(i),
                                          "2026-03-01T09:00:00Z"};
    ghfacts::Remember(fx->dev, {{"widgets", facts}});

    // A gh that answers far too late: the load takes the cache.
    const std::string bin = core::Join(root, "bin");
    (void)core::MakeDirs(bin);
    const std::string gh = core::Join(bin, "gh");
    (void)core::ReplaceFile(gh, "#!/bin/sh\nsleep 3\n");
    ::chmod(gh.c_str(), 0755);
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("TRELVIK_TEST");
    return made;
  }();
  return f;
}

// Everything the screens print goes nowhere.
class Quiet {
 public:
  Quiet() : saved_(ui::SetOut(&sink_)) {}
  ~Quiet() { ui::SetOut(saved_); }

 private:
  std::ostringstream sink_;
  std::ostream* saved_;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void FirstMenuVsLoad(benchmark::State& state) {
  const Fixture& f = Bench();
  auto bench = *benchfile::Read(f.benchPath);
  bench->ResolveRepoPaths();
  auto ctx = std::make_shared<projects::Context>(*projects::Initialize(*bench, "", std::nullopt, context::SystemClock()));
  double menuMs = 0, loadMs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto loaded = board::Load(bench, ctx, "", false, context::SystemClock());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(loaded);

    launcher::Options opt;
    opt.BenchFile = f.benchPath;
    opt.HasSelect = true;
    opt.Select = "q";
    opt.NoColor = true;
    int status = 0;
    {
      Quiet quiet;
      const context::Context run;
      status = launcher::Run(run, opt, cli::detail::Entries(), cli::detail::Hooks(cli::detail::UpdateValues(run)));
    }
    const auto t2 = Clock::now();
    if (status != 0) state.SkipWithError("the launcher did not answer q with 0");
    loadMs += Millis(t1 - t0);
    menuMs += Millis(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loadMs / n;
  state.counters["menu_ms"] = menuMs / n;
  state.counters["menu_over_load"] = menuMs / loadMs;
}
BENCHMARK(FirstMenuVsLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// A launcher run with its board loaded and its first menu drawn.
launcher::L LoadedRun() {
  const Fixture& f = Bench();
  launcher::L l;
  l.BenchPath = f.benchPath;
  l.Bench = *benchfile::Read(f.benchPath);
  l.Bench->ResolveRepoPaths();
  l.Ctx = std::make_shared<projects::Context>(*projects::Initialize(*l.Bench, "", std::nullopt, context::SystemClock()));
  l.Opt.All = true;
  (void)launcher::detail::load(l, nullptr, true);
  launcher::detail::layout(l);
  Quiet quiet;
  l.shown = true;
  launcher::detail::reload(l);  // notes how every record file looks
  launcher::detail::showMenu(l, true);
  return l;
}

// How many records the last reload read: those whose look changed.
int RecordsRead(const std::map<std::string, launcher::FileStamp>& before, const launcher::L& l) {
  int read = 0;
  for (const auto& [path, stamp] : l.recordStamps) {
    auto it = before.find(path);
    if (it == before.end() || !(it->second == stamp)) ++read;
  }
  return read;
}

void Redraw(benchmark::State& state, bool forget) {
  launcher::L l = LoadedRun();
  const std::string sessions = core::Join(core::Dir(Bench().benchPath), "plan/web/sessions");
  int turn = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Another process writes one record between two replies.
    const int i = 5 * (1 + turn++ % (kSessions / 5));
    (void)core::ReplaceFile(RecordPath(sessions, i), "Session: " + SessionName(i) + "\nState: " +
                                                         (turn % 2 ? "stopped" : "failed") + "\n");
    if (forget) {
      l.recordStamps.clear();
      l.loadBegan = {};  // nothing is known to be unchanged since the load
    }
    const auto before = l.recordStamps;
    state.ResumeTiming();

    Quiet quiet;
    launcher::detail::reload(l);
    launcher::detail::showMenu(l, true);

    state.PauseTiming();
    read += forget ? kSessions : RecordsRead(before, l);
    state.ResumeTiming();
  }
  state.counters["records_read"] = static_cast<double>(read) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(Redraw, OneRecordChanged, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Redraw, EveryRecordForgotten, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
