#include "tray/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "core/fd.hpp"
#include "core/text.hpp"

namespace trelvik::tray {
namespace {

using namespace std::chrono_literals;

// Per-thread state as a library keeps it (OpenSSL its error queue and its
// random generator), let go only as its thread ends, and slowly: the count
// says how many threads have let go of theirs.
std::atomic<int> states_let_go{0};
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(2s);
    ++states_let_go;
  }
};
void UseThreadState() {
  thread_local SlowThreadState state;
  (void)state;
}

// A controller whose menu names how many rows were picked with id 7.
class FakeServed : public Served {
 public:
  void Tick() override {
    ticks++;
    if (hang_tick) released.wait();  // until the test lets it go
  }
  void Act(std::int64_t id, std::stop_token stop) override {
    if (thread_state) UseThreadState();
    if (id == hang_act) released.wait();  // until the test lets it go
    if (id == sign_in_act) {
      // As the browser sign-in waits: until serving stops or the test
      // lets it go.
      std::unique_lock lock(wait_mu);
      signing_in = true;
      wait_cv.wait(lock, stop, [&] { return let_go; });
    }
    std::lock_guard lock(mu);
    acts.push_back(id);
    if (id == 7) opened++;
  }
  bool Replaced() override { return replaced; }
  void Shutdown(const std::string& presence) override {
    if (thread_state) UseThreadState();
    {
      std::lock_guard lock(mu);
      told.push_back(presence);
    }
    if (hang_shutdown) released.wait();  // until the test lets it go
  }
  MenuMessage Message() override {
    std::lock_guard lock(mu);
    MenuMessage m;
    m.Tooltip = "opened " + std::to_string(opened);
    m.Items = {{.ID = 7, .Label = "Open logs"}};
    return m;
  }

  std::mutex mu;
  std::vector<std::int64_t> acts;
  std::vector<std::string> told;
  int opened = 0;
  std::atomic<int> ticks{0};
  std::atomic<bool> replaced{false};
  bool hang_shutdown = false;
  bool thread_state = false;     // picks and the ending's call use per-thread state
  bool hang_tick = false;        // every refresh pass waits for the release
  std::int64_t hang_act = -100;  // the pick that waits for the release
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  // Lets go of whatever waits for the release; again does nothing.
  void Release() {
    std::call_once(released_once, [&] { release.set_value(); });
  }
  std::int64_t sign_in_act = -100;  // the pick that waits as a sign-in does
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  bool signing_in = false;
  bool let_go = false;
  void LetGo() {
    {
      std::lock_guard lock(wait_mu);
      let_go = true;
    }
    wait_cv.notify_all();
  }
  bool SigningIn() {
    std::lock_guard lock(wait_mu);
    return signing_in;
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu);
    return told;
  }
};

// Waits up to a minute for `done`, which a loaded machine may take.
template <class Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One Serve over pipes, with short waits.
struct Served_ {
  std::shared_ptr<FakeServed> c = std::make_shared<FakeServed>();
  std::mutex log_mu;
  std::vector<std::string> log;
  core::UniqueFd in_w, out_r;
  std::future<Status> result;
  std::string out;
  Timing timing{.Tick = 20ms, .Refresh = 50ms, .ShutdownWait = 500ms, .SignedOutWait = 300ms};

  // A case that ended early lets go of what it held, so that Serve returns.
  ~Served_() {
    c->Release();
    CloseInput();
  }

