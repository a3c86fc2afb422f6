/*
 * Tests resume.cpp with the home folder and executable set through the environment. Test mode is
 * on, with a record folder, so effects can be driven and checked through files. Each platform's
 * registration text is compared in full, and its state is read before and after changes.
 */
#include "machine/resume.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class ResumeTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The executable path holds "&", to exercise the plist's XML escaping.
    env_.Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "/Users/x/R&D/trelvik");
    // TRELVIK_TEST_FAIL is cleared so no effect fails unless a test sets it.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Unset("TRELVIK_TEST_FAIL");
  }
  testing::ScopedEnv env_;
};

TEST_F(ResumeTest, LaunchAgentCarriesTheEscapedProgramAndCountsAsRegistered) {
  EXPECT_EQ(resumeState(Os::Darwin), "missing");
  auto note = registerResume(Os::Darwin);
  ASSERT_TRUE(note.has_value()) << note.error().message;
  const std::string file = Path("home/Library/LaunchAgents/com.kelmora.trelvik.resume.plist");
  EXPECT_EQ(*note, "wrote and loaded the launch agent " + file + " (runs trelvik resume at your login)");
  EXPECT_EQ(Read("home/Library/LaunchAgents/com.kelmora.trelvik.resume.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.kelmora.trelvik.resume</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>/Users/x/R&amp;D/trelvik</string>\n"
            "    <string>resume</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><false/>\n"
            "</dict></plist>\n");
  EXPECT_EQ(resumeState(Os::Darwin), "registered");
  // Changing the executable makes the written agent differ from the text expected now.
  env_.Set("TRELVIK_EXE", "/elsewhere/trelvik");
  EXPECT_EQ(resumeState(Os::Darwin), "registered (runs something else)");
}

TEST_F(ResumeTest, AFailedLoadStillRegisters) {
  // Makes the launch-agent load fail; the write still stands and the note carries the error.
  env_.Set("TRELVIK_TEST_FAIL", "launch-agent");
  auto note = registerResume(Os::Darwin);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "wrote the launch agent " + Path("home/Library/LaunchAgents/com.kelmora.trelvik.resume.plist") +
                       "; it loads at your next login (launchctl failed (test))");
}

TEST_F(ResumeTest, AutostartExecQuotesTheProgramForTheDesktop) {
  struct Case {
    std::string what;
    std::string program;
    std::string exec;
  };
  // The expected Exec values use C++ escapes: each inner quote, dollar or backquote is preceded by
  // two backslashes in the file, a backslash becomes four, and % becomes %%; a blank needs nothing
  // inside the quotes.
  const std::vector<Case> cases = {
      {"plain", "/opt/trelvik", "Exec=\"/opt/trelvik\" resume"},
      {"blank and quote", "/opt/a b/\"t\"", "Exec=\"/opt/a b/\\\\\"t\\\\\"\" resume"},
      {"dollar, backquote, percent", "/o/$x`y`%u", "Exec=\"/o/\\\\$x\\\\`y\\\\`%%u\" resume"},
      {"backslash", "/o/a\\b", "Exec=\"/o/a\\\\\\\\b\" resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.Set("TRELVIK_EXE", c.program);
    const std::string text = resumeAutostart(Os::Linux);
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
  }
  env_.Set("TRELVIK_EXE", "/opt/trelvik");
  auto note = registerResume(Os::Linux);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "wrote " + Path("home/.config/autostart/trelvik-resume.desktop") +
                       " (runs trelvik resume when you sign in to this desktop)");
  EXPECT_EQ(Read("home/.config/autostart/trelvik-resume.desktop"),
            "[Desktop Entry]\nType=Application\nName=Trel-Vik Resume\n"
            "Comment=Reopens what this Trel-Vik bench left running when a restart cut it off.\n"
            "Exec=\"/opt/trelvik\" resume\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(resumeState(Os::Linux), "registered");
}

TEST_F(ResumeTest, LogonTaskIsJudgedByItsCommand) {
  env_.Set("TRELVIK_EXE", "C:\\Tools\\Trelvik.exe");
  EXPECT_EQ(resumeState(Os::Windows), "missing");
  struct Case {
    std::string command;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"\"c:\\tools\\trelvik.exe\" resume", "registered"},
      {"\"C:\\Tools\\Trelvik.exe\" Resume", "registered (runs something else)"},
      {"\"C:\\Other\\x.exe\" resume", "registered (runs something else)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // In test mode the registered command is read from this file in the record folder.
    Write("record/logon-task.txt", c.command + "\n");
    EXPECT_EQ(resumeState(Os::Windows), c.state);
  }
}

TEST_F(ResumeTest, ArsoIsReadOnlyFromTheTestRegistry) {
  struct Case {
    std::string what;
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blocked", R"({"Arso": "blocked by policy"})", "blocked by policy"},
      {"allowed", R"({"Arso": "allowed"})", ""},
      {"a number", R"({"Arso": 1})", ""},
      {"not an object", R"(["blocked by policy"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.Set("TRELVIK_TEST_REGISTRY", Write("registry.json", c.json));
    EXPECT_EQ(arsoState(), c.want);
  }
  // The same blocked value is ignored once test mode is off.
  env_.Set("TRELVIK_TEST_REGISTRY", Write("registry.json", R"({"Arso": "blocked by policy"})"));
  env_.Unset("TRELVIK_TEST");
  EXPECT_EQ(arsoState(), "");
}

}  // namespace
}  // namespace trelvik::machine
