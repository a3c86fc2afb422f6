#include "core/app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/loop.hpp"

namespace perchwick {
namespace {

namespace fs = std::filesystem;

// A host that keeps what it was shown and ends the loop on Terminate.
class RecordingShell : public Shell {
 public:
  explicit RecordingShell(LoopQueue& loop) : loop_(loop) {}
  void Show(const MenuModel& model) override {
    shown.push_back(model.tooltip);
    rows = Rows(model);
  }
  void Terminate(bool pending) override {
    terminated = true;
    answered_late = pending;
    loop_.Stop();
  }
  // The row with `title` of the menu shown last.
  Row row(const std::string& title) const {
    for (const Row& r : rows)
      if (r.title == title) return r;
    ADD_FAILURE() << "no row " << title;
    return {};
  }
  std::vector<std::string> shown;  // tooltips, in order
  std::vector<Row> rows;
  bool terminated = false;
  bool answered_late = false;

 private:
  LoopQueue& loop_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) / ("perchwick-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    ::unsetenv("TRELVIK_PATH");
    fs::remove_all(home_);
  }
  // A stand-in for trelvik: `body` is a shell script; $HOME is the test's
  // folder, and "runs" counts the starts.
  void Fake(const std::string& body) {
    const std::string path = (home_ / "trelvik").string();
    std::ofstream(path) << "#!/bin/sh\necho x >> \"$HOME/runs\"\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("TRELVIK_PATH", path.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(home_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The log's messages without their time and process.
  std::vector<std::string> Notes() const {
    std::vector<std::string> notes;
    std::istringstream in(Read("Library/Logs/Trelvik/perchwick.log"));
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("]: ");
      if (at != std::string::npos && line.find(" perchwick[") == 20) notes.push_back(line.substr(at + 3));
    }
    return notes;
  }
  // Runs the app until it terminates (or `limit` seconds), doing `then`
  // on the main queue each time the shell's menu changes tooltip.
  void RunApp(bool menuBarOnly, const std::function<void(App&, RecordingShell&)>& step = {}, double limit = 120) {
    timed_out_ = false;
    auto loop = std::make_shared<LoopQueue>();
    RecordingShell shell(*loop);
    shell_ = &shell;
    App app(shell, loop, menuBarOnly, home_.string());
    loop->Post([&] { app.DidFinishLaunching(); });
    loop->PostAfter(limit, [&] {
      timed_out_ = true;
      loop->Stop();
    });
    // Polls the shell's state every 50 ms on the main queue.
    std::function<void()> poll = [&] {
      step(app, shell);
      loop->PostAfter(0.05, poll);
    };
    if (step) loop->PostAfter(0.05, poll);
    loop->Run();
    shown_ = shell.shown;
    terminated_ = shell.terminated;
    late_ = shell.answered_late;
    generation_ = app.generation();
  }

  fs::path home_;
  RecordingShell* shell_ = nullptr;
  std::vector<std::string> shown_;
  bool terminated_ = false, late_ = false, timed_out_ = false;
  int generation_ = 0;
};

const std::string kServe =
    "echo '{\"type\":\"menu\",\"tooltip\":\"served '$(wc -l < \"$HOME/runs\")'\",\"items\":[{\"id\":9,\"label\":\"Quit\"}]}'\n"
    "while read -r line; do echo \"$line\" >> \"$HOME/got\"; "
    "case \"$line\" in *'\"act\":9'*) echo '{\"type\":\"quit\"}'; exit 0;; esac; done";

TEST_F(AppTest, StatusSeventyFiveStartsANewChildAndOnlyItsMenusCount) {
  // The first child shows a menu, then exits 75 while a late line of it is
  // still to come through a grandchild; the second serves until Quit.
  Fake("if [ $(wc -l < \"$HOME/runs\") -eq 1 ]; then\n"
       "  echo '{\"type\":\"menu\",\"tooltip\":\"first\",\"items\":[]}'\n"
       "  (sleep 2; echo '{\"type\":\"menu\",\"tooltip\":\"late\",\"items\":[]}') &\n"
       "  exit 75\nfi\n" + kServe);
  bool picked = false;
  const auto start = std::chrono::steady_clock::now();
  RunApp(true, [&](App& app, RecordingShell& shell) {
    // Quit once the old child's late line has had its time to arrive.
    if (!picked && !shell.shown.empty() && shell.shown.back() == "served 2" &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(3500)) {
      picked = true;
      app.Picked(shell.row("Quit"));
    }
  });
  EXPECT_FALSE(timed_out_);
  EXPECT_TRUE(terminated_);
  EXPECT_EQ(generation_, 2);
  EXPECT_EQ(shown_, (std::vector<std::string>{"Trelvik - starting", "first", "Trelvik - starting", "served 2"}));
  EXPECT_EQ(Read("got"), "{\"act\":9}\n") << "menu-bar-only: no launcher asked for";
  const std::vector<std::string> notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "trelvik exited 75"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "trelvik was updated; starting the new one"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "trelvik asked to quit"), notes.end());
}

