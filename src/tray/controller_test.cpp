/*
 * Exercises the Controller against fakes for the sign-in, the dispatcher, the opener and the
 * start-at-sign-in agent, each of which records how it was called. Make assembles a Controller
 * from the fixture's fakes and replaces its clock with now_, so time moves only when a test
 * advances it. Labels flattens the menu model into strings of the form "ID Label", marked "[x]"
 * when checked and "(disabled)" when greyed, so whole menus can be compared word for word.
 * Threaded tests hold a Login open with a gate or a browser wait to pick again while it runs.
 */
#include "tray/controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "testing/tempdir.hpp"
#include "tray/model.hpp"
#include "traystart/prefs.hpp"

namespace trelvik::tray {
namespace {

using namespace std::chrono_literals;

// A sign-in whose answers the test sets.
class FakeSignIn : public SignIn {
 public:
  // By default nothing is stored, so a fresh controller starts signed out.
  Result<Session> Current() override { return current; }
  Result<Session> Refresh() override {
    // Counted so tests can check when renewals happen.
    refreshes++;
    return refresh;
  }
  Result<Session> Login(std::chrono::seconds, const std::function<Status(const std::string&)>& open,
                        std::stop_token stop) override {
    // Each login is counted and opens a fixed address through the controller's opener before any
    // wait.
    logins++;
    (void)open("https://login.example/authorize");
    // The gate lets a test hold the login open long enough to make a second pick while it runs.
    if (login_gate) login_gate->wait();
    if (wait_for_browser) {
      // As the real one waits for the browser's answer: until stop is asked.
      std::unique_lock lock(browser_mu);
      // The stop-aware wait returns false when stop is asked before the answer comes, and the
      // login then fails with "stopped".
      if (!browser_cv.wait(lock, stop, [&] { return answered; })) return std::unexpected(Error("stopped"));
    }
    return login;
  }
  // Releases a login waiting for the browser; the notify comes after the lock is dropped.
  void Answer() {
    {
      std::lock_guard lock(browser_mu);
      answered = true;
    }
    browser_cv.notify_all();
  }
  Status Delete() override {
    deletes++;
    return {};
  }

