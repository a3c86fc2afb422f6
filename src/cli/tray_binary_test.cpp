// The `tray` subcommand run as the built program in a sealed HOME.

#include <gtest/gtest.h>
#include <poll.h>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "devwork/journal.hpp"
#include "portal/fake_portal.hpp"
#include "testing/paths.hpp"
#include "testing/run_binary.hpp"
#include "tray/server.hpp"
#include "traystart/prefs.hpp"
#include "traystart/traystart.hpp"

namespace trelvik::cli {
namespace {

// Each test runs the built program with the tray log in "logs", a menu-bar app path, and a bench
// file in "code" that names the bench "studio"; the served menu's first label shows that name.
class TrayBinaryTest : public testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    env()["TRELVIK_LOG_DIR"] = Path("logs");
    env()["TRELVIK_MENUBAR_APP"] = "/Apps/Perchwick.app";
    bench_ = Write("code/BENCH.md", "# Bench\n\nName: studio\n");
  }
  // The coding folder is the one holding BENCH.md; traystart::LockPath and devwork::WriteConfig
  // take it.
  std::string coding() const { return Path("code"); }
  std::string log() const { return Read("logs/trelvik-tray.log"); }
  // The log's lines without their date and time.
  std::vector<std::string> logLines() const {
    const std::string text = log();
    std::vector<std::string> lines;
    // Each log line starts with 19 characters of date and time and a space, with '/' at index 4
    // and 7 and spaces at 10 and 19, so the message starts at index 20; a line of 20 characters or
    // fewer is kept whole.
    for (std::string_view l : core::Lines(text)) lines.emplace_back(l.size() > 20 ? l.substr(20) : l);
    return lines;
  }
  testing::BinaryOutcome Tray(std::vector<std::string> words, std::string input = {}) {
    // Every run names the bench explicitly, so no search from the working folder is involved;
    // `input` becomes standard input.
    words.insert(words.begin(), {"tray", "--bench-file", bench_});
    return Run(std::move(words), std::move(input));
  }

  // A tray server as the app runs it: its input stays open until closed.
  core::Child Serving() {
    // Spawned by hand rather than through Run so that standard input and output stay open pipes
    // and the child keeps serving while the test talks to it; the environment is copied as
    // KEY=VALUE strings.
    core::SpawnOptions opts;
    opts.program = testing::TrelvikBinary();
    opts.args = {"tray", "--stdio", "--bench-file", bench_};
    opts.env.emplace();
    for (const auto& [k, v] : env()) opts.env->push_back(k + "=" + v);
    opts.dir = home();
    opts.in = core::StdStream::Pipe();
    opts.out = core::StdStream::Pipe();
    auto child = core::Child::Spawn(opts);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
  // The first line the server writes (within a minute, for a loaded machine).
  static std::string FirstLine(core::Child& c) {
    std::string got;
    char ch;
    pollfd p{c.out().get(), POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(c.out().get(), &ch, 1) == 1 && ch != '\n') got += ch;
    return got;
  }

  std::string bench_;
};

TEST_F(TrayBinaryTest, ServesUntilThePersonQuits) {
  // A quit left in the tray record from before must not stop this server: after serving, the file
  // holds only its header.
  Write("code/.bench/development/tray.md", "Quit: 2025-03-14T09:05:07Z\n");
  // The second act, 9, is the one after which the server writes the quit line and ends with 0.
  const auto got = Tray({"--stdio"}, "{\"act\":0}\n{\"act\":9}\n");
  EXPECT_EQ(got.status, 0) << got.err;
  const std::vector<std::string_view> lines = core::Lines(got.out);
  ASSERT_GE(lines.size(), 2u) << got.out;
  EXPECT_TRUE(lines.front().starts_with(
      R"({"type":"menu","tooltip":"Trelvik - sign-in not set up","items":[{"id":0,"label":"Trelvik on studio",)"))
      << lines.front();
  EXPECT_EQ(lines.back(), R"({"type":"quit"})");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"tray: serving the menu bar app", "tray: quit"}));
  EXPECT_EQ(Read("code/.bench/development/tray.md"),
            "# The tray's record of what the person chose - Trelvik writes it.\n");
  // Each log line begins with the local date and time.
  const std::string text = log();
  EXPECT_TRUE(text.size() > 20 && text[4] == '/' && text[7] == '/' && text[10] == ' ' && text[19] == ' ') << text;
}

