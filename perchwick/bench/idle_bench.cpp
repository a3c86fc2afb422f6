// Perchwick idling: the app runs with a child that has sent its menu and
// then says nothing. One iteration is 1 s of wall time; core_pct is the
// app's own CPU time (main queue and reader thread) as a share of one core
// over that second. The goal is no measurable CPU. The benchmark's own
// thread, which only sleeps, is left out: a process that does nothing but
// sleep a second at a time is charged a fraction of a millisecond for each
// wake-up on a busy machine, more than the app's threads use; its share is
// shown as sleeper_pct for comparison. What core_pct still holds is the
// benchmark thread's own reading of the two clocks, a few microseconds.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app.hpp"
#include "core/loop.hpp"

namespace {

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class QuietShell : public perchwick::Shell {
 public:
  explicit QuietShell(perchwick::LoopQueue& loop) : loop_(loop) {}
  void Show(const perchwick::MenuModel& m) override { shown = m.tooltip; }
  void Terminate(bool) override { loop_.Stop(); }
  std::string shown;

 private:
  perchwick::LoopQueue& loop_;
};

void BM_Idle(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("perchwick-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string fake = (home / "trelvik").string();
  std::ofstream(fake) << "#!/bin/sh\necho '{\"type\":\"menu\",\"tooltip\":\"idle\",\"items\":[]}'\nexec cat >/dev/null\n";
  ::chmod(fake.c_str(), 0755);
  ::setenv("TRELVIK_PATH", fake.c_str(), 1);

  auto loop = std::make_shared<perchwick::LoopQueue>();
  QuietShell shell(*loop);
  perchwick::App app(shell, loop, true, home.string());
  loop->Post([&] { app.DidFinishLaunching(); });
  std::thread runner([&] { loop->Run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the child starts and sends its menu

  const double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double slept_from = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double sleeper = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - slept_from;
  const double used = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start - sleeper;
  const auto seconds = static_cast<double>(state.iterations());
  state.counters["core_pct"] = 100.0 * used / seconds;
  state.counters["sleeper_pct"] = 100.0 * sleeper / seconds;

  // Asked to end, the quiet child does not answer: the app gives up after
  // 4 s, then closes the child's input, which ends it.
  loop->Post([&] { app.WillPowerOff(); });
  runner.join();
  app.WillTerminate();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Idle)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
