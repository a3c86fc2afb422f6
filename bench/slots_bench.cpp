// Session slots under contention: this process holds the bench's only slot
// while 20 child processes queue for it one after another, then lets go.
// The slot passes down the queue, each child taking it under the capacity
// lock while the others keep trying (every millisecond), then giving it back.
// Reports the admission time per slot and checks first-come order.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capacity/slots.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "maintain/settings.hpp"

namespace {

using namespace trelvik;
using namespace std::chrono_literals;

constexpr int kProcesses = 20;

capacity::Time Now() { return capacity::Time(std::chrono::system_clock::now()); }

// A bench with one session slot and a health record that needs no sample.
bool MakeBench(const std::string& dev) {
  maintain::Settings settings;
  settings.ActiveSessions = 1;
  return maintain::WriteSettings(dev, settings).has_value() &&
         core::MakeDirs(core::Join(dev, ".bench/capacity")).has_value() &&
         core::ReplaceFile(core::Join(dev, ".bench/capacity/health.json"),
                           R"({"samples":[{"at":"2200-01-01T00:00:00Z","cpu_busy":-1,"cost_ns":0}]})")
             .has_value();
}

// In the child: wait for the slot, note the arrival number, give it back.
[[noreturn]] void Queue(const std::string& dev, const std::string& log, int arrival) {
  const std::string session = fmt::format("s{:02}", arrival);
  const capacity::Entry entry = capacity::Self(session, "claude");
  capacity::WaitOptions opts;
  opts.Poll = 1ms;
  const capacity::WaitResult got = capacity::WaitSlot(capacity::RealMachine(), dev, opts, entry);
  if (!got.proceed || !got.error) ::_exit(3);
  if (!core::AppendFile(log, fmt::format("{}\n", arrival))) ::_exit(4);
  ::_exit(capacity::Release(dev, session, entry.Pid) ? 0 : 5);
}

bool Waiting(const std::string& dev, const std::string& session) {
  for (int i = 0; i < 5000; ++i) {
    auto e = capacity::PhaseOf(dev, session);
    if (e && e->Phase == "waiting") return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_SlotQueue20Processes(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto dir = core::TempDir::Create("trelvik-bench-");
    if (!dir || !MakeBench(dir->path())) {
      st.SkipWithError("could not make the bench");
      break;
    }
    const std::string dev = dir->path();
    const std::string log = core::Join(dev, "admitted.log");
    const capacity::Entry holder = capacity::Self("holder", "claude");
    auto held = capacity::TrySlot(capacity::RealMachine(), dev, Now(), holder);
    if (!held || !held->Granted) {
      st.SkipWithError("the first try was not admitted");
      break;
    }
    std::vector<pid_t> children;
    bool queued = true;
    for (int i = 0; i < kProcesses && queued; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) Queue(dev, log, i);
      children.push_back(pid);
      queued = Waiting(dev, fmt::format("s{:02}", i));
    }
    st.ResumeTiming();

    (void)capacity::Release(dev, "holder", holder.Pid);
    bool clean = queued;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    st.PauseTiming();
    std::string want;
    for (int i = 0; i < kProcesses; ++i) want += fmt::format("{}\n", i);
    const auto order = core::ReadFile(log);
    if (!clean) {
      st.SkipWithError("a queued process failed");
    } else if (!order || *order != want) {
      st.SkipWithError("slots were not admitted in first-come order");
    }
    st.ResumeTiming();
  }
  // Wall time from the release until the last process gave its slot back,
  // per admission.
  st.counters["per_slot"] = benchmark::Counter(
      kProcesses, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SlotQueue20Processes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