  Result<Session> current = std::unexpected(Error(kNotSignedIn, "nothing stored"));
  // Renewals and logins succeed by default, with the same person.
  Result<Session> refresh = Session{"Ada Lovelace", "ada@example.com"};
  Result<Session> login = Session{"Ada Lovelace", "ada@example.com"};
  // Points at a future the test owns; null means no gate.
  std::shared_future<void>* login_gate = nullptr;
  bool wait_for_browser = false;
  std::mutex browser_mu;
  std::condition_variable_any browser_cv;
  bool answered = false;
  // Atomic because the test thread reads them while picks run on other threads.
  std::atomic<int> refreshes{0}, logins{0}, deletes{0};
};

class FakeDispatcher : public Dispatcher {
 public:
  // Every word is kept in order, so tests can check exactly which words were handed over and how
  // often.
  void SetPresence(const std::string& p) override {
    std::lock_guard lock(mu);
    presences.push_back(p);
  }
  // Counted so tests can see whether a pass stepped the dispatcher at all.
  void Step() override { steps++; }
  DispatchStatus Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  std::mutex mu;
  std::vector<std::string> presences;
  DispatchStatus status;
  std::atomic<int> steps{0};
};

class FakeOpener : public Opener {
 public:
  Status Browser(const std::string& a) override { return did("browser " + a); }
  Status Launcher() override { return did("launcher"); }
  Status LinkConsole() override { return did("link"); }
  Status Logs() override { return did("logs"); }
  // Records the request and fails with fail_text while fail is set.
  Status did(std::string what) {
    std::lock_guard lock(mu);
    opened.push_back(std::move(what));
    if (fail) return Fail(fail_text);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> opened;
  bool fail = false;
  std::string fail_text = "Finder could not open /logs";
};

class FakeStartup : public traystart::Startup {
 public:
  bool Current() const override { return on; }
  bool Enabled() const override { return on; }
  // The state changes only when the write does not fail, so a failed pick leaves the agent as it
  // was; `on` is mutable because Set is const.
  Status Set(bool v) const override {
    if (fail) return Fail("could not write the agent");
    on = v;
    return {};
  }
  std::string Where() const override { return "/agents/x.plist"; }
  mutable bool on = false;
  bool fail = false;
};

class ControllerTest : public testing::TempDirTest {
 protected:
  // Some tests call SetUp again partway through to start over with fresh fakes and default fields.
  void SetUp() override {
    TempDirTest::SetUp();
    bench_ = std::make_shared<benchfile::Config>();
    bench_->Name = "studio";
    bench_->DevRoot = Path("code");
    id_ = std::make_shared<FakeSignIn>();
    with_provider_ = true;
    d_ = std::make_shared<FakeDispatcher>();
    startup_ = std::make_shared<FakeStartup>();
    open_ = std::make_shared<FakeOpener>();
  }
  // By default the controller has a dispatcher and remote settings that are set up and linked. The
  // sign-in store and its error come from with_provider_ and id_error_, so tests set those before
  // calling Make.
  std::unique_ptr<Controller> Make(bool with_dispatcher = true, RemoteSettings remote = {true, true}) {
    Parts p;
    p.DevRoot = Path("code");
    p.Bench = bench_;
    if (with_provider_) p.ID = id_;
    p.IDError = id_error_;
    if (with_dispatcher) p.D = d_;
    p.Startup = startup_;
    p.Open = open_;
    p.Remote = [remote](const std::string&) { return remote; };
    auto c = std::make_unique<Controller>(std::move(p));
    c->Now = [this] { return now_; };
    return c;
  }
  // Info rows have ID 0 and are always disabled, so only rows that can be picked get the
  // "(disabled)" mark.
  std::vector<std::string> Labels(Controller& c) {
    std::vector<std::string> out;
    for (const Item& it : c.Model()) {
      std::string row = it.Separator ? "---" : std::to_string(it.ID) + " " + it.Label;
      if (it.Checked) row += " [x]";
      if (it.Disabled && it.ID != 0) row += " (disabled)";
      out.push_back(row);
    }
    return out;
  }