  void Start() {
    std::signal(SIGPIPE, SIG_IGN);
    auto in = core::Pipe();
    auto out_pipe = core::Pipe();
    ASSERT_TRUE(in && out_pipe);
    in_w = std::move(in->second);
    out_r = std::move(out_pipe->first);
    result = std::async(std::launch::async, [this, in_r = std::move(in->first),
                                             out_w = std::move(out_pipe->second)]() mutable {
      Status s = Serve(c, in_r.get(), out_w.get(),
                       [this](std::string_view m) {
                         std::lock_guard lock(log_mu);
                         log.emplace_back(m);
                       },
                       timing);
      return s;
    });
  }
  void Send(std::string_view line) { ASSERT_TRUE(core::WriteAll(in_w.get(), line).has_value()); }
  void CloseInput() { in_w.Reset(); }
  // Reads what Serve writes until `line` has come, for at most `wait`.
  bool ReadUntil(const std::string& line, std::chrono::milliseconds wait = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (out.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_r.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits for Serve and reads everything it wrote.
  Status Finish() {
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      CloseInput();
    }
    Status s = result.get();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (std::string_view l : core::Lines(out)) lines.emplace_back(l);
    return lines;
  }
};

const std::string kMenu0 =
    R"({"type":"menu","tooltip":"opened 0","items":[{"id":7,"label":"Open logs","checked":false,"disabled":false,"separator":false}]})";
const std::string kMenu1 =
    R"({"type":"menu","tooltip":"opened 1","items":[{"id":7,"label":"Open logs","checked":false,"disabled":false,"separator":false}]})";
const std::string kQuit = R"({"type":"quit"})";

TEST(ServeTest, EndReasons) {
  struct Case {
    std::string what;
    std::string input;  // lines the app writes
    bool close = false;  // the app's end of input
    bool replaced = false;
    std::vector<std::string> told;
    std::vector<std::string> lines;  // what the app receives
    std::vector<std::string> log;
    bool handed_over = false;
  };
  const std::string over(kMaxLine + 1, 'x');
  const std::vector<Case> cases = {
      {"quit", "{\"act\":9}\n", false, false, {"disconnected"}, {kMenu0, kQuit}, {}},
      {"log-out", "{\"shutdown\":\"signed_out\"}\n", false, false, {"signed_out"}, {kMenu0, kQuit}, {}},
      {"any shutdown text", "{\"shutdown\":\"later\"}\n", false, false, {"signed_out"}, {kMenu0, kQuit}, {}},
      {"shutdown beside an act", "{\"act\":3,\"shutdown\":\"signed_out\"}\n", false, false, {"signed_out"},
       {kMenu0, kQuit}, {}},
      {"skipped lines before the quit", "{\"act\":\"3\"}\n{\"act\":2.5}\n[1]\nnull\n\nplain\n{\"act\":9}\n", false, false,
       {"disconnected"}, {kMenu0, kQuit}, {}},
      {"end of input", "", true, false, {"disconnected"}, {kMenu0}, {"tray: the menu bar app went away"}},
      {"an over-long line ends it as the end of input does", over + "\n{\"act\":9}\n", false, false, {"disconnected"},
       {kMenu0}, {"tray: the menu bar app went away"}},
      {"the program file replaced", "", false, true, {"disconnected"}, {kMenu0},
       {"tray: an update replaced trelvik; handing over to it"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served_ s;
    s.c->replaced = c.replaced;
    s.Start();
    s.Send(c.input);
    if (c.close) s.CloseInput();
    const Status got = s.Finish();
    if (c.handed_over) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(kReplaced));
      EXPECT_EQ(got.error().message, "an update replaced trelvik; starting the new one");
    } else {
      EXPECT_TRUE(got.has_value());
    }
    EXPECT_EQ(s.c->told, c.told);
    EXPECT_EQ(s.Lines(), c.lines);
    EXPECT_EQ(s.log, c.log);
    EXPECT_TRUE(s.c->acts.empty()) << "no pick reached the controller";
  }
}

TEST(ServeTest, PicksReachTheControllerAndOnlyChangedMenusAreSent) {
  Served_ s;
  s.Start();
  s.Send("{\"act\":0}\n{\"act\":10}\n{\"act\":-1}\n");
  // The ticks and refreshes run meanwhile: an unchanged menu is not sent again.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(s.c->mu);
    return s.c->acts.size() == 3;
  }));
  s.Send("{\"act\":7}\n");
  ASSERT_TRUE(s.ReadUntil(kMenu1)) << "the changed menu is sent after the pick";
  // Each refresh ticks, then offers the menu; a tick after the next one
  // means that refresh's offer is over. Several such offers of the
  // unchanged menu come before the quit.
  const int seen = s.c->ticks.load();
  ASSERT_TRUE(Eventually([&] { return s.c->ticks.load() >= seen + 4; }));
  s.Send("{\"act\":9}\n");
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{kMenu0, kMenu1, kQuit}));
  std::vector<std::int64_t> acts = s.c->acts;
  std::sort(acts.begin(), acts.end());
  EXPECT_EQ(acts, (std::vector<std::int64_t>{-1, 0, 7, 10}));
  EXPECT_GT(s.c->ticks.load(), 1);
}

