// Loading and deriving the sessions board of a large bench (2,000 sessions
// in 20 sessions folders, most with a state record), beside the plain
// read(2) of the same files in the same run. No network and no clones: gh
// is kept off the search path, and the repositories have no clone folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "benchfile/bench.hpp"
#include "board/board.hpp"
#include "context/context.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "gate/gate.hpp"
#include "proc/proc.hpp"
#include "state/state.hpp"
#include "plain_read.hpp"

namespace {

using namespace trelvik;

constexpr int kFolders = 20;
constexpr int kPerFolder = 100;

std::string SessionName(int folder, int i) {
  return fmt::format("{:02}{:02}_ab_f{:02}-task-{:03}", 1 + i % 12, 1 + i % 28, folder, i);
}

std::string BriefText(int folder, int i) {
  const std::string after = i % 4 == 3 ? "After: " + SessionName(folder, i - 1) + "\n" : "";
  return fmt::format(
      "# {name} — Improve part {i} of the service\n\n"
      "## Brief\n"
      "Summary: Improve part {i} of the service so the nightly jobs stop timing out.\n"
      "Repo: repo{r}\n"
      "Tool: {tool}\n"
      "Size: M\n"
      "{after}"
      "Owns: src/part{i}/\n"
      "Done when: the nightly run of part {i} finishes in under ten minutes.\n\n"
      "## Context\n"
      "The jobs of part {i} read every record twice and hold a lock across the network call.\n"
      "Measure first, then change the smallest thing that moves the number.\n\n"
      "## Launcher\n"
      "> Read the brief above and do the work it describes. Keep the change small and\n"
      "> add a test for the slow path. Write the Result section when done.\n",
      fmt::arg("name", SessionName(folder, i)), fmt::arg("i", i), fmt::arg("r", folder % 4),
      fmt::arg("tool", i % 2 ? "claude" : "codex"), fmt::arg("after", after));
}

// The state records of a long-lived bench: of every hundred sessions of a
// folder, 30 never started, 50 finished, 3 run on this bench now (this very
// process stands in for their runners), and the rest failed, stopped or
// run on another bench.
std::optional<std::string> RecordText(int folder, int i) {
  const int k = i % 100;
  if (k < 30) return std::nullopt;
  static const proc::Identity self = proc::Self();
  state::Record r = state::New();
  r.Set("Session", SessionName(folder, i));
  r.Set("Repo", fmt::format("repo{}", folder % 4));
  r.Set("Tool", "claude");
  r.Set("Bench", "studio");
  r.Set("Started", "2026-01-02T10:00:00Z");
  r.Set("Updated", state::Stamp(context::SystemClock()));
  if (k < 80) {
    r.Set("State", "finished");
  } else if (k < 83) {
    r.Set("State", k == 82 ? "queued" : "running");
    r.Set("Waiting", k == 82 ? SessionName(folder, i - 1) : "");
    r.Set("RunnerPid", std::to_string(self.pid));
    r.Set("RunnerStart", self.start);
  } else if (k < 88) {
    r.Set("State", "failed");
    r.Set("Reason", "tests failed");
    r.Set("RunnerPid", "999999");
    r.Set("RunnerStart", "2026-01-02T09:59:59.0000000Z");
  } else if (k < 92) {
    r.Set("State", "stopped");
    r.Set("Reason", "stopped by a person");
  } else {
    r.Set("State", k < 96 ? "queued" : "running");
    r.Set("Bench", "other");
    r.Set("Waiting", SessionName(folder, i - 1));
  }
  return r.Text();
}

struct Fixture {
  core::TempDir dir = *core::TempDir::Create("trelvik-board-bench-");
  std::shared_ptr<benchfile::Config> bench = std::make_shared<benchfile::Config>();
  std::vector<std::string> folders;

  Fixture() {
    ::setenv("PATH", "/nonexistent", 1);  // no gh, no git: nothing may be asked
    bench->Name = "studio";
    bench->DevRoot = core::Join(dir.path(), "dev");
    bench->PlanningFolder = core::Join(dir.path(), "plan");
    bench->Owner = "acme";
    for (int r = 0; r < 4; ++r) {
      auto repo = std::make_shared<benchfile::Repo>();
      repo->Project = fmt::format("project{}", r);
      repo->Repo = fmt::format("repo{}", r);
      bench->Repos.push_back(repo);
    }
    for (int f = 0; f < kFolders; ++f) {
      const std::string rel = fmt::format("project{}/sessions{}", f % 4, f);
      bench->Projects.push_back({fmt::format("project{}", f % 4), {rel}});
      const std::string folder = core::Join(bench->PlanningFolder, rel);
      folders.push_back(folder);
      (void)core::MakeDirs(folder);
      for (int i = 0; i < kPerFolder; ++i) {
        const std::string name = SessionName(f, i);
        (void)core::ReplaceFile(core::Join(folder, name + ".md"), BriefText(f, i));
        if (auto record = RecordText(f, i)) (void)core::ReplaceFile(core::Join(folder, name + ".state.md"), *record);
      }
    }
  }
};

// CPU time of the whole process (every thread), in seconds. On a busy
// machine the load's reading threads wait for a processor, so its wall
// time says little; the CPU it spends per load says what it costs.
double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Fixture& Bench() {
  static Fixture fixture;
  return fixture;
}

void BM_LoadAndDeriveBoard(benchmark::State& st) {
  Fixture& f = Bench();
  size_t rows = 0;
  const double cpu = ProcessCpu();
  for (auto _ : st) {
    auto board = board::Load(f.bench, nullptr, "", true, context::SystemClock());
    if (!board) {
      st.SkipWithError(board.error().message.c_str());
      return;
    }
    const gate::Need need = board->GateInputs();
    board->Resolve(nullptr, ghfacts::Clock::now(), gate::NoGitHub(), gate::LocalFetched(gate::Paths(need)), need);
    rows = board->Rows.size();
    benchmark::DoNotOptimize(board);
  }
  st.counters["rows"] = static_cast<double>(rows);
  st.counters["cpu_ms"] = (ProcessCpu() - cpu) * 1000 / static_cast<double>(st.iterations());
  st.SetItemsProcessed(st.iterations() * kFolders * kPerFolder);
}
BENCHMARK(BM_LoadAndDeriveBoard)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain read(2) of every file the board reads, folder by folder.
void BM_PlainReadBoardFiles(benchmark::State& st) {
  Fixture& f = Bench();
  const double cpu = ProcessCpu();
  for (auto _ : st) {
    size_t bytes = 0;
    for (const std::string& folder : f.folders) {
      bytes += bench::PlainReadFolder(folder);
    }
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["cpu_ms"] = (ProcessCpu() - cpu) * 1000 / static_cast<double>(st.iterations());
  st.SetItemsProcessed(st.iterations() * kFolders * kPerFolder);
}
BENCHMARK(BM_PlainReadBoardFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


BENCHMARK_MAIN();