  std::shared_ptr<benchfile::Config> bench_;
  std::shared_ptr<FakeSignIn> id_;
  bool with_provider_ = true;
  std::optional<Error> id_error_;
  std::shared_ptr<FakeDispatcher> d_;
  std::shared_ptr<FakeStartup> startup_;
  std::shared_ptr<FakeOpener> open_;
  core::Time now_ = *core::Parse("2006-01-02T15:04:05Z", "2026-03-10T12:00:00Z");
};

// Each case builds a new controller, so the state comes from the constructor alone, before any
// Tick. An unreadable store reads as signed out, and a stored session shows as reconnecting.
TEST_F(ControllerTest, SignInStatesAtStart) {
  struct Case {
    std::string what;
    bool provider;
    Result<Session> current;
    std::string state;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"no provider", false, Session{}, "setup", "Trelvik - sign-in not set up"},
      {"not set up", true, std::unexpected(Error(kSignInNotConfigured, "no client id")), "setup",
       "Trelvik - sign-in not set up"},
      {"nothing stored", true, std::unexpected(Error(kNotSignedIn, "nothing")), "signed_out", "Trelvik - signed out"},
      {"store unreadable", true, std::unexpected(Error("keychain locked")), "signed_out", "Trelvik - signed out"},
      {"stored", true, Session{"Ada", "ada@x"}, "offline", "Trelvik - reconnecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    with_provider_ = c.provider;
    id_->current = c.current;
    auto ctl = Make();
    EXPECT_EQ(ctl->State(), c.state);
    EXPECT_EQ(ctl->Tooltip(), c.tooltip);
  }
}

TEST_F(ControllerTest, RenewalTimes) {
  id_->current = Session{"Ada", "ada@x"};
  id_->refresh = std::unexpected(Error("no network"));
  auto c = Make();
  // lastRefresh_ starts at zero, so the renewal is due on the very first tick.
  c->Tick();  // the first tick renews at once
  EXPECT_EQ(id_->refreshes, 1);
  EXPECT_EQ(c->State(), "offline");
  // 119 seconds after the failed try is still under the two-minute offline retry; one more second
  // makes it due.
  now_ += 119s;
  c->Tick();
  EXPECT_EQ(id_->refreshes, 1) << "offline retries after 2 minutes";
  now_ += 1s;
  id_->refresh = Session{"Ada", "ada@x"};
  c->Tick();
  EXPECT_EQ(id_->refreshes, 2);
  EXPECT_EQ(c->State(), "signed_in");
  // A good sign-in waits the default 3600 seconds: 59 minutes is not due, 60 is.
  now_ += 59min;
  c->Tick();
  EXPECT_EQ(id_->refreshes, 2) << "a good sign-in is renewed hourly";
  now_ += 1min;
  id_->refresh = std::unexpected(Error(kSignInRevoked, "revoked"));
  c->Tick();
  EXPECT_EQ(c->State(), "revoked");
  // The revocation dropped the session, so even two hours later no renewal is tried and the count
  // stays at 3.
  now_ += 2h;
  c->Tick();
  EXPECT_EQ(id_->refreshes, 3) << "no session, no renewal";
  // Row 2 is the sign-in row, below the title and the local sessions line.
  EXPECT_EQ(Labels(*c)[2], "0 Signed out: the sign-in was revoked or expired");
}

TEST_F(ControllerTest, RenewalThatFindsNothingStoredSignsOut) {
  id_->current = Session{"Ada", "ada@x"};
  id_->refresh = std::unexpected(Error(kNotSignedIn, "gone"));
  auto c = Make();
  c->Tick();
  EXPECT_EQ(c->State(), "signed_out");
  // The first tick's renewal finds nothing stored, so the only word handed over is "signed_out".
  EXPECT_EQ(d_->presences, (std::vector<std::string>{"signed_out"}));
}

TEST_F(ControllerTest, AvailabilityIsRecordedAndHandedToTheDispatcherAtOnce) {
  id_->current = Session{"Ada", "ada@x"};
  auto c = Make();
  c->Tick();
  // A successful first renewal signs in, and with availability off the word is "paused".
  EXPECT_EQ(d_->presences, (std::vector<std::string>{"paused"}));
  // The pick's own Tick hands over "available" without waiting for a timer.
  c->Act(kAvailable);
  EXPECT_EQ(d_->presences, (std::vector<std::string>{"paused", "available"}));
  EXPECT_EQ(traystart::ReadPrefs(Path("code"))["Available"], "yes");
  EXPECT_EQ(c->Tooltip(), "Trelvik - available");
  c->Act(kAvailable);
  EXPECT_EQ(d_->presences.back(), "paused");
  EXPECT_EQ(traystart::ReadPrefs(Path("code"))["Available"], "no");
  // The choice survives a restart.
  c->Act(kAvailable);
  EXPECT_TRUE(Make()->Available());
}

TEST_F(ControllerTest, SignOutAndSignIn) {
  id_->current = Session{"Ada", "ada@x"};
  auto c = Make();
  c->Tick();
  c->Act(kSignOut);
  EXPECT_EQ(id_->deletes, 1);
  EXPECT_EQ(c->State(), "signed_out");
  EXPECT_EQ(c->Note(), "signed out");
  EXPECT_EQ(d_->presences.back(), "signed_out");

  // Two picks of Sign in while the browser sign-in runs start one.
  std::promise<void> finish;
  std::shared_future<void> gate = finish.get_future().share();
  id_->login_gate = &gate;
  // The first pick runs on its own thread and is held inside Login by the gate; the loop waits
  // until Login has been entered.
  std::thread first([&] { c->Act(kSignIn); });
  while (id_->logins == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->Note(), "finish signing in in the browser");
  const std::vector<std::string> waiting = Labels(*c);
  // While the browser sign-in runs, the Sign in row is greyed.
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), "2 Sign in with Microsoft (disabled)"), waiting.end());
  // This pick returns at once because a sign-in is already under way; releasing the gate then lets
  // the first one finish.
  c->Act(kSignIn);
  finish.set_value();
  first.join();
  EXPECT_EQ(id_->logins, 1);
  EXPECT_EQ(c->State(), "signed_in");
  EXPECT_EQ(c->Note(), "");
  // Only one browser was opened, so the second pick really did not start a login.
  EXPECT_EQ(open_->opened, (std::vector<std::string>{"browser https://login.example/authorize"}));

