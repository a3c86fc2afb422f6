// The portal link's costs: a state write that queues a session moment on a
// bench with a portal beside the same write on a bench without one, and
// flushing 2,000 queued events to a fake portal on a loopback address beside
// reading their files.
//
// On a busy machine single timings wander by more than the differences to
// watch, so the two goals are measured as ratios in one run, the kinds taken
// in turns round by round (BM_StateWriteRatio, BM_FlushRatio): a state write
// with a portal at most 1.2x the same write without one, and a flush of
// 2,000 events at most 2x reading their files plus the fake portal's time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

state::Record Moment(int64_t i, const std::string& session = "0601_ab_x",
                     const std::string& updated = "2026-01-02T10:05:00Z") {
  state::Record r = state::New();
  r.Set("Session", session);
  r.Set("Repo", "app");
  r.Set("Tool", "claude");
  r.Set("State", "running");
  r.Set("Bench", "b");
  r.Set("Started", "2026-01-02T10:00:00Z");
  r.Set("Updated", updated);
  r.Set("Attempt", fmt::format("claude:{}", i));  // a new moment every time
  return r;
}

// Every write stores a new moment; the outbox is emptied every 20 writes,
// as a running link process keeps it small.
void StateWrite(benchmark::State& st, bool with_portal) {
  Bench bench(with_portal);
  portal::Use(bench.bench_md);
  const state::Observer hook = &portal::Noted;
  const std::string outbox = portal::OutboxDir(bench.dir.path());
  int64_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(state::Write(bench.record, Moment(i), hook));
    if (++i % 20 == 0) {
      st.PauseTiming();
      for (const portal::Event& e : portal::Pending(bench.dir.path())) portal::RemoveEvent(bench.dir.path(), e.ID);
      st.ResumeTiming();
    }
  }
  portal::Use("");
  (void)outbox;
}
void BM_StateWriteWithoutPortal(benchmark::State& st) { StateWrite(st, false); }
void BM_StateWriteQueuesMoment(benchmark::State& st) { StateWrite(st, true); }
BENCHMARK(BM_StateWriteWithoutPortal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWriteQueuesMoment)->Unit(benchmark::kMicrosecond);

// The hook alone, called as state::Write calls it, on a bench with a
// portal: what a record write pays for queuing its moment. Beside
// BM_StateWriteWithoutPortal it tells the share of the hook in a write apart
// from the disk's wandering cost of the write itself. The outbox is read and
// emptied every 1,000 calls, outside the timing.
void BM_StateHookAlone(benchmark::State& st) {
  Bench bench(true);
  portal::Use(bench.bench_md);
  std::vector<state::Record> moments;
  for (int64_t i = 0; i < 1000; ++i) moments.push_back(Moment(i));
  portal::Noted(bench.record, Moment(-1));  // the target is worked out before the timing
  size_t at = 0;
  for (auto _ : st) {
    portal::Noted(bench.record, moments[at]);
    if (++at == moments.size()) {
      st.PauseTiming();
      for (const portal::Event& e : portal::Pending(bench.dir.path())) portal::RemoveEvent(bench.dir.path(), e.ID);
      for (state::Record& r : moments) r.Set("Attempt", r.Get("Attempt") + "+");  // new moments again
      at = 0;
      st.ResumeTiming();
    }
  }
  portal::Use("");
}
BENCHMARK(BM_StateHookAlone)->Unit(benchmark::kMicrosecond);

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
  const std::string outbox = portal::OutboxDir(coding);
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

// A link made by hand to the fake portal on `port`: it does not check
// signatures.
Result<portal::Link> HandMadeLink(const Bench& bench, int port) {
  portal::Link link;
  link.URL = "http://127.0.0.1:" + std::to_string(port);
  link.DevRoot = bench.dir.path();
  link.BenchPath = bench.bench_md;
  link.BenchID = std::string(64, 'a');
  link.key = TRY(portal::ParseKey(NewKeyFile()));
  link.Bench = std::make_shared<benchfile::Config>();
  return link;
}

void BM_Flush2000Events(benchmark::State& st) {
  static FakePortal fake;
  Bench bench(true);
  auto link = HandMadeLink(bench, fake.port);
  if (!link) {
    st.SkipWithError(link.error().message.c_str());
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    Queue2000(bench.dir.path());
    st.ResumeTiming();
    auto sent = portal::Flush(*link, nullptr);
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
  const state::Observer hook = &portal::Noted;
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (int n = 0; n < 2000; ++n) (void)state::Write(bench.record, Moment(i++), hook);
    st.ResumeTiming();
    const auto events = portal::Pending(bench.dir.path());
    st.PauseTiming();
    if (events.size() != 2000) st.SkipWithError("moments were lost");
    for (const portal::Event& e : events) portal::RemoveEvent(bench.dir.path(), e.ID);
    st.ResumeTiming();
  }
  portal::Use("");
}
BENCHMARK(BM_Read2000JournalledMoments)->Unit(benchmark::kMillisecond);

