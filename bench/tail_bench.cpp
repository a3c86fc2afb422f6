// Reading the end of a long log: the detail page's transcript tail (which
// the launcher's status reply reads too) and the portal's status answer,
// over a transcript and a Claude Code conversation of 1 MiB and of 1 GiB
// whose last MiB is the same; the limit check of a headless Codex attempt,
// and one check of a message waiting to be read by a running Codex
// session, over a rollout of 1 MiB and of 1 GiB. A read of a log's end
// costs what the end costs, and a check that follows a log costs what it
// gained: the 1 GiB rows should stay within 2x of the 1 MiB ones, and their
// peak_heap_MiB (the most the heap held above its level before the read,
// counted by this program's operator new) within a few MiB of them. The
// limit check reads back from the end only as far as the newest token
// count: its rows of 1, 4 and 1024 MiB should read alike.
//
// The 1 GiB logs are sparse files: all but their last MiB is a hole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "detail/detail.hpp"
#include "portal/messages.hpp"
#include "portal/status.hpp"
#include "runner/runner.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"

namespace {

// The heap this program holds, and the most it held since the last reset.
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size before it, so that its release counts it off.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Take(size_t n) {
  void* block = std::malloc(n + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = n;
  const size_t now = g_heap.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Give(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_heap.fetch_sub(*static_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace {

using namespace trelvik;

constexpr size_t kMiB = size_t{1} << 20;

// A log's last MiB, made of `line` over and over.
std::string LastMiB(const std::string& line) {
  std::string out;
  while (out.size() + line.size() <= kMiB) out += line;
  return out;
}

// The folder made once for the program, which holds its logs.
const std::string& Folder() {
  static core::TempDir dir = *core::TempDir::Create("trelvik-tail-bench-");
  return dir.path();
}

// The log at `path` of `mib` MiB: a hole, then `end`.
std::string SparseLog(const std::string& path, size_t mib, const std::string& end) {
  if (core::Exists(path)) return path;
  if (!core::MakeDirs(core::Dir(path)).has_value()) std::abort();
  core::UniqueFd fd = *core::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::ftruncate(fd.get(), static_cast<off_t>(mib * kMiB - end.size())) != 0 || ::lseek(fd.get(), 0, SEEK_END) < 0 ||
      !core::WriteAll(fd.get(), end).has_value())
    std::abort();
  return path;
}

// The log `name` of `mib` MiB in the program's folder: a hole, then `end`.
std::string Log(const std::string& name, size_t mib, const std::string& end) {
  return SparseLog(core::Join(Folder(), name + "-" + std::to_string(mib) + ".log"), mib, end);
}

std::string Transcript(size_t mib) {
  return Log("transcript", mib, LastMiB("   Compiling widgets v0.1.0: step " + std::string(60, '.') + " ok\n"));
}

std::string Conversation(size_t mib) {
  return Log(
      "conversation", mib,
      LastMiB(
          R"({"type":"assistant","timestamp":"2026-06-01T10:00:00Z","message":{"content":[{"type":"text","text":")" +
          std::string(300, 'w') +
          R"("},{"type":"tool_use","name":"Bash","input":{"command":"cargo build"}}]}})"
          "\n"));
}

// Runs `read` for each iteration, after `grow` when given (not timed), and
// counts the most the heap held above its level before each read.
template <typename Read>
void Measure(benchmark::State& state, Read read, const std::function<void()>& grow = {}) {
  size_t peak = 0;
  for (auto _ : state) {
    if (grow) {
      state.PauseTiming();
      grow();
      state.ResumeTiming();
    }
    const size_t base = g_heap.load();
    g_peak.store(base);
    benchmark::DoNotOptimize(read());
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / static_cast<double>(kMiB);
}

// The detail page's transcript lines (the launcher's status reply reads one
// of them).
void DetailTail(benchmark::State& state) {
  const std::string path = Transcript(static_cast<size_t>(state.range(0)));
  Measure(state, [&] { return detail::TranscriptLines(path, 10); });
}
BENCHMARK(DetailTail)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The portal's status answer of a run whose record names its transcript.
void StatusOfTranscript(benchmark::State& state) {
  state::Record record = state::New();
  record.Set(state::key::kTranscript, Transcript(static_cast<size_t>(state.range(0))));
  Measure(state, [&] { return portal::StatusOf(record).JSON(); });
}
BENCHMARK(StatusOfTranscript)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The status answer's reading of a Claude Code conversation.
void StatusOfConversation(benchmark::State& state) {
  const std::string path = Conversation(static_cast<size_t>(state.range(0)));
  Measure(state, [&] { return portal::detail::ClaudeConversation(path).Output; });
}
BENCHMARK(StatusOfConversation)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond);

// The thread of the rollout of `mib` MiB.
std::string Thread(size_t mib) { return "0199aaaa-bbbb-" + std::to_string(mib); }

// A user message of a Codex session, as its rollout holds it.
std::string UserLine(const std::string& text) {
  return R"({"timestamp":"2026-06-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user",)"
         R"("content":[{"type":"input_text","text":")" +
         text + "\"}]}}\n";
}

// The rollout of thread Thread(mib), of `mib` MiB, in the Codex home that
// CODEX_HOME names: its last MiB is a session's messages and, last, a token
// count of a spent window.
std::string Rollout(size_t mib) {
  const std::string home = core::Join(Folder(), "codex");
  ::setenv("CODEX_HOME", home.c_str(), 1);
  const std::string message = UserLine("carry on with the next step " + std::string(300, 'w'));
  std::string end = LastMiB(message);
  end.resize(end.size() - message.size());  // room for the spent window
  end = "\n" + end +
        R"({"timestamp":"2026-06-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":null,)"
        R"("rate_limits":{"primary":{"used_percent":100,"resets_at":1780315200}}}})"
        "\n";
  return SparseLog(core::Join(home, "sessions/2026/06/01/rollout-2026-06-01T10-00-00-" + Thread(mib) + ".jsonl"), mib,
                   end);
}

// The limit check of a headless Codex attempt that ended without its
// Result on main.
void HeadlessCodexLimit(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Rollout(mib);
  runner::R run(runner::Args{.Session = "bench", .Tool = "codex"});
  run.record.Set(state::key::kAttempt, "codex:" + Thread(mib));
  if (run.headlessEvent("", "", core::Time{}).Kind.empty()) return state.SkipWithError("no limit was read");
  Measure(state, [&] { return run.headlessEvent("", "", core::Time{}); });
}
BENCHMARK(HeadlessCodexLimit)->Arg(1)->Arg(4)->Arg(1024)->Unit(benchmark::kMicrosecond);

// One check of a message waiting to be read by a running Codex session,
// after a check that read the rollout: the session wrote one more message
// since.
void WaitingMessageCheck(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string path = Rollout(mib);
  const std::string thread = Thread(mib);
  portal::CodexMessageWatch watch;
  (void)watch.Check(thread, "m-1", "Fix it (message m-1)");
  const std::string more = UserLine("and one more thing " + std::string(200, 'w'));
  Measure(
      state, [&] { return watch.Check(thread, "m-1", "Fix it (message m-1)").At; },
      [&] {
        if (!core::AppendFile(path, more).has_value()) std::abort();
      });
}
BENCHMARK(WaitingMessageCheck)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
