// Perchwick's Linux host end to end against the real `trelvik tray --stdio`:
// its menus, a pick, the hand-over after an update (status 75) and quit.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PerchwickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = fs::path(::testing::TempDir()) / ("perchwick-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "code");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "code/BENCH.md") << "# Bench\n\nName: studio\n";
    std::ofstream(root_ / "self") << "the program file";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void Start() {
    // Close-on-exec, so the app holds no copy of its own input's write end
    // and sees the end of its input when the test closes it.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string r = root_.string();
    std::vector<std::string> env = {
        "HOME=" + r,
        "TMPDIR=" + r + "/tmp",
        "PATH=/usr/bin:/bin",
        "TRELVIK_TEST=1",
        "TRELVIK_TEST_RECORD=" + r + "/record",
        "TRELVIK_LOG_DIR=" + r + "/logs",
        "TRELVIK_BENCH=" + r + "/code/BENCH.md",
        "TRELVIK_PATH=" TRELVIK_BINARY,
        "TRELVIK_SELF=" + r + "/self",
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* const argv[] = {const_cast<char*>(PERCHWICK_BINARY), nullptr};
      ::execve(PERCHWICK_BINARY, argv, envp.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  void Say(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(to_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next menu the app shows (its lines, the tooltip line first), within
  // 60 s; empty when none came.
  std::vector<std::string> NextMenu() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (const std::size_t end = buf_.find("\n\n"); end != std::string::npos) {
        std::vector<std::string> lines;
        std::istringstream in(buf_.substr(0, end));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        buf_.erase(0, end + 2);
        return lines;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next menu whose tooltip line is `tooltip`.
  std::vector<std::string> MenuWith(const std::string& tooltip) {
    for (std::vector<std::string> m = NextMenu(); !m.empty(); m = NextMenu())
      if (m[0] == "tooltip: " + tooltip) return m;
    ADD_FAILURE() << "no menu with the tooltip " << tooltip;
    return {};
  }
  // The next menu for which `want` holds.
  template <class Pred>
  std::vector<std::string> Until(Pred want, const std::string& what) {
    for (std::vector<std::string> m = NextMenu(); !m.empty(); m = NextMenu())
      if (want(m)) return m;
    ADD_FAILURE() << "no menu " << what;
    return {};
  }
  static bool Has(const std::vector<std::string>& m, const std::string& row) {
    return std::find(m.begin(), m.end(), row) != m.end();
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(100000);
    }
    return -2;
  }

  fs::path root_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

TEST_F(PerchwickTest, MenusPicksHandOverAndQuit) {
  Start();
  EXPECT_EQ(NextMenu(), (std::vector<std::string>{"tooltip: Trelvik - starting", "[ ] Starting Trelvik... (disabled)",
                                                  "---", "[ ] Quit"}));
  const std::vector<std::string> first = MenuWith("Trelvik - sign-in not set up");
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[1], "[ ] Trelvik on studio (disabled)");
  EXPECT_NE(std::find(first.begin(), first.end(), "[ ] Open launcher"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "[ ] Available for remote work (disabled)"), first.end());
  EXPECT_EQ(first.back(), "[ ] Quit (coding sessions keep running)");

  // Opened by the person: the first menu asked for the launcher, and without
  // a terminal here the menu says so.
  const std::string note = "[ ] Terminal could not be opened for the launcher (disabled)";
  if (!Has(first, note)) Until([&](const auto& m) { return Has(m, note); }, "with the launcher's note");

  // A pick that works clears the note.
  Say("pick Open logs");
  Until([&](const auto& m) { return !Has(m, note); }, "without the note");
  EXPECT_EQ(Read("record/open.log"), (root_ / "logs").string() + "\n");

  // An update replaces the program file: the child hands over with 75 and
  // a new one serves.
  std::ofstream(root_ / "self.new") << "the new program file";
  fs::rename(root_ / "self.new", root_ / "self");
  EXPECT_EQ(MenuWith("Trelvik - starting").size(), 4u);
  const std::vector<std::string> again = MenuWith("Trelvik - sign-in not set up");
  EXPECT_EQ(again.back(), "[ ] Quit (coding sessions keep running)");

  Say("pick Quit (coding sessions keep running)");
  EXPECT_EQ(Wait(), 0);
  const std::string log = Read("Library/Logs/Trelvik/perchwick.log");
  for (const char* note : {"trelvik exited 75", "trelvik was updated; starting the new one", "trelvik asked to quit"})
    EXPECT_NE(log.find(note), std::string::npos) << note << " in\n" << log;
  // The tray logs its last line just after its quit line; a loaded machine
  // is given up to a minute for it.
  std::string tray = Read("logs/trelvik-tray.log");
  for (int i = 0; i < 600 && tray.find("tray: quit") == std::string::npos; ++i) {
    ::usleep(100000);
    tray = Read("logs/trelvik-tray.log");
  }
  EXPECT_NE(tray.find("tray: an update replaced trelvik; handing over to it"), std::string::npos) << tray;
  EXPECT_NE(tray.find("tray: quit"), std::string::npos) << tray;
}

TEST_F(PerchwickTest, ASecondCopyAtSignInLeavesQuietly) {
  Start();
  ASSERT_FALSE(MenuWith("Trelvik - sign-in not set up").empty());
  const pid_t second = ::fork();
  if (second == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    const std::string home = "HOME=" + root_.string();
    char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
    char* const argv[] = {const_cast<char*>(PERCHWICK_BINARY), const_cast<char*>("--menu-bar-only"), nullptr};
    ::execve(PERCHWICK_BINARY, argv, envp);
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_);  // the end of input quits the first
  EXPECT_EQ(Wait(), 0);
}

}  // namespace
