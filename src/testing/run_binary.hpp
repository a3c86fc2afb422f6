#pragma once
// Runs a program (usually the built trelvik) as a real child process in a
// sealed environment and captures its standard output, standard error and
// exit status. Header-only, tests only.
//
// The child gets exactly the environment it is given, its own process group
// (so a time-out kills everything it started) and, unless input is given,
// the null device as standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "testing/paths.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::testing {

struct BinaryOutcome {
  std::string out;         // standard output
  std::string err;         // standard error
  int status = -1;         // exit status; -1 when a signal ended the child
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed at the time limit
  std::string failure;     // why the child could not be run, or empty
};

struct BinaryRun {
  std::vector<std::string> args;           // the arguments after the program
  std::map<std::string, std::string> env;  // the child's whole environment
  std::string input;                       // standard input (empty: /dev/null)
  std::string dir;                         // working folder (empty: the test's)
  std::chrono::milliseconds timeout{60000};
  // Called with the child's pid, which leads its process group, once it has
  // started.
  std::function<void(pid_t)> on_start;
};

// The environment of a sealed run: HOME and TMPDIR inside `home` (created),
// test-fixture mode on with its record folder inside `home`, a plain PATH,
// and the sanitizer settings of the test process so their reports still work.
inline std::map<std::string, std::string> SealedEnv(const std::string& home) {
  const std::string tmp = core::Join(home, "tmp");
  EXPECT_TRUE(core::MakeDirs(tmp).has_value()) << tmp;
  std::map<std::string, std::string> env = {
      {"HOME", home},
      {"TMPDIR", tmp},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TRELVIK_TEST", "1"},
      {"TRELVIK_TEST_RECORD", core::Join(home, "test-record")},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

// Runs `program` with the settings of `run` and waits for it (or kills its
// process group at the time limit).
inline BinaryOutcome RunBinary(const std::string& program, const BinaryRun& run) {
  core::RunOptions opts;
  opts.spawn.program = program;
  opts.spawn.args = run.args;
  opts.spawn.env.emplace();
  for (const auto& [name, value] : run.env) opts.spawn.env->push_back(name + "=" + value);
  opts.spawn.dir = run.dir;
  opts.spawn.in = run.input.empty() ? core::StdStream::Null() : core::StdStream::Pipe();
  opts.spawn.out = core::StdStream::Pipe();
  opts.spawn.err = core::StdStream::Pipe();
  opts.spawn.group = core::ProcessGroup::kNew;
  opts.stdin_data = run.input;
  opts.timeout = run.timeout;
  opts.output_grace = std::chrono::milliseconds(500);
  opts.on_start = run.on_start;

  BinaryOutcome outcome;
  auto ran = core::Run(opts);
  if (!ran) {
    outcome.failure = ran.error().message;
    return outcome;
  }
  outcome.out = std::move(ran->out);
  outcome.err = std::move(ran->err);
  outcome.status = ran->status.Code();
  outcome.signal = ran->status.signaled ? ran->status.signal : 0;
  outcome.timed_out = ran->timed_out;
  return outcome;
}

// A fixture that runs the built trelvik in a sealed HOME inside the test's
// temporary folder. Tests add fixture variables to env() before Run().
class SealedBinaryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = Path("home");
    ASSERT_TRUE(core::MakeDirs(home_).has_value());
    env_ = SealedEnv(home_);
  }

  const std::string& home() const { return home_; }
  std::map<std::string, std::string>& env() { return env_; }

  BinaryOutcome Run(std::vector<std::string> args, std::string input = {}) {
    BinaryRun run;
    run.args = std::move(args);
    run.env = env_;
    run.input = std::move(input);
    run.dir = home_;
    BinaryOutcome outcome = RunBinary(TrelvikBinary(), run);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_FALSE(outcome.timed_out);
    return outcome;
  }

 private:
  std::string home_;
  std::map<std::string, std::string> env_;
};

}  // namespace trelvik::testing