// A pick still being carried out when the person quits is waited for (up
// to the shutdown limit), so the process does not end around it; its menu
// is not sent after the quit.
TEST(ServeTest, APickStillRunningAtTheQuitIsWaitedFor) {
  Served_ s;
  s.c->hang_act = 7;
  s.Start();
  s.Send("{\"act\":7}\n");
  ASSERT_TRUE(s.ReadUntil(kMenu0));
  s.Send("{\"act\":9}\n");
  const bool returned_early = s.result.wait_for(200ms) == std::future_status::ready;
  s.c->Release();
  EXPECT_FALSE(returned_early) << "Serve returned while the pick was running";
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{kMenu0, kQuit}));
  EXPECT_EQ(s.c->acts, std::vector<std::int64_t>{7});
}

// The app gives a quit 10 s and a log-out 4 s: the dispatcher is told and
// the quit line written at once, and only then is a pick still being
// carried out, or a refresh pass in progress (whose exchanges may take many
// seconds), waited for.
TEST(ServeTest, TheEndingIsToldBeforeAPickOrARefreshStillRunningIsWaitedFor) {
  struct Case {
    std::string what;
    std::string line;
    std::string told;
    bool refresh;  // a refresh pass is in progress, else a pick
  };
  const std::vector<Case> cases = {
      {"log-out during a pick", "{\"shutdown\":\"signed_out\"}\n", "signed_out", false},
      {"quit during a pick", "{\"act\":9}\n", "disconnected", false},
      {"log-out during a refresh pass", "{\"shutdown\":\"signed_out\"}\n", "signed_out", true},
      {"quit during a refresh pass", "{\"act\":9}\n", "disconnected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served_ s;
    s.timing.ShutdownWait = 5s;  // longer than the second the ending may take
    std::vector<std::int64_t> acts;
    if (c.refresh) {
      s.c->hang_tick = true;
      s.Start();
      ASSERT_TRUE(Eventually([&] { return s.c->ticks.load() > 0; }));
    } else {
      s.c->hang_act = 7;
      acts = {7};
      s.Start();
      s.Send("{\"act\":7}\n");
    }
    ASSERT_TRUE(s.ReadUntil(kMenu0));
    const auto asked = std::chrono::steady_clock::now();
    s.Send(c.line);
    // Whatever is still running is let go before anything can end the case.
    const bool quit = s.ReadUntil(kQuit, 3s);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::vector<std::string> told = s.c->Told();
    const bool returned_early = s.result.wait_for(0s) == std::future_status::ready;
    s.c->Release();
    EXPECT_TRUE(quit) << "no quit line while it was still running";
    EXPECT_LT(took, 1s) << "the quit line waited";
    EXPECT_EQ(told, std::vector<std::string>{c.told}) << "told before the quit line";
    EXPECT_FALSE(returned_early) << "Serve returned while it was still running";
    ASSERT_TRUE(s.Finish().has_value());
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{kMenu0, kQuit}));
    EXPECT_EQ(s.c->acts, acts);
    EXPECT_TRUE(s.log.empty()) << s.log.front();
  }
}