  // A failed sign-in keeps the state and shows why.
  id_->login_gate = nullptr;
  id_->login = std::unexpected(Error("the sign-in was not finished in time"));
  // After signing out, a failed sign-in leaves the state signed out and puts the error in the
  // note.
  c->Act(kSignOut);
  c->Act(kSignIn);
  EXPECT_EQ(c->State(), "signed_out");
  EXPECT_EQ(c->Note(), "the sign-in was not finished in time");
}

// Serving stops while the person has not answered in the browser: the
// sign-in pick ends at once, signed in to nothing, and leaves the
// dispatcher alone.
TEST_F(ControllerTest, ASignInWaitingForTheBrowserEndsWhenServingStops) {
  id_->wait_for_browser = true;
  auto c = Make();
  c->Tick();
  // Steps taken so far; any further step could only come from the Tick that a sign-in pick ends
  // with.
  const int steps = d_->steps;
  std::stop_source serving;
  auto pick = std::async(std::launch::async, [&] { c->Act(kSignIn, serving.get_token()); });
  while (id_->logins == 0) std::this_thread::sleep_for(1ms);
  // Asking stop wakes the browser wait, and the pick returns without its closing Tick.
  serving.request_stop();
  const bool ended = pick.wait_for(10s) == std::future_status::ready;
  // Answering and waiting again makes sure the pick's thread has finished even when the ten-second
  // wait ran out, so the test never leaves it blocked.
  id_->Answer();
  pick.wait();
  EXPECT_TRUE(ended) << "the sign-in still waits for the browser";
  EXPECT_EQ(c->State(), "signed_out");
  EXPECT_EQ(d_->steps, steps) << "no refresh pass after serving stopped";
}

// The dispatcher is told the bench is going while picks may still run; a
// pick that ends afterwards (here the availability turned on) hands it no
// other presence and does not step it.
TEST_F(ControllerTest, NoPresenceIsHandedOverAfterTheShutdown) {
  id_->current = Session{"Ada", "ada@x"};
  auto c = Make();
  c->Tick();
  c->Shutdown("signed_out");
  const int steps = d_->steps;
  // The pick still flips and stores availability and runs Tick, but the shutdown flag stops both
  // the presence handoff and the step.
  c->Act(kAvailable);
  EXPECT_EQ(d_->presences, (std::vector<std::string>{"paused", "signed_out"}));
  EXPECT_EQ(d_->steps, steps);
  EXPECT_TRUE(c->Available()) << "the person's choice is still kept";
}

TEST_F(ControllerTest, ReconnectThatRenewsOpensNoBrowser) {
  id_->current = Session{"Ada", "ada@x"};
  id_->refresh = std::unexpected(Error("no network"));
  auto c = Make();
  c->Tick();
  // The first tick left the sign-in offline; now a renewal succeeds, so Reconnect signs in with no
  // browser login.
  id_->refresh = Session{"Ada", "ada@x"};
  c->Act(kReconnect);
  EXPECT_EQ(c->State(), "signed_in");
  EXPECT_EQ(id_->logins, 0);
}