TEST_F(AppTest, OtherEndingsLeaveTheStoppedMenu) {
  struct Case {
    std::string what;
    std::string body;
    std::string note;
    bool held;  // a grandchild keeps the output open; its pid is in "holder"
  };
  const std::vector<Case> cases = {
      {"status 1", "exit 1", "trelvik exited 1", false},
      {"killed", "kill -9 $$", "trelvik ended by signal 9", false},
      {"status 1 while a grandchild holds the output", "sleep 600 &\necho $! > \"$HOME/holder\"\nexit 1",
       "trelvik exited 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Fake(c.body);
    bool quit = false, holder_alive = false;
    pid_t holder = -1;
    RunApp(false, [&](App& app, RecordingShell& shell) {
      if (!quit && shell.shown.back() == "Trelvik - stopped") {
        if (c.held) {
          holder = static_cast<pid_t>(std::stol(Read("holder")));
          holder_alive = ::kill(holder, 0) == 0;
        }
        quit = true;
        app.Picked(shell.row("Quit"));  // no child runs: the app ends at once
      }
    });
    if (holder > 0) ::kill(holder, SIGKILL);
    EXPECT_TRUE(terminated_);
    EXPECT_FALSE(timed_out_);
    // Settled without waiting for the end of the output.
    if (c.held) {
      EXPECT_TRUE(holder_alive) << "the stopped menu came only once the output ended";
    }
    const std::vector<std::string> notes = Notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), c.note), notes.end());
  }
}

// Opening the running app again asks its tray for the launcher: at once
// when a menu is there, else with the first menu that comes.
TEST_F(AppTest, OpeningTheRunningAppAgainAsksForTheLauncher) {
  Fake("sleep 1\n" + kServe);
  int reopened = 0;
  bool picked = false;
  RunApp(true, [&](App& app, RecordingShell& shell) {
    if (reopened == 0) {
      ++reopened;
      app.ShouldHandleReopen();  // the child has no menu yet
    } else if (reopened == 1 && shell.shown.back() == "served 1") {
      ++reopened;
      app.ShouldHandleReopen();
    } else if (reopened == 2 && !picked && Read("got").size() == 2 * std::string("{\"act\":6}\n").size()) {
      picked = true;
      app.Picked(shell.row("Quit"));
    }
  });
  EXPECT_FALSE(timed_out_);
  EXPECT_EQ(Read("got"), "{\"act\":6}\n{\"act\":6}\n{\"act\":9}\n");
  EXPECT_EQ(Read("runs"), "x\n") << "one child";
}

// Opening the app again when no child runs starts one: the only way out of
// the not-installed menu, and how setup and the background job bring a
// stopped menu bar back. The new child is asked for the launcher. With a
// child running, no second one is started.
TEST_F(AppTest, ReopeningWithoutAChildStartsOne) {
  struct Case {
    std::string what;
    std::string reopen_at;  // the menu shown when the app is opened again
    std::string runs;       // the children started
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"the stopped menu", "Trelvik - stopped", "x\nx\n",
       {"Trelvik - starting", "Trelvik - stopped", "Trelvik - starting", "served 2"}},
      {"a child still running", "served 1", "x\n", {"Trelvik - starting", "served 1"}},
      // Last: a machine with trelvik installed skips it.
      {"the not-installed menu", "Trelvik - not installed", "x\n",
       {"Trelvik - not installed", "Trelvik - starting", "served 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The first child fails; any later one serves.
    const std::string body = "if [ $(wc -l < \"$HOME/runs\") -eq 1 ]; then exit 1; fi\n" + kServe;
    const bool installed_later = c.reopen_at == "Trelvik - not installed";
    if (installed_later) {
      ::setenv("TRELVIK_PATH", home_.c_str(), 1);  // a folder is passed over
      ::setenv("HOME", home_.c_str(), 1);
      if (findTrelvik()) GTEST_SKIP() << "a trelvik is installed on this machine";
    } else {
      Fake(c.reopen_at == "Trelvik - stopped" ? body : kServe);
    }
    bool reopened = false, quit = false;
    RunApp(true, [&](App& app, RecordingShell& shell) {
      if (shell.shown.empty()) return;
      if (!reopened && shell.shown.back() == c.reopen_at) {
        reopened = true;
        if (installed_later) Fake(kServe);
        app.ShouldHandleReopen();
      } else if (reopened && !quit && Read("got") == "{\"act\":6}\n") {
        quit = true;
        app.Picked(shell.row("Quit"));
      }
    }, 30);
    EXPECT_FALSE(timed_out_);
    EXPECT_TRUE(terminated_);
    EXPECT_EQ(Read("runs"), c.runs);
    EXPECT_EQ(Read("got"), "{\"act\":6}\n{\"act\":9}\n") << "the launcher asked for once";
    EXPECT_EQ(shown_, c.shown);
  }
}

TEST_F(AppTest, RestartStartsANewChild) {
  Fake("if [ $(wc -l < \"$HOME/runs\") -eq 1 ]; then exit 3; fi\n" + kServe);
  bool restarted = false, quit = false;
  RunApp(false, [&](App& app, RecordingShell& shell) {
    if (!restarted && shell.shown.back() == "Trelvik - stopped") {
      restarted = true;
      app.Picked(shell.row("Restart"));
    } else if (!quit && shell.shown.back() == "served 2") {
      quit = true;
      app.Picked(shell.row("Quit"));
    }
  });
  EXPECT_TRUE(terminated_);
  // Started by the person: the first menu asks the child to open the launcher.
  EXPECT_EQ(Read("got"), "{\"act\":6}\n{\"act\":9}\n");
}

TEST_F(AppTest, APowerOffWaitsAtMostFourSeconds) {
  Fake("echo '{\"type\":\"menu\",\"tooltip\":\"deaf\",\"items\":[]}'\n"
       "while read -r line; do echo \"$line\" >> \"$HOME/got\"; done; sleep 30");
  bool asked = false;
  RunApp(true, [&](App& app, RecordingShell& shell) {
    if (!asked && shell.shown.back() == "deaf") {
      asked = true;
      app.WillPowerOff();
      EXPECT_FALSE(app.ShouldTerminate()) << "the system's question is answered late";
    }
  });
  EXPECT_TRUE(terminated_);
  EXPECT_TRUE(late_);
  EXPECT_EQ(Read("got"), "{\"shutdown\":\"signed_out\"}\n");
  const std::vector<std::string> notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "trelvik did not exit in 4 s"), notes.end());
}

