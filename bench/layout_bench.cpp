// Folding free text for the menu: an ordinary summary of a few sentences,
// and a stored value that is one unbroken word of 1 MB (a state record's
// Reason may be a line of any length). The time per byte of the long word
// should stay near that of the ordinary text: wrapping is linear.
#include <benchmark/benchmark.h>

#include <string>

#include "menu/layout.hpp"

namespace {

using namespace trelvik;

void BM_WrapSummary(benchmark::State& st) {
  const std::string text =
      "Improve part 12 of the service so the nightly jobs stop timing out. The jobs read every record twice "
      "and hold a lock across the network call; measure first, then change the smallest thing that moves "
      "the number, and add a test for the slow path.";
  for (auto _ : st) benchmark::DoNotOptimize(menu::Wrap(text, 8, 100));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WrapSummary);

void BM_WrapOneMegabyteWord(benchmark::State& st) {
  const std::string word(1'000'000, 'r');
  for (auto _ : st) benchmark::DoNotOptimize(menu::Wrap(word, 8, 100));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(word.size()));
}
BENCHMARK(BM_WrapOneMegabyteWord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