TEST_F(ControllerTest, OpenersAndStartAtSignInReportInTheNote) {
  auto c = Make();
  c->Act(kOpenLauncher);
  c->Act(kLink);
  EXPECT_EQ(open_->opened, (std::vector<std::string>{"launcher", "link"}));
  open_->fail = true;
  c->Act(kOpenLogs);
  EXPECT_EQ(c->Note(), "Finder could not open /logs");
  open_->fail = false;
  c->Act(kOpenLauncher);
  EXPECT_EQ(c->Note(), "") << "a good open clears the note";

  // A failing agent shows its error, and no choice is recorded.
  startup_->fail = true;
  c->Act(kStartAtSignIn);
  EXPECT_EQ(c->Note(), "could not write the agent");
  EXPECT_EQ(traystart::Choice(Path("code")), "");
  startup_->fail = false;
  c->Act(kStartAtSignIn);
  EXPECT_TRUE(startup_->on);
  EXPECT_EQ(traystart::Choice(Path("code")), "on");
  EXPECT_EQ(c->Note(), "");
  // Unknown ids are ignored, so the opener still has only its four earlier calls.
  for (const std::int64_t other : {0, 9, 10, -1}) c->Act(other);
  EXPECT_EQ(open_->opened.size(), 4u);
}

// An agent whose change takes a moment, as writing and loading a real one
// does.
class SlowStartup : public traystart::Startup {
 public:
  bool Current() const override { return on.load(); }
  bool Enabled() const override { return on.load(); }
  // The short sleep widens the gap between reading the agent's state and setting it, so picks that
  // were not carried out one at a time would overlap there.
  Status Set(bool v) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    on.store(v);
    return {};
  }
  std::string Where() const override { return "/agents/x.plist"; }
  mutable std::atomic<bool> on{false};
};

TEST_F(ControllerTest, AFloodOfStartAtSignInPicksLeavesAgentChoiceAndMenuAgreeing) {
  auto slow = std::make_shared<SlowStartup>();
  Parts p;
  p.DevRoot = Path("code");
  p.Bench = bench_;
  p.Startup = slow;
  // The controller has only the startup agent: no sign-in, dispatcher or opener.
  Controller c(std::move(p));
  const auto checked = [&] {
    for (const Item& it : c.Model())
      if (it.ID == kStartAtSignIn) return it.Checked;
    ADD_FAILURE() << "no start-at-sign-in row";
    return false;
  };
  // Odd and even counts of concurrent picks; only the parity decides where the agent should end
  // up.
  for (const int picks : {8, 13, 16, 21}) {
    SCOPED_TRACE(std::to_string(picks) + " picks");
    const bool before = slow->on.load();
    std::vector<std::thread> pickers;
    for (int i = 0; i < picks; ++i) pickers.emplace_back([&c] { c.Act(kStartAtSignIn); });
    for (std::thread& t : pickers) t.join();
    // Every pick turned it over once.
    const bool after = picks % 2 == 0 ? before : !before;
    EXPECT_EQ(slow->on.load(), after);
    EXPECT_EQ(traystart::Choice(Path("code")), after ? "on" : "off");
    EXPECT_EQ(checked(), after);
  }
}

TEST_F(ControllerTest, NoSignInPicksShowTheProvidersError) {
  with_provider_ = false;
  id_error_ = Error("the keychain cannot be opened");
  auto c = Make();
  c->Act(kSignIn);
  EXPECT_EQ(c->Note(), "the keychain cannot be opened");
  // "setup" maps to the presence word "signed_out", which the first tick hands over.
  c->Tick();
  EXPECT_EQ(d_->presences, (std::vector<std::string>{"signed_out"}));
}

TEST_F(ControllerTest, AReplacedProgramFileWaitsForTheRemoteExecution) {
  const std::string self = Write("bin/trelvik", "old");
  auto c = Make();
  c->WatchExecutable(self);
  EXPECT_FALSE(c->Replaced());
  // ReplaceFile puts a different file in place under the same path, which changes its identity.
  ASSERT_TRUE(core::ReplaceFile(self, "rewritten in place? no: replaced").has_value());
  d_->status.Running = Execution{"remote-1", "running"};
  // Replaced sees the dispatcher status only as of the last Tick, so each change to it is followed
  // by a Tick.
  c->Tick();
  EXPECT_FALSE(c->Replaced()) << "a remote execution runs";
  d_->status.Running.reset();
  c->Tick();
  EXPECT_TRUE(c->Replaced());
  ASSERT_EQ(::unlink(self.c_str()), 0);
  // After removal, stat fails, and a missing file is not counted as replaced.
  EXPECT_FALSE(c->Replaced()) << "removed is not replaced";
  auto unread = Make();
  unread->WatchExecutable(Path("missing"));
  Write("missing", "x");
  // A file that was missing when watched has no recorded identity, so creating it later is never
  // reported.
  EXPECT_FALSE(unread->Replaced());
}

