// The tray server's steady cost on a bench of 200 sessions: every second
// the menu is built and compared with the last one sent, every 5 s the
// controller ticks, and every 30 s it reads the sessions folders. One
// iteration is one such second (the controller's clock moves 1 s a time);
// the counter core_pct is its CPU time as a share of one core over that
// second. The goal is below 2 %.
#include <benchmark/benchmark.h>
#include <time.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "tray/controller.hpp"

namespace {

using namespace trelvik;

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_TraySecond(benchmark::State& state) {
  auto dir = core::TempDir::Create("tray-bench-");
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string sessions = core::Join(dir->path(), "plan/sessions");
  (void)core::MakeDirs(sessions);
  const char* states[] = {"running", "queued", "stalled", "finished", "failed"};
  for (int i = 0; i < 200; ++i) {
    (void)core::ReplaceFile(core::Join(sessions, fmt::format("s{:03}.state.md", i)),
                            fmt::format("Session: s{:03}\nState: {}\nBench: studio\nUpdated: 2026-03-10T12:00:00Z\n",
                                        i, states[i % 5]));
  }
  auto bench = std::make_shared<benchfile::Config>();
  bench->Name = "studio";
  bench->DevRoot = core::Join(dir->path(), "code");
  bench->Projects = {{"p", {sessions}}};
  tray::Parts parts;
  parts.DevRoot = bench->DevRoot;
  parts.Bench = bench;
  parts.Remote = [](const std::string&) { return tray::RemoteSettings{true, true}; };
  tray::Controller c(std::move(parts));
  core::Time now = core::Time(std::chrono::system_clock::now());
  c.Now = [&now] { return now; };

  std::optional<tray::MenuMessage> last;
  std::int64_t second = 0;
  const double start = CpuSeconds();
  for (auto _ : state) {
    if (second % 5 == 0) c.Tick();
    tray::MenuMessage menu = c.Message();
    if (!last || !(*last == menu)) last = std::move(menu);
    benchmark::DoNotOptimize(last);
    now += std::chrono::seconds(1);
    ++second;
  }
  const double cpu = CpuSeconds() - start;
  state.counters["core_pct"] = 100.0 * cpu / static_cast<double>(state.iterations());
  state.counters["sessions_shown"] = static_cast<double>(last ? last->Items.size() : 0);
}
BENCHMARK(BM_TraySecond)->Iterations(600)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
