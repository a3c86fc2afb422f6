// Whole-file replacement beside the plain write(2) of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace {

using namespace trelvik;

// Times core::ReplaceFile rewriting one path in a temporary folder with state.range(0) bytes of
// 'x' per iteration.
void BM_ReplaceFile(benchmark::State& state) {
  auto dir = core::TempDir::Create("trelvik-bench-");
  const std::string path = core::Join(dir->path(), "record.state.md");
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!core::ReplaceFile(path, data)) state.SkipWithError("replace failed");
  }
}
// Arg(1024) makes a 1 KiB record, the same size BM_PlainWrite uses, so the two times compare
// directly.
BENCHMARK(BM_ReplaceFile)->Arg(1024);

void BM_PlainWrite(benchmark::State& state) {
  auto dir = core::TempDir::Create("trelvik-bench-");
  const std::string path = core::Join(dir->path(), "record.state.md");
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // O_TRUNC empties the file before each write, so every iteration writes the whole record, as a
    // replacement does; 0644 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) < 0) state.SkipWithError("write failed");
    ::close(fd);
  }
}
BENCHMARK(BM_PlainWrite)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
