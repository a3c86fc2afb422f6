// Reading a Codex session log while Codex writes it: one tick of the watch
// reads only what was appended since the last one, so its cost follows the
// appended bytes, not the size of the log.
//
// Tick/<log MiB> appends one turn's events (a few hundred bytes) to a log
// that already holds that many MiB and reads them; the times should stay
// flat across the sizes. FirstRead/<log MiB> is the one full read a watch
// makes when it starts on a log from its beginning, for contrast.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "runner/codex_watch.hpp"

namespace {

using namespace trelvik;

const std::string kTurn =
    R"({"timestamp":"2026-12-13T16:00:00.000Z","type":"event_msg","payload":{"type":"task_started"}})" "\n"
    R"({"timestamp":"2026-12-13T16:00:01.000Z","type":"event_msg","payload":{"type":"agent_message","message":"working"}})" "\n"
    R"({"timestamp":"2026-12-13T16:00:02.000Z","type":"event_msg","payload":{"type":"task_complete"}})" "\n";

// A log of `mib` MiB of ordinary lines.
std::string MakeLog(core::TempDir& dir, int mib) {
  const std::string path = core::Join(dir.path(), "rollout-bench.jsonl");
  const std::string line =
      R"({"timestamp":"2026-12-13T16:00:00.000Z","type":"response_item","payload":{"type":"message","content":")" +
      std::string(400, 'x') + "\"}}\n";
  std::string text;
  while (text.size() < static_cast<size_t>(mib) * 1024 * 1024) text += line;
  (void)core::ReplaceFile(path, text);
  return path;
}

void Tick(benchmark::State& state) {
  auto dir = core::TempDir::Create("trelvik-codex-bench-");
  if (!dir) return state.SkipWithError("no temporary folder");
  const std::string path = MakeLog(*dir, static_cast<int>(state.range(0)));
  runner::CodexTrack track;
  track.path = path;
  (void)track.update();  // the watch is at the end of the log
  for (auto _ : state) {
    state.PauseTiming();
    (void)core::AppendFile(path, kTurn);
    state.ResumeTiming();
    benchmark::DoNotOptimize(track.update());
  }
}
BENCHMARK(Tick)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void FirstRead(benchmark::State& state) {
  auto dir = core::TempDir::Create("trelvik-codex-bench-");
  if (!dir) return state.SkipWithError("no temporary folder");
  const std::string path = MakeLog(*dir, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    runner::CodexTrack track;
    track.path = path;
    benchmark::DoNotOptimize(track.update());
  }
}
BENCHMARK(FirstRead)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
