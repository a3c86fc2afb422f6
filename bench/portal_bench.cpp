// The portal link's costs: a state write that queues a session moment on a
// bench with a portal beside the same write on a bench without one, and
// flushing 2,000 queued events to a fake portal on a loopback address beside
// reading their files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "core/files.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "portal/flush.hpp"
#include "portal/key.hpp"
#include "portal/link.hpp"
#include "portal/outbox.hpp"
#include "state/state.hpp"
#include "plain_read.hpp"

namespace {

using namespace trelvik;

// A bench folder with BENCH.md (with or without a portal), enroll.md and a
// sessions folder.
struct Bench {
  core::TempDir dir = *core::TempDir::Create("trelvik-bench-");
  std::string bench_md, record;
  explicit Bench(bool with_portal) {
    bench_md = core::Join(dir.path(), "BENCH.md");
    (void)core::ReplaceFile(bench_md, with_portal ? "# Bench\nName: b\nPortal: http://127.0.0.1:9\n" : "# Bench\nName: b\n");
    (void)core::MakeDirs(core::Join(dir.path(), ".bench"));
    (void)core::ReplaceFile(core::Join(dir.path(), ".bench", "enroll.md"), "BenchId: " + std::string(64, 'a') + "\n");
    (void)core::MakeDirs(core::Join(dir.path(), "sessions"));
    record = core::Join(dir.path(), "sessions", "0601_ab_x.state.md");
  }
};

state::Record Moment(int64_t i) {
  state::Record r = state::New();
  r.Set("Session", "0601_ab_x");
  r.Set("Repo", "app");
  r.Set("Tool", "claude");
  r.Set("State", "running");
  r.Set("Bench", "b");
  r.Set("Started", "2026-01-02T10:00:00Z");
  r.Set("Updated", "2026-01-02T10:05:00Z");
  r.Set("Attempt", fmt::format("claude:{}", i));  // a new moment every time
  return r;
}

// Every write stores a new moment; the outbox is emptied every 20 writes,
// as a running link process keeps it small.
void StateWrite(benchmark::State& st, bool with_portal) {
  Bench bench(with_portal);
  portal::Use(bench.bench_md);
  state::WriteObserver = &portal::Noted;
  const std::string outbox = core::Join(portal::Dir(bench.dir.path()), "outbox");
  int64_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(state::Write(bench.record, Moment(i)));
    if (++i % 20 == 0) {
      st.PauseTiming();
      for (const portal::Event& e : portal::Pending(bench.dir.path())) portal::RemoveEvent(bench.dir.path(), e.ID);
      st.ResumeTiming();
    }
  }
  state::WriteObserver = nullptr;
  portal::Use("");
  (void)outbox;
}
void BM_StateWriteWithoutPortal(benchmark::State& st) { StateWrite(st, false); }
void BM_StateWriteQueuesMoment(benchmark::State& st) { StateWrite(st, true); }
BENCHMARK(BM_StateWriteWithoutPortal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWriteQueuesMoment)->Unit(benchmark::kMicrosecond);

// The fake portal: plain http on a loopback address, answering every batch
// at once; its own time is what the server thread spends. Its answers go out
// without waiting to fill a packet, as a real server's do: otherwise every
// batch would wait for the client's delayed acknowledgement.
struct FakePortal {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int64_t> served{0};
  FakePortal() {
    server.set_tcp_nodelay(true);
    server.Post("/bench/events", [this](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~FakePortal() {
    server.stop();
    thread.join();
  }
};

void Queue2000(const std::string& coding) {
  const std::string outbox = core::Join(portal::Dir(coding), "outbox");
  (void)core::MakeDirs(outbox);
  for (int i = 0; i < 2000; ++i) {
    const std::string id = fmt::format("{:019}-aaaaaa", i);
    (void)core::ReplaceFile(core::Join(outbox, id + ".json"),
                            fmt::format(R"({{"id":"{}","session":"0601_ab_s{}","state":"running","at":"2099-01-01T00:00:00Z","statePath":"/p/x.state.md"}})",
                                        id, i));
  }
}

// A fresh P-256 key in the key file's form.
std::string NewKeyFile() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  auto part = [&](const char* name) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &n);
    std::string out(32, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(n);
    return portal::Base64(out);
  };
  const std::string file = R"({"D":")" + part(OSSL_PKEY_PARAM_PRIV_KEY) + R"(","X":")" + part(OSSL_PKEY_PARAM_EC_PUB_X) +
                           R"(","Y":")" + part(OSSL_PKEY_PARAM_EC_PUB_Y) + R"("})";
  EVP_PKEY_free(pkey);
  return file;
}

void BM_Flush2000Events(benchmark::State& st) {
  static FakePortal fake;
  Bench bench(true);
  // A link made by hand: the fake portal does not check signatures.
  portal::Link link;
  link.URL = "http://127.0.0.1:" + std::to_string(fake.port);
  link.DevRoot = bench.dir.path();
  link.BenchPath = bench.bench_md;
  link.BenchID = std::string(64, 'a');
  auto key = portal::ParseKey(NewKeyFile());
  if (!key) {
    st.SkipWithError(key.error().message.c_str());
    return;
  }
  link.key = *key;
  link.Bench = std::make_shared<benchfile::Config>();
  for (auto _ : st) {
    st.PauseTiming();
    Queue2000(bench.dir.path());
    st.ResumeTiming();
    auto sent = portal::Flush(link, nullptr);
    if (!sent) st.SkipWithError(sent.error().what().c_str());
  }
  st.counters["batches"] = static_cast<double>(fake.served.load());
}
BENCHMARK(BM_Flush2000Events)->Unit(benchmark::kMillisecond);

// The work the state hook leaves to the reader of the outbox: 2,000 new
// moments appended by record writes turned into 2,000 event files.
void BM_Read2000JournalledMoments(benchmark::State& st) {
  Bench bench(true);
  portal::Use(bench.bench_md);
  state::WriteObserver = &portal::Noted;
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (int n = 0; n < 2000; ++n) (void)state::Write(bench.record, Moment(i++));
    st.ResumeTiming();
    const auto events = portal::Pending(bench.dir.path());
    st.PauseTiming();
    if (events.size() != 2000) st.SkipWithError("moments were lost");
    for (const portal::Event& e : events) portal::RemoveEvent(bench.dir.path(), e.ID);
    st.ResumeTiming();
  }
  state::WriteObserver = nullptr;
  portal::Use("");
}
BENCHMARK(BM_Read2000JournalledMoments)->Unit(benchmark::kMillisecond);

// Reading the same 2,000 files, as the plain read(2) of each.
void BM_Read2000EventFiles(benchmark::State& st) {
  Bench bench(true);
  Queue2000(bench.dir.path());
  const std::string outbox = core::Join(portal::Dir(bench.dir.path()), "outbox");
  for (auto _ : st) benchmark::DoNotOptimize(bench::PlainReadFolder(outbox));
}
BENCHMARK(BM_Read2000EventFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