TEST_F(ControllerTest, TheMenuWordForWord) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    bool dispatcher;
    RemoteSettings remote;
    std::vector<std::string> rows;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"signed in, linked, available, remote work running",
       [&] {
         id_->current = id_->refresh = Session{"Ada Lovelace", "ada@x"};
         // value() makes a failed prefs write end the case rather than pass unnoticed.
         traystart::SetPrefs(Path("code"), {{"Available", "yes"}}).value();
         d_->status = {.Presence = "available",
                       .Running = Execution{"fix-login", "running"},
                       .Open = {{"add-docs", "claimed"}},
                       .Refused = {"too big:\n a brief of\t\tthree parts"},
                       .LastError = "timeout"};
         startup_->on = true;
       },
       true,
       {true, true},
       {"0 Trelvik on studio", "0 No coding sessions running on this bench", "0 Signed in as Ada Lovelace (ada@x)",
        "0 Remote work: available", "0   timeout", "0   Running: fix-login (remote)",
        "0   Waiting on Quenlo: add-docs (claimed)", "0   Not taken: too big: a brief of three parts", "---",
        "1 Available for remote work [x]", "3 Sign out (stops remote work)", "---", "6 Open launcher", "7 Open logs",
        "8 Start when I sign in [x]", "---", "9 Quit (stops remote work; coding sessions keep running)"},
       "Trelvik - available"},
      {"signed out though available: the toggle is off and greyed",
       [&] {
         traystart::SetPrefs(Path("code"), {{"Available", "yes"}}).value();
         d_->status = {};
       },
       true,
       {true, true},
       {"0 Trelvik on studio", "0 No coding sessions running on this bench", "0 Not signed in",
        "0 Remote work: not reached", "---", "1 Available for remote work (disabled)", "2 Sign in with Microsoft", "---",
        "6 Open launcher", "7 Open logs", "8 Start when I sign in", "---", "9 Quit (coding sessions keep running)"},
       "Trelvik - signed out"},
      {"no name, not set up, with a long note",
       [&] {
         bench_->Name = "";
         with_provider_ = false;
         open_->fail = true;
         open_->fail_text = std::string(100, 'n');
       },
       false,
       {false, false},
       {"0 Trelvik on this bench", "0 No coding sessions running on this bench",
        "0 Microsoft sign-in is not set up on this bench",
        "0 Remote work: not set up - sessions started here are not affected", "0 " + std::string(79, 'n') + "…", "---",
        "1 Available for remote work (disabled)", "2 Sign in with Microsoft (disabled)", "---", "6 Open launcher",
        "7 Open logs", "8 Start when I sign in", "---", "9 Quit (coding sessions keep running)"},
       "Trelvik - sign-in not set up"},
      {"set up but not linked, signed in without a dispatcher",
       [&] { id_->current = id_->refresh = Session{"", "ada@x"}; },
       false,
       {true, false},
       {"0 Trelvik on studio", "0 No coding sessions running on this bench", "0 Signed in as ada@x",
        "0 Remote work: not linked to Quenlo - nothing runs remotely until it is", "---",
        "1 Available for remote work (disabled)", "3 Sign out", "5 Link this bench to Quenlo...", "---",
        "6 Open launcher", "7 Open logs", "8 Start when I sign in", "---", "9 Quit (coding sessions keep running)"},
       "Trelvik - signed in; remote work not set up"},
      {"linked without a dispatcher shows no remote row; offline",
       [&] {
         id_->current = Session{"", ""};
         id_->refresh = std::unexpected(Error("no network"));
       },
       false,
       {true, true},
       {"0 Trelvik on studio", "0 No coding sessions running on this bench", "0 Signed in as  - reconnecting", "---",
        "1 Available for remote work (disabled)", "4 Reconnect", "3 Sign out", "---", "6 Open launcher", "7 Open logs",
        "8 Start when I sign in", "---", "9 Quit (coding sessions keep running)"},
       "Trelvik - reconnecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh fakes; arranging comes before Make, so the constructor sees the
    // stored availability and session.
    SetUp();
    c.arrange();
    auto ctl = Make(c.dispatcher, c.remote);
    // A failing open is picked once so the opener's error becomes the note; the expected rows show
    // a 100-character note clipped to 80 characters, the last being the ellipsis.
    if (open_->fail) ctl->Act(kOpenLogs);  // the note is the opener's error
    // One Tick renews the sign-in and reads the dispatcher status before the menu is compared.
    ctl->Tick();
    EXPECT_EQ(Labels(*ctl), c.rows);
    EXPECT_EQ(ctl->Tooltip(), c.tooltip);
  }
}