// A sign-in waiting for the browser (up to five minutes) ends when serving
// stops, so a log-out ends well within the 4 s the app waits.
TEST(ServeTest, ASignInWaitingForTheBrowserEndsWithServing) {
  Served_ s;
  s.timing.ShutdownWait = 30s;
  s.c->sign_in_act = 2;
  s.Start();
  s.Send("{\"act\":2}\n");
  ASSERT_TRUE(Eventually([&] { return s.c->SigningIn(); }));
  const auto asked = std::chrono::steady_clock::now();
  s.Send("{\"shutdown\":\"signed_out\"}\n");
  const bool returned = s.result.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  s.c->LetGo();
  EXPECT_TRUE(returned) << "the sign-in held up the end";
  EXPECT_LT(took, 1s);
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(s.c->Told(), std::vector<std::string>{"signed_out"});
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{kMenu0, kQuit}));
  EXPECT_EQ(s.c->acts, std::vector<std::int64_t>{2});
  EXPECT_TRUE(s.log.empty()) << s.log.front();
}

// A pick, and the ending's call to the dispatcher, that ended in time have
// let go of everything their threads held, per-thread state included,
// before Serve returns: the process that ends after it never ends around
// them.
TEST(ServeTest, APickAndTheEndingsCallHaveEndedWholeWhenServeReturns) {
  states_let_go = 0;
  Served_ s;
  s.timing.ShutdownWait = 30s;
  s.c->thread_state = true;
  s.Start();
  s.Send("{\"act\":7}\n");
  ASSERT_TRUE(s.ReadUntil(kMenu1));
  s.Send("{\"act\":9}\n");
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(states_let_go.load(), 2);
  EXPECT_EQ(s.c->Told(), std::vector<std::string>{"disconnected"});
}

TEST(ServeTest, AShutdownThatHangsIsNotWaitedForLongerThanItsLimit) {
  Served_ s;
  s.c->hang_shutdown = true;
  s.Start();
  s.Send("{\"shutdown\":\"signed_out\"}\n");
  // Serve returns while the dispatcher has still not answered.
  const bool returned = s.result.wait_for(60s) == std::future_status::ready;
  s.c->Release();
  EXPECT_TRUE(returned) << "Serve waited for the dispatcher";
  ASSERT_TRUE(s.Finish().has_value());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{kMenu0, kQuit}));
  EXPECT_EQ(s.log, (std::vector<std::string>{"tray: the server was not told in time; the lease stops remote work"}));
}

TEST(ServeUnsetTest, OneMenuThenTheLauncherAndQuit) {
  std::signal(SIGPIPE, SIG_IGN);
  auto in = core::Pipe();
  auto out = core::Pipe();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(core::WriteAll(in->second.get(), "{\"act\":2}\n{\"act\":6}\n{\"act\":9}\n{\"act\":6}\n").has_value());
  int opened = 0;
  ServeUnset("no BENCH.md found;\n reply  setup in the launcher first", [&] {
    ++opened;
    return Status{};
  }, in->first.get(), out->second.get());
  out->second.Reset();
  char buf[8192];
  const ssize_t n = ::read(out->first.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"type\":\"menu\",\"tooltip\":\"Trelvik - not set up\",\"items\":["
            "{\"id\":0,\"label\":\"Trelvik is not set up on this Mac\",\"checked\":false,\"disabled\":true,\"separator\":false},"
            "{\"id\":0,\"label\":\"no BENCH.md found; reply setup in the launcher first\",\"checked\":false,\"disabled\":true,\"separator\":false},"
            "{\"id\":0,\"label\":\"\",\"checked\":false,\"disabled\":false,\"separator\":true},"
            "{\"id\":6,\"label\":\"Open launcher\",\"checked\":false,\"disabled\":false,\"separator\":false},"
            "{\"id\":0,\"label\":\"\",\"checked\":false,\"disabled\":false,\"separator\":true},"
            "{\"id\":9,\"label\":\"Quit\",\"checked\":false,\"disabled\":false,\"separator\":false}]}\n"
            "{\"type\":\"quit\"}\n");
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace trelvik::tray