TEST_F(AppTest, AQuitThatIsNotAnsweredEndsTheAppAfterTenSeconds) {
  Fake("echo '{\"type\":\"menu\",\"tooltip\":\"deaf\",\"items\":[{\"id\":9,\"label\":\"Quit\"}]}'\n"
       "while read -r line; do echo \"$line\" >> \"$HOME/got\"; done");
  bool picked = false;
  std::chrono::steady_clock::time_point at;
  RunApp(true, [&](App& app, RecordingShell& shell) {
    if (!picked && shell.shown.back() == "deaf") {
      picked = true;
      at = std::chrono::steady_clock::now();
      app.Picked(shell.row("Quit"));
      app.Picked(shell.row("Quit"));  // a second quit adds no second wait
    }
  });
  EXPECT_TRUE(terminated_);
  EXPECT_FALSE(late_);
  EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::seconds(10)) << "the child is given its 10 s";
  EXPECT_EQ(Read("got"), "{\"act\":9}\n{\"act\":9}\n");
  const std::vector<std::string> notes = Notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "trelvik did not exit in 10 s"), 1);
}

TEST_F(AppTest, TheMainProgramIsAnExecutableFile) {
  ::setenv("HOME", home_.c_str(), 1);
  const std::string plain = (home_ / "plain").string(), runnable = (home_ / "runnable").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  std::ofstream(runnable) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  ::chmod(runnable.c_str(), 0755);
  ::setenv("TRELVIK_PATH", runnable.c_str(), 1);
  EXPECT_EQ(findTrelvik(), std::optional<std::string>(runnable));
  for (const std::string& passed_over : {plain, home_.string(), std::string()}) {
    SCOPED_TRACE(passed_over);
    ::setenv("TRELVIK_PATH", passed_over.c_str(), 1);
    EXPECT_NE(findTrelvik(), std::optional<std::string>(passed_over));
  }
}

TEST_F(AppTest, WithoutTheMainProgram) {
  ::setenv("TRELVIK_PATH", home_.c_str(), 1);  // a folder is passed over
  ::setenv("HOME", home_.c_str(), 1);
  if (findTrelvik()) GTEST_SKIP() << "a trelvik is installed on this machine";
  RunApp(true, [&](App& app, RecordingShell& shell) {
    if (shell.shown.back() == "Trelvik - not installed") app.Picked(shell.row("Quit"));
  });
  EXPECT_EQ(shown_, (std::vector<std::string>{"Trelvik - not installed"}));
  EXPECT_TRUE(terminated_);
  EXPECT_EQ(generation_, 0);
}

TEST(LogTest, StartsAfreshPastOneMebibyte) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("perchwick-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "perchwick.log").close();
  for (const long size : {kLogLimit, kLogLimit + 1}) {
    SCOPED_TRACE(size);
    fs::resize_file(dir / "perchwick.log", 0);
    fs::resize_file(dir / "perchwick.log", static_cast<std::uintmax_t>(size));
    {
      Log log;
      ASSERT_TRUE(log.Open(dir.string()));
      log.Note("hello");
    }
    const std::uintmax_t now = fs::file_size(dir / "perchwick.log");
    const std::uintmax_t line = std::string("2006-01-02T15:04:05Z perchwick[" + std::to_string(::getpid()) + "]: hello\n").size();
    EXPECT_EQ(now, size == kLogLimit ? static_cast<std::uintmax_t>(kLogLimit) + line : line);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace perchwick
