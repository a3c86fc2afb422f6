#pragma once
// Test ground for the tool configuration tests (tests only): a temporary
// HOME with none of the tools' variables set, and a way to run a call in a
// child process that cannot write files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::toolcfg {

class ToolcfgTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    ASSERT_TRUE(core::MakeDirs(home_).has_value());
    env_.Set("HOME", home_);
    for (const char* name :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CLAUDE_CODE_EFFORT_LEVEL", "ANTHROPIC_API_KEY",
          "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
          "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "OPENAI_API_KEY", "CODEX_API_KEY"})
      env_.Unset(name);
  }

  const std::string& home() const { return home_; }

  // Writes an executable file (a fake program) at dir()/rel.
  std::string WriteProgram(std::string_view rel, std::string_view content, int mode = 0755) {
    const std::string p = Write(rel, content);
    EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
    return p;
  }


  testing::ScopedEnv env_;

 private:
  std::string home_;
};

// Runs `fn` (which returns a text) in a forked child whose writes to files
// all fail (the file size limit is 0, so even root cannot store anything),
// and gives back its text.
template <class Fn>
std::string InChildThatCannotWrite(Fn fn) {
  auto pipe = core::Pipe();
  EXPECT_TRUE(pipe.has_value());
  if (!pipe) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    pipe->first.Reset();
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    const std::string answer = fn();
    (void)core::WriteAll(pipe->second.get(), answer);
    ::_exit(0);
  }
  pipe->second.Reset();
  auto answer = core::ReadAll(pipe->first.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return answer ? *answer : "<unreadable>";
}

}  // namespace trelvik::toolcfg