TEST_F(ControllerTest, TheBenchsOwnSessions) {
  const auto record = [&](const std::string& folder, const std::string& name, const std::string& state,
                          const std::string& bench) {
    // Each session gets a state file with Session and State lines, and a Bench line when one is
    // given.
    std::string text = "Session: " + name + "\nState: " + state + "\n";
    if (!bench.empty()) text += "Bench: " + bench + "\n";
    Write(folder + "/" + name + ".state.md", text);
  };
  bench_->PlanningFolder = Path("plan");
  // One folder is relative and is joined onto the planning folder; the other is absolute and used
  // as given.
  bench_->Projects = {{"a", {"a/sessions", Path("b/sessions")}}};
  // run-1 names no bench and still counts; the others name "STUDIO", which matches the bench name
  // regardless of case.
  for (int i = 1; i <= 7; ++i) record("plan/a/sessions", "run-" + std::to_string(i), "Running", i == 1 ? "" : "STUDIO");
  record("plan/a/sessions", "late", "queued", "studio");
  record("plan/a/sessions", "stuck", " stalled ", "studio");
  // "finished" is not a counted state, and "elsewhere" names another bench, so neither is counted.
  record("plan/a/sessions", "done", "finished", "studio");
  record("plan/a/sessions", "elsewhere", "running", "laptop");
  record("b/sessions", "run-2", "queued", "studio");  // counted in the first folder already
  auto [summary, lines] = Make()->LocalWork();
  EXPECT_EQ(summary, "Coding sessions here: 7 running, 1 queued, 1 stalled");
  // Nine lines sort to "Queued: late", run-1 to run-7 and "Stalled: stuck"; the first six are kept
  // and the other three are folded into the last line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Queued: late", "Running: run-1", "Running: run-2", "Running: run-3",
                                             "Running: run-4", "Running: run-5", "and 3 more - open the launcher"}));

  // Six sessions: six lines and no seventh.
  SetUp();
  // Exactly six sessions fill the limit without a fold line.
  bench_->Projects = {{"a", {Path("s")}}};
  for (int i = 1; i <= 6; ++i) record("s", "r" + std::to_string(i), "running", "");
  auto six = Make()->LocalWork();
  EXPECT_EQ(six.first, "Coding sessions here: 6 running");
  EXPECT_EQ(six.second.size(), 6u);
  // Without a bench, nothing.
  bench_ = nullptr;
  EXPECT_EQ(Make()->LocalWork(), (std::pair<std::string, std::vector<std::string>>{}));
}

// Clip collapses runs of whitespace, Unicode spaces included, trims the ends, and cuts to n
// characters with the ellipsis counted as one. Characters are counted rather than bytes, so
// "ääääää" at 3 gives "ää…", and at 1 any longer text becomes the ellipsis alone.
TEST(ClipTest, Cases) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"  a\n\tb  c \r\n", 80, "a b c"},
      {"exactly5", 8, "exactly5"},
      {"abcdef", 5, "abcd…"},
      {"ääääää", 3, "ää…"},
      {"a\u00a0b\u2003c\u3000d", 80, "a b c d"},
      {"x", 1, "x"},
      {"xy", 1, "…"},
  };
  for (const auto& [text, n, want] : cases) EXPECT_EQ(Clip(text, n), want) << text;
}

}  // namespace
}  // namespace trelvik::tray