TEST_F(TrayBinaryTest, ASecondServerStepsAsideWhileOneHoldsTheLock) {
  core::Child first = Serving();
  // The first server has written its menu, so it holds the tray lock before the second starts.
  ASSERT_TRUE(FirstLine(first).starts_with(R"({"type":"menu",)"));
  const auto second = Tray({"--stdio"}, "{\"act\":9}\n");
  EXPECT_EQ(second.out, "{\"type\":\"quit\"}\n");
  EXPECT_EQ(second.status, 0);
  // The first goes on serving until its app goes away.
  first.in().Reset();
  auto ended = first.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Code(), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "tray: serving the menu bar app",
                            "tray: the Trelvik menu bar is already running for this coding folder",
                            "tray: the menu bar app went away",
                            "tray: quit",
                        }));
}

TEST_F(TrayBinaryTest, ALockThatCannotBeTakenIsAnErrorNotASecondServer) {
  // A file where the .bench folder belongs makes the lock impossible to take, which must end with
  // status 1 and one log line naming the lock path, not with serving.
  Write("code/.bench", "a file where the folder should be");
  const auto got = Tray({"--stdio"}, "{\"act\":9}\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "") << "no quit line: the app shows that its child failed";
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_TRUE(lines[0].starts_with("tray: the tray lock " + traystart::LockPath(coding()) + ": ")) << lines[0];
}

TEST_F(TrayBinaryTest, AReplacedProgramFileHandsOverWithStatus75) {
  const std::string self = Write("bin/trelvik", "old");
  // The server watches the program file named by TRELVIK_SELF.
  env()["TRELVIK_SELF"] = self;
  core::Child c = Serving();
  ASSERT_TRUE(FirstLine(c).starts_with(R"({"type":"menu",)"));
  const std::string fresh = Write("bin/trelvik.new", "new");
  // rename puts a different file at the same path, as an update would; the server then ends with
  // 75 and writes no quit line.
  ASSERT_EQ(::rename(fresh.c_str(), self.c_str()), 0);
  auto ended = c.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Code(), 75);
  std::string rest;
  char buf[4096];
  // The child has ended, so reading until end of file collects everything it wrote after the first
  // menu.
  for (ssize_t n; (n = ::read(c.out().get(), buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest.find("quit"), std::string::npos) << rest;
  EXPECT_EQ(logLines(), (std::vector<std::string>{"tray: serving the menu bar app",
                                                  "tray: an update replaced trelvik; handing over to it"}));
}

TEST_F(TrayBinaryTest, WithoutABenchTheNotSetUpMenuIsServed) {
  // A BENCH.md that does not exist still gets a served menu, the not-set-up one, and the quit
  // line.
  const auto got = Run({"tray", "--stdio", "--bench-file", Path("nowhere/BENCH.md")}, "{\"act\":6}\n{\"act\":9}\n");
  EXPECT_EQ(got.status, 0);
  const std::vector<std::string_view> lines = core::Lines(got.out);
  ASSERT_EQ(lines.size(), 2u) << got.out;
  EXPECT_NE(lines[0].find(R"({"id":0,"label":"no BENCH.md found; reply setup in the launcher first",)"),
            std::string::npos);
  EXPECT_EQ(lines[1], R"({"type":"quit"})");
}

// The cases run in order on one HOME and depend on each other: "startup TRUE" turns sign-in start
// on for the next status, "--wait" opens the app so the bare call finds it running, and "--quit"
// then quits it.
TEST_F(TrayBinaryTest, TerminalForms) {
  struct Case {
    std::string what;
    std::vector<std::string> words;
    std::string out;
    int status;
  };
  // The sign-in agent file the test platform records under home.
  const std::string agent = core::Join(home(), "test-record/LaunchAgents/com.kelmora.trelvik.menubar.plist");
  const std::vector<Case> cases = {
      {"status first decides", {"--status", "--quit"},
       "tray: not running in the menu bar\nstart at sign-in: off\n", 0},
      {"startup with no word", {"--startup"}, "tray: --startup takes on or off\n", 2},
      {"startup maybe", {"--startup", "maybe"}, "tray: --startup takes on or off\n", 2},
      {"startup TRUE", {"--startup", "TRUE"}, "start at sign-in: on (" + agent + ")\n", 0},
      {"status after startup", {"--status"},
       "tray: not running in the menu bar\nstart at sign-in: on (" + agent + ")\nchosen: on\n", 0},
      {"quit with nothing running", {"--quit"}, "Trelvik is not running in the menu bar.\n", 0},
      {"wait alone opens the app", {"--wait"}, "Trelvik is in the menu bar.\n", 0},
      {"opened already", {}, "Trelvik is already running in the menu bar.\n", 0},
      {"quit", {"--quit"}, "Trelvik quit. Coding sessions keep running; remote work stopped with it.\n", 0},
      {"startup off", {"--startup=off"}, "start at sign-in: off\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Tray(c.words);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
  }
  // The app was opened once in all the cases, by --wait; the bare call found it running.
  EXPECT_EQ(Read("home/test-record/open-app.log"), "/Apps/Perchwick.app --menu-bar-only\n");
  EXPECT_EQ(Read("home/test-record/quit-app.log"), "com.kelmora.trelvik.launcher\n");
}

TEST_F(TrayBinaryTest, WithoutABench) {
  const std::string nowhere = Path("nowhere/BENCH.md");
  // Without a bench --status fails with 1, while --reinstalled prints nothing and succeeds.
  auto got = Run({"tray", "--status", "--bench-file", nowhere});
  EXPECT_EQ(got.out, "tray: no BENCH.md found; reply setup in the launcher first\n");
  EXPECT_EQ(got.status, 1);
  got = Run({"tray", "--reinstalled", "--bench-file", nowhere});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 0);
}

// After an installation the running menu bar is quit and opened again, and
// start at sign-in is put in place for this program.
TEST_F(TrayBinaryTest, ReinstalledOnABenchStopsAndReopensTheMenuBar) {
  const std::string agent = core::Join(home(), "test-record/LaunchAgents/com.kelmora.trelvik.menubar.plist");
  // The menu bar must be running so that --reinstalled has one to stop; the logs then show one
  // quit and two opens.
  ASSERT_EQ(Tray({}).out, "Trelvik is in the menu bar.\n");
  const auto got = Tray({"--reinstalled"});
  EXPECT_EQ(got.out,
            "stopped the Trelvik tray that ran the replaced program\n"
            "Trelvik now starts in the menu bar when you sign in (" +
                agent +
                "); its menu's Start when I sign in turns it off\n"
                "started Trelvik in the menu bar for this session\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(Read("home/test-record/quit-app.log"), "com.kelmora.trelvik.launcher\n");
  EXPECT_EQ(Read("home/test-record/open-app.log"),
            "/Apps/Perchwick.app --menu-bar-only\n/Apps/Perchwick.app --menu-bar-only\n");
}

// A menu bar that does not end within 15 seconds of being asked to quit is
// reported with status 1; the quit is recorded all the same.
TEST_F(TrayBinaryTest, AQuitThatIsNotFinishedInFifteenSecondsSaysSo) {
  ASSERT_EQ(Tray({}).out, "Trelvik is in the menu bar.\n");
  // Makes the quit of the app fail, so the command waits out its 15 s limit before reporting.
  env()["TRELVIK_TEST_FAIL"] = "quit-app";
  const auto started = std::chrono::steady_clock::now();
  const auto got = Tray({"--quit"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(got.out,
            "tray: asked Trelvik to quit; it has not finished within 15 seconds (trelvik-tray.log says why)\n");
  EXPECT_EQ(got.status, 1);
  // A quit since the earliest time shows the quit was recorded even though it did not finish.
  EXPECT_TRUE(traystart::QuitSince(coding(), core::Time{}));
}

TEST_F(TrayBinaryTest, ForegroundOnlySaysWhereTheTrayIs) {
  const auto got = Tray({"--foreground", "--wait"});
  EXPECT_EQ(got.status, 1);
  ASSERT_GT(got.out.size(), 20u);
  // The first 20 characters of the output are the date and time, as in the log.
  EXPECT_EQ(got.out.substr(20), "tray: on a Mac Trelvik is in the menu bar: open Perchwick\n");
}

// The tray hosts the remote-work dispatcher only for an enrolled bench whose
// development settings make a client; otherwise it says why in its log.
TEST_F(TrayBinaryTest, RemoteWorkIsOffWithoutAnEnrolledBenchOrAUsableOrigin) {
  const auto key = portal::testing::TestKey::Make();
  env()["TRELVIK_KEY_DIR"] = Path("keys");
  Write("keys/bench.key", key.File());
  struct Case {
    const char* what;
    const char* origin;
    bool enrolled;
    std::string line;  // the log line between serving and quit; none when empty
  };
  const Case cases[] = {
      {"no origin", "", false, ""},
      {"not enrolled", "https://dev.quenlo.example", false,
       "tray: remote work is off: " + std::string(portal::kNotEnrolled)},
      {"an origin that makes no client", "http://dev.quenlo.example", true,
       "tray: remote work is off: the development origin must be https://host, not \"http://dev.quenlo.example\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("logs/trelvik-tray.log").c_str());
    ::unlink(Path("code/.bench/enroll.md").c_str());
    if (c.enrolled) Write("code/.bench/enroll.md", "BenchId: " + key.id + "\n");
    devwork::Config cfg;
    cfg.Origin = c.origin;
    ASSERT_TRUE(devwork::WriteConfig(coding(), cfg).has_value());
    const auto got = Tray({"--stdio"}, "{\"act\":9}\n");
    EXPECT_EQ(got.status, 0) << got.err;
    std::vector<std::string> want = {"tray: serving the menu bar app"};
    if (!c.line.empty()) want.push_back(c.line);
    want.push_back("tray: quit");
    EXPECT_EQ(logLines(), want);
  }
}

// With an enrolled, registered bench the dispatcher steps with the tray:
// the presence it cannot announce shows in the menu and in the log.
TEST_F(TrayBinaryTest, TheHostedDispatcherStepsAndItsFailureReachesTheMenu) {
  const auto key = portal::testing::TestKey::Make();
  env()["TRELVIK_KEY_DIR"] = Path("keys");
  Write("keys/bench.key", key.File());
  Write("code/.bench/enroll.md", "BenchId: " + key.id + "\n");
  devwork::Config cfg;
  // RegistrationEpoch, OwnerID and OrganizationID with an enrolled key make a client whose
  // presence calls fail, since nothing answers on the loopback port 9.
  cfg.Origin = "https://127.0.0.1:9";  // loopback, where nothing answers
  cfg.RegistrationEpoch = 1;
  cfg.OwnerID = "owner-1";
  cfg.OrganizationID = "org-1";
  ASSERT_TRUE(devwork::WriteConfig(coding(), cfg).has_value());

  core::Child c = Serving();
  // Menus until one shows the dispatcher's error (a refresher pass runs
  // every 5 s), at most 30 s.
  std::string menu, line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd p{c.out().get(), POLLIN, 0};
  char ch;
  // A 1 s poll timeout lets the 30 s deadline be checked each second; bytes are gathered into a
  // line, and a line is kept only when it carries the presence failure, otherwise cleared at its
  // newline.
  while (menu.empty() && std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 1000) >= 0) {
    if (!(p.revents & POLLIN)) continue;
    if (::read(c.out().get(), &ch, 1) != 1) break;
    if (ch != '\n') {
      line += ch;
    } else if (line.find("presence signed_out: ") != std::string::npos) {
      menu = line;
    } else {
      line.clear();
    }
  }
  // Closing the input ends the server; its exit status is not checked here.
  c.in().Reset();
  (void)c.Wait();
  EXPECT_NE(menu.find(R"("label":"Remote work: )"), std::string::npos) << menu;
  const std::vector<std::string> lines = logLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("remote: presence signed_out: "); }),
            lines.end())
      << log();
}

// The tray's own sign-in hands the end of serving to the wait for the
// browser: a quit while the sign-in waits ends the program at once, not
// after the 10 s the server gives a pick still being carried out.
TEST_F(TrayBinaryTest, AQuitDuringASignInEndsAtOnce) {
  devwork::Config cfg;
  // A client ID and tenant are what let the tray start its own sign-in, which opens the browser to
  // the tenant's authorize address recorded in open.log.
  cfg.MicrosoftClientID = "00000000-0000-0000-0000-000000000001";
  cfg.MicrosoftTenant = "organizations";
  ASSERT_TRUE(devwork::WriteConfig(coding(), cfg).has_value());
  core::Child c = Serving();
  ASSERT_TRUE(FirstLine(c).starts_with(R"({"type":"menu",)"));
  ASSERT_TRUE(core::WriteAll(c.in().get(), "{\"act\":2}\n").has_value());
  // The menu says so once the browser was opened and the wait began.
  std::string menu;
  // Reads menus until one says to finish in the browser, or until FirstLine returns empty on
  // timeout or end of output.
  do {
    menu = FirstLine(c);
  } while (!menu.empty() && menu.find("finish signing in in the browser") == std::string::npos);
  ASSERT_NE(menu.find("finish signing in in the browser"), std::string::npos) << log();
  // Timing starts at the quit, not at the sign-in, so only the time to end is measured.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(core::WriteAll(c.in().get(), "{\"act\":9}\n").has_value());
  auto ended = c.Wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Code(), 0) << log();
  // Under the 10 s, with room for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(8)) << log();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"tray: serving the menu bar app", "tray: quit"}));
  EXPECT_NE(Read("home/test-record/open.log").find("/organizations/oauth2/v2.0/authorize?"), std::string::npos)
      << "the browser was opened to sign in";
}

}  // namespace
}  // namespace trelvik::cli
