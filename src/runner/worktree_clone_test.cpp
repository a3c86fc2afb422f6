// Cloning a missing repository: refusals, failures that leave nothing behind,
// and runners in separate processes that need the same clone at once. gh is
// a script on the test's PATH that clones from a local bare origin.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchfile/gitfacts.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"
#include "effects/git_fixture.hpp"
#include "runner/worktree.hpp"
#include "testing/procs.hpp"
#include "testing/status.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotEmpty =
    "the folder is there and is not a clone; preserve and inspect local work before cloning";

class CloneTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOrigin();
    ASSERT_TRUE(core::MakeDirs(Path("dev")).has_value());
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
    FakeGh("");
  }

  // gh as a script: notes its arguments, runs `before`, then clones the
  // origin into the folder it was given.
  void FakeGh(const std::string& before) {
    Stub("bin/gh", "echo \"$*\" >> '" + Path("gh-calls.log") + "'\n" + before + "\nexec git clone --quiet '" +
                       Path("origin.git") + "' \"$4\"");
  }

  std::vector<std::string> GhCalls() {
    const std::string log = Read("gh-calls.log");
    if (log == "<missing>") return {};
    std::vector<std::string> calls;
    for (auto line : core::Lines(log)) calls.emplace_back(line);
    return calls;
  }

  // The entries of the coding folder, sorted.
  std::vector<std::string> DevEntries() {
    std::vector<std::string> names;
    for (const auto& e : core::Folder::Open(Path("dev"))->Entries()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs Clone in a forked process that writes its answer to `result`.
  pid_t CloneInChild(const std::string& target, const std::string& result) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string answer = testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", target));
      ::_exit(core::ReplaceFile(result, answer) ? 0 : 2);
    }
    return pid;
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(CloneTest, RefusalsComeBeforeAnyClone) {
  Write("dev/full/notes.txt", "local work\n");
  ASSERT_TRUE(core::MakeDirs(Path("empty-bin")).has_value());
  struct Case {
    std::string name, path_env, target, want;
  } cases[] = {
      {"outside", "", Path("elsewhere/app"),
       Path("elsewhere/app") + " is outside the coding folder " + Path("dev")},
      {"outside, no gh", Path("empty-bin"), Path("elsewhere/app"),
       Path("elsewhere/app") + " is outside the coding folder " + Path("dev")},
      {"outside through ..", "", Path("dev/../elsewhere"),
       Path("dev/../elsewhere") + " is outside the coding folder " + Path("dev")},
      {"folder with a file", "", Path("dev/full"), kNotEmpty},
      {"no gh", Path("empty-bin"), Path("dev/app"),
       "gh is not installed, so nothing can be cloned — reply setup to install it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv path;
    if (!c.path_env.empty()) path.Set("PATH", c.path_env);
    EXPECT_EQ(testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", c.target)), c.want);
  }
  EXPECT_TRUE(GhCalls().empty());
  EXPECT_FALSE(core::Exists(Path("dev/app")));
  EXPECT_FALSE(core::Exists(Path("elsewhere")));
}

TEST_F(CloneTest, MissingAndEmptyTargetsAreCloned) {
  ASSERT_TRUE(core::MakeDirs(Path("dev/empty")).has_value());
  for (const std::string rel : {"dev/empty", "dev/nested/app"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", Path(rel))), "");
    EXPECT_TRUE(benchfile::IsClone(Path(rel)));
    EXPECT_EQ(Read(rel + "/first.txt"), "one\n");
  }
  // gh cloned into a temporary folder beside the target, which is gone now.
  const auto calls = GhCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("repo clone kelmora/app " + Path("dev/.empty.cloning-"))) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("/empty")) << calls[0];
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench", "empty", "nested"}));
  EXPECT_EQ(core::Folder::Open(Path("dev/nested"))->Entries().size(), 1u);
}

TEST_F(CloneTest, FailedCloneLeavesNothingThatPassesForAClone) {
  // gh gets as far as a git folder and some files, then fails.
  Stub("bin/gh",
       "mkdir -p \"$4/.git\" && echo partial > \"$4/first.txt\"\n"
       "echo 'Cloning into app...' >&2\necho \"GraphQL: Could not resolve to a Repository\" >&2\nexit 1");
  EXPECT_EQ(testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", Path("dev/app"))),
            "GraphQL: Could not resolve to a Repository");
  EXPECT_FALSE(core::Exists(Path("dev/app")));

  // An empty target folder stays an empty folder.
  ASSERT_TRUE(core::MakeDirs(Path("dev/app")).has_value());
  EXPECT_EQ(testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", Path("dev/app"))),
            "GraphQL: Could not resolve to a Repository");
  EXPECT_TRUE(core::Folder::Open(Path("dev/app"))->Entries().empty());
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench", "app"}));
}

TEST_F(CloneTest, FailureTextFallsBackToOutputThenExitCode) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo first; echo '  last line  '; exit 0", "last line"},
      {"exit 0", "gh repo clone exited with code 0"},
      {"exit 3", "gh repo clone exited with code 3"},
      {"echo out; echo 'the error' >&2; exit 0", "the error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Stub("bin/gh", c.script);
    EXPECT_EQ(testing::FailureText(runner::Clone(Path("dev"), "kelmora/app", Path("dev/app"))), c.want);
    EXPECT_FALSE(core::Exists(Path("dev/app")));
  }
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench"}));
}

TEST_F(CloneTest, RunnersInSeparateProcessesCloneOnce) {
  // Each gh takes a moment, so the runners overlap.
  FakeGh("sleep 0.3");
  constexpr int kRunners = 3;
  std::vector<pid_t> children;
  for (int i = 0; i < kRunners; ++i) {
    children.push_back(CloneInChild(Path("dev/app"), Path("result-" + std::to_string(i))));
  }
  for (int i = 0; i < kRunners; ++i) {
    EXPECT_EQ(testing::Reap(children[i], 20s), 0);
    EXPECT_EQ(Read("result-" + std::to_string(i)), "") << "runner " << i;
  }
  EXPECT_EQ(GhCalls().size(), 1u);
  EXPECT_TRUE(benchfile::IsClone(Path("dev/app")));
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench", "app"}));
}

TEST_F(CloneTest, InterruptedCloneLeavesNoCloneAndNoLock) {
  // gh writes a git folder and then hangs until it is killed.
  Stub("bin/gh", "echo $$ > '" + Path("gh.pid") + "'\nmkdir -p \"$4/.git\"\nexec sleep 30");
  // The hung gh is ended by its pid however the test ends.
  struct EndGh {
    std::string pid_file;
    ~EndGh() {
      const auto text = core::ReadFile(pid_file);
      const int pid = text ? std::atoi(text->c_str()) : 0;
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } end_gh{Path("gh.pid")};
  const pid_t runner = CloneInChild(Path("dev/app"), Path("result-killed"));
  ASSERT_TRUE(WaitFor([&] { return core::Exists(Path("gh.pid")); }));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& name : DevEntries()) {
      if (name.starts_with(".app.cloning-") && core::Exists(Path("dev/" + name + "/app/.git"))) return true;
    }
    return false;
  }));
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  EXPECT_FALSE(core::Exists(Path("dev/app")));

  // The hung gh still runs, and must not hold the clone's turn: the next
  // runner clones at once and clears the leftover temporary folder.
  FakeGh("");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::Reap(CloneInChild(Path("dev/app"), Path("result-next")), 60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the hung gh's 30 s
  EXPECT_EQ(Read("result-next"), "");
  EXPECT_TRUE(benchfile::IsClone(Path("dev/app")));
  EXPECT_EQ(DevEntries(), (std::vector<std::string>{".bench", "app"}));
}

}  // namespace
}  // namespace trelvik::runner