// Reading the same 2,000 files, as the plain read(2) of each.
void BM_Read2000EventFiles(benchmark::State& st) {
  Bench bench(true);
  Queue2000(bench.dir.path());
  const std::string outbox = portal::OutboxDir(bench.dir.path());
  for (auto _ : st) benchmark::DoNotOptimize(bench::PlainReadFolder(outbox));
}
BENCHMARK(BM_Read2000EventFiles)->Unit(benchmark::kMillisecond);

// ---- Ratios, measured side by side ------------------------------------------------------

double Seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The wall time and the CPU time (of `cpu_clock`) of one timed stretch.
struct Took {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Took Timed(clockid_t cpu_clock, F&& work) {
  const double cpu = Seconds(cpu_clock);
  const auto wall = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(), Seconds(cpu_clock) - cpu};
}

Took Fastest(const std::vector<Took>& rounds) {
  Took best = rounds.front();
  for (const Took& t : rounds) {
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
  return best;
}

// The median of the rounds' own quotients `over` / `base`.
double PairedMedian(const std::vector<double>& over, const std::vector<double>& base) {
  std::vector<double> q;
  for (size_t i = 0; i < over.size(); ++i) q.push_back(over[i] / base[i]);
  std::sort(q.begin(), q.end());
  return q[q.size() / 2];
}

// Each round times kRoundWrites record writes on a bench without a portal
// and as many on a bench with one, which of the two goes first alternating;
// the outbox is read and emptied between rounds, outside the timing. Every
// write stores a new moment. ratio_wall and ratio_cpu are the fastest
// rounds' quotients (with a portal over without), paired_wall and
// paired_cpu the medians of the rounds' own quotients; the goal is 1.2.
void BM_StateWriteRatio(benchmark::State& st) {
  constexpr int kRounds = 15;
  constexpr int kRoundWrites = 100;
  Bench without(false);
  Bench with(true);
  const state::Observer hook = &portal::Noted;
  int64_t moment = 0;
  auto round = [&](Bench& b) {
    portal::Use(b.bench_md);
    (void)state::Write(b.record, Moment(moment++), hook);  // the target is worked out before the timing
    const Took took = Timed(CLOCK_THREAD_CPUTIME_ID, [&] {
      for (int n = 0; n < kRoundWrites; ++n) benchmark::DoNotOptimize(state::Write(b.record, Moment(moment++), hook));
    });
    for (const portal::Event& e : portal::Pending(b.dir.path())) portal::RemoveEvent(b.dir.path(), e.ID);
    return took;
  };
  for (auto _ : st) {
    std::vector<Took> plain, queued;
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 0) {
        plain.push_back(round(without));
        queued.push_back(round(with));
      } else {
        queued.push_back(round(with));
        plain.push_back(round(without));
      }
    }
    const Took p = Fastest(plain);
    const Took q = Fastest(queued);
    std::vector<double> pw, pc, qw, qc;
    for (const Took& t : plain) pw.push_back(t.wall), pc.push_back(t.cpu);
    for (const Took& t : queued) qw.push_back(t.wall), qc.push_back(t.cpu);
    st.counters["without_us"] = p.wall * 1e6 / kRoundWrites;
    st.counters["with_us"] = q.wall * 1e6 / kRoundWrites;
    st.counters["ratio_wall"] = q.wall / p.wall;
    st.counters["ratio_cpu"] = q.cpu / p.cpu;
    st.counters["paired_wall"] = PairedMedian(qw, pw);
    st.counters["paired_cpu"] = PairedMedian(qc, pc);
  }
  portal::Use("");
}
BENCHMARK(BM_StateWriteRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

// The 40 request bodies of 2,000 queued events, as the flush sends them.
std::vector<std::string> Bodies(const std::string& coding) {
  std::vector<std::string> bodies;
  std::string body;
  int in = 0;
  for (const portal::Event& e : portal::Pending(coding)) {
    body += in == 0 ? "{\"events\":[" : ",";
    body += e.JSON(false);
    if (++in == static_cast<int>(portal::kBatch)) {
      bodies.push_back(body + "]}");
      body.clear();
      in = 0;
    }
  }
  if (in > 0) bodies.push_back(body + "]}");
  return bodies;
}

// Each round queues 2,000 events (outside the timing), then reads their
// files plainly, posts the same 40 batches of 50 to the fake portal with a
// plain client on one kept connection (the fake portal's own time, with the
// least a client does), and flushes them. A second flush in each round
// sends 2,000 moments that record writes left in the journal (200 sessions,
// 10 moments each), so its time includes reading the journal and the
// sessions' last moments. ratio_wall is the fastest flush over the fastest read plus the
// fastest posting, journal_wall the same for the flush of journalled
// moments; the goal is 2. CPU counts every thread of the process, the fake
// portal's too. remove_ms is the plain unlinkat(2) of 2,000 freshly queued
// event files: the removal of what was sent, which the flush cannot leave
// out, and which the goal does not count.
void BM_FlushRatio(benchmark::State& st) {
  constexpr int kRounds = 5;
  static FakePortal fake;
  Bench bench(true);
  auto link = HandMadeLink(bench, fake.port);
  if (!link) {
    st.SkipWithError(link.error().message.c_str());
    return;
  }
  const std::string outbox = portal::OutboxDir(bench.dir.path());
  httplib::Client client("127.0.0.1", fake.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);

  portal::Use(bench.bench_md);
  const state::Observer hook = &portal::Noted;
  std::vector<std::string> records;
  for (int s = 0; s < 200; ++s) {
    records.push_back(core::Join(bench.dir.path(), "sessions", fmt::format("0601_ab_s{:03}.state.md", s)));
  }
  const std::string now = state::Stamp(context::SystemClock());
  int64_t moment = 0;

  for (auto _ : st) {
    std::vector<Took> read, post, flush, journal, remove;
    for (int r = 0; r < kRounds; ++r) {
      Queue2000(bench.dir.path());
      const std::vector<std::string> bodies = Bodies(bench.dir.path());
      read.push_back(Timed(CLOCK_PROCESS_CPUTIME_ID, [&] { benchmark::DoNotOptimize(bench::PlainReadFolder(outbox)); }));
      post.push_back(Timed(CLOCK_PROCESS_CPUTIME_ID, [&] {
        for (const std::string& body : bodies) {
          auto res = client.Post("/bench/events", body, "application/json");
          if (!res || res->status != 200) st.SkipWithError("the fake portal did not answer");
        }
      }));
      flush.push_back(Timed(CLOCK_PROCESS_CPUTIME_ID, [&] {
        if (auto sent = portal::Flush(*link, nullptr); !sent) st.SkipWithError(sent.error().what().c_str());
      }));
      if (!portal::Pending(bench.dir.path()).empty()) st.SkipWithError("the flush left events behind");

      for (int n = 0; n < 2000; ++n) {
        const size_t s = static_cast<size_t>(n) % records.size();
        (void)state::Write(records[s], Moment(moment++, fmt::format("0601_ab_s{:03}", s), now), hook);
      }
      journal.push_back(Timed(CLOCK_PROCESS_CPUTIME_ID, [&] {
        if (auto sent = portal::Flush(*link, nullptr); !sent) st.SkipWithError(sent.error().what().c_str());
      }));
      if (!portal::Pending(bench.dir.path()).empty()) st.SkipWithError("the flush left moments behind");

      Queue2000(bench.dir.path());
      remove.push_back(Timed(CLOCK_PROCESS_CPUTIME_ID, [&] {
        if (bench::PlainRemoveFolder(outbox) != 2000) st.SkipWithError("the plain removal left files behind");
      }));
    }
    const Took rd = Fastest(read);
    const Took po = Fastest(post);
    const Took fl = Fastest(flush);
    const Took jo = Fastest(journal);
    st.counters["read_ms"] = rd.wall * 1e3;
    st.counters["portal_ms"] = po.wall * 1e3;
    st.counters["flush_ms"] = fl.wall * 1e3;
    st.counters["journal_ms"] = jo.wall * 1e3;
    st.counters["remove_ms"] = Fastest(remove).wall * 1e3;
    st.counters["ratio_wall"] = fl.wall / (rd.wall + po.wall);
    st.counters["ratio_cpu"] = fl.cpu / (rd.cpu + po.cpu);
    st.counters["journal_wall"] = jo.wall / (rd.wall + po.wall);
  }
  portal::Use("");
}
BENCHMARK(BM_FlushRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
